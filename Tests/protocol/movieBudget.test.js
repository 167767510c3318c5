// One movie, one poster, whatever the machine's cores and whatever the request before it left
// behind: a movie whose poster is a late candidate, decoded from its only key frame, takes a good
// part of its reading budget. Asked of a service pinned to two cores, of one on every core, and of
// one whose text recognition of a page of small text has just been given up, it answers the same
// poster, its pattern, not a black frame.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const path = require('node:path');
const { DecodeService, temporaryFolder } = require('./helper');

const folder = temporaryFolder('movie-budget');
const at = (name) => path.join(folder, name);

// 430 s with one key frame: black until 380 s, the test pattern after. Of the candidate times only
// the last, 387 s, shows the pattern, and every grab decodes from the start: its poster takes about
// half the reading budget. A sanitizer build's code runs about three times slower, so there the
// movie is a third as long, 120 s of black and 16 s of pattern, whose last candidate is 122.4 s.
const [blackSeconds, patternSeconds] = process.env.ASAN_OPTIONS ? [120, 16] : [380, 50];
function latePosterMovie() {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=black:s=800x450:r=25:d=${blackSeconds}`, '-f', 'lavfi',
    '-i', `testsrc2=s=800x450:r=25:d=${patternSeconds}`, '-filter_complex', '[0][1]concat=n=2:v=1', '-c:v', 'libx264',
    '-preset', 'veryfast', '-x264-params', 'keyint=infinite:scenecut=0', '-pix_fmt', 'yuv420p', at('late.mp4')]);
  return at('late.mp4');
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

// The poster a service answers, its picture by a digest so that a difference reads in a line.
async function poster(service, movie) {
  const { webpBase64, ...answered } = await service.request({ id: 'poster', path: movie, maxPixel: 256, quality: 75 });
  assert.ok(webpBase64, JSON.stringify(answered));
  return { frameBlank: answered.frameBlank, picture: crypto.createHash('sha256').update(webpBase64).digest('hex') };
}

test('a late poster is the same on two cores, on every core and after a recognition given up', { timeout: 900000 },
  async () => {
    const movie = latePosterMovie();
    const page = pageOfSmallText();

    const pinned = new DecodeService();
    execFileSync('taskset', ['-a', '-p', '-c', '0,1', String(pinned.child.pid)], { stdio: 'ignore' });
    const onTwoCores = await poster(pinned, movie);
    await pinned.close();
    assert.equal(onTwoCores.frameBlank, undefined);

    const everyCore = new DecodeService();
    assert.deepEqual(await poster(everyCore, movie), onTwoCores);
    const analyzed = await everyCore.request({ id: 'page', op: 'analyze', paths: [page] });
    assert.equal(analyzed.analyses[0].keywordsReason, "Vision's text recognition did not answer within 15 s");
    assert.deepEqual(await poster(everyCore, movie), onTwoCores);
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
