// Installing QuilloryQuickLook into a prefix: the program, its thumbnailer entry and the MIME types
// of the catalogs, which the shared MIME database then knows.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { catalog, temporaryFolder } = require('../TestSupport/fixtures');
const { buildDir } = require('../TestSupport/programs');

const directory = temporaryFolder('install');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 60000, ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

test('an install puts the thumbnailer and the catalog types in place', (t) => {
  const prefix = path.join(directory, 'prefix');
  run('cmake', ['--install', buildDir(), '--prefix', prefix, '--component', 'QuilloryQuickLook']);
  const program = path.join(prefix, 'bin', 'QuilloryQuickLook');
  assert.ok(fs.statSync(program).mode & 0o111);
  assert.ok(fs.existsSync(path.join(prefix, 'share', 'mime', 'packages', 'quillory-catalogs.xml')));

  // The shared MIME database of the prefix knows each catalog type, the database by its content.
  const files = path.join(directory, 'files');
  fs.mkdirSync(files);
  fs.writeFileSync(path.join(files, 'Trip.quilloryz'), Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'latin1'));
  fs.writeFileSync(path.join(files, 'Old.ivc'), 'legacy');
  fs.writeFileSync(path.join(files, 'Old.mpcatalog'), 'legacy');
  catalog(path.join(files, 'Family.backup'));  // the QLRY application id
  catalog(path.join(files, 'plain.backup'), { applicationId: 0 });  // a plain SQLite file
  const environment = {
    ...process.env, XDG_DATA_DIRS: `${path.join(prefix, 'share')}:/usr/share`, XDG_DATA_HOME: path.join(directory, 'home'),
    GIO_USE_VFS: 'local',
  };
  for (const [name, type] of [
    ['Trip.quilloryz', 'application/x-quillory-portable-catalog'],
    ['Family.backup', 'application/x-quillory-catalog-database'],
    ['plain.backup', 'application/vnd.sqlite3'],
    ['Old.ivc', 'application/x-iview-catalog'],
    ['Old.mpcatalog', 'application/x-mediapro-catalog'],
  ]) {
    const info = run('gio', ['info', '-a', 'standard::content-type', path.join(files, name)], { env: environment });
    assert.match(info, new RegExp(`standard::content-type: ${type.replace(/[.+]/g, '\\$&')}\\n`), name);
  }

  // The entry's command line, filled in as a file browser fills it, draws the catalog.
  const entry = fs.readFileSync(path.join(prefix, 'share', 'thumbnailers', 'quillory-catalog.thumbnailer'), 'utf8');
  assert.match(entry, /^\[Thumbnailer Entry\]\n/);
  assert.match(entry, new RegExp(`^TryExec=${program}$`, 'm'));
  const types = entry.match(/^MimeType=(.*)$/m)[1].split(';').filter(Boolean);
  assert.deepEqual(types.sort(), ['application/x-iview-catalog', 'application/x-mediapro-catalog',
    'application/x-quillory-catalog-bundle', 'application/x-quillory-catalog-database',
    'application/x-quillory-portable-catalog']);
  const output = path.join(directory, 'thumbnail.png');
  const [command, ...args] = entry.match(/^Exec=(.*)$/m)[1].split(' ').map((word) =>
    ({ '%i': path.join(files, 'Family.backup'), '%o': output, '%s': '128' })[word] ?? word);
  assert.equal(command, program);
  const drawn = spawnSync(command, args, { encoding: 'utf8', timeout: 60000 });
  if (drawn.stderr.startsWith('QuilloryQuickLook: the sandbox is not available')) {
    t.skip('this kernel has no Landlock');
    return;
  }
  assert.equal(drawn.status, 0, drawn.stderr);
  const png = fs.readFileSync(output);
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [128, 96]);
});
