// QuickDraw pictures through the running service: "decode", "export", "signature" and "classify" of
// pictures written by ImageMagick and netpbm, and "preview" of legacy iView and Media Pro catalogs,
// whose thumbnails are such pictures, built here by the catalogs' layout.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, execSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DecodeService, temporaryFolder } = require('./helper');
const { legacyCatalog: writeLegacyCatalog } = require('../TestSupport/legacyCatalog');

const folder = temporaryFolder('quickdraw');
const at = (name) => path.join(folder, name);

// A 60 x 40 picture, red at the top and blue at the bottom, written by a peer.
function picture(name, writer = 'imagemagick') {
  const source = at('source.ppm');
  execFileSync('convert', ['-size', '60x40', 'gradient:red-blue', '-depth', '8', source]);
  if (writer === 'netpbm') execSync(`ppmtopict '${source}' > '${at(name)}' 2>/dev/null`);
  else execFileSync('convert', [source, ...(writer === 'jpeg' ? ['-compress', 'JPEG'] : []), `PICT:${at(name)}`]);
  return at(name);
}

function webpSize(base64) {
  const file = at('answer.webp');
  fs.writeFileSync(file, Buffer.from(base64, 'base64'));
  return execFileSync('identify', ['-format', '%w %h', file]).toString().split(' ').map(Number);
}

const decodeRequest = (id, file, maxPixel) => ({ id, op: 'decode', path: file, maxPixel, quality: 80, thumbnailOnly: true });

test('QuickDraw pictures decode to upright WebP thumbnails at maxPixel, with their summary', async () => {
  const files = [
    [picture('magick.pict'), 'PICT'],
    [picture('scan', 'netpbm'), 'PICT'],             // no extension: known by its header
    [picture('photo.pct', 'jpeg'), 'PICT'],          // a JPEG inside the picture
  ];
  const service = new DecodeService();
  for (const [file, format] of files) {
    // Enlarged to maxPixel, and shrunk to it.
    for (const [maxPixel, size] of [[120, [120, 80]], [30, [30, 20]]]) {
      const answer = await service.request(decodeRequest('d', file, maxPixel));
      assert.equal(answer.error, undefined, file);
      assert.deepEqual(webpSize(answer.webpBase64), size, file);
      // The summary gives the picture's frame.
      assert.deepEqual(answer.summary, { width: 60, height: 40, format }, file);
      assert.equal(answer.exif.PixelWidth, 60);
      assert.equal(answer.exif.PixelHeight, 40);
      assert.notEqual(answer.usedFallback, true);
    }
  }
  await service.close();
});

test('malformed pictures answer their own failure, never the system thumbnail', async () => {
  const header = Buffer.from([0, 0, 0, 0, 0, 0, 0, 10, 0, 10, 0x00, 0x11, 0x02, 0xff]);
  fs.writeFileSync(at('unfinished.pict'), Buffer.concat([Buffer.alloc(512), header]));
  fs.writeFileSync(at('zero.pict'), Buffer.concat([Buffer.alloc(512), Buffer.from([0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0x11, 0x01, 0xff])]));
  execFileSync('convert', ['-size', '40x20', 'gradient:white-black', `JPEG:${at('named.pict')}`]);
  const service = new DecodeService();
  const rows = [
    ['unfinished.pict', 'the picture could not be read to its end and drew nothing before it stopped'],
    ['zero.pict', 'image has zero width or height'],
    ['missing.pict', 'No such file or directory'],
  ];
  for (const [name, error] of rows) {
    const answer = await service.request(decodeRequest(name, at(name), 64));
    assert.equal(answer.error, error, name);
    assert.equal(answer.webpBase64, undefined);
    assert.notEqual(answer.usedFallback, true);
  }
  // Another format behind the picture name decodes as that format.
  const named = await service.request(decodeRequest('named', at('named.pict'), 64));
  assert.equal(named.summary.format, 'JPEG');
  assert.deepEqual(webpSize(named.webpBase64), [40, 20]);
  await service.close();
});

