// The "writeMetadata" operation driven through the real quillory-decode: metadata set and removed
// in JPEG, PNG, TIFF and WebP files, read back by exiftool, the pixels untouched, and every failure
// leaving the source as it was and no file of its own at the output.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const zlib = require('node:zlib');
const path = require('node:path');
const { serviceStarter, temporaryFolder, measured } = require('./helper');

const folder = temporaryFolder('metadata');
const at = (name) => path.join(folder, name);
const service = serviceStarter();

function picture(name) {
  execFileSync('convert', ['-size', '96x64', 'plasma:fractal', '-seed', '7', at(name)]);
  return at(name);
}

const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
// The decoded pixels as ImageMagick reads them.
const pixels = (file) => crypto.createHash('sha256').update(execFileSync('convert', [file, '-depth', '16', 'rgba:-'])).digest('hex');
// What exiftool reads, numbers as numbers.
function exiftool(file) {
  return JSON.parse(execFileSync('exiftool', ['-j', '-n', '-G1', '-a', file]).toString())[0];
}
// The files of the test folder whose names start with a dot: left-over temporary files.
const hidden = () => fs.readdirSync(folder).filter((name) => name.startsWith('.'));

const changes = {
  '{IPTC}.Keywords': ['harbour', 'évening'],
  '{IPTC}.Caption/Abstract': 'Boats at dusk',
  '{IPTC}.StarRating': 4,
  '{GPS}.Latitude': 43.2965,
  '{GPS}.LatitudeRef': 'N',
  '{GPS}.Longitude': 5.3698,
  '{GPS}.LongitudeRef': 'E',
  '{Exif}.DateTimeOriginal': '2023:07:14 21:30:05',
};

for (const extension of ['jpg', 'png', 'tif', 'webp']) {
  test(`writeMetadata sets and removes keywords, caption, rating, GPS and capture time in a ${extension} file`, async () => {
    const source = picture(`source.${extension}`);
    const sourceDigest = digest(source);
    const output = at(`written.${extension}`);
    const quillory = service();
    assert.deepEqual(await quillory.request({ id: 'w', op: 'writeMetadata', path: source, output, set: changes,
      paths: { 'xmp:Label': 'Green' } }), { id: 'w', written: true });

    const read = exiftool(output);
    assert.deepEqual([].concat(read['XMP-dc:Subject']), ['harbour', 'évening']);
    assert.equal(read['XMP-dc:Description'], 'Boats at dusk');
    assert.equal(read['XMP-xmp:Rating'], 4);
    assert.equal(read['XMP-xmp:Label'], 'Green');
    assert.ok(Math.abs(read['GPS:GPSLatitude'] - 43.2965) < 1e-6);
    assert.ok(Math.abs(read['GPS:GPSLongitude'] - 5.3698) < 1e-6);
    assert.equal(read['GPS:GPSLatitudeRef'], 'N');
    assert.equal(read['ExifIFD:DateTimeOriginal'], '2023:07:14 21:30:05');
    if (extension !== 'webp') {
      // WebP files carry no IPTC block; the others carry the keywords and caption there too.
      assert.deepEqual([].concat(read['IPTC:Keywords']), ['harbour', 'évening']);
      assert.equal(read['IPTC:Caption-Abstract'], 'Boats at dusk');
    }
    assert.equal(pixels(output), pixels(source));
    assert.equal(digest(source), sourceDigest);

    const removed = at(`removed.${extension}`);
    assert.deepEqual(await quillory.request({ id: 'r', op: 'writeMetadata', path: output, output: removed,
      remove: Object.keys(changes), removePaths: ['xmp:Label'] }), { id: 'r', written: true });
    const after = exiftool(removed);
    for (const key of ['XMP-dc:Subject', 'XMP-dc:Description', 'XMP-xmp:Rating', 'XMP-xmp:Label', 'GPS:GPSLatitude',
      'GPS:GPSLongitude', 'GPS:GPSLatitudeRef', 'ExifIFD:DateTimeOriginal', 'IPTC:Keywords', 'IPTC:Caption-Abstract']) {
      assert.equal(after[key], undefined, key);
    }
    assert.equal(pixels(removed), pixels(source));
    assert.deepEqual(hidden(), []);
  });
}

