// The "decode" operation on still pictures, driven through the running service as the host drives it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DecodeService, temporaryFolder, webpSize } = require('./helper');
const { pdfFile, stream } = require('../TestSupport/pdfFile');

const folder = temporaryFolder('decode');

function peer(program, ...args) {
  execFileSync(program, args, { stdio: 'ignore' });
}

function file(name) {
  return path.join(folder, name);
}

function decodeRequest(id, picture, extra = {}) {
  return { id, op: 'decode', path: picture, maxPixel: 512, quality: 80, thumbnailOnly: true, ...extra };
}

// A 60 x 40 JPEG carrying camera metadata and the given orientation.
function cameraJPEG(name, orientation) {
  const picture = file(name);
  peer('convert', '-size', '60x40', 'gradient:red-blue', picture);
  peer('exiv2', '-M', `set Exif.Image.Orientation ${orientation}`, '-M', 'set Exif.Image.Make Acme',
    '-M', 'set Exif.Image.Model Acme Z9', '-M', 'set Exif.Photo.ExposureTime 1/250', '-M', 'set Exif.Photo.FNumber 28/10',
    '-M', 'set Exif.Photo.ISOSpeedRatings 400', '-M', 'set Exif.Photo.DateTimeOriginal 2024:01:01 12:00:00',
    '-M', 'set Exif.GPSInfo.GPSLatitudeRef N', '-M', 'set Exif.GPSInfo.GPSLatitude 52/1 30/1 0/1', picture);
  return picture;
}

test('orientations 1 to 8 come back upright, with the upright width and height', async () => {
  const service = new DecodeService();
  for (let orientation = 1; orientation <= 8; orientation++) {
    const answer = await service.request(decodeRequest(`o${orientation}`, cameraJPEG(`o${orientation}.jpg`, orientation)));
    assert.equal(answer.error, undefined, `orientation ${orientation}`);
    const upright = orientation >= 5 ? [40, 60] : [60, 40];
    assert.deepEqual(webpSize(answer.webpBase64), upright, `orientation ${orientation}`);
    assert.deepEqual([answer.summary.width, answer.summary.height], upright);
    assert.equal(answer.summary.orientation, orientation);
    assert.equal(answer.usedFallback, false);
  }
  await service.close();
});

test('maxPixel is clamped to 16 through 8192 and nothing is enlarged', async () => {
  const wide = file('wide.png');
  peer('convert', '-size', '9000x30', 'gradient:red-blue', wide);
  const small = file('small.png');
  peer('convert', '-size', '60x40', 'xc:green', small);
  const service = new DecodeService();
  const rows = [[wide, 0, [16, 1]], [wide, 100000, [8192, 27]], [small, 4096, [60, 40]], [small, 30, [30, 20]]];
  for (const [picture, maxPixel, size] of rows) {
    const answer = await service.request(decodeRequest(`m${maxPixel}`, picture, { maxPixel }));
    assert.deepEqual(webpSize(answer.webpBase64), size, `maxPixel ${maxPixel}`);
  }
  await service.close();
});

test('the exif map carries the platform keys with their value kinds', async () => {
  const service = new DecodeService();
  const answer = await service.request(decodeRequest('x', cameraJPEG('kinds.jpg', 1)));
  const { exif, summary } = answer;
  assert.equal(exif.PixelWidth, 60);
  assert.equal(exif.ColorModel, 'RGB');
  assert.equal(exif.HasAlpha, false);
  assert.equal(exif['{TIFF}'].Make, 'Acme');
  assert.equal(exif['{Exif}'].ExposureTime, 0.004);
  assert.equal(exif['{Exif}'].FNumber, 2.8);
  assert.deepEqual(exif['{Exif}'].ISOSpeedRatings, [400]);
  assert.equal(exif['{GPS}'].LatitudeRef, 'N');
  assert.equal(exif['{GPS}'].Latitude, 52.5);
  assert.deepEqual(summary, { width: 60, height: 40, orientation: 1, format: 'JPEG', captureDate: 1704110400, camera: 'Acme Z9' });
  // Only the thumbnail was asked for: no analyses.
  for (const key of ['keywords', 'keywordsReason', 'textRecognitionHeld', 'featurePrint', 'featurePrintSize', 'featurePrintReason']) {
    assert.equal(key in answer, false, key);
  }
  await service.close();
});

