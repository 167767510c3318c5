// Fault injection for the operations that write a person's files (run by scripts/faults):
// "writeMetadata", "export", "panorama" (of a small sphere, and of an interlaced one read from its
// early passes), "swap" and "copyAttributes", each run in a fresh quillory-decode with
// the fault shim preloaded. The process is killed at every step of its writes in turn and at random
// moments, and its writes fail with ENOSPC past chosen byte counts, or take no byte at all. After
// each case: the source is unchanged, and each target is either as it was or complete (a whole
// picture holding what was asked); an answer of success means complete; a link at copyAttributes'
// "to" is refused, and the file it leads to keeps its bytes and attributes. A run without faults must
// also flush what it put in place (the data, and the folder after a rename). Prints the figures;
// exits 1 on any loss.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { bandedPNG } = require('../../Tests/TestSupport/outsizedFixtures');

const buildDir = process.env.QUILLORY_BUILD_DIR;
const program = path.join(buildDir, 'bin', 'quillory-decode');
const shim = path.join(buildDir, 'lib', 'libquillory-faults.so');
const randomKills = Number(process.env.QUILLORY_FAULT_RANDOM_KILLS || 6);
// Only the operations whose names match this pattern, when given ("panorama|255-byte").
const only = process.env.QUILLORY_FAULT_ONLY ? new RegExp(process.env.QUILLORY_FAULT_ONLY) : null;

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-faults-'));
process.once('exit', () => process.env.QUILLORY_KEEP_FIXTURES || fs.rmSync(root, { recursive: true, force: true }));
const pristine = path.join(root, 'pristine');
fs.mkdirSync(pristine);

