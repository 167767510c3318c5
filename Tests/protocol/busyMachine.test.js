// One file, one answer, however busy the machine is: a contact sheet and a catalog whose work takes
// over half of its budget of processor time are previewed on a quiet machine, then again beside
// twice as many busy processes as the machine has cores, and must answer the same. The budgets
// count the service's processor time, which the busy processes do not take from it. A budget on the
// clock would run out beside them: they leave the service less than half a core, so work of more
// than half a budget takes longer than the budget on the clock.
// What a piece of the work costs in processor time depends on the machine and on how busy its
// caches and memory are (a build beside the tests can double it), so each fixture is sized from
// what its pieces cost in the service when the test starts: half of its budget and a little more,
// which leaves the rest for the processor time that grows when cores are shared. The catalog's
// pieces are measured beside the busy processes too, and the dearer measure sizes it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const os = require('node:os');
const path = require('node:path');
const { DecodeService, catalog, temporaryFolder, measured } = require('./helper');

const directory = temporaryFolder('busy-machine');
const busyProcesses = 2 * os.cpus().length;
// The part of a budget a fixture is sized to take: over half, so that on the clock beside the busy
// processes it would take longer than the budget, and the rest left for processor time that grows
// when cores are shared.
const part = 0.55;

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

// The processor seconds one piece of work costs the service: a request with `pieces` of it less a
// request without, each the middle of three, in a service that has answered once already.
async function pieceCost(withPieces, without, pieces) {
  const service = new DecodeService();
  try {
    await service.request(without);
    const least = async (request) => {
      const times = [];
      for (let i = 0; i < 3; ++i) times.push((await measured(service, request)).processorSeconds);
      return times.sort((a, b) => a - b)[1];
    };
    const base = await least(without);
    return Math.max((await least(withPieces)) - base, 0.001) / pieces;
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

test('a contact sheet shows the same thumbnails beside busy processes', async (t) => {
  // Fifteen cells at 800 × 600, every one taken: WebP pictures, which the sheet's own decoders read
  // on several threads, and PNG pictures, which the general picture road reads one after the other
  // on the calling thread, each within an even share of what is left of the sheet's 4 s. The PNG
  // pictures take 40 % of it, the WebP pictures a little more: each PNG picture is left a share of
  // well over twice its cost, since beside busy processes the processor time of its road (a
  // picture library's threads among it) grows more than the rest.
  const webp = execFileSync('convert', ['-size', '2048x2048', 'gradient:red-blue', '-quality', '80', 'webp:-'], { maxBuffer: 64 << 20 });
  const png = execFileSync('convert', ['-size', '2048x2048', 'gradient:green-yellow', 'png:-'], { maxBuffer: 64 << 20 });
  const sheet = (name, pictures) => ({ id: name, op: 'preview', width: 800, height: 600,
    path: catalog(path.join(directory, `${name}.qlry`), { thumbnails: pictures.map((bytes, i) => [`t${i}`, bytes]) }) });
  const pngCost = await pieceCost(sheet('three-png', [png, png, png]), sheet('one-webp', [webp]), 3);
  const pngCells = Math.min(15, Math.max(2, Math.round(0.4 * 4 / pngCost)));
  const thumbnails = Array.from({ length: 15 }, (_, i) => [`t${i}`, i < 15 - pngCells ? webp : png]);
  const file = catalog(path.join(directory, 'large-thumbnails.qlry'), { thumbnails });
  const request = { id: 'sheet', op: 'preview', path: file, width: 800, height: 600 };
  t.diagnostic(`${pngCells} PNG cells of ${pngCost.toFixed(3)} s of processor time`);

  const { answered: quiet, pngBase64 } = await answer(request);
  assert.deepEqual(quiet.thumbIds, thumbnails.map(([id]) => id));
  // Every cell shows its picture, none the ground (242, 242, 244).
  const side = 142.4;
  const pitch = 152.4;
  for (let i = 0; i < 15; ++i) {
    const centre = sheetPixel(pngBase64, 800, Math.round(24 + pitch * (i % 5) + side / 2), Math.round(83 + pitch * Math.floor(i / 5) + side / 2));
    assert.notDeepEqual(centre, [242, 242, 244], `cell ${i} is empty on a quiet machine (${pngCells} PNG cells of ${pngCost.toFixed(3)} s)`);
  }

  const { answered: busy } = await besideBusyProcesses(() => answer(request));
  assert.deepEqual(busy, quiet, `the sheet differs beside busy processes (${pngCells} PNG cells of ${pngCost.toFixed(3)} s)`);
});

test('a catalog read near its budget answers the same beside busy processes', async (t) => {
  // Each image's date is worked out as it is read, a few milliseconds of processor time each;
  // ordering them takes over half of the reading's 5 s.
  const red = execFileSync('convert', ['-size', '16x16', 'xc:red', 'png:-']);
  const slowDates = (name, rows) => {
    const file = path.join(directory, `${name}.qlry`);
    const sql = ['PRAGMA application_id = 1363956313;',
      'CREATE TABLE thumbnails (id TEXT PRIMARY KEY, bytes BLOB);',
      'CREATE TABLE sections (id INTEGER PRIMARY KEY, kind TEXT);',
      'CREATE TABLE images (id INTEGER PRIMARY KEY, thumb_id TEXT, added REAL);',
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT ${rows}) INSERT INTO images (thumb_id, added) SELECT 't' || i, i FROM n;`,
      'ALTER TABLE images ADD COLUMN date_added GENERATED ALWAYS AS (added + 0 * length(hex(zeroblob(1000000 + added)))) VIRTUAL;',
      `INSERT INTO thumbnails VALUES ('t2', X'${red.toString('hex')}'), ('t1', X'${red.toString('hex')}');`];
    const written = spawnSync('sqlite3', [file], { input: sql.join('\n') });
    assert.equal(written.status, 0, String(written.stderr));
    return { id: name, op: 'preview', path: file };
  };
  // A row may cost more beside the busy processes than on a quiet machine (cores shared with
  // them, and with whatever else the machine runs then, a second test suite among it), so its cost
  // is measured beside them as well, just before the answers: sized from the quiet measure alone,
  // the catalog could take more than its budget there.
  const forty = slowDates('forty-rows', 42), two = slowDates('two-rows', 2);
  const measure = () => pieceCost(forty, two, 40);
  const quietCost = await measure();
  const busyCost = await besideBusyProcesses(measure);
  const rowCost = Math.max(quietCost, busyCost);
  const rows = Math.max(40, Math.round(part * 5 / rowCost));
  const request = slowDates('slow-dates', rows);
  t.diagnostic(`${rows} rows of ${(rowCost * 1000).toFixed(1)} ms of processor time (${(quietCost * 1000).toFixed(1)} ms measured quiet)`);

  const { answered: quiet } = await answer(request);
  assert.equal(quiet.imageCount, rows);
  assert.deepEqual(quiet.thumbIds, ['t1', 't2']);

  const { answered: busy } = await besideBusyProcesses(() => answer(request));
  assert.deepEqual(busy, quiet, `the catalog differs beside busy processes (${rows} rows of ${(rowCost * 1000).toFixed(1)} ms)`);
});
