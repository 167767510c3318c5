// Small files that describe huge pictures: photo spheres of a megabyte or two whose rows inflate
// to gigabytes, movies of a few kilobytes whose track claims 8000 × 8000 frames, and movies whose
// frames cost more than a request may hold. Shared by the protocol tests and the soak.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const zlib = require('node:zlib');
const { chunk, signature } = require('./pngChunks');

// An XMP packet saying the picture is a whole equirectangular sphere.
function sphereXMP() {
  const packet = '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">' +
    '<rdf:Description rdf:about="" xmlns:GPano="http://ns.google.com/photos/1.0/panorama/" ' +
    'GPano:ProjectionType="equirectangular" GPano:UsePanoramaViewer="True"/></rdf:RDF></x:xmpmeta>';
  return chunk('iTXt', Buffer.concat([Buffer.from('XML:com.adobe.xmp\0\0\0\0\0', 'latin1'), Buffer.from(packet)]));
}

// The passes of an interlaced (Adam7) PNG: the first column and row of each, and their steps.
const adam7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];

// A PNG of `depth` bits a sample (gray, RGB or RGBA as `channels` is 1, 3 or 4) whose rows go
// through one zlib stream as they are made: four bands of longitude, each a gray level, the bands
// turning by a quarter down the picture, opaque. Stored row by row, or in the seven passes of an
// interlaced PNG; with photo-sphere XMP when asked. The file is about a thousandth of its pixels.
async function bandedPNG(file, { width, height, depth = 8, channels = 3, interlaced = false, sphere = false }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = depth;
  header[9] = { 1: 0, 3: 2, 4: 6 }[channels];
  header[12] = interlaced ? 1 : 0;
  const sampleBytes = depth / 8;
  const pixelBytes = channels * sampleBytes;
  const passes = interlaced ? adam7 : [[0, 0, 1, 1]];
  const deflate = zlib.createDeflate({ level: 9 });
  const parts = [];
  deflate.on('data', (data) => parts.push(data));
  const done = new Promise((resolve) => deflate.on('end', resolve));
  for (const [left, top, across, down] of passes) {
    const columns = Math.ceil((width - left) / across);
    if (columns <= 0) continue;
    // The pass's row in each quarter of the picture.
    const rows = [0, 1, 2, 3].map((turn) => {
      const row = Buffer.alloc(columns * pixelBytes + 1, 0xFF);
      row[0] = 0;
      for (let column = 0; column < columns; column++) {
        const band = Math.floor(4 * (left + column * across) / width);
        const gray = [0x40, 0x80, 0xC0, 0xFF][(band + turn) % 4];
        const at = 1 + column * pixelBytes;
        row.fill(gray, at, at + Math.min(channels, 3) * sampleBytes);
      }
      return row;
    });
    for (let y = top; y < height; y += down)
      if (!deflate.write(rows[Math.floor(4 * y / height)])) await new Promise((resolve) => deflate.once('drain', resolve));
  }
  deflate.end();
  await done;
  fs.writeFileSync(file, Buffer.concat([signature, chunk('IHDR', header), ...(sphere ? [sphereXMP()] : []),
    chunk('IDAT', Buffer.concat(parts)), chunk('IEND', Buffer.alloc(0))]));
  return file;
}

// The Adler-32 of the bytes, and of two runs joined (as zlib joins them).
function adler32(bytes, start = 1) {
  let a = start & 0xFFFF, b = start >>> 16;
  for (let at = 0; at < bytes.length; at += 3800) {
    for (const byte of bytes.subarray(at, at + 3800)) { a += byte; b += a; }
    a %= 65521; b %= 65521;
  }
  return (b * 65536 + a) >>> 0;
}
function adler32Joined(first, second, secondLength) {
  const base = 65521, rest = secondLength % base;
  let sum1 = first & 0xFFFF;
  let sum2 = (rest * sum1) % base;
  sum1 += (second & 0xFFFF) + base - 1;
  sum2 += (first >>> 16) + (second >>> 16) + base - rest;
  if (sum1 >= base) sum1 -= base;
  if (sum1 >= base) sum1 -= base;
  if (sum2 >= 2 * base) sum2 -= 2 * base;
  if (sum2 >= base) sum2 -= base;
  return (sum2 * 65536 + sum1) >>> 0;
}