test('writeMetadata rewrites a file with nothing to change, with the source file attributes', async () => {
  const source = picture('plain.jpg');
  fs.chmodSync(source, 0o640);
  fs.utimesSync(source, new Date('2010-01-02T03:04:05Z'), new Date('2011-01-02T03:04:05Z'));
  const output = at('plain-written.jpg');
  const quillory = service();
  assert.deepEqual(await quillory.request({ id: 'p', op: 'writeMetadata', path: source, output }), { id: 'p', written: true });
  const status = fs.statSync(output);
  assert.equal(status.mode & 0o777, 0o640);
  assert.equal(status.mtime.toISOString(), '2011-01-02T03:04:05.000Z');
  assert.equal(pixels(output), pixels(source));
});

test('a HEIC file is not rewritten: no writer here keeps its pixels', async () => {
  const source = at('picture.heic');
  execFileSync('convert', ['-size', '64x64', 'plasma:fractal', source]);
  const output = at('written.heic');
  const quillory = service();
  assert.deepEqual(await quillory.request({ id: 'h', op: 'writeMetadata', path: source, output, set: changes }),
    { id: 'h', error: "this format can't be rewritten", reason: 'unsupported' });
  assert.equal(fs.existsSync(output), false);
});

test('a failed write leaves the source and a file already at the output untouched, and nothing of its own', async () => {
  const source = picture('failing.jpg');
  const sourceDigest = digest(source);
  const output = at('failing-out.jpg');
  fs.writeFileSync(output, 'there before');
  const quillory = service();
  const rows = [
    { name: 'a key without braces', set: { 'IPTC.Keywords': 'x' }, error: 'could not set IPTC.Keywords', reason: 'unsupported' },
    { name: 'nothing after the full stop', set: { '{IPTC}.': 'x' }, error: 'could not set {IPTC}.', reason: 'unsupported' },
    { name: 'a property nothing places', set: { '{Exif}.NoSuchThing': 'x' }, error: 'could not set {Exif}.NoSuchThing', reason: 'unsupported' },
    { name: 'a text where a number belongs', set: { '{GPS}.Latitude': 'north' }, error: 'could not set {GPS}.Latitude', reason: 'unsupported' },
    { name: 'an unknown XMP prefix', paths: { 'nope:Thing': 'x' }, error: 'could not set nope:Thing', reason: 'unsupported' },
    { name: 'a removal key that does not split', remove: ['Keywords'], error: 'could not remove Keywords', reason: 'unsupported' },
  ];
  for (const row of rows) {
    const answer = await quillory.request({ id: row.name, op: 'writeMetadata', path: source, output, set: row.set,
      paths: row.paths, remove: row.remove });
    assert.deepEqual(answer, { id: row.name, error: row.error, reason: row.reason }, row.name);
    assert.equal(fs.readFileSync(output, 'utf8'), 'there before', row.name);
  }
  assert.equal(digest(source), sourceDigest);
  assert.deepEqual(hidden(), []);

  const missing = at('missing-out.jpg');
  assert.deepEqual(await quillory.request({ id: 'u', op: 'writeMetadata', path: at('no-such.jpg'), output: missing }),
    { id: 'u', error: 'the original could not be read', reason: 'unreadable' });
  assert.deepEqual(await quillory.request({ id: 'd', op: 'writeMetadata', path: folder, output: missing }),
    { id: 'd', error: 'the original could not be read', reason: 'unreadable' });
  fs.writeFileSync(at('text.jpg'), 'not a picture');
  assert.deepEqual(await quillory.request({ id: 't', op: 'writeMetadata', path: at('text.jpg'), output: missing }),
    { id: 't', error: 'the original could not be read', reason: 'unreadable' });
  assert.equal(fs.existsSync(missing), false);

  // A folder at the output is never removed or written into.
  const box = at('box');
  fs.mkdirSync(box);
  const answer = await quillory.request({ id: 'f', op: 'writeMetadata', path: source, output: box });
  assert.equal(answer.written, undefined);
  assert.equal(answer.reason, 'unsupported');
  assert.ok(fs.statSync(box).isDirectory());
  assert.deepEqual(hidden(), []);
});