function tool(command, args, options = {}) {
  return spawnSync(command, args, { encoding: 'utf8', ...options });
}
const digest = (file) => (fs.existsSync(file) ? crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex') : null);

// A whole picture: ImageMagick reads every pixel of it without a warning.
// (ImageMagick's own check of XMP packets in WebP files warns about every packet, exiftool's too:
// that warning alone does not count.)
function isWholePicture(file) {
  const read = tool('convert', ['-regard-warnings', file, 'null:']);
  if (read.status === 0) return true;
  const warnings = read.stderr.split('\n').filter((line) => line && !/CorruptImageProfile .*\(XMP\)/.test(line));
  return warnings.length === 0 && tool('convert', [file, 'null:']).status === 0;
}
function captionOf(file) {
  const read = tool('exiftool', ['-s3', '-XMP-dc:Description', file]);
  return read.status === 0 ? read.stdout.trim() : '';
}

// The pristine files every case starts from: sources in each writable format, and older targets.
function makeFiles() {
  const draw = (name, colour, size = '160x120') =>
    tool('convert', ['-size', size, `gradient:${colour}`, '-fill', 'white', '-draw', 'circle 60,60 80,60', path.join(pristine, name)]);
  for (const extension of ['jpg', 'png', 'tif', 'webp']) {
    draw(`source.${extension}`, 'orange-navy');
    draw(`old.${extension}`, 'green-yellow', '90x70');
  }
  tool('exiftool', ['-q', '-overwrite_original', '-XMP-dc:Description=old', ...['jpg', 'png', 'tif', 'webp'].map((e) => path.join(pristine, `old.${e}`))]);
  // A photo sphere: an equirectangular picture named so by its photo-sphere tag.
  draw('sphere.jpg', 'red-blue', '320x160');
  tool('exiv2', ['-M', 'set Xmp.GPano.ProjectionType equirectangular', path.join(pristine, 'sphere.jpg')]);
  // QuickDraw pictures: a polygon of crossing edges framed with a wide pen, cut by the picture's
  // clock, and 8-bit pictures whose 240-byte rows carry a word of length, from netpbm and ImageMagick.
  const { versionTwoPicture, starPolygon } = require('../../Tests/TestSupport/quickTimePicture');
  fs.writeFileSync(path.join(pristine, 'star.pict'), versionTwoPicture(8192, 8192, [starPolygon(8192, { verb: 'frame', pen: 200 })]));
  const rows = path.join(root, 'rows240.ppm');
  tool('convert', ['-size', '240x180', 'gradient:red-blue', '-depth', '8', rows]);
  fs.writeFileSync(path.join(pristine, 'netpbm.pict'), tool('ppmtopict', [rows], { encoding: 'buffer' }).stdout);
  tool('convert', [rows, '-type', 'Palette', `PICT:${path.join(pristine, 'imagemagick.pict')}`]);
  // A catalog database whose thumbnail is a 16000 × 16000 WebP of 42 bytes.
  const { hugeThumbnailCatalogs } = require('../../Tests/TestSupport/hugeThumbnails');
  const catalogs = path.join(root, 'huge-catalogs');
  fs.mkdirSync(catalogs);
  fs.copyFileSync(hugeThumbnailCatalogs(catalogs).database, path.join(pristine, 'Huge.qlry'));
  fs.writeFileSync(path.join(pristine, 'a.txt'), 'the first file\n');
  fs.writeFileSync(path.join(pristine, 'b.txt'), 'the second file, longer\n');
}

// The operations: the request in a case folder, and what "complete" means for its target.
const operations = [];
for (const extension of ['jpg', 'png', 'tif', 'webp']) {
  operations.push({
    name: `writeMetadata ${extension}`,
    sources: [`source.${extension}`],
    target: `written.${extension}`,
    old: `old.${extension}`,
    request: (at) => ({ op: 'writeMetadata', path: at(`source.${extension}`), output: at(`written.${extension}`), set: { '{IPTC}.Caption/Abstract': 'fault' }, paths: { 'xmp:Label': 'Red' } }),
    complete: (file) => isWholePicture(file) && captionOf(file) === 'fault',
    succeeded: (answer) => answer.written === true,
    flushes: 2,
  });
}
// An output name of the longest legal length: the hidden file beside it has a short name of its own.
const longest = `${'l'.repeat(251)}.jpg`;
operations.push({
  name: 'writeMetadata jpg, a 255-byte output name',
  sources: ['source.jpg'],
  target: longest,
  old: 'old.jpg',
  request: (at) => ({ op: 'writeMetadata', path: at('source.jpg'), output: at(longest), set: { '{IPTC}.Caption/Abstract': 'fault' } }),
  complete: (file) => isWholePicture(file) && captionOf(file) === 'fault',
  succeeded: (answer) => answer.written === true,
  flushes: 2,
});
for (const [format, extension] of [['jpeg', 'jpg'], ['png', 'png'], ['tiff', 'tif'], ['webp', 'webp']]) {
  operations.push({
    name: `export ${format}`,
    sources: ['source.png'],
    target: `exported.${extension}`,
    old: `old.${extension}`,
    request: (at) => ({ op: 'export', sourcePath: at('source.png'), targetPath: at(`exported.${extension}`), format, quality: 80, maxWidth: 120, maxHeight: 0 }),
    // The old target is 90 pixels wide; the export is 120.
    complete: (file) => isWholePicture(file) && tool('identify', ['-format', '%w', file]).stdout.trim() === '120',
    succeeded: (answer) => typeof answer.bytes === 'number' && !answer.error,
    flushes: 2,
  });
}
for (const source of ['star.pict', 'netpbm.pict', 'imagemagick.pict']) {
  operations.push({
    name: `export png of ${source}`,
    sources: [source],
    target: 'exported.png',
    old: 'old.png',
    request: (at) => ({ op: 'export', sourcePath: at(source), targetPath: at('exported.png'), format: 'png', quality: 80, maxWidth: 120, maxHeight: 0 }),
    complete: (file) => isWholePicture(file) && tool('identify', ['-format', '%w', file]).stdout.trim() === '120',
    succeeded: (answer) => typeof answer.bytes === 'number' && !answer.error,
    flushes: 2,
  });
}
// A catalog thumbnail of 16000 × 16000 in 42 bytes, exported: refused before anything is written
// (a gigabyte to decode whole), or written whole should it ever be decoded; the catalog unchanged.
const tooLarge = 'the picture is too large to decode within the memory a request may hold';
operations.push({
  name: 'export png of a huge catalog thumbnail',
  sources: ['Huge.qlry'],
  target: 'exported.png',
  old: 'old.png',
  request: (at) => ({ op: 'export', sourcePath: at('source.png'), sourceThumb: { catalogDb: at('Huge.qlry'), thumbId: 'huge' },
    targetPath: at('exported.png'), format: 'png', quality: 80, maxWidth: 120, maxHeight: 0 }),
  complete: (file) => isWholePicture(file) && tool('identify', ['-format', '%w', file]).stdout.trim() === '120',
  succeeded: (answer) => typeof answer.bytes === 'number' && !answer.error,
  answersWithoutFaults: (answer) => answer.error === tooLarge || (typeof answer.bytes === 'number' && !answer.error),
  flushes: 0,
});
// A panorama's view written into the folder the host names, onto an older view or none.
operations.push({
  name: 'panorama sphere',
  sources: ['sphere.jpg'],
  target: '0.jpg',
  old: 'old.jpg',
  request: (at) => ({ op: 'panorama', path: at('sphere.jpg'), targetDirectory: at('') }),
  // The old view is 90 pixels wide; the sphere's is 320.
  complete: (file) => isWholePicture(file) && tool('identify', ['-format', '%w', file]).stdout.trim() === '320',
  succeeded: (answer) => Array.isArray(answer.files) && answer.files.length === 1,
  flushes: 2,
});
// The view of an interlaced 16-bit sphere of 20000 × 10000 (2 GB decoded whole), read from its
// early passes and written at a quarter of its sides (written by main before the cases).
operations.push({
  name: 'panorama interlaced sphere',
  sources: ['interlaced-sphere.png'],
  target: '0.jpg',
  old: 'old.jpg',
  request: (at) => ({ op: 'panorama', path: at('interlaced-sphere.png'), targetDirectory: at('') }),
  complete: (file) => isWholePicture(file) && tool('identify', ['-format', '%w', file]).stdout.trim() === '5000',
  succeeded: (answer) => Array.isArray(answer.files) && answer.files.length === 1 && answer.width === 5000,
  flushes: 2,
});
operations.push({
  name: 'swap',
  sources: [],
  swap: ['a.txt', 'b.txt'],
  request: (at) => ({ op: 'swap', a: at('a.txt'), b: at('b.txt') }),
  succeeded: (answer) => answer.swapped === true,
  flushes: 3,
});
operations.push({
  name: 'copyAttributes',
  sources: ['source.jpg'],
  unchanged: ['old.jpg'],
  request: (at) => ({ op: 'copyAttributes', from: at('source.jpg'), to: at('old.jpg') }),
  succeeded: (answer) => answer.copied === true,
  flushes: 1,
});
// Requests refused before anything is written: a value outside what its key takes, and a source
// in /proc, which is not read. The file at the output keeps its bytes, and nothing is left beside it.
operations.push({
  name: 'writeMetadata jpg, an orientation of 9',
  sources: ['source.jpg'],
  unchanged: ['old.jpg'],
  request: (at) => ({ op: 'writeMetadata', path: at('source.jpg'), output: at('old.jpg'), set: { '{IPTC}.Caption/Abstract': 'fault', '{TIFF}.Orientation': 9 } }),
  succeeded: (answer) => answer.error === 'could not set {TIFF}.Orientation',
  flushes: 0,
});
operations.push({
  name: 'writeMetadata of a /proc file',
  sources: ['source.jpg'],
  unchanged: ['old.jpg'],
  request: (at) => ({ op: 'writeMetadata', path: '/proc/self/status', output: at('old.jpg') }),
  succeeded: (answer) => answer.error === 'the original could not be read',
  flushes: 0,
});
// "to" a link to a file of another look (0600, another owner when run as root): refused, and the
// file it leads to keeps its bytes and its look.
operations.push({
  name: 'copyAttributes onto a link',
  sources: ['source.jpg'],
  unchanged: ['old.jpg'],
  keepsLook: ['old.jpg'],
  setUp: (at) => {
    fs.chmodSync(at('source.jpg'), 0o666);
    tool('setfattr', ['-n', 'user.quillory.planted', '-v', 'yes', at('source.jpg')]);
    fs.chmodSync(at('old.jpg'), 0o600);
    if (process.getuid() === 0) fs.chownSync(at('old.jpg'), 4321, 4321);
    fs.symlinkSync(at('old.jpg'), at('link.jpg'));
  },
  madeBySetUp: ['link.jpg'],
  request: (at) => ({ op: 'copyAttributes', from: at('source.jpg'), to: at('link.jpg') }),
  succeeded: (answer) => answer.error === 'Too many levels of symbolic links',
  flushes: 0,
});

// Runs one request in a fresh service under the shim; resolves with the answer (or null) and how
// the process ended.
function runCase(folder, request, environment, killAfterMs) {
  return new Promise((resolve) => {
    const child = spawn(program, [], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { ...process.env, LD_PRELOAD: shim, QUILLORY_FAULT_DIR: folder, ...environment },
    });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => { out += text; });
    child.stderr.resume();
    child.stdin.on('error', () => {});
    child.stdin.end(JSON.stringify({ id: 'f', ...request }) + '\n');
    const timer = killAfterMs === undefined ? null : setTimeout(() => child.kill('SIGKILL'), killAfterMs);
    const deadline = setTimeout(() => child.kill('SIGKILL'), 120e3);
    child.on('close', (code, signal) => {
      clearTimeout(deadline);
      if (timer) clearTimeout(timer);
      const line = out.split('\n').find((l) => l.length);
      let answer = null;
      try { answer = line ? JSON.parse(line) : null; } catch { answer = null; }
      resolve({ answer, code, signal });
    });
  });
}

