// Photos whose decode's cost their file cannot decide, made as the attacks made them: a lossless
// 8-bit JPEG XL of 49 megapixels (a smooth picture, which libjxl decodes at about 5 bytes a pixel
// where the costliest content of its kind takes 20), a JPEG of 60 megapixels transcoded by libjxl
// (its head read before the reconstruction box that says it is one), a GIF of two 6800 × 6800
// frames, and a lossy JPEG XL coded on the modular road, whose head says XYB as a VarDCT one's does
// and which libjxl holds at about 19 bytes a pixel. The first three are answered on decode and
// export within the request's gigabyte (the service's peak and the picture worker's); the last is
// refused, or answered within it. The pictures are made once for all the tests of the file.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder, peakResidentMegabytes, buildDir, workersPeakMegabytes, timedTogether } = require('./helper');

const run = promisify(execFile);
const folder = temporaryFolder('measuredDecode');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();

// Each picture takes its encoder tens of seconds; on a busy machine the answers take up to half a
// minute (a sanitizer build's code runs about three times slower).
const answerSeconds = process.env.ASAN_OPTIONS ? 180 : 60;
const peakMegabytes = process.env.ASAN_OPTIONS ? 1600 : 1024;
// A sanitizer build runs its workers without an address-space limit: a picture that would run a
// worker out of memory is decoded there whole, past the gigabyte.
const workersBounded = !process.env.ASAN_OPTIONS;
const tooLarge = 'the picture is too large to decode within the memory a request may hold';

// A smooth photo-like picture (ImageMagick's plasma, softened), enlarged to each size.
let source;
function smoothSource() {
  source ??= run('convert', ['-size', '700x700', '-seed', '7', 'plasma:fractal', '-blur', '0x2', '-depth', '8', at('source.png')])
    .then(() => run('convert', [at('source.png'), '(', at('source.png'), '-evaluate', 'add', '10%', ')', '-append', '-depth', '8', at('source2.png')]));
  return source;
}
async function enlarged(name, sourceName, width, height) {
  await smoothSource();
  const [sourceWidth, sourceHeight] = sourceName === 'source.png' ? [700, 700] : [700, 1400];
  await run('vips', ['affine', at(sourceName), at(name), `${width / sourceWidth} 0 0 ${height / sourceHeight}`,
    '--oarea', `0 0 ${width} ${height}`]);
  return at(name);
}

// Each picture is made once, when a test first asks for it.
const made = new Map();
function picture(name, make) {
  if (!made.has(name)) made.set(name, make().then(() => at(name)));
  return made.get(name);
}
const pictures = {
  lossless: () => picture('lossless.jxl', async () => {
    const raw = await enlarged('lossless.v', 'source.png', 7000, 7000);
    await run('vips', ['jxlsave', raw, at('lossless.jxl'), '--lossless', '--effort', '3']);
    fs.rmSync(raw);
  }),
  recompressed: () => picture('recompressed.jxl', async () => {
    const raw = await enlarged('photo.v', 'source.png', 9504, 6336);
    await run('vips', ['jpegsave', raw, at('photo.jpg'), '--Q', '90']);
    fs.rmSync(raw);
    await run(path.join(buildDir(), 'tests', 'make-jpegxl-transcode'), [at('photo.jpg'), at('recompressed.jxl'), '1']);
  }),
  frames: () => picture('frames.gif', async () => {
    const raw = await enlarged('frames.v', 'source2.png', 6800, 13600);
    await run('vips', ['gifsave', raw, at('frames.gif'), '--page-height', '6800']);
    fs.rmSync(raw);
  }),
  modular: () => picture('modular.jxl', async () => {
    const raw = await enlarged('modular.png', 'source.png', 8000, 7500);
    await run('ffmpeg', ['-loglevel', 'error', '-y', '-i', raw, '-c:v', 'libjxl', '-distance', '1', '-modular', '1', '-effort', '1', at('modular.jxl')]);
    fs.rmSync(raw);
  }),
};
// Started together, so that their encoders share the machine's cores.
const all = () => Promise.all(Object.values(pictures).map((make) => make()));

function roads(file, name) {
  return [
    { op: 'decode', path: file, maxPixel: 512, quality: 80 },
    { op: 'export', sourcePath: file, targetPath: at(`${name}.jpg`), format: 'jpeg', quality: 80, maxWidth: 2048 },
  ];
}

test('photos whose coding or frames their head cannot price are answered on decode and export within the request memory', async () => {
  await all();
  const answered = [
    ['lossless', 7000, 7000, 'JXL'],
    ['recompressed', 9504, 6336, 'JXL'],
    ['frames', 6800, 6800, 'GIF'],
  ];
  for (const [name, width, height, format] of answered) {
    const file = await pictures[name]();
    const service = startService();
    for (const [index, request] of roads(file, name).entries()) {
      const { answer, seconds, together, workerMegabytes } = await timedTogether(service, { id: `${name}-${index}`, ...request });
      assert.equal(answer.error, undefined, `${name} ${request.op}: ${answer.error}`);
      if (request.op === 'decode') {
        assert.deepEqual([answer.summary.width, answer.summary.height, answer.summary.format], [width, height, format]);
        assert.ok(answer.webpBase64 && answer.featurePrint, name);
      } else {
        const longer = Math.max(width, height);
        assert.deepEqual([answer.width, answer.height], [Math.round(2048 * width / longer), Math.round(2048 * height / longer)], name);
      }
      assert.ok(seconds < answerSeconds, `${name} ${request.op}: ${seconds} s`);
      assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name} ${request.op}: ${peakResidentMegabytes(service)} MB`);
      assert.ok(workersPeakMegabytes(service) < peakMegabytes, `${name} ${request.op}: worker ${workersPeakMegabytes(service)} MB`);
      assert.ok(together < peakMegabytes, `${name} ${request.op}: ${together} MB with the worker`);
      // No head prices these (a recompressed JPEG's reconstruction box could have been copied onto
      // any JPEG XL): each is decoded by the picture worker, never by the service itself, on every
      // road: for each request a worker takes on at least a byte a pixel of the picture.
      const pictureMegabytes = width * height / (1 << 20);
      assert.ok(workerMegabytes > pictureMegabytes, `${name} ${request.op}: decoded without the picture worker (${workerMegabytes} MB)`);
    }
    await service.close();
  }
});

test('a lossy JPEG XL on the modular road is refused, or answered within the request memory', async () => {
  const file = await pictures.modular();
  const service = startService();
  for (const [index, request] of roads(file, 'modular').entries()) {
    const { answer, seconds, together } = await timedTogether(service, { id: `modular-${index}`, ...request });
    assert.ok(answer.error === undefined || answer.error === tooLarge, `${request.op}: ${answer.error}`);
    assert.ok(seconds < answerSeconds, `${request.op}: ${seconds} s`);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${request.op}: ${peakResidentMegabytes(service)} MB`);
    if (workersBounded) {
      assert.ok(workersPeakMegabytes(service) < peakMegabytes, `${request.op}: worker ${workersPeakMegabytes(service)} MB`);
      assert.ok(together < peakMegabytes, `${request.op}: ${together} MB with the worker`);
    }
  }
  // The service answers the next request.
  const next = await service.request({ id: 'next', op: 'decode', path: at('source.png'), maxPixel: 64, quality: 80, factsOnly: true });
  assert.deepEqual([next.summary.width, next.summary.height], [700, 700]);
  await service.close();
});
