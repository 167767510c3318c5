// One movie, one poster, whatever the machine's cores and whatever the request before it left
// behind: a movie whose poster is a late candidate, decoded from its only key frame, takes a good
// part of its reading budget, its length sized from what such a poster costs on the machine that
// runs the test. Asked of a service pinned to two cores, of one on every core, and of one whose
// text recognition of a page of small text has just been given up, it answers the same poster,
// its pattern, not a black frame.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const path = require('node:path');
const { DecodeService, measured, temporaryFolder } = require('./helper');

const folder = temporaryFolder('movie-budget');
const at = (name) => path.join(folder, name);

// The reading budget: the processor time of the thread that reads the movie, 30 s.
const readingBudgetSeconds = 30;
// The part of the budget the late poster is sized to take: over half, so that a budget half as
// large, or one that counted more than the reading's own work (decoders' threads working ahead of
// it on every core, a recognition given up still running beside it), runs out before the last
// candidate and answers a black frame; a poster of a third of the budget would be answered by
// such a budget too, and the test would tell nothing. The rest, two fifths, is room for the
// processor time that grows when cores are shared (a second test suite beside this one).
const part = 0.6;

// A movie of `units` × 43 s with one key frame: black for its first 38 parts of 43, the test
// pattern after. Of the candidate times only the last, at 0.9 of its length, shows the pattern,
// and every grab decodes from the start (a blank one twice, near its time and exactly at it): its
// poster costs in proportion to its length.
function latePosterMovie(name, units) {
  const [blackSeconds, patternSeconds] = [38 * units, 5 * units].map((seconds) => seconds.toFixed(2));
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=black:s=800x450:r=25:d=${blackSeconds}`, '-f', 'lavfi',
    '-i', `testsrc2=s=800x450:r=25:d=${patternSeconds}`, '-filter_complex', '[0][1]concat=n=2:v=1', '-c:v', 'libx264',
    '-preset', 'veryfast', '-x264-params', 'keyint=infinite:scenecut=0', '-pix_fmt', 'yuv420p', at(name)]);
  return at(name);
}

// A service pinned to the first two cores, its every thread.
function serviceOnTwoCores() {
  const service = new DecodeService();
  execFileSync('taskset', ['-a', '-p', '-c', '0,1', String(service.child.pid)], { stdio: 'ignore' });
  return service;
}

// The processor seconds the poster of a movie of one unit (43 s) costs a service on two cores on
// this machine, its picture alone (no analysis), the middle of three after a first request has
// warmed the service: the measure that sizes the late poster's movie, as the reading's work depends
// on the machine (a sanitizer build's code runs about three times slower, a slower machine's core
// takes half as long again, and shared cores slow it further) and the budget does not.
async function unitCost() {
  const movie = latePosterMovie('unit.mp4', 1);
  const service = serviceOnTwoCores();
  const request = (id, more) => ({ id, path: movie, maxPixel: 256, quality: 75, thumbnailOnly: true, ...more });
  await service.request(request('warm', { seconds: 0 }));
  const costs = [];
  for (const id of ['first', 'second', 'third']) {
    const { answer, processorSeconds } = await measured(service, request(id));
    assert.deepEqual([answer.error, answer.frameBlank, Boolean(answer.webpBase64)], [undefined, undefined, true], id);
    costs.push(processorSeconds);
  }
  await service.close();
  return costs.sort((x, y) => x - y)[1];
}

// A 4000-pixel-wide page of 120 lines of small words: its recognition runs far past its 15 s.
function pageOfSmallText() {
  const words = ['harbour', 'lights', 'quiet', 'morning', 'stone', 'river', 'window', 'garden', 'bridge', 'lantern'];
  const lines = [];
  for (let i = 0; i < 120; i += 1) {
    const line = Array.from({ length: 75 }, (_, k) => words[(i * 7 + k * 5 + (k >> 2)) % words.length]).join(' ');
    lines.push('-annotate', `+12+${24 * i + 20}`, line);
  }
  execFileSync('convert', ['-size', '4000x3000', 'xc:white', '-font', '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf',
    '-pointsize', '12', '-fill', 'black', ...lines, at('page.png')]);
  return at('page.png');
}

// The poster a service answers, its picture by a digest so that a difference reads in a line; the
// processor time the service spent on it (its picture's analysis with it) is printed.
async function poster(t, service, movie, where) {
  const { answer, processorSeconds } = await measured(service, { id: 'poster', path: movie, maxPixel: 256, quality: 75 });
  t.diagnostic(`the poster ${where}: ${processorSeconds.toFixed(2)} s of processor time`);
  const { webpBase64, ...answered } = answer;
  assert.ok(webpBase64, JSON.stringify(answered));
  return { frameBlank: answered.frameBlank, picture: crypto.createHash('sha256').update(webpBase64).digest('hex') };
}

test('a late poster is the same on two cores, on every core and after a recognition given up', { timeout: 900000 },
  async (t) => {
    const cost = await unitCost();
    const units = Math.max(1, Math.round(10 * part * readingBudgetSeconds / cost) / 10);
    const movie = latePosterMovie('late.mp4', units);
    const page = pageOfSmallText();
    t.diagnostic(`a poster of 43 s: ${cost.toFixed(2)} s of processor time; the late poster's movie: ${(43 * units).toFixed(0)} s, ` +
      `its poster about ${(cost * units).toFixed(1)} s of the ${readingBudgetSeconds} s budget`);

    const pinned = serviceOnTwoCores();
    const onTwoCores = await poster(t, pinned, movie, 'on two cores');
    await pinned.close();
    assert.equal(onTwoCores.frameBlank, undefined, `a poster of ${(43 * units).toFixed(0)} s`);

    const everyCore = new DecodeService();
    assert.deepEqual(await poster(t, everyCore, movie, 'on every core'), onTwoCores);
    const analyzed = await everyCore.request({ id: 'page', op: 'analyze', paths: [page] });
    assert.equal(analyzed.analyses[0].keywordsReason, "Vision's text recognition did not answer within 15 s");
    assert.deepEqual(await poster(t, everyCore, movie, 'after a recognition given up'), onTwoCores);
    await everyCore.close();
  });