test('a value outside what its key takes is refused with nothing written; values at the bounds are written', async () => {
  const source = picture('bounds.jpg');
  const sourceDigest = digest(source);
  const output = at('bounds-out.jpg');
  fs.writeFileSync(output, 'there before');
  const quillory = service();
  const refused = [
    ['{TIFF}.Orientation', 0], ['{TIFF}.Orientation', 9], ['{TIFF}.Orientation', 2.5],
    ['{IPTC}.StarRating', 7], ['{IPTC}.StarRating', -2], ['{IPTC}.StarRating', 2.5], ['{IPTC}.StarRating', 2 ** 64],
    ['{GPS}.Latitude', 90.5], ['{GPS}.Latitude', 400], ['{GPS}.Longitude', 180.5], ['{GPS}.Latitude', -43.3],
    ['{GPS}.LatitudeRef', 'X'], ['{GPS}.LatitudeRef', 'E'], ['{GPS}.LongitudeRef', 'N'], ['{GPS}.AltitudeRef', 2],
    ['{GPS}.AltitudeRef', 0.5], ['{GPS}.SpeedRef', 'X'], ['{GPS}.TrackRef', 'N'], ['{GPS}.ImgDirectionRef', 'K'],
    ['{GPS}.Track', 360], ['{GPS}.ImgDirection', 400], ['{GPS}.Altitude', -5],
    ['{GPS}.TimeStamp', '8:15:30'], ['{GPS}.TimeStamp', '24:00:00'], ['{GPS}.DateStamp', '2023:02:29'],
    ['{GPS}.DateStamp', 'today'],
    ['{Exif}.OffsetTime', 'banana'], ['{Exif}.OffsetTimeOriginal', '+15:00'], ['{Exif}.OffsetTimeDigitized', '02:00'],
    ['{Exif}.OffsetTime', '+02:60'],
    ['{Exif}.DateTimeOriginal', 'yesterday'], ['{Exif}.DateTimeOriginal', '2024-07-14T10:30:00'],
    ['{Exif}.DateTimeOriginal', '2024:13:01 10:30:00'], ['{Exif}.DateTimeDigitized', '2023:02:29 10:30:00'],
    ['{Exif}.DateTimeOriginal', '2024:07:14 24:00:00'], ['{TIFF}.DateTime', '2024:07:14 10:30:60'],
    ['{Exif}.SubsecTimeOriginal', '2a'], ['{Exif}.SubsecTimeDigitized', ''],
    ['{IPTC}.Category', 'ABCD'], ['{IPTC}.Country/PrimaryLocationCode', 'FR'],
    ['{IPTC}.DateCreated', '20230229'], ['{IPTC}.DateCreated', '+0240101'], ['{IPTC}.TimeCreated', '250000'],
  ];
  for (const [key, value] of refused) {
    const name = `${key} ${JSON.stringify(value)}`;
    const answer = await quillory.request({ id: name, op: 'writeMetadata', path: source, output, set: { [key]: value } });
    assert.deepEqual(answer, { id: name, error: `could not set ${key}`, reason: 'unsupported' }, name);
    assert.equal(fs.readFileSync(output, 'utf8'), 'there before', name);
    assert.deepEqual(hidden(), [], name);
  }
  assert.equal(digest(source), sourceDigest);

  // The bounds themselves, low and high, each written and read back by exiftool.
  const bounds = [
    { '{TIFF}.Orientation': 1, '{IPTC}.StarRating': 0, '{GPS}.Latitude': 0, '{GPS}.LatitudeRef': 'S',
      '{GPS}.Longitude': 0, '{GPS}.LongitudeRef': 'W', '{GPS}.AltitudeRef': 0, '{GPS}.Track': 0, '{GPS}.TrackRef': 'T',
      '{GPS}.SpeedRef': 'K', '{GPS}.TimeStamp': '00:00:00', '{GPS}.DateStamp': '2000:01:01',
      '{Exif}.OffsetTime': '-12:00', '{Exif}.DateTimeOriginal': '2000:01:01 00:00:00', '{Exif}.SubsecTimeOriginal': '0',
      '{IPTC}.Category': 'A', '{IPTC}.DateCreated': '20000101' },
    { '{TIFF}.Orientation': 8, '{IPTC}.StarRating': 5, '{GPS}.Latitude': 90, '{GPS}.LatitudeRef': 'N',
      '{GPS}.Longitude': 180, '{GPS}.LongitudeRef': 'E', '{GPS}.AltitudeRef': 1, '{GPS}.Track': 359.99,
      '{GPS}.ImgDirectionRef': 'M', '{GPS}.SpeedRef': 'N', '{GPS}.TimeStamp': '23:59:59.25', '{GPS}.DateStamp': '2024:02:29',
      '{Exif}.OffsetTime': '+14:00', '{Exif}.DateTimeOriginal': '2024:02:29 23:59:59', '{TIFF}.DateTime': '2024:12:31 23:59:59',
      '{Exif}.SubsecTimeOriginal': '999', '{IPTC}.Category': 'TRV', '{IPTC}.Country/PrimaryLocationCode': 'FRA',
      '{IPTC}.DateCreated': '20240229' },
  ];
  for (const [index, set] of bounds.entries()) {
    const written = at(`bounds-${index}.jpg`);
    assert.deepEqual(await quillory.request({ id: `b${index}`, op: 'writeMetadata', path: source, output: written, set }),
      { id: `b${index}`, written: true });
    const read = exiftool(written);
    assert.equal(read['IFD0:Orientation'], set['{TIFF}.Orientation']);
    assert.equal(read['XMP-xmp:Rating'], set['{IPTC}.StarRating']);
    assert.ok(Math.abs(read['GPS:GPSLatitude'] - set['{GPS}.Latitude']) < 1e-6);
    assert.ok(Math.abs(read['GPS:GPSLongitude'] - set['{GPS}.Longitude']) < 1e-6);
    assert.equal(read['GPS:GPSLatitudeRef'], set['{GPS}.LatitudeRef']);
    assert.equal(read['ExifIFD:OffsetTime'], set['{Exif}.OffsetTime']);
    assert.equal(read['ExifIFD:DateTimeOriginal'], set['{Exif}.DateTimeOriginal']);
  }
});

