// Movies whose frames cost more than a request may spend, made as the attacks made them: a movie
// whose decoder keeps many large reference frames (H.264 with eight references of 8192 × 8192 at
// 4:4:4, AV1 of 8192 × 8192 at 10 bits, whose decoder draws into pictures we allocate), an AV1
// movie whose frames grow to 8192 × 8192 after a few small ones, a movie of a few lossless frames
// each of which takes most of the reading budget to decode, and movies whose frames the decoder
// cannot take (rows padded past the frame cap, a frame or a sample larger than one buffer may be).
// Each is answered within the request's gigabyte and its budget, with a text that says why, and
// the service answers the next request at once.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder, peakResidentMegabytes, measured } = require('./helper');
const { referencesMovie, flatPNGMovie } = require('../TestSupport/outsizedFixtures');

const folder = temporaryFolder('movie-frames');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();
const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', '-threads', '2', ...args], { maxBuffer: 1 << 20 });

// A sanitizer build pads every allocation and keeps freed memory in quarantine, and its code runs
// about three times slower.
const sanitized = Boolean(process.env.ASAN_OPTIONS);
const peakMegabytes = sanitized ? 1600 : 1024;
// The reading budget is 30 s of processor time; a request may pass it by what checking costs.
const budgetSeconds = 30;
const overrunSeconds = sanitized ? 90 : 5;

async function nextAnswered(service) {
  execFileSync('convert', ['-size', '40x30', 'xc:teal', at('next.png')]);
  const { answer, processorSeconds } = await measured(service,
    { id: 'next', op: 'decode', path: at('next.png'), maxPixel: 32, quality: 80, factsOnly: true });
  assert.deepEqual([answer.summary.width, answer.summary.height], [40, 30]);
  assert.ok(processorSeconds < 2, `the next request: ${processorSeconds} s`);
}