const figures = { cases: 0, killed: 0, noSpace: 0, zeroWrites: 0, unflushed: 0, lost: 0, halfWritten: 0, falseSuccess: 0, leftovers: 0, hung: 0 };
const failures = [];
const leftovers = [];

function freshFolder(label) {
  const folder = fs.mkdtempSync(path.join(root, 'case-'));
  for (const name of fs.readdirSync(pristine)) fs.copyFileSync(path.join(pristine, name), path.join(folder, name));
  return folder;
}

// What an attribute copy would change of a file: mode, owner, times, extended attributes.
function lookOf(file) {
  const status = fs.lstatSync(file);
  const xattrs = tool('getfattr', ['--dump', '--absolute-names', '--match=-', file]).stdout
    .split('\n').filter((line) => line && !line.startsWith('# file:')).sort().join(',');
  return `${status.mode} ${status.uid}:${status.gid} ${status.mtimeMs} ${xattrs}`;
}
const looksBefore = new Map();  // case folder -> name -> look, as set up

// The checks after one case; `label` names it in the report.
function check(operation, folder, outcome, label) {
  figures.cases++;
  const at = (name) => path.join(folder, name);
  const problems = [];
  for (const source of operation.sources) {
    if (digest(at(source)) !== digest(path.join(pristine, source))) { figures.lost++; problems.push(`source ${source} changed or lost`); }
  }
  for (const name of operation.unchanged || []) {
    if (digest(at(name)) !== digest(path.join(pristine, name))) { figures.lost++; problems.push(`${name}'s contents changed`); }
  }
  for (const name of operation.keepsLook || []) {
    if (lookOf(at(name)) !== looksBefore.get(folder)?.get(name)) { figures.lost++; problems.push(`${name}'s attributes changed`); }
  }
  looksBefore.delete(folder);
  if (operation.swap) {
    const [a, b] = operation.swap.map((name) => digest(at(name)));
    const [oldA, oldB] = operation.swap.map((name) => digest(path.join(pristine, name)));
    const swapped = a === oldB && b === oldA;
    if (!(a === oldA && b === oldB) && !swapped) { figures.lost++; problems.push('the swapped files are neither as they were nor exchanged'); }
    if (outcome.answer && operation.succeeded(outcome.answer) && !swapped) { figures.falseSuccess++; problems.push('answered swapped without exchanging'); }
  }
  if (operation.target) {
    const target = at(operation.target);
    const hadOld = fs.existsSync(path.join(pristine, operation.target));
    const current = digest(target);
    const asBefore = hadOld ? current === digest(path.join(pristine, operation.target)) : current === null;
    const complete = current !== null && operation.complete(target);
    if (!asBefore && !complete) { figures.halfWritten++; problems.push(`target ${operation.target} is neither as before nor complete`); }
    if (outcome.answer && operation.succeeded(outcome.answer) && !complete) { figures.falseSuccess++; problems.push(`answered success but ${operation.target} is not complete`); }
  }
  // Temporary files left beside the targets: litter, not loss, counted apart.
  const expected = new Set(fs.readdirSync(pristine));
  if (operation.target) expected.add(operation.target);
  for (const name of operation.madeBySetUp || []) expected.add(name);
  const extra = fs.readdirSync(folder).filter((name) => !expected.has(name));
  figures.leftovers += extra.length;
  if (extra.length) leftovers.push(`${operation.name}, ${label}: ${extra.join(', ')}`);
  if (problems.length) failures.push(`${operation.name}, ${label}: ${problems.join('; ')} (answer ${JSON.stringify(outcome.answer)}, signal ${outcome.signal})`);
  fs.rmSync(folder, { recursive: true, force: true });
}