test('a rating of -1, the mark of a rejected picture, is written and read back in every format', async () => {
  const quillory = service();
  for (const extension of ['jpg', 'png', 'tif', 'webp']) {
    const output = at(`rejected-out.${extension}`);
    assert.deepEqual(await quillory.request({ id: extension, op: 'writeMetadata', path: picture(`rejected.${extension}`),
      output, set: { '{IPTC}.StarRating': -1 } }), { id: extension, written: true });
    assert.equal(exiftool(output)['XMP-xmp:Rating'], -1, extension);
  }
});

test('a GPS time with a fraction of a second, in the documented form, is written and read back', async () => {
  const quillory = service();
  const source = picture('clock.jpg');
  for (const [clock, stored] of [['08:30:00.5', '08:30:00.5'], ['08:30:00.50', '08:30:00.5'], ['23:59:59.25', '23:59:59.25'],
    ['12:00:07.125', '12:00:07.125'], ['06:15:30', '06:15:30']]) {
    const output = at('clock-out.jpg');
    assert.deepEqual(await quillory.request({ id: clock, op: 'writeMetadata', path: source, output,
      set: { '{GPS}.TimeStamp': clock } }), { id: clock, written: true }, clock);
    assert.equal(String(exiftool(output)['GPS:GPSTimeStamp']), stored, clock);
  }
});

test('an output that names the source, by its path, a link or another name, is refused with the source intact', async () => {
  const source = picture('only.jpg');
  const sourceDigest = digest(source);
  fs.symlinkSync(source, at('only-link.jpg'));
  fs.linkSync(source, at('only-hard.jpg'));
  const quillory = service();
  for (const output of [source, at('only-link.jpg'), at('only-hard.jpg'), path.join(folder, '.', 'only.jpg')]) {
    assert.deepEqual(await quillory.request({ id: 'o', op: 'writeMetadata', path: source, output, set: changes }),
      { id: 'o', error: 'the output is the original file', reason: 'unsupported' }, output);
    assert.equal(digest(source), sourceDigest);
  }
  assert.ok(fs.lstatSync(at('only-link.jpg')).isSymbolicLink());
});

