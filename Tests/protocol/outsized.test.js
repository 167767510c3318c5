// Small files that describe huge pictures, made as the attack made them: a 1 MB photo-sphere PNG of
// 16384 × 8192 at 16 bits a sample, a 2 MB one of 32768 × 16384 at 8 bits, movies of a few
// kilobytes in Animation or Cinepak whose track claims 8000 × 8000, and movies whose frames are
// too large to hold: 16-bit RGBA at 8192 × 8192 in FFV1, and 16000 × 16000. Each request is
// answered in bounded time with the service's peak resident memory (VmHWM of the running child)
// under 1 GB, and the service answers the next request.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder } = require('./helper');
const { spherePNG, claimingMovie } = require('../TestSupport/outsizedFixtures');

const folder = temporaryFolder('outsized');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();

// On a quiet machine each answer takes a few seconds; the bound leaves room for one shared by many
// builds (before, the spheres took 15 s and more there, and 2.2 GB).
const answerSeconds = 60;
const peakMegabytes = process.env.ASAN_OPTIONS ? 1600 : 1024;

function peakResidentMegabytes(service) {
  const status = fs.readFileSync(`/proc/${service.child.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

async function timed(service, request) {
  const start = process.hrtime.bigint();
  const answer = await service.request(request);
  return { answer, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

async function nextAnswered(service) {
  execFileSync('convert', ['-size', '40x30', 'xc:teal', at('next.png')]);
  const next = await service.request({ id: 'next', op: 'decode', path: at('next.png'), maxPixel: 32, quality: 80, factsOnly: true });
  assert.deepEqual([next.summary.width, next.summary.height], [40, 30]);
}

// The 8-bit red of a pixel of a written picture (ImageMagick's limits refuse pictures this large).
function redAt(file, x, y) {
  const pixel = at('pixel.png');
  execFileSync('vips', ['extract_area', file, pixel, String(x), String(y), '1', '1']);
  return execFileSync('convert', [pixel, '-depth', '8', 'rgb:-'])[0];
}

test('photo spheres whose rows inflate to gigabytes are written and posted at the size their answers need', async () => {
  const spheres = [['deep.png', 16384, 8192, 16], ['wide.png', 32768, 16384, 8]];
  for (const [name, width, height, depth] of spheres) {
    await spherePNG(at(name), width, height, depth);
    assert.ok(fs.statSync(at(name)).size < 2.5e6, `${name}: ${fs.statSync(at(name)).size} bytes`);
    const views = at(`${name}.views`);
    fs.mkdirSync(views);
    const service = startService();
    const written = await timed(service, { id: 'p', op: 'panorama', path: at(name), targetDirectory: views });
    assert.ok(written.seconds < answerSeconds, `${name}: ${written.seconds} s`);
    assert.deepEqual(written.answer, { id: 'p', kind: 'sphere', width: 16384, height: 8192, files: [path.join(views, '0.jpg')] });
    // The bands of longitude where they were, the first gray in the top quarter's first band.
    const file = path.join(views, '0.jpg');
    const reds = [0.125, 0.375, 0.625, 0.875].map((across) => redAt(file, Math.round(across * 16384), 1000));
    assert.ok(reds.every((red, band) => Math.abs(red - [0x40, 0x80, 0xC0, 0xFF][band]) <= 2), `${name}: ${reds}`);
    const decoded = await timed(service, { id: 'd', op: 'decode', path: at(name), maxPixel: 512, quality: 80 });
    assert.ok(decoded.seconds < answerSeconds, `${name}: ${decoded.seconds} s`);
    assert.deepEqual(decoded.answer.summary, { width, height, format: 'PNG' });
    assert.equal(decoded.answer.exif['{Panorama}'].Projection, 'equirectangular');
    await nextAnswered(service);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
  }
});

test('a movie of a few kilobytes claiming 8000 × 8000 frames is refused before a frame is drawn', async () => {
  for (const codec of ['qtrle', 'cinepak']) {
    const movie = claimingMovie(at(`${codec}.mov`), codec, 8000);
    assert.ok(fs.statSync(movie).size < 10000);
    const service = startService();
    const requests = [
      { op: 'export', sourcePath: movie, targetPath: at(`${codec}.jpg`), format: 'jpeg', quality: 80 },
      { op: 'export', sourcePath: movie, targetPath: at(`${codec}.png`), format: 'png', quality: 80, maxWidth: 256 },
      { op: 'decode', path: movie, maxPixel: 512, quality: 80 },
      { op: 'signature', paths: [movie] },
    ];
    for (const [index, request] of requests.entries()) {
      const { answer, seconds } = await timed(service, { id: `m${index}`, ...request });
      assert.ok(seconds < answerSeconds, `${codec} ${request.op}: ${seconds} s`);
      if (request.op === 'signature') assert.deepEqual(answer.signatures, [null]);
      else assert.match(answer.error, /^no frame of the video could be drawn: the track claims frames of 8000 × 8000 pixels, more than its \d+ bytes of samples can fill$/);
    }
    assert.equal(fs.existsSync(at(`${codec}.jpg`)), false);
    // The same movie as written, 64 × 64, is drawn.
    const honest = at(`honest-${codec}.mov`);
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x64:rate=1', '-frames:v', '2', '-c:v', codec, honest]);
    const drawn = await service.request({ id: 'h', op: 'export', sourcePath: honest, targetPath: at(`honest-${codec}.png`), format: 'png', quality: 80 });
    assert.deepEqual([drawn.width, drawn.height, drawn.error], [64, 64, undefined]);
    await nextAnswered(service);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${codec}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
  }
});

test('movies whose frames are too large to hold are refused on every road, saying so', async () => {
  const ffmpeg = (...args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args]);
  // One flat frame of 16-bit RGBA: under 3 MB of FFV1 that decode to 512 MB.
  const deep = at('deep.mov');
  ffmpeg('-f', 'lavfi', '-i', 'color=c=0x336699:s=8192x8192:r=1:d=1', '-pix_fmt', 'rgba64le', '-c:v', 'ffv1', deep);
  // One gray PNG frame of 16000 × 16000.
  const wide = at('wide.mov');
  execFileSync('vips', ['black', at('wide-frame.png'), '16000', '16000']);
  ffmpeg('-i', at('wide-frame.png'), '-c:v', 'copy', wide);
  const movies = [
    [deep, 'the frames of 8192 × 8192 pixels at 64 bits are too large: 512 MB each, more than a request may hold'],
    [wide, 'the frames of 16000 × 16000 pixels are too large: more than the 8192 × 8192 pixels a frame may have'],
  ];
  const equirectangular = { Projection: 'equirectangular' };
  for (const [movie, refusal] of movies) {
    const name = path.basename(movie);
    const service = startService();
    const requests = [
      { op: 'decode', path: movie, maxPixel: 512, quality: 80 },
      { op: 'decode', path: movie, maxPixel: 512, quality: 80, seconds: 0 },
      { op: 'export', sourcePath: movie, targetPath: at(`${name}.png`), format: 'png', quality: 80 },
      { op: 'export', sourcePath: movie, targetPath: at(`${name}.tiff`), format: 'tiff', quality: 80 },
      { op: 'export', sourcePath: movie, targetPath: at(`${name}.sphere.png`), format: 'png', quality: 80, projection: equirectangular },
      { op: 'signature', paths: [movie], projections: [equirectangular] },
    ];
    for (const [index, request] of requests.entries()) {
      const { answer, seconds } = await timed(service, { id: `r${index}`, ...request });
      assert.ok(seconds < answerSeconds, `${name} ${request.op}: ${seconds} s`);
      if (request.op === 'signature') assert.deepEqual(answer.signatures, [null], name);
      else assert.equal(answer.error, `no frame of the video could be drawn: ${refusal}`, `${name} ${request.op}`);
    }
    await nextAnswered(service);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
  }
  // Frames that fit are drawn: 16 bits at 256 × 256, and three 8-bit RGBA PNG frames of 8192 × 8192
  // (256 MB each), whose decoder gets fewer threads, as each holds a frame of its own.
  const small = at('small.mov');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=256x256:rate=1', '-frames:v', '1', '-pix_fmt', 'rgba64le', '-c:v', 'ffv1', small);
  const large = at('large.mov');
  execFileSync('vips', ['black', at('large-frame.png'), '8192', '8192', '--bands', '4']);
  ffmpeg('-loop', '1', '-i', at('large-frame.png'), '-frames:v', '3', '-c:v', 'copy', large);
  const service = startService();
  const drawn = await service.request({ id: 's', op: 'export', sourcePath: small, targetPath: at('small.png'), format: 'png', quality: 80 });
  assert.deepEqual([drawn.width, drawn.height, drawn.error], [256, 256, undefined]);
  const poster = await service.request({ id: 'l', op: 'decode', path: large, maxPixel: 512, quality: 80 });
  assert.deepEqual([poster.error, poster.frameBlank, poster.summary.width], [undefined, true, 8192]);
  assert.ok(peakResidentMegabytes(service) < peakMegabytes, `large.mov: ${peakResidentMegabytes(service)} MB`);
  await service.close();
});