test('pictures export, sign and classify', async () => {
  const file = picture('sign.pict');
  const service = new DecodeService();
  const target = at('exported.png');
  const exported = await service.request({
    id: 'x', op: 'export', sourcePath: file, targetPath: target, format: 'png', quality: 80, maxWidth: 30, maxHeight: 0,
  });
  assert.deepEqual(exported, { id: 'x', width: 30, height: 20, format: 'PNG', bytes: fs.statSync(target).size });
  const signed = await service.request({ id: 's', op: 'signature', paths: [file] });
  const grid = Buffer.from(signed.signatures[0], 'base64');
  assert.equal(grid.length, 400);
  assert.ok(grid[10] !== grid[390], 'red and blue differ in gray');
  fs.copyFileSync(file, at('untitled'));
  const classified = await service.request({ id: 'c', op: 'classify', paths: [at('untitled')], admit: ['com.apple.pict'] });
  assert.deepEqual(classified.types, ['com.apple.pict']);
  await service.close();
});

const legacyCatalog = (name, options) => writeLegacyCatalog(at(name), options);

// A picture wrapping a JPEG at its fixed place: the JPEG's length at 172, the JPEG from 214.
function jpegPicture(jpeg) {
  const head = Buffer.alloc(214);
  head.writeInt32BE(jpeg.length, 172);
  return Buffer.concat([head, jpeg]);
}

test('legacy catalogs preview with their names, counts, ids and thumbnails', async () => {
  const jpeg = execFileSync('convert', ['-size', '40x30', 'xc:orange', 'JPEG:-']);
  const drawn = fs.readFileSync(picture('thumb.pict')).subarray(512);
  const flat = fs.readFileSync(picture('flat.pict')).subarray(512);
  flat.fill(0, 10);  // the picture ends at once, having drawn nothing
  flat.writeUInt16BE(0x00ff, 10);
  const service = new DecodeService();
  for (const [name, tag] of [['Summer 1999.ivc', '025i'], ['Archive.mpcatalog', '030i']]) {
    const file = legacyCatalog(name, { tag, items: [[1, jpegPicture(jpeg)], [4294967295, drawn], [3, flat]], count: 3 });
    const answer = await service.request({ id: tag, op: 'preview', path: file, width: 400, height: 300 });
    const { pngBase64, ...rest } = answer;
    const title = name.replace(/\.[^.]*$/, '');
    assert.deepEqual(rest, {
      id: tag, name: title, imageCount: 3, sectionCount: 0, thumbnails: 2, thumbIds: ['1', '4294967295'],
      header: `${title} \u2014 3 images`, width: 400, height: 300,
    });
    assert.ok(Buffer.from(pngBase64, 'base64').length > 1000);
  }
  await service.close();
});

test('damaged legacy catalogs answer what is wrong', async () => {
  const jpeg = jpegPicture(Buffer.from([0xff, 0xd8, 0xff, 0xd9]));
  const cases = [
    [legacyCatalog('tag.ivc', { tag: '040i' }), "that isn't an iView or Media Pro catalog"],
    [(fs.writeFileSync(at('short.ivc'), Buffer.alloc(23)), at('short.ivc')), 'the file is too short to hold an iView catalog header'],
    [legacyCatalog('cut.ivc', { items: [[1, jpeg]], trailer: false }), 'the catalog is damaged or truncated: its end marker is missing'],
    [legacyCatalog('noindex.mpcatalog', { tag: '030i', items: [[1, jpeg]], index: false }), 'the catalog is damaged: it has no item index'],
    [legacyCatalog('size.ivc', { items: [[1, jpeg]], count: 3 }), 'the catalog is damaged: its item index holds 12 bytes for 3 items'],
  ];
  const outside = legacyCatalog('outside.ivc', { items: [[1, jpeg]] });
  const bytes = fs.readFileSync(outside);
  bytes.writeUInt32BE(bytes.length, bytes.length - 4);
  fs.writeFileSync(outside, bytes);
  cases.push([outside, 'the catalog is damaged: its chunk directory is outside the file']);
  const service = new DecodeService();
  for (const [file, error] of cases) {
    assert.deepEqual(await service.request({ id: 'f', op: 'preview', path: file }), { id: 'f', error }, file);
  }
  assert.equal((await service.close()).code, 0);
});