test('an output folder exchanged with a link to the source\'s folder while requests run never gets the source rewritten', async () => {
  const originals = at('exchange-originals');
  const out = at('exchange-out');
  const link = at('exchange-link');
  fs.mkdirSync(originals);
  fs.mkdirSync(out);
  fs.symlinkSync(originals, link);
  const source = path.join(originals, 'photo.jpg');
  fs.renameSync(picture('exchange-photo.jpg'), source);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-IPTC:Keywords=before', source]);
  const sourceDigest = digest(source);
  const output = path.join(out, 'photo.jpg');
  const until = at('exchange-stop');
  // A second process trades the output's folder and the link in one step each, over and over.
  const exchanger = spawn('/usr/bin/python3', [path.join(__dirname, '..', 'TestSupport', 'exchangeNames.py'), out, link, until],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let exchanges = '';
  exchanger.stdout.on('data', (chunk) => { exchanges += chunk; });
  const finished = new Promise((resolve) => exchanger.on('close', resolve));
  const quillory = service();
  const answers = { written: 0, refused: 0 };
  try {
    for (let i = 0; i < 300; ++i) {
      const id = `x${i}`;
      const answer = await quillory.request({ id, op: 'writeMetadata', path: source, output, set: { '{IPTC}.Keywords': [`request ${i}`] } });
      if (answer.written) answers.written++;
      else {
        assert.deepEqual(answer, { id, error: 'the output is the original file', reason: 'unsupported' });
        answers.refused++;
      }
      assert.equal(digest(source), sourceDigest, `request ${i} rewrote the source (${JSON.stringify(answers)})`);
    }
  } finally {
    fs.writeFileSync(until, '');
    assert.equal(await finished, 0);
  }
  assert.ok(Number(exchanges) > 0);
  assert.ok(answers.refused > 0, JSON.stringify(answers));
  assert.equal(exiftool(source)['IPTC:Keywords'], 'before');
  assert.ok(fs.lstatSync(out).isDirectory());
  assert.deepEqual(fs.readdirSync(originals), ['photo.jpg']);
});

// A JPEG file with a second picture (a disparity map) after its primary one, named by an APP2
// multi-picture index, as cameras write depth maps and gain maps. The index goes after the JFIF
// segment, as cameras place it after their first segments, or right after the start marker.
function withAuxiliaryImage(primary, secondary, output, { indexFirst = false } = {}) {
  const a = fs.readFileSync(primary);
  const b = fs.readFileSync(secondary);
  const index = Buffer.alloc(8 + 2 + 3 * 12 + 4 + 32);
  index.write('II*\0', 0, 'latin1');
  index.writeUInt32LE(8, 4);
  index.writeUInt16LE(3, 8);
  let at = 10;
  const entry = (tag, type, count, write) => {
    index.writeUInt16LE(tag, at);
    index.writeUInt16LE(type, at + 2);
    index.writeUInt32LE(count, at + 4);
    write(at + 8);
    at += 12;
  };
  entry(0xB000, 7, 4, (to) => index.write('0100', to, 'latin1'));
  entry(0xB001, 4, 1, (to) => index.writeUInt32LE(2, to));
  entry(0xB002, 7, 32, (to) => index.writeUInt32LE(8 + 2 + 3 * 12 + 4, to));  // the list follows the directory
  index.writeUInt32LE(0, at);
  at += 4;
  const segmentLength = 2 + 4 + index.length;
  const insertAt = indexFirst ? 2 : 4 + a.readUInt16BE(4);  // after the start marker, or the APP0 segment
  const secondaryAt = a.length + 2 + segmentLength;
  const header = insertAt + 2 + 2 + 4;  // APP2 marker, length, "MPF\0"
  index.writeUInt32LE(0x20030000, at);
  index.writeUInt32LE(secondaryAt, at + 4);
  index.writeUInt32LE(0x00020002, at + 16);
  index.writeUInt32LE(b.length, at + 20);
  index.writeUInt32LE(secondaryAt - header, at + 24);
  const length = Buffer.alloc(2);
  length.writeUInt16BE(segmentLength);
  fs.writeFileSync(output, Buffer.concat([a.subarray(0, insertAt), Buffer.from([0xFF, 0xE2]), length,
    Buffer.from('MPF\0', 'latin1'), index, a.subarray(insertAt), b]));
  return b;
}

test('a JPEG file keeps the auxiliary image its index names, or the write fails when it would be lost', async () => {
  const primary = picture('primary.jpg');
  execFileSync('convert', ['-size', '48x32', 'gradient:white-black', at('depth.jpg')]);
  const source = at('with-depth.jpg');
  const depth = withAuxiliaryImage(primary, at('depth.jpg'), source);
  assert.deepEqual(execFileSync('exiftool', ['-b', '-MPImage2', source]), depth);

  const output = at('with-depth-written.jpg');
  const quillory = service();
  assert.deepEqual(await quillory.request({ id: 'a', op: 'writeMetadata', path: source, output,
    set: { '{IPTC}.Keywords': ['depth'], '{Exif}.DateTimeOriginal': '2020:01:01 00:00:00' } }), { id: 'a', written: true });
  assert.deepEqual(execFileSync('exiftool', ['-b', '-MPImage2', output]), depth);

  // exiv2 puts its new EXIF segment after the JFIF one: an index before both would then point
  // short of the picture it names.
  const early = at('with-early-index.jpg');
  withAuxiliaryImage(primary, at('depth.jpg'), early, { indexFirst: true });
  assert.deepEqual(execFileSync('exiftool', ['-b', '-MPImage2', early]), depth);
  const lost = at('with-early-index-written.jpg');
  assert.deepEqual(await quillory.request({ id: 'l', op: 'writeMetadata', path: early, output: lost,
    set: { '{IPTC}.Keywords': ['depth'] } }), { id: 'l', error: 'an auxiliary image was lost', reason: 'auxiliary' });
  assert.equal(fs.existsSync(lost), false);
  assert.deepEqual(hidden(), []);
});

// A PNG chunk: length, type, data and CRC.
function pngChunk(type, data, claimedLength = data.length) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(claimedLength, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}

// A 1 x 1 gray PNG of 151 bytes whose iTXt chunk claims 0x7FFFFFF0 bytes, as a fuzzer makes them.
function longChunkPng() {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(1, 0);
  header.writeUInt32BE(1, 4);
  header[8] = 8;
  const pixels = pngChunk('IDAT', zlib.deflateSync(Buffer.from([0, 0x80])));
  const text = Buffer.from('XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>', 'latin1');
  const start = Buffer.concat([Buffer.from([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]), pngChunk('IHDR', header)]);
  const end = Buffer.concat([pixels, pngChunk('IEND', Buffer.alloc(0))]);
  const filler = Buffer.alloc(151 - start.length - end.length - 12 - text.length, 0x20);
  return Buffer.concat([start, pngChunk('iTXt', Buffer.concat([text, filler]), 0x7FFFFFF0), end]);
}

function peakResidentMegabytes(service) {
  const status = fs.readFileSync(`/proc/${service.child.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

test('what cannot be rewritten is refused before anything is written, every failure with its class', async () => {
  const long = at('long-chunk.png');
  fs.writeFileSync(long, longChunkPng());
  assert.equal(fs.statSync(long).size, 151);
  execFileSync('convert', ['-size', '8x8', 'xc:red', at('old.pict')]);
  const source = picture('refused.jpg');
  const output = at('refused-out.jpg');
  fs.writeFileSync(output, 'there before');
  const quillory = service();
  const rows = [
    { name: 'a chunk longer than the file', path: long, reason: 'unsupported', error: "the file's structure runs past its end" },
    { name: 'a QuickDraw picture', path: at('old.pict'), reason: 'unsupported', error: "this format can't be rewritten" },
    { name: 'an XMP packet past 1 MB', path: source, paths: { 'xmp:Label': 'x'.repeat(1100000) }, reason: 'unsupported' },
    { name: 'a NUL in the output', path: source, output: output + '\0.jpg', reason: 'unsupported', error: 'the output path holds a NUL byte' },
  ];
  for (const row of rows) {
    // Processor time, not the clock: the refusal must come before exiv2 reads anything, on a busy
    // machine as on a quiet one.
    const { answer, processorSeconds: seconds } = await measured(quillory, { id: row.name, op: 'writeMetadata',
      path: row.path, output: row.output ?? output, paths: row.paths });
    assert.equal(answer.written, undefined, row.name);
    assert.equal(answer.reason, row.reason, row.name);
    if (row.error) assert.equal(answer.error, row.error, row.name);
    else assert.match(answer.error, /XMP packet is \d+ bytes, more than 1048576/, row.name);
    assert.ok(seconds < (process.env.ASAN_OPTIONS ? 5 : 1), `${row.name}: ${seconds} s`);
    assert.equal(fs.readFileSync(output, 'utf8'), 'there before', row.name);
    assert.deepEqual(hidden(), [], row.name);
  }
  // The whole service, from its start, stayed far below what exiv2 took of the long chunk (2 GB).
  assert.ok(peakResidentMegabytes(quillory) < (process.env.ASAN_OPTIONS ? 400 : 100), `${peakResidentMegabytes(quillory)} MB`);
});

test('EXIF and TIFF texts are written with the NUL their type counts, and an output name of 255 bytes works', async () => {
  const source = picture('texts.jpg');
  const output = at('t'.repeat(251) + '.jpg');
  const quillory = service();
  assert.deepEqual(await quillory.request({ id: 'n', op: 'writeMetadata', path: source, output,
    set: { '{TIFF}.Make': 'Quillory', '{Exif}.DateTimeOriginal': '2023:07:14 21:30:05' } }), { id: 'n', written: true });
  // exiv2 prints each tag's type and count: the count holds the closing NUL.
  const listed = execFileSync('exiv2', ['-pv', output]).toString();
  assert.match(listed, /Make\s+Ascii\s+9\s+Quillory/);
  assert.match(listed, /DateTimeOriginal\s+Ascii\s+20\s+2023:07:14 21:30:05/);
  assert.deepEqual(hidden(), []);
});