test('without thumbnailOnly the answer carries keywords and a feature print or its reason', async () => {
  const service = new DecodeService();
  const answer = await service.request(decodeRequest('full', cameraJPEG('full.jpg', 1), { thumbnailOnly: false }));
  assert.equal(answer.error, undefined);
  assert.ok(Array.isArray(answer.keywords.labels) && Array.isArray(answer.keywords.colors) && Array.isArray(answer.keywords.text));
  assert.ok('featurePrint' in answer || 'featurePrintReason' in answer);
  if ('featurePrint' in answer) assert.equal(answer.featurePrintSize, 60);
  await service.close();
});

test('sidecars are reported beside the picture, and their marks only with a picture', async () => {
  const sidecar = file('rated.xmp');
  fs.writeFileSync(sidecar, '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">' +
    '<rdf:Description xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="3"/></rdf:RDF></x:xmpmeta>');
  const picture = cameraJPEG('rated.jpg', 1);
  const service = new DecodeService();
  const read = await service.request(decodeRequest('read', picture, { sidecar }));
  assert.deepEqual(read.sidecar, { read: true });
  assert.deepEqual(read.sidecarMarks, { rating: 3 });
  assert.ok(read.webpBase64);
  const missing = await service.request(decodeRequest('missing', picture, { sidecar: file('missing.xmp') }));
  assert.equal(typeof missing.sidecar.error, 'string');
  assert.ok(missing.webpBase64);
  const unreadable = await service.request(decodeRequest('unreadable', file('no-picture.jpg'), { sidecar }));
  assert.deepEqual(unreadable.sidecar, { read: true });
  assert.equal(unreadable.sidecarMarks, undefined);
  assert.equal(unreadable.error, 'file could not be read as an image');
  await service.close();
});

test('the common picture formats decode', async () => {
  const base = file('base.png');
  peer('convert', '-size', '64x48', 'gradient:yellow-navy', '-depth', '8', base);
  const rows = [
    ['a.jpg', 'JPEG', ['convert', base]],
    ['a.png', 'PNG', ['convert', base, '-alpha', 'set', '-channel', 'A', '-evaluate', 'set', '50%']],
    ['a8.tif', 'TIFF', ['convert', base]],
    ['a16.tif', 'TIFF', ['convert', '-size', '64x48', 'gradient:yellow-navy', '-depth', '16']],
    ['a.gif', 'GIF', ['convert', base]],
    ['a.webp', 'WEBP', ['convert', base]],
    ['a.heic', 'HEIC', ['convert', base]],
    ['a.avif', 'AVIF', ['convert', base]],
    ['a.jxl', 'JXL', ['vips', 'copy', base]],
    ['a.jp2', 'JP2', ['convert', base]],
  ];
  const service = new DecodeService();
  for (const [name, format, [program, ...args]] of rows) {
    peer(program, ...args, file(name));
    const answer = await service.request(decodeRequest(name, file(name), { maxPixel: 32 }));
    assert.equal(answer.error, undefined, name);
    assert.equal(answer.summary.format, format, name);
    assert.deepEqual([answer.summary.width, answer.summary.height], [64, 48], name);
    assert.deepEqual(webpSize(answer.webpBase64), [32, 24], name);
  }
  const { stderr } = await service.close();
  assert.equal(stderr, '', 'the loaders under the decoder print nothing');
});

// A one-page PDF of the given page size in points, its lower-left quarter painted black.
function pagePDF(width, height) {
  return pdfFile(['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Contents 4 0 R >>`,
    stream('', `0 0 0 rg 0 0 ${width / 2} ${height / 2} re f`)]);
}

