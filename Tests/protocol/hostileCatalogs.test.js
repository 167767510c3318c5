// Hostile catalogs handed to the service, by "preview" and by the thumbnail lookups of a batch:
// each answered within seconds of processor time, the request after it answered as usual, and the
// service's peak resident memory (VmHWM, read from the running program) bounded. The budgets count
// processor time, which a machine to itself would take on the clock; the clock is held only to a
// looser bound, since the tests share the machine with others.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { DecodeService, catalog, measured, peakResidentMegabytes, temporaryFolder } = require('./helper');
const { hostileCatalogs } = require('../TestSupport/hostileCatalogs');
const { flatLosslessWebP, hugeThumbnailCatalogs } = require('../TestSupport/hugeThumbnails');

const directory = temporaryFolder('hostile-catalogs');
// The reading gives up at 5 s of processor time; room for the service's own work around it (a few
// times slower in the sanitizer build).
const answerSeconds = process.env.ASAN_OPTIONS ? 16 : 8;
const clockSeconds = 120;
const peakMegabytes = process.env.ASAN_OPTIONS ? 1200 : 400;

function withinSeconds({ seconds, processorSeconds }, what) {
  assert.ok(processorSeconds < answerSeconds, `${what}: ${processorSeconds.toFixed(2)} s of processor time`);
  assert.ok(seconds < clockSeconds, `${what}: ${seconds.toFixed(2)} s`);
}

test('a catalog that never finishes or balloons is answered within seconds, and so is the next request', async () => {
  const red = execFileSync('convert', ['-size', '16x16', 'xc:red', 'png:-']);
  const good = catalog(path.join(directory, 'good.qlry'), { thumbnails: [['t1', red]] });
  const service = new DecodeService();
  for (const { kind, file, error } of hostileCatalogs(directory)) {
    const previewed = await measured(service, { id: `p-${kind}`, op: 'preview', path: file });
    assert.deepEqual(previewed.answer, { id: `p-${kind}`, error }, kind);
    withinSeconds(previewed, `${kind} preview`);

    // The thumbnail lookups read the same catalog through the connection cache.
    const printed = await measured(service, { id: `s-${kind}`, op: 'signature', paths: [path.join(directory, 'none.png')],
      thumbs: [{ catalogDb: file, thumbId: 't1' }] });
    assert.deepEqual(printed.answer, { id: `s-${kind}`, signatures: [null] }, kind);
    withinSeconds(printed, `${kind} lookup`);

    const next = await measured(service, { id: `g-${kind}`, op: 'preview', path: good });
    assert.deepEqual(next.answer.thumbIds, ['t1'], kind);
    withinSeconds(next, `after ${kind}`);
  }
  const peak = peakResidentMegabytes(service);
  assert.ok(peak < peakMegabytes, `peak ${peak} MB`);
  await service.close();
});

// A GIF whose one frame, 6155 × 4096, lies behind a screen of 24 × 16: 35 bytes, three codes of
// LZW standing for 25 million pixels. Each cost seconds to build whole; a sheet of them, minutes.
function gifFrameBeyondItsScreen() {
  const gif = Buffer.alloc(35);
  gif.write('GIF89a', 0, 'latin1');
  gif.writeUInt16LE(24, 6);
  gif.writeUInt16LE(16, 8);
  gif.set([0x80, 0, 0, 255, 0, 0, 0, 0, 255, 0x2C], 10);
  gif.writeUInt16LE(6155, 24);
  gif.writeUInt16LE(4096, 26);
  gif.set([0, 2, 2, 0x44, 0x01, 0, 0x3B], 28);
  return gif;
}

test('a sheet of thumbnails whose frames dwarf their screens is answered within seconds, and so is the next request', async () => {
  const red = execFileSync('convert', ['-size', '16x16', 'xc:red', 'png:-']);
  const bombs = Array.from({ length: 24 }, (_, i) => [`g${i}`, gifFrameBeyondItsScreen()]);
  const file = catalog(path.join(directory, 'frames.qlry'), { thumbnails: bombs });
  const good = catalog(path.join(directory, 'good-after-frames.qlry'), { thumbnails: [['t1', red]] });
  const service = new DecodeService();
  for (const [id, width, height] of [['small', 800, 600], ['large', 4096, 4096]]) {
    const previewed = await measured(service, { id, op: 'preview', path: file, width, height });
    const { pngBase64, ...rest } = previewed.answer;
    assert.deepEqual(rest, { id, name: 'frames', imageCount: 24, sectionCount: 0, thumbnails: 24,
      thumbIds: bombs.map(([thumbId]) => thumbId), header: 'frames \u2014 24 images', width, height });
    assert.ok(pngBase64);
    assert.ok(previewed.processorSeconds < 5, `${id} sheet: ${previewed.processorSeconds.toFixed(2)} s of processor time`);
    assert.ok(previewed.seconds < clockSeconds, `${id} sheet: ${previewed.seconds.toFixed(2)} s`);

    const next = await measured(service, { id: `after-${id}`, op: 'preview', path: good });
    assert.deepEqual(next.answer.thumbIds, ['t1']);
    withinSeconds(next, `after the ${id} sheet`);
  }
  const peak = peakResidentMegabytes(service);
  assert.ok(peak < peakMegabytes, `peak ${peak} MB`);
  await service.close();
});