// Pixels of an exported PNG as rows of red, green and blue.
const rgbOf = (file) => execFileSync('convert', [file, '-depth', '8', 'rgb:-']);

test('pictures export in their own colours: one colour, direct pixels beside a table, QuickTime raw rows', async () => {
  const { picture: pict, flatDirectBits, bitsWithTable, quickTimeImage } = require('../TestSupport/pictFixtures');
  const flat = (rgb, count) => Buffer.from(Array.from({ length: count }, () => rgb).flat());
  // 160 x 159 "raw " pixels at depth 24, 76,320 bytes, as a real-world picture holds them.
  const raw = Buffer.from(Array.from({ length: 160 * 159 * 3 }, (_, i) => (i * 7 + (i >> 9)) & 0xff));
  const direct = Buffer.from(Array.from({ length: 10 * 12 * 3 }, (_, i) => (i * 13) & 0xff));
  fs.writeFileSync(at('scan.pict'), pict(200, 144, [flatDirectBits(200, 144, [2, 2, 2])]));
  execFileSync('convert', ['-size', '40x30', 'xc:rgb(128,0,0)', `PICT:${at('maroon.pict')}`]);
  fs.writeFileSync(at('nothing.pict'), pict(30, 20, []));
  fs.writeFileSync(at('table.pict'), pict(10, 12, [bitsWithTable(10, 12, 24, direct, [[255, 0, 0], [0, 255, 0]])]));
  fs.writeFileSync(at('raw.pict'), pict(160, 159, [quickTimeImage('raw ', 160, 159, 24, raw)]));
  const cases = [
    ['scan.pict', [200, 144], flat([2, 2, 2], 200 * 144)],
    ['maroon.pict', [40, 30], flat([128, 0, 0], 40 * 30)],
    ['nothing.pict', [30, 20], flat([255, 255, 255], 30 * 20)],
    ['table.pict', [10, 12], direct],
    ['raw.pict', [160, 159], raw],
  ];
  const service = new DecodeService();
  for (const [name, [width, height], pixels] of cases) {
    const target = at(`${name}.png`);
    const answer = await service.request({
      id: name, op: 'export', sourcePath: at(name), targetPath: target, format: 'png', quality: 80, maxWidth: 0, maxHeight: 0,
    });
    assert.equal(answer.error, undefined, name);
    assert.deepEqual([answer.width, answer.height], [width, height], name);
    assert.ok(rgbOf(target).equals(pixels), name);
  }
  assert.equal((await service.request({ id: 'next', op: 'path', path: at('raw.pict') })).id, 'next');
  await service.close();
});