// Documents are measured and drawn by the service's document worker: a page answers its size in
// whole points and is enlarged when it is smaller than maxPixel; a drawing answers its pixels.
test('PDF pages and SVG drawings answer their sizes and draw at the asked size', async () => {
  const svg = (attributes) => `<svg xmlns="http://www.w3.org/2000/svg" ${attributes}><rect width="9" height="9"/></svg>`;
  const rows = [
    // name, contents, maxPixel, format, summary size, PixelWidth x PixelHeight, thumbnail size
    ['letter.pdf', pagePDF(612, 792), 512, 'PDF', [612, 792], [612, 792], [396, 512]],
    ['small.pdf', pagePDF(300, 200.5), 512, 'PDF', [300, 200], [300, 200], [512, 342]],
    ['halves.svg', svg('width="100.5" height="200.5"'), 64, 'SVG', [101, 201], [101, 201], [32, 64]],
    ['boxed.svg', svg('viewBox="0 0 40 30"'), 512, 'SVG', [40, 30], [40, 30], [40, 30]],
    ['drawing.xml', svg('width="20" height="10"'), 8, 'XML', [20, 10], [20, 10], [16, 8]],
  ];
  const service = new DecodeService();
  for (const [name, contents, maxPixel, format, summary, pixels, thumbnail] of rows) {
    fs.writeFileSync(file(name), contents);
    const answer = await service.request(decodeRequest(name, file(name), { maxPixel }));
    assert.equal(answer.error, undefined, name);
    assert.equal(answer.summary.format, format, name);
    assert.deepEqual([answer.summary.width, answer.summary.height], summary, name);
    assert.deepEqual([answer.exif.PixelWidth, answer.exif.PixelHeight], pixels, name);
    assert.deepEqual([answer.exif.ColorModel, answer.exif.HasAlpha, answer.exif.DPIWidth], ['RGB', true, 72], name);
    assert.deepEqual(webpSize(answer.webpBase64), thumbnail, name);
  }
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

test('files that are no picture get their error texts and the service goes on', async () => {
  fs.mkdirSync(file('directory'));
  fs.writeFileSync(file('empty.jpg'), '');
  fs.writeFileSync(file('random.jpg'), Buffer.from('13 37 c0 de 09 08 07 06 05 04 03 02 01 00 01 02'.replace(/ /g, ''), 'hex'));
  // A PNG header claiming 100000 x 100000 pixels, with one empty data chunk.
  fs.writeFileSync(file('huge.png'), Buffer.from(
    '89504e470d0a1a0a0000000d49484452000186a0000186a0080200000027309c9f' +
    '0000000849444154789c030000000001480689d20000000049454e44ae426082', 'hex'));
  // A JPEG that stops one byte into its coded data.
  peer('convert', '-size', '300x200', 'plasma:fractal', '-seed', '2', file('whole.jpg'));
  const whole = fs.readFileSync(file('whole.jpg'));
  const scan = whole.indexOf(Buffer.from([0xff, 0xda]));
  fs.writeFileSync(file('short.jpg'), whole.subarray(0, scan + 2 + whole.readUInt16BE(scan + 2) + 1));
  const rows = [
    ['short.jpg', 'the file is cut short, and nothing of its picture could be decoded'],
    ['missing.jpg', 'file could not be read as an image'],
    ['directory', 'file could not be read as an image'],
    ['empty.jpg', 'file could not be read as an image'],
    ['random.jpg', 'file could not be read as an image'],
    // The decoder refuses the size, and says so: the system thumbnail service, which would read
    // the picture without a bound, is not asked.
    ['huge.png', 'the picture is too large to decode within the memory a request may hold'],
  ];
  const service = new DecodeService();
  for (const [name, error] of rows) {
    assert.deepEqual(await service.request(decodeRequest(name, file(name))), { id: name, error, usedFallback: false }, name);
  }
  const after = await service.request(decodeRequest('after', cameraJPEG('after.jpg', 1)));
  assert.equal(after.error, undefined);
  const { code, stderr } = await service.close();
  assert.equal(code, 0);
  assert.equal(stderr, '', 'the libraries under the decoder print nothing');
});