test('movies whose decoder keeps more reference frames than a request may hold are refused when it would hold them', async () => {
  // Six frames of 8192 × 8192 at 4:4:4 (192 MB each), every one kept as a reference.
  const h264 = referencesMovie(at('references.mp4'));
  // Six frames of 8192 × 8192 at 10 bits (192 MB each) in AV1, whose decoder draws into pictures
  // we allocate.
  const av1 = at('references-av1.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=8192x8192:r=10', '-frames:v', '6', '-pix_fmt', 'yuv420p10le', '-c:v', 'libaom-av1',
    '-usage', 'realtime', '-cpu-used', '8', '-row-mt', '1', '-tiles', '4x4', '-lag-in-frames', '0', av1);
  const movies = [
    [h264, 0.55, 'the frames of 8192 × 8192 pixels at 24 bits are too large: the decoder would hold 4 of them, 910 MB, more than the 896 MB of a request\'s 1024 MB that its frames may take'],
    [av1, 0.55, 'the frames of 8192 × 8192 pixels at 24 bits are too large: the decoder would hold 5 of them, 966 MB, more than the 896 MB of a request\'s 1024 MB that its frames may take'],
  ];
  for (const [movie, seconds, refusal] of movies) {
    const name = path.basename(movie);
    const service = startService();
    // The last frames need every reference; the default poster, the first frame, needs none.
    const { answer, processorSeconds } = await measured(service,
      { id: 'late', op: 'decode', path: movie, maxPixel: 512, quality: 80, seconds });
    assert.equal(answer.error, `no frame of the video could be drawn: ${refusal}`, name);
    assert.ok(processorSeconds < budgetSeconds, `${name}: ${processorSeconds} s`);
    const poster = await service.request({ id: 'poster', op: 'decode', path: movie, maxPixel: 512, quality: 80 });
    assert.deepEqual([poster.error, poster.frameBlank, Boolean(poster.webpBase64)], [undefined, undefined, true], name);
    await nextAnswered(service);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
  }
  // Near the bound, drawn as before: 8192 × 8192 at 4:2:0 (96 MB a frame, 133 MB with the
  // decoder's tables) with six references, which fit (half as many frames in a sanitizer build,
  // whose decoding of six takes more than the budget).
  const near = at('near.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=8192x8192:r=10', '-frames:v', sanitized ? '3' : '6', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-x264-params', 'ref=6:bframes=0:keyint=infinite:scenecut=0:rc-lookahead=0:sync-lookahead=0', '-pix_fmt', 'yuv420p', near);
  // And an ordinary 8K movie at 10 bits in AV1 (95 MB a frame).
  const eightK = at('near-av1.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=7680x4320:r=10', '-frames:v', '3', '-pix_fmt', 'yuv420p10le', '-c:v', 'libsvtav1',
    '-preset', '12', eightK);
  for (const [movie, seconds] of [[near, sanitized ? 0.25 : 0.55], [eightK, 0.15]]) {
    const name = path.basename(movie);
    const service = startService();
    const { answer } = await measured(service, { id: 'near', op: 'decode', path: movie, maxPixel: 512, quality: 80, seconds });
    assert.deepEqual([answer.error, answer.frameBlank, Boolean(answer.webpBase64)], [undefined, undefined, true], name);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
  }
});

test('an AV1 movie whose frames grow past what a request may hold is refused when they do, naming their size', async () => {
  // Six frames of 8192 × 8192 at 10 bits (192 MB each) after three small ones: 1280 × 720, or
  // 64 × 64, which is all the movie's sample description declares; the last is asked for. Before,
  // such movies grew past 1400 MB, or answered the first large frame in place of the one asked
  // for, or answered that reading the movie took too long, as the small frames' cost was spread
  // over a large one.
  const large = at('grow-large.obu');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=1024x1024:r=10', '-frames:v', '6', '-vf', 'scale=8192:8192:flags=neighbor',
    '-pix_fmt', 'yuv420p10le', '-c:v', 'libaom-av1', '-usage', 'realtime', '-cpu-used', '8', '-row-mt', '1', '-tiles', '4x4',
    '-lag-in-frames', '0', '-f', 'obu', large);
  const refusal = 'the frames of 8192 × 8192 pixels at 24 bits are too large: the decoder would hold 5 of them, 966 MB, ' +
    'more than the 896 MB of a request\'s 1024 MB that its frames may take';
  for (const small of ['1280x720', '64x64']) {
    const head = at(`grow-${small}.obu`);
    ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=${small}:r=10`, '-frames:v', '3', '-pix_fmt', 'yuv420p10le', '-c:v', 'libaom-av1',
      '-usage', 'realtime', '-cpu-used', '8', '-lag-in-frames', '0', '-f', 'obu', head);
    fs.writeFileSync(at('grow.obu'), Buffer.concat([fs.readFileSync(head), fs.readFileSync(large)]));
    const movie = at(`grow-${small}.mp4`);
    ffmpeg('-f', 'obu', '-framerate', '10', '-i', at('grow.obu'), '-c', 'copy', movie);
    const service = startService();
    const { answer, processorSeconds } = await measured(service,
      { id: small, op: 'decode', path: movie, maxPixel: 512, quality: 80, seconds: 0.85 });
    assert.equal(answer.error, `no frame of the video could be drawn: ${refusal}`, small);
    assert.ok(processorSeconds < budgetSeconds, `${small}: ${processorSeconds} s`);
    await nextAnswered(service);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${small}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
  }
});

// Lossless frames 8192 pixels wide at 16 bits with alpha, whose upper bytes are noise (48 KB a row,
// about 25 KB of a sample), of `rows` rows each, one keyframe and then frames that go on from it.
// No more than 8000 rows, short of the 8192 × 8192 pixels a frame may have.
const maxNoiseRows = 8000;
function noiseFramesMovie(file, rows, frames) {
  ffmpeg('-f', 'rawvideo', '-pix_fmt', 'yuva422p', '-s', `8192x${rows}`, '-r', '1', '-i', '/dev/urandom', '-frames:v', String(frames),
    '-vf', 'format=yuva422p16le', '-c:v', 'ffv1', '-g', String(frames), file);
  return file;
}

test('a frame whose decoding would pass the reading budget is not begun', async (t) => {
  // Lossless frames each decoded only after the one before it (one keyframe, then frames that go on
  // from it), each taking a large part of the budget: the request for the last decodes them one by
  // one, probing the movie decodes the first, and the frame that would end past the budget is not
  // begun. Were it begun, the request would end well past the budget, in the middle of a frame:
  // before, the poster at 1.5 s of two frames of 8192 × 4800 took 45 s of processor time and the
  // poster by default 39 s. What a frame costs depends on the machine (8192 × 4800 took about 20 s
  // here once, and 25 s beside other builds), so its rows are sized from what probing a frame of
  // 480 rows costs, the middle of three: two frames of 65 % of the budget each, so that two always
  // pass it together. On a faster machine, where a frame cannot take that much within the rows a
  // frame may have, more frames, each of a share of the budget that puts its end early in the
  // frame after the last that fits (three frames of 13.6 s, or four of 9.4 s), so that the frame
  // begun past the rule would end past the budget by more than checking costs. A machine too fast
  // even for that, or so slow that a frame of 480 rows takes most of the budget, says why it skips.
  const sample = noiseFramesMovie(at('lossless-sample.mov'), 480, 1);
  const sampling = startService();
  const costs = [];
  for (const id of ['first', 'second', 'third']) {
    costs.push((await measured(sampling, { id, op: 'decode', path: sample, maxPixel: 512, quality: 80, factsOnly: true })).processorSeconds);
  }
  await sampling.close();
  const rowCost = costs.sort((x, y) => x - y)[1] / 480;
  // The rows of a frame of `seconds`, rounded to 16, when a frame may have them.
  const rowsFor = (seconds) => {
    const rows = 16 * Math.round(seconds / rowCost / 16);
    return rows >= 480 && rows <= maxNoiseRows ? rows : undefined;
  };
  const sizes = [[2, 0.65 * budgetSeconds], [3, budgetSeconds / 2.2], [4, budgetSeconds / 3.2]];
  const fitting = sizes.map(([frames, seconds]) => [frames, rowsFor(seconds)]).find(([, rows]) => rows);
  if (!fitting) {
    t.skip(`a frame of 480 rows takes ${(480 * rowCost).toFixed(1)} s of processor time here, and one of ` +
      `${maxNoiseRows} rows ${(maxNoiseRows * rowCost).toFixed(1)} s: no count of frames ends early enough past the budget`);
    return;
  }
  const [frames, rows] = fitting;
  t.diagnostic(`${frames} frames of 8192 × ${rows}, each about ${(rows * rowCost).toFixed(1)} s of processor time`);
  const movie = noiseFramesMovie(at('lossless.mov'), rows, frames);
  const service = startService();
  for (const [index, request] of [{ seconds: frames - 0.5 }, {}].entries()) {
    const { answer, processorSeconds } = await measured(service,
      { id: `r${index}`, op: 'decode', path: movie, maxPixel: 512, quality: 80, ...request });
    t.diagnostic(`${JSON.stringify(request)}: ${answer.error ?? 'drawn'}, ${processorSeconds.toFixed(1)} s of processor time`);
    // The last frame cannot be reached within the budget; the poster by default may be an earlier one.
    if (request.seconds !== undefined || !answer.webpBase64) {
      assert.equal(answer.error, 'no frame of the video could be drawn: reading the movie took too long', JSON.stringify(request));
    }
    assert.ok(processorSeconds < budgetSeconds + overrunSeconds, `${JSON.stringify(request)}: ${processorSeconds} s`);
  }
  await nextAnswered(service);
  await service.close();
});

test('frames the decoder cannot take are refused with a text that says they are too large', async () => {
  // 16-bit grey of one pixel less than the cap, whose rows the decoder pads past it.
  const padded = flatPNGMovie(at('padded.mov'));
  // 16-bit RGBA whose one buffer is larger than any the libraries allocate.
  const packed = flatPNGMovie(at('packed.mov'), 8192, 7149, 'rgba64be');
  // A lossless frame of noise whose sample is larger than any buffer the libraries allocate.
  const noise = at('noise.mov');
  ffmpeg('-f', 'rawvideo', '-pix_fmt', 'yuva444p16le', '-s', '8192x5200', '-i', '/dev/urandom', '-frames:v', '1', '-c:v', 'ffv1', noise);
  assert.ok(fs.statSync(noise).size > 320 * 2 ** 20, `${fs.statSync(noise).size} bytes`);
  const movies = [
    [padded, 'the frames of 8191 × 8193 pixels are too large: with their rows padded to 8192 pixels, more than the 8192 × 8192 pixels a frame may have'],
    [packed, 'the frames of 8192 × 7149 pixels at 64 bits are too large: 448 MB in one buffer, more than the 320 MB a buffer may hold'],
    [noise, 'the frames of 8192 × 5200 pixels are too large: a frame\'s data is more than the 320 MB a buffer may hold'],
  ];
  const service = startService();
  for (const [movie, refusal] of movies) {
    const name = path.basename(movie);
    const { answer } = await measured(service, { id: name, op: 'decode', path: movie, maxPixel: 512, quality: 80 });
    assert.equal(answer.error, `no frame of the video could be drawn: ${refusal}`, name);
    // An export at full size holds converted copies of the frame too, and may be refused sooner;
    // it says the same of the frames.
    const exported = await service.request({ id: `${name}.export`, op: 'export', sourcePath: movie, targetPath: at(`${name}.png`),
      format: 'png', quality: 80 });
    assert.ok(exported.error?.startsWith(`no frame of the video could be drawn: ${refusal.split(' are too large')[0]}`) &&
      exported.error.includes('are too large: '), `${name} export: ${exported.error}`);
  }
  await nextAnswered(service);
  assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${peakResidentMegabytes(service)} MB`);
  await service.close();
});
