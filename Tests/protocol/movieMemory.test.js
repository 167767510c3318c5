// Ordinary movies of large frames, made as cameras and encoders make them, are drawn within the
// request's gigabyte: their frames are counted as each decoder really holds them, not by what it
// might keep. Uncompressed 8K (whose decoder keeps no reference frames), AV1 at 10 bits of 8K and
// 8192 × 4320 (whose decoder draws into pictures we allocate), H.264 of 8K at 4:2:2 and 10 bits with
// references and B-frames, and 4K 4:4:4 at 10 bits from x264's slowest preset (sixteen references):
// each is drawn as a poster and exported at full size by one service whose peak stays under 1 GB.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder, peakResidentMegabytes } = require('./helper');

const folder = temporaryFolder('movie-memory');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();
const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', '-threads', '2', ...args], { maxBuffer: 1 << 20 });

// A sanitizer build pads every allocation and keeps freed memory in quarantine.
const peakMegabytes = process.env.ASAN_OPTIONS ? 1600 : 1024;

// A few frames of the test pattern at `width` × `height`, drawn small and enlarged, which is
// cheaper to make at these sizes than drawing it whole, encoded with the given arguments.
function patternMovie(file, width, height, frames, encoding) {
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=${width / 8}x${height / 8}:r=10`, '-frames:v', String(frames),
    '-vf', `scale=${width}:${height}:flags=neighbor`, ...encoding, at(file));
  return at(file);
}

const av1 = ['-pix_fmt', 'yuv420p10le', '-c:v', 'libaom-av1', '-usage', 'realtime', '-cpu-used', '8', '-row-mt', '1',
  '-tiles', '4x4', '-lag-in-frames', '0'];
const movies = [
  // Before, every decoder that allocates its own frames was held to nine of them: 1140 MB.
  ['uncompressed 8K BGRA', 'raw.mov', 7680, 4320, 2, ['-pix_fmt', 'bgra', '-c:v', 'rawvideo']],
  ['8K AV1 at 10 bits', 'av1-8k.mp4', 7680, 4320, 3, av1],
  ['8192 × 4320 AV1 at 10 bits', 'av1-8192.mp4', 8192, 4320, 3, av1],
  // Before, H.264 was held to its declared references, reordered frames and two more.
  ['8K H.264 4:2:2 at 10 bits', 'h264-422.mp4', 7680, 4320, 5,
    ['-pix_fmt', 'yuv422p10le', '-c:v', 'libx264', '-preset', 'ultrafast', '-x264-params', 'ref=3:bframes=3']],
  ['4K H.264 4:4:4 at 10 bits, veryslow', 'h264-444.mp4', 3840, 2160, 4,
    ['-pix_fmt', 'yuv444p10le', '-c:v', 'libx264', '-preset', 'veryslow']],
];

test('ordinary movies of large frames are drawn as posters and exported at full size within the request memory', async () => {
  for (const [name, file, width, height, frames, encoding] of movies) {
    const movie = patternMovie(file, width, height, frames, encoding);
    const service = startService();
    const poster = await service.request({ id: 'poster', path: movie, maxPixel: 512, quality: 80 });
    assert.deepEqual([poster.error, poster.frameBlank, Boolean(poster.webpBase64)], [undefined, undefined, true], name);
    const exported = await service.request({ id: 'export', op: 'export', sourcePath: movie, targetPath: at(`${file}.jpg`),
      format: 'jpeg', quality: 80 });
    assert.deepEqual([exported.error, exported.width, exported.height], [undefined, width, height], name);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
    // The uncompressed movie takes 265 MB of the disk.
    fs.rmSync(movie);
  }
});
