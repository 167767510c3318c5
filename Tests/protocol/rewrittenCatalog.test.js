// A catalog database previewed while the host rewrites it: the one-shot reading takes no lock, so
// every answer must carry counts that some transaction wrote, or say that the catalog could not be
// read; never a mixture of two versions.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { DecodeService, temporaryFolder } = require('./helper');

const directory = temporaryFolder('rewritten-catalog');
const unreadable = "the catalog couldn't be read; it may be open and changing, or damaged";

// The host, as Python's sqlite3 module writes in rollback-journal mode: each transaction replaces
// every image and section, 100 images to a section, 10 to 30 sections, without waiting for the
// disk, and the next follows 10 ms later. Prints "ready" after its first commit.
const writer = `
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute('PRAGMA journal_mode = DELETE')
db.execute('PRAGMA synchronous = OFF')
db.execute('PRAGMA application_id = 1363956313')
db.executescript('''BEGIN;
CREATE TABLE images (id INTEGER PRIMARY KEY, thumb_id TEXT, date_added REAL);
CREATE TABLE thumbnails (id TEXT PRIMARY KEY, bytes BLOB);
CREATE TABLE sections (id INTEGER PRIMARY KEY, kind TEXT);
COMMIT;''')
sections = 10
while True:
    db.execute('BEGIN IMMEDIATE')
    db.execute('DELETE FROM images')
    db.execute('DELETE FROM sections')
    db.executemany('INSERT INTO images (thumb_id, date_added) VALUES (?, ?)', [('t%d-%s' % (i, 'x' * 60), i) for i in range(100 * sections)])
    db.executemany('INSERT INTO sections (kind) VALUES (?)', [('album',)] * sections)
    db.execute('COMMIT')
    if sections == 10: print('ready', flush=True)
    sections = 10 + (sections - 9) % 21
    time.sleep(0.01)
`;

test('a catalog rewritten while it is read answers only counts that were written', async (t) => {
  const file = path.join(directory, 'Rewritten.qlry');
  const host = spawn('python3', ['-c', writer, file], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => host.kill('SIGKILL'));
  await new Promise((resolve, reject) => {
    host.stdout.on('data', (text) => { if (String(text).includes('ready')) resolve(); });
    host.on('exit', (code) => reject(new Error(`the writer ended (${code})`)));
  });

  const service = new DecodeService();
  const mixed = [];
  let read = 0;
  for (let i = 0; i < 300; i++) {
    const { pngBase64, ...answer } = await service.request({ id: String(i), op: 'preview', path: file });
    if (answer.error !== undefined) {
      assert.deepEqual(answer, { id: String(i), error: unreadable });
      continue;
    }
    read++;
    const { imageCount, sectionCount } = answer;
    if (imageCount !== 100 * sectionCount || sectionCount < 10 || sectionCount > 30) mixed.push(`${imageCount} images in ${sectionCount} sections`);
  }
  await service.close();
  t.diagnostic(`${read} of 300 answers read`);
  assert.deepEqual(mixed, [], `${mixed.length} of 300 answers carried counts no transaction wrote`);
  // A reading that met a commit is read again, so most answers are readings.
  assert.ok(read >= 150, `only ${read} of 300 answers were read`);
});