// Pictures whose files end before their end opcode, built as they were found: a 64 × 48 direct
// pixmap of one colour, a red rectangle whose next opcode is cut, a 3 × 2 white colour-table copy.
// Each answers what it painted, in its colour, as the same file with its end opcode does; one cut
// before it painted anything still answers that it drew nothing.
test('pictures cut short after painting export what they painted, in its colours', async () => {
  const { picture: pict, flatDirectBits, bitsWithTable } = require('../TestSupport/pictFixtures');
  const be16 = (value) => Buffer.from([value >> 8, value & 0xff]);
  const withoutEnd = (bytes) => bytes.subarray(0, bytes.length - 2);
  const red = Buffer.concat([be16(0x001a), be16(0xffff), be16(0), be16(0)]);
  const paintFrame = Buffer.concat([be16(0x0031), ...[0, 0, 48, 64].map(be16)]);
  const cutRect = Buffer.concat([be16(0x0031), be16(0)]);
  const pictures = [
    // name, the picture with its end opcode, its pixels' colour, its size
    ['direct', pict(64, 48, [flatDirectBits(64, 48, [200, 30, 60])]), [200, 30, 60], [64, 48]],
    ['rect', pict(64, 48, [red, paintFrame]), [255, 0, 0], [64, 48], [red, paintFrame, cutRect]],
    ['bits', pict(3, 2, [bitsWithTable(3, 2, 8, Buffer.alloc(6), [[255, 255, 255]])]), [255, 255, 255], [3, 2]],
  ];
  const cases = [];
  for (const [name, whole, rgb, size, cutOpcodes] of pictures) {
    const cut = cutOpcodes ? withoutEnd(pict(size[0], size[1], cutOpcodes)) : withoutEnd(whole);
    cases.push([`${name}.pict`, whole, rgb, size], [`${name}-cut.pict`, cut, rgb, size]);
  }
  cases.push(['nothing-cut.pict', withoutEnd(pict(64, 48, [red, cutRect])), null, [64, 48]]);
  const service = new DecodeService();
  for (const [name, bytes, rgb, [width, height]] of cases) {
    fs.writeFileSync(at(name), bytes);
    const target = at(`${name}.png`);
    const answer = await service.request({
      id: name, op: 'export', sourcePath: at(name), targetPath: target, format: 'png', quality: 80, maxWidth: 0, maxHeight: 0,
    });
    if (!rgb) {
      assert.equal(answer.error, 'the picture could not be read to its end and drew nothing before it stopped', name);
      continue;
    }
    assert.equal(answer.error, undefined, name);
    assert.deepEqual([answer.width, answer.height], [width, height], name);
    assert.ok(rgbOf(target).equals(Buffer.from(Array.from({ length: width * height }, () => rgb).flat())), name);
  }
  await service.close();
});

// 8-bit pictures whose rows are 201 to 250 bytes long, written by netpbm and by ImageMagick: both
// put a word of packed length in front of such rows where QuickDraw puts a byte. Each exports the
// very pixels it holds: netpbm's those it was written from, ImageMagick's (which reduces the
// colours its own way) those ImageMagick reads back. Rows of 251 bytes, which drew before, are a
// check on the rest.
test('8-bit pictures from the open writers draw at every row width', async () => {
  const service = new DecodeService();
  for (const width of [201, 205, 240, 250, 251]) {
    // A gradient of 180 colours, red at the top and blue at the bottom, 180 rows of `width` pixels.
    const source = at(`rows${width}.ppm`);
    execFileSync('convert', ['-size', `${width}x180`, 'gradient:red-blue', '-depth', '8', source]);
    const pictures = {
      netpbm: [() => execSync(`ppmtopict '${source}' > '${at(`netpbm${width}.pict`)}' 2>/dev/null`), () => rgbOf(source)],
      imagemagick: [() => execFileSync('convert', [source, '-type', 'Palette', `PICT:${at(`imagemagick${width}.pict`)}`]),
        () => rgbOf(at(`imagemagick${width}.pict`))],
    };
    for (const [writer, [write, pixels]] of Object.entries(pictures)) {
      write();
      const name = `${writer}${width}.pict`;
      const target = at(`${name}.png`);
      const answer = await service.request({
        id: name, op: 'export', sourcePath: at(name), targetPath: target, format: 'png', quality: 80, maxWidth: 0, maxHeight: 0,
      });
      assert.equal(answer.error, undefined, name);
      assert.deepEqual([answer.width, answer.height], [width, 180], name);
      assert.ok(rgbOf(target).equals(pixels()), name);
    }
  }
  await service.close();
});