// 8K, one key frame, 49 frames of noise (each about a second of decoding) and a black one last.
// Asked for that last frame with "seconds", decoding up to it takes more than the reading budget.
function lateBlackFrameMovie() {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-threads', '2', '-f', 'lavfi', '-i', 'testsrc2=s=1920x1080:r=10:d=4.9', '-f', 'lavfi',
    '-i', 'color=black:s=7680x4320:r=10:d=0.1', '-filter_complex',
    '[0]noise=alls=40:allf=t,scale=7680:4320:flags=neighbor[noise];[noise][1]concat=n=2:v=1', '-c:v', 'libx264',
    '-preset', 'ultrafast', '-x264-params', 'keyint=infinite:scenecut=0:cabac=1:deblock=1:crf=12', '-pix_fmt', 'yuv420p',
    at('late-black.mp4')]);
  return at('late-black.mp4');
}

// A busy loop on each core, each ending by itself after `seconds` at most.
function busyLoops(seconds) {
  const { spawn } = require('node:child_process');
  const loop = `const end = Date.now() + ${seconds * 1000}; while (Date.now() < end) {}`;
  return require('node:os').cpus().map(() => spawn(process.execPath, ['-e', loop], { stdio: 'ignore' }));
}

test('a late time asked exactly answers its own frame or says reading took too long, on a quiet and a busy machine',
  { timeout: 900000 }, async () => {
    const movie = lateBlackFrameMovie();
    for (const busy of [false, true]) {
      const loops = busy ? busyLoops(120) : [];
      try {
        const service = new DecodeService();
        const answer = await service.request({ id: 'late', path: movie, maxPixel: 256, quality: 75, seconds: 4.95 });
        await service.close();
        // Before, the budget ended on a frame of noise, which was answered in place of the black one.
        if (answer.error) {
          assert.equal(answer.error, 'no frame of the video could be drawn: reading the movie took too long', `busy: ${busy}`);
        } else {
          assert.deepEqual([answer.frameBlank, Boolean(answer.webpBase64)], [true, true], `busy: ${busy}`);
        }
      } finally {
        for (const child of loops) child.kill();
      }
    }
  });
