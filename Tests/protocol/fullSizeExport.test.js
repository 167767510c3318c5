// Ordinary photos exported whole, made as the attacks made them: a 10-bit HEIC of 7000 × 5500 (38.5
// megapixels) to JPEG, an 8-bit HEIC and a GIF of 9000 × 7000 (63 megapixels, a 64-megapixel
// phone's size) to WebP, a lossy 16-bit JPEG XL of 6000 × 5000 to JPEG and a lossy 8-bit one of
// 9600 × 7200 (69 megapixels, decoded by the picture worker) to WebP. The bound once added what an
// export keeps to its decoder's whole peak, counted a deep picture written as JPEG at 16 bits with
// an 8-bit copy beside it, and added the worker's decode to what the service keeps after it, though
// none of these are held at once: it refused them all. Each is answered, with the service and its
// workers together under 1 GB; beside each, a picture of its kind just past the size the bound
// answers for that format is refused, or answered within the same gigabyte. So is an 8-bit PNG with
// alpha of 60 megapixels to WebP, which its encoder copies and whose alpha plane it codes apart
// (1.7 GB for 100 megapixels, counted as an opaque picture), and a camera's detailed JPEG of 76.8
// megapixels with an sRGB profile to WebP, whose encoder writes from an sRGB copy: held beside the
// decoded picture and the encoder's planes, that copy took it to 1.1 GB. The pictures are made once
// for all the rows.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder, peakResidentMegabytes, workersPeakMegabytes, timedTogether } = require('./helper');

const run = promisify(execFile);
const folder = temporaryFolder('fullSizeExport');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();

const peakMegabytes = process.env.ASAN_OPTIONS ? 1600 : 1024;
// A sanitizer build runs its workers without an address-space limit: a picture that would run a
// worker out of memory is decoded there whole, past the gigabyte.
const workersBounded = !process.env.ASAN_OPTIONS;
const tooLarge = 'the picture is too large to decode within the memory a request may hold';

// Each kind made by vips from a smooth photo-like picture (ImageMagick's plasma, softened) enlarged
// to the size, at 8 bits (the PNG with alpha) or 16, as the encoder's options say.
const kinds = {
  heic10: { extension: 'heic', options: 'bitdepth=10,Q=50,effort=0', deep: true },
  heic8: { extension: 'heic', options: 'bitdepth=8,Q=50,effort=0' },
  gif: { extension: 'gif', options: 'effort=1' },
  jxl16: { extension: 'jxl', options: 'Q=90,effort=3', deep: true },
  jxl8: { extension: 'jxl', options: 'Q=90,effort=3' },
  png8a: { extension: 'png', options: 'compression=1', alpha: true },
  // The same picture with a camera's grain added, at its full size, carrying an sRGB profile.
  jpegGrainProfiled: { extension: 'jpg', options: 'Q=90', grain: true },
};

// The table: a kind at a size, exported whole to a format, answered or just past the bound there.
const rows = [
  ['heic10', 7000, 5500, 'jpeg', 'answered'],
  ['heic10', 8400, 6200, 'jpeg', 'past'],
  ['heic8', 9000, 7000, 'webp', 'answered'],
  ['heic8', 10500, 7900, 'webp', 'past'],
  ['gif', 9000, 7000, 'webp', 'answered'],
  ['gif', 9000, 8900, 'webp', 'past'],
  ['jxl16', 6000, 5000, 'jpeg', 'answered'],
  ['jxl16', 7000, 5300, 'jpeg', 'past'],
  ['jxl8', 9600, 7200, 'webp', 'answered'],
  ['jxl8', 10400, 7700, 'webp', 'past'],
  ['png8a', 9000, 6700, 'webp', 'past'],
  ['jpegGrainProfiled', 10100, 7600, 'webp', 'answered'],
];

let sources;
function smoothSources() {
  sources ??= run('convert', ['-size', '900x700', '-seed', '11', 'plasma:fractal', '-blur', '0x2', '-depth', '8', at('source8.png')])
    .then(() => Promise.all([run('vips', ['colourspace', at('source8.png'), at('source16.png'), 'rgb16']),
      run('vips', ['bandjoin_const', at('source8.png'), at('source8a.png'), '200'])]));
  return sources;
}

// The smooth picture enlarged with grain of its own size added (noise of σ 14 about each sample),
// brought to sRGB with the profile attached.
async function grainProfiled(width, height, name, options) {
  const step = (part) => at(`${name}-${part}.v`);
  await run('vips', ['affine', at('source8.png'), step('smooth'), `${width / 900} 0 0 ${height / 700}`,
    '--oarea', `0 0 ${width} ${height}`]);
  await run('vips', ['gaussnoise', step('noise'), `${width}`, `${height}`, '--mean', '0', '--sigma', '14']);
  await run('vips', ['cast', step('noise'), step('grain'), 'char']);
  fs.rmSync(step('noise'));
  await run('vips', ['add', step('smooth'), step('grain'), step('sum')]);
  await run('vips', ['cast', step('sum'), step('photo'), 'uchar']);
  await run('vips', ['icc_transform', step('photo'), `${at(name)}[${options}]`, 'srgb']);
  for (const part of ['smooth', 'grain', 'sum', 'photo']) fs.rmSync(step(part));
}

const made = new Map();
function picture(kind, width, height) {
  const { extension, options, deep, alpha, grain } = kinds[kind];
  const name = `${kind}-${width}x${height}.${extension}`;
  if (!made.has(name)) {
    const source = deep ? 'source16.png' : alpha ? 'source8a.png' : 'source8.png';
    made.set(name, smoothSources().then(() => (grain ? grainProfiled(width, height, name, options)
      : run('vips', ['affine', at(source), `${at(name)}[${options}]`, `${width / 900} 0 0 ${height / 700}`,
        '--oarea', `0 0 ${width} ${height}`])))
      .then(() => at(name)));
  }
  return made.get(name);
}

// Made a few at a time (each encoder holds its whole picture), in the table's order.
async function makeAll() {
  const queue = [...rows];
  const maker = async () => {
    for (let row; (row = queue.shift());) await picture(row[0], row[1], row[2]);
  };
  await Promise.all([maker(), maker(), maker()]);
}

test('photos exported whole are answered within the request memory, and those just past the bound refused or answered within it', async (t) => {
  await makeAll();
  for (const [kind, width, height, format, expected] of rows) {
    await t.test(`${kind} ${width}x${height} to ${format}, ${expected}`, async () => {
      const target = at(`exported.${format}`);
      fs.rmSync(target, { force: true });
      // One service a request, as a host would start for each: its peaks are this export's.
      const service = startService();
      const { answer, together } = await timedTogether(service, {
        id: kind, op: 'export', sourcePath: await picture(kind, width, height), targetPath: target, format, quality: 80,
      });
      if (expected === 'answered' || answer.error === undefined) {
        assert.equal(answer.error, undefined);
        assert.deepEqual([answer.width, answer.height, answer.bytes], [width, height, fs.statSync(target).size]);
      } else {
        assert.equal(answer.error, tooLarge);
        assert.equal(fs.existsSync(target), false);
      }
      assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${peakResidentMegabytes(service)} MB`);
      if (workersBounded) {
        assert.ok(workersPeakMegabytes(service) < peakMegabytes, `worker ${workersPeakMegabytes(service)} MB`);
        assert.ok(together < peakMegabytes, `${together} MB with the worker`);
      }
      await service.close();
    });
  }
});
