// One file, one answer, however busy the machine is: a contact sheet and a catalog whose work takes
// well over half of its budget of processor time are previewed on a quiet machine, then again
// beside twice as many busy processes as the machine has cores, and must answer the same. The
// budgets count the service's processor time, which the busy processes do not take from it; a
// budget on the clock would run out beside them (the busy processes leave the service about a
// third of a core, so work of more than half a budget takes longer than the budget on the clock).
// Processor time still grows a little when cores are shared (caches, memory): each fixture leaves
// its budget room for that.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const os = require('node:os');
const path = require('node:path');
const { DecodeService, catalog, temporaryFolder } = require('./helper');

const directory = temporaryFolder('busy-machine');
const busyProcesses = 2 * os.cpus().length;
// A sanitizer build runs our own code (SQLite among it) a few times slower.
const sanitized = Boolean(process.env.ASAN_OPTIONS);

// Runs `body` beside `busyProcesses` processes that only spin, each killed afterwards whatever
// happens.
async function besideBusyProcesses(body) {
  const busy = [];
  try {
    for (let i = 0; i < busyProcesses; ++i) busy.push(spawn('yes', [], { stdio: ['ignore', 'ignore', 'ignore'] }));
    return await body();
  } finally {
    for (const child of busy) child.kill('SIGKILL');
  }
}

// The answer of a fresh service to one request, its sheet by a digest so that a difference reads
// in a line; and the sheet itself.
async function answer(request) {
  const service = new DecodeService();
  try {
    const { pngBase64, ...answered } = await service.request(request);
    if (pngBase64) answered.sheet = crypto.createHash('sha256').update(pngBase64).digest('hex');
    return { answered, pngBase64 };
  } finally {
    await service.close();
  }
}

// The colour of the sheet's pixel at (x, y), counted from its top-left corner.
function sheetPixel(pngBase64, width, x, y) {
  const rgb = execFileSync('convert', ['png:-', '-depth', '8', 'rgb:-'], { input: Buffer.from(pngBase64, 'base64'), maxBuffer: 64 << 20 });
  const at = (y * width + x) * 3;
  return [...rgb.subarray(at, at + 3)];
}

test('a contact sheet shows the same thumbnails beside busy processes', async () => {
  // Fifteen cells at 800 × 600, every one taken: large WebP pictures, which the sheet's own
  // decoders read on several threads, and PNG pictures, which the general picture road reads one
  // after the other on the calling thread. Together they take about 2.3 s of the sheet's 4 s of
  // processor time (the PNG pictures 2 s of it, about 0.33 s each), measured up to 3.2 s beside
  // busy processes on a machine shared with other builds.
  // (The WebP pictures smaller in the sanitizer build, whose own code decodes them slower.)
  const webpSide = sanitized ? 2048 : 3072;
  const webp = execFileSync('convert', ['-size', `${webpSide}x${webpSide}`, 'gradient:red-blue', '-quality', '80', 'webp:-'], { maxBuffer: 64 << 20 });
  const png = execFileSync('convert', ['-size', '2048x2048', 'gradient:green-yellow', 'png:-'], { maxBuffer: 64 << 20 });
  const thumbnails = Array.from({ length: 15 }, (_, i) => [`t${i}`, i % 2 === 1 ? png : webp]);
  const file = catalog(path.join(directory, 'large-thumbnails.qlry'), { thumbnails });
  const request = { id: 'sheet', op: 'preview', path: file, width: 800, height: 600 };

  const { answered: quiet, pngBase64 } = await answer(request);
  assert.deepEqual(quiet.thumbIds, thumbnails.map(([id]) => id));
  // Every cell shows its picture, none the ground (242, 242, 244).
  const side = 142.4;
  const pitch = 152.4;
  for (let i = 0; i < 15; ++i) {
    const centre = sheetPixel(pngBase64, 800, Math.round(24 + pitch * (i % 5) + side / 2), Math.round(83 + pitch * Math.floor(i / 5) + side / 2));
    assert.notDeepEqual(centre, [242, 242, 244], `cell ${i} is empty on a quiet machine`);
  }

  const { answered: busy } = await besideBusyProcesses(() => answer(request));
  assert.deepEqual(busy, quiet);
});

test('a catalog read near its budget answers the same beside busy processes', async () => {
  // Each image's date is worked out as it is read, a few milliseconds of processor time each:
  // ordering them takes about 3 s of the reading's 5 s, measured up to 3.4 s beside busy processes
  // (the sanitizer build, whose SQLite is slower, fewer of them).
  const file = path.join(directory, 'slow-dates.qlry');
  const rows = sanitized ? 200 : 500;
  const red = execFileSync('convert', ['-size', '16x16', 'xc:red', 'png:-']);
  const sql = ['PRAGMA application_id = 1363956313;',
    'CREATE TABLE thumbnails (id TEXT PRIMARY KEY, bytes BLOB);',
    'CREATE TABLE sections (id INTEGER PRIMARY KEY, kind TEXT);',
    'CREATE TABLE images (id INTEGER PRIMARY KEY, thumb_id TEXT, added REAL);',
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT ${rows}) INSERT INTO images (thumb_id, added) SELECT 't' || i, i FROM n;`,
    'ALTER TABLE images ADD COLUMN date_added GENERATED ALWAYS AS (added + 0 * length(hex(zeroblob(1000000 + added)))) VIRTUAL;',
    `INSERT INTO thumbnails VALUES ('t2', X'${red.toString('hex')}'), ('t1', X'${red.toString('hex')}');`];
  const written = spawnSync('sqlite3', [file], { input: sql.join('\n') });
  assert.equal(written.status, 0, String(written.stderr));
  const request = { id: 'preview', op: 'preview', path: file };

  const { answered: quiet } = await answer(request);
  assert.equal(quiet.imageCount, rows);
  assert.deepEqual(quiet.thumbIds, ['t1', 't2']);

  const { answered: busy } = await besideBusyProcesses(() => answer(request));
  assert.deepEqual(busy, quiet);
});