// Every pixel of a sheet, as [red, green, blue] by (x, y) from its top-left corner.
function sheetPixels(pngBase64) {
  const png = Buffer.from(pngBase64, 'base64');
  const width = png.readUInt32BE(16);
  const rgb = execFileSync('convert', ['png:-', '-depth', '8', 'rgb:-'], { input: png, maxBuffer: 256 << 20 });
  return { at: (x, y) => [...rgb.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)],
    some: (match) => { for (let i = 0; i < rgb.length; i += 3) if (match(rgb[i], rgb[i + 1], rgb[i + 2])) return true; return false; } };
}
const near = (colour) => (r, g, b) => Math.abs(r - colour[0]) + Math.abs(g - colour[1]) + Math.abs(b - colour[2]) < 24;
const thumbnailColour = [40, 120, 200];  // flatLosslessWebP's
// The centre of cell i, as [x, y] from the sheet's top-left corner, of a grid of `columns` cells of
// `side` pixels below the sheet's header.
const cellCentre = (i, columns, side) =>
  [Math.round(24 + (side + 10) * (i % columns) + side / 2), Math.round(83 + (side + 10) * Math.floor(i / columns) + side / 2)];

test('a sheet of 16000 × 16000 thumbnails is answered within its budget in every catalog form, its cells left blank', async () => {
  const { database, bundle, archive, ids } = hugeThumbnailCatalogs(directory);
  // The thumbnails of a sheet share 4 s of processor time; room for the reading and the drawing
  // around them (a few times slower in the sanitizer build).
  const sheetSeconds = process.env.ASAN_OPTIONS ? 16 : 6;
  const service = new DecodeService();
  for (const [form, file, thumbIds] of [['database', database, ids.map(() => 'huge')], ['bundle', bundle, ids], ['archive', archive, ids]]) {
    const previewed = await measured(service, { id: form, op: 'preview', path: file });
    const { pngBase64, ...rest } = previewed.answer;
    assert.deepEqual(rest, { id: form, name: 'Huge', imageCount: 24, sectionCount: 0, thumbnails: 24, thumbIds,
      header: 'Huge \u2014 24 images', width: 800, height: 600 });
    assert.ok(previewed.processorSeconds < sheetSeconds, `${form}: ${previewed.processorSeconds.toFixed(2)} s of processor time`);
    assert.ok(previewed.seconds < clockSeconds, `${form}: ${previewed.seconds.toFixed(2)} s`);
    // Left blank as a damaged thumbnail is: no pixel of the picture, and the ground (242, 242, 244)
    // at the centre of each of the fifteen cells, without the tile under a picture.
    const pixels = sheetPixels(pngBase64);
    assert.equal(pixels.some(near(thumbnailColour)), false, `${form}: a huge thumbnail was drawn`);
    for (let i = 0; i < 15; ++i) assert.deepEqual(pixels.at(...cellCentre(i, 5, 142.4)), [242, 242, 244], `${form}: cell ${i}`);
  }
  const peak = peakResidentMegabytes(service);
  assert.ok(peak < peakMegabytes, `peak ${peak} MB`);
  await service.close();
});

test('large WebP thumbnails within the bounds are still drawn', async () => {
  // At 800 × 600 every cell shows a 2048 × 2048 picture; on a sheet of 4096 × 4096 the one cell
  // of a 4096 × 4096 picture shows it.
  const service = new DecodeService();
  for (const [side, count, width, height, cells] of [[2048, 15, 800, 600, [[95, 154], [705, 459]]], [4096, 1, 4096, 4096, [[2018, 2077]]]]) {
    const file = catalog(path.join(directory, `large-${side}.qlry`),
      { thumbnails: Array.from({ length: count }, (_, i) => [`t${i}`, flatLosslessWebP(side, side)]) });
    const answer = await service.request({ id: String(side), op: 'preview', path: file, width, height });
    const pixels = sheetPixels(answer.pngBase64);
    for (const [x, y] of cells) assert.deepEqual(pixels.at(x, y), thumbnailColour, `${side}: the cell at ${x}, ${y}`);
  }
  await service.close();
});

test('lossy WebP thumbnails of any size are drawn in their cells', async () => {
  // libwebp decodes a lossy picture a few rows at a time straight into its cell's size: 24
  // thumbnails of 2600 × 2000 (9 KB each) fill the fifteen cells of an 800 × 600 sheet, and one of
  // 4100 × 4100, past what any cell lets a whole decode take, fills its cell of 493 pixels.
  const service = new DecodeService();
  for (const [width, height, count, columns, side, shown] of [[2600, 2000, 24, 5, 142.4, 15], [4100, 4100, 1, 1, 493, 1]]) {
    const picture = execFileSync('convert', ['-size', `${width}x${height}`, `xc:rgb(${thumbnailColour})`, '-quality', '75',
      'webp:-'], { maxBuffer: 16 << 20 });
    const file = catalog(path.join(directory, `lossy-${width}.qlry`),
      { thumbnails: Array.from({ length: count }, (_, i) => [`t${i}`, picture]) });
    const answer = await service.request({ id: String(width), op: 'preview', path: file });
    assert.equal(answer.thumbnails, count);
    const pixels = sheetPixels(answer.pngBase64);
    for (let i = 0; i < shown; ++i) {
      const shade = pixels.at(...cellCentre(i, columns, side));
      assert.ok(near(thumbnailColour)(...shade), `${width} × ${height}: cell ${i} shows ${shade}`);
    }
  }
  await service.close();
});