// A PNG of one colour (every sample `level`, opaque), or of upright bands of the `levels` given,
// left to right, stored row by row or interlaced, of any size in a moment: the rows of each pass
// are alike, so a few megabytes of them are deflated once and the piece repeated (each piece ends
// in a full flush, which makes pieces independent). Gray (1 or 2 channels with alpha, at 1 to 16
// bits), RGB or RGBA (3 or 4, at 8 or 16 bits), or with `palette` 8-bit indices into gray entries
// of the levels. The file is about a thousandth of its filtered rows: 32768 × 32768 at 16-bit RGBA
// is under 13 MB.
function flatPNG(file, { width, height, depth = 8, channels = 3, interlaced = false, level = 0x80, levels = [level], palette = false }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = depth;
  header[9] = palette ? 3 : { 1: 0, 2: 4, 3: 2, 4: 6 }[channels];
  header[12] = interlaced ? 1 : 0;
  const stored = palette ? 1 : channels;
  const opaque = 2 ** depth - 1;
  const pieces = [];
  let checksum = 1;
  const add = (block, count) => {
    const piece = zlib.deflateRawSync(block, { level: 9, finishFlush: zlib.constants.Z_FULL_FLUSH });
    // The checksum of `count` blocks, by doubling.
    let power = adler32(block), powerLength = block.length;
    for (let left = count; left > 0; left = Math.floor(left / 2)) {
      if (left % 2) checksum = adler32Joined(checksum, power, powerLength);
      power = adler32Joined(power, power, powerLength);
      powerLength *= 2;
    }
    for (let n = 0; n < count; n++) pieces.push(piece);
  };
  for (const [left, top, across, down] of interlaced ? adam7 : [[0, 0, 1, 1]]) {
    const columns = Math.ceil((width - left) / across), rows = Math.ceil((height - top) / down);
    if (columns <= 0 || rows <= 0) continue;
    // The samples of the pass's row, then packed big-endian at the depth.
    const samples = [];
    for (let column = 0; column < columns; column++) {
      const index = Math.floor(levels.length * (left + column * across) / width);
      for (let channel = 0; channel < stored; channel++)
        samples.push(palette ? index : channel === stored - 1 && stored % 2 === 0 ? opaque : levels[index]);
    }
    const row = Buffer.alloc(1 + Math.ceil(samples.length * depth / 8));
    if (depth >= 8) samples.forEach((sample, at) => row.writeUIntBE(sample, 1 + at * depth / 8, depth / 8));
    else samples.forEach((sample, at) => { row[1 + Math.floor(at * depth / 8)] |= sample << (8 - depth - (at * depth) % 8); });
    const perBlock = Math.max(1, Math.min(rows, Math.floor((4 << 20) / row.length)));
    add(Buffer.concat(Array(perBlock).fill(row)), Math.floor(rows / perBlock));
    if (rows % perBlock) add(Buffer.concat(Array(rows % perBlock).fill(row)), 1);
  }
  const trailer = Buffer.alloc(4);
  trailer.writeUInt32BE(checksum);
  const data = Buffer.concat([Buffer.from([0x78, 0xDA]), ...pieces, Buffer.from([0x03, 0x00]), trailer]);
  const entries = palette ? [chunk('PLTE', Buffer.from(levels.flatMap((gray) => [gray, gray, gray])))] : [];
  fs.writeFileSync(file, Buffer.concat([signature, chunk('IHDR', header), ...entries, chunk('IDAT', data),
    chunk('IEND', Buffer.alloc(0))]));
  return file;
}

// An RGB photo-sphere PNG of `depth` bits a sample, stored row by row (see bandedPNG).
function spherePNG(file, width, height, depth) {
  return bandedPNG(file, { width, height, depth, sphere: true });
}

// A GIF of 35 bytes with one frame of `side` × `side` in two colours, whose data ends after its
// first pixel: the decoder holds the whole frame all the same.
function frameGIF(file, side) {
  const size = Buffer.alloc(4);
  size.writeUInt16LE(side, 0);
  size.writeUInt16LE(side, 2);
  fs.writeFileSync(file, Buffer.concat([Buffer.from('GIF89a', 'latin1'), size, Buffer.from([0x80, 0, 0, 0, 0, 0, 255, 255, 255]),
    Buffer.from(',', 'latin1'), Buffer.alloc(4), size, Buffer.from([0, 2, 2, 0x44, 0x01, 0]), Buffer.from(';', 'latin1')]));
  return file;
}

// A two-frame 64 × 64 movie in an old QuickTime codec ('qtrle' Animation or 'cinepak'), written by
// FFmpeg, whose sample description and track header are then patched to claim `side` × `side`.
function claimingMovie(file, codec, side) {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x64:rate=1', '-frames:v', '2',
    '-c:v', codec, file]);
  const bytes = fs.readFileSync(file);
  const entry = bytes.indexOf(codec === 'qtrle' ? 'rle ' : 'cvid', bytes.indexOf('stsd'), 'latin1');
  // Width and height follow the entry's reserved bytes, data reference, versions, vendor and qualities.
  bytes.writeUInt16BE(side, entry + 28);
  bytes.writeUInt16BE(side, entry + 30);
  // The track header ends with its width and height in 16.16.
  const tkhd = bytes.indexOf('tkhd', 0, 'latin1');
  const end = tkhd - 4 + bytes.readUInt32BE(tkhd - 4);
  bytes.writeUInt32BE(side * 65536, end - 8);
  bytes.writeUInt32BE(side * 65536, end - 4);
  fs.writeFileSync(file, bytes);
  return file;
}

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-threads', '2', ...args]);

// Six H.264 frames of 8192 × 8192 at 4:4:4 (192 MB each), ten a second, every one kept by the
// decoder as a reference (the stream declares eight).
function referencesMovie(file) {
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=8192x8192:r=10', '-frames:v', '6', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-x264-params', 'ref=8:bframes=0:keyint=infinite:scenecut=0:rc-lookahead=0:sync-lookahead=0', '-pix_fmt', 'yuv444p', file);
  return file;
}

// One black PNG frame of `width` × `height` in `pixelFormat`: by default 16-bit grey of one pixel
// under the frame cap, 8191 × 8193, whose rows the decoder pads past it. (FFmpeg's generators
// round odd sizes, so the frame is read from zeros.)
function flatPNGMovie(file, width = 8191, height = 8193, pixelFormat = 'gray16be') {
  ffmpeg('-f', 'rawvideo', '-pix_fmt', 'gray', '-s', `${width}x${height}`, '-i', '/dev/zero', '-frames:v', '1',
    '-pix_fmt', pixelFormat, '-c:v', 'png', file);
  return file;
}

module.exports = { bandedPNG, spherePNG, flatPNG, frameGIF, claimingMovie, referencesMovie, flatPNGMovie };
