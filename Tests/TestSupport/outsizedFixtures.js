// Small files that describe huge pictures: photo spheres of a megabyte or two whose rows inflate
// to gigabytes, and movies of a few kilobytes whose track claims 8000 × 8000 frames. Shared by the
// protocol tests and the soak.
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

// An RGB photo-sphere PNG of `depth` bits a sample whose rows go through one zlib stream as they
// are made: four bands of longitude, each a gray level, the bands turning by a quarter down the
// picture. The file is about a thousandth of its pixels.
async function spherePNG(file, width, height, depth) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = depth;
  header[9] = 2;
  const pixelBytes = 3 * depth / 8;
  const rows = [0, 1, 2, 3].map((turn) => {
    const row = Buffer.alloc(width * pixelBytes + 1);
    for (let band = 0; band < 4; band++)
      row.fill([0x40, 0x80, 0xC0, 0xFF][(band + turn) % 4], 1 + band * (width / 4) * pixelBytes, 1 + (band + 1) * (width / 4) * pixelBytes);
    return row;
  });
  const deflate = zlib.createDeflate({ level: 9 });
  const parts = [];
  deflate.on('data', (data) => parts.push(data));
  const done = new Promise((resolve) => deflate.on('end', resolve));
  for (let y = 0; y < height; y++)
    if (!deflate.write(rows[Math.floor(4 * y / height)])) await new Promise((resolve) => deflate.once('drain', resolve));
  deflate.end();
  await done;
  fs.writeFileSync(file, Buffer.concat([signature, chunk('IHDR', header), sphereXMP(),
    chunk('IDAT', Buffer.concat(parts)), chunk('IEND', Buffer.alloc(0))]));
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

module.exports = { spherePNG, claimingMovie };