async function main() {
  makeFiles();
  await bandedPNG(path.join(pristine, 'interlaced-sphere.png'), { width: 20000, height: 10000, depth: 16, channels: 4, interlaced: true, sphere: true });
  for (const operation of operations) {
    if (only && !only.test(operation.name)) continue;
    console.error(`faults: ${operation.name}`);
    // Each operation twice: onto an older target, and where there is none.
    const variants = operation.target ? [true, false] : [true];
    for (const withOld of variants) {
      const prepare = (label) => {
        const folder = freshFolder(label);
        if (operation.target) {
          if (withOld) fs.copyFileSync(path.join(pristine, operation.old), path.join(folder, operation.target));
        }
        if (operation.setUp) operation.setUp((name) => path.join(folder, name));
        if (operation.keepsLook) looksBefore.set(folder, new Map(operation.keepsLook.map((name) => [name, lookOf(path.join(folder, name))])));
        return folder;
      };
      const op = operation;
      // Registers the older target as part of the pristine state for the checks.
      const pristineTarget = operation.target ? path.join(pristine, operation.target) : null;
      if (pristineTarget) {
        if (withOld) fs.copyFileSync(path.join(pristine, operation.old), pristineTarget);
        else fs.rmSync(pristineTarget, { force: true });
      }
      const variant = operation.target ? (withOld ? 'onto an older target' : 'to a new target') : 'in place';

      // A run without faults counts the steps and must succeed.
      const logFile = path.join(root, 'steps.log');
      let folder = prepare('count');
      let outcome = await runCase(folder, op.request((n) => path.join(folder, n)), { QUILLORY_FAULT_LOG: logFile });
      const counted = fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '';
      const stepCount = Number(counted.match(/steps (\d+)/)?.[1] || 0);
      const flushCount = Number(counted.match(/flushes (\d+)/)?.[1] || 0);
      const expected = operation.answersWithoutFaults || operation.succeeded;
      if (!outcome.answer || !expected(outcome.answer)) failures.push(`${operation.name} ${variant}: failed without faults: ${JSON.stringify(outcome.answer)}`);
      if (flushCount < operation.flushes) { figures.unflushed++; failures.push(`${operation.name} ${variant}: ${flushCount} flushes, fewer than ${operation.flushes}`); }
      check(op, folder, outcome, `${variant}, no fault`);
      fs.rmSync(logFile, { force: true });

      for (let kill = 1; kill <= stepCount; kill++) {
        folder = prepare('kill');
        outcome = await runCase(folder, op.request((n) => path.join(folder, n)), { QUILLORY_FAULT_KILL_AT: String(kill) });
        figures.killed++;
        check(op, folder, outcome, `${variant}, killed at step ${kill} of ${stepCount}`);
      }
      for (let i = 0; i < randomKills; i++) {
        folder = prepare('random');
        const delay = Math.floor(Math.random() * 400);
        outcome = await runCase(folder, op.request((n) => path.join(folder, n)), {}, delay);
        figures.killed++;
        check(op, folder, outcome, `${variant}, killed after ${delay} ms`);
      }
      if (operation.target || operation.unchanged) {
        const size = Math.max(fs.statSync(path.join(pristine, operation.sources[0])).size, 2);
        for (const limit of [0, 1, 100, 1000, Math.floor(size / 2), size - 1, size * 4]) {
          folder = prepare('nospace');
          outcome = await runCase(folder, op.request((n) => path.join(folder, n)), { QUILLORY_FAULT_NOSPACE: String(limit) });
          figures.noSpace++;
          if (outcome.signal) { figures.hung++; failures.push(`${operation.name} ${variant}: the service ended (${outcome.signal}) under ENOSPC after ${limit} bytes`); }
          check(op, folder, outcome, `${variant}, ENOSPC after ${limit} bytes`);
        }
        // A full device that says so only by taking no byte: the write must fail, not spin.
        for (const limit of [0, Math.floor(size / 2)]) {
          folder = prepare('zero');
          outcome = await runCase(folder, op.request((n) => path.join(folder, n)), { QUILLORY_FAULT_NOSPACE: String(limit), QUILLORY_FAULT_ZERO: '1' });
          figures.zeroWrites++;
          if (outcome.signal) { figures.hung++; failures.push(`${operation.name} ${variant}: the service ended (${outcome.signal}) under writes of no byte after ${limit} bytes`); }
          check(op, folder, outcome, `${variant}, writes of no byte after ${limit} bytes`);
        }
      }
      if (pristineTarget) fs.rmSync(pristineTarget, { force: true });
    }
  }
  for (const failure of failures) console.error(`faults: ${failure}`);
  for (const leftover of leftovers) console.error(`faults: left behind after ${leftover}`);
  console.log(`faults: ${figures.cases} cases (${figures.killed} kills, ${figures.noSpace} with ENOSPC, ${figures.zeroWrites} with writes of no byte) over ${operations.filter((operation) => !only || only.test(operation.name)).length} operations:` +
    ` ${figures.lost} files lost, ${figures.halfWritten} half-written, ${figures.falseSuccess} successes that were not,` +
    ` ${figures.leftovers} temporary files left behind, ${figures.hung} deaths or hangs under a full device, ${figures.unflushed} unflushed runs`);
  process.exitCode = failures.length ? 1 : 0;
}

main().catch((error) => { console.error(error); process.exitCode = 1; });
