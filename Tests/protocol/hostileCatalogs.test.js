// Hostile catalogs handed to the service, by "preview" and by the thumbnail lookups of a batch:
// each answered within seconds, the request after it answered as usual, and the service's peak
// resident memory (VmHWM, read from the running program) bounded.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { DecodeService, catalog, peakResidentMegabytes, temporaryFolder, timed } = require('./helper');
const { hostileCatalogs } = require('../TestSupport/hostileCatalogs');

const directory = temporaryFolder('hostile-catalogs');
// The reading gives up at 5 s; room for a machine shared by many builds.
const answerSeconds = 15;
const peakMegabytes = process.env.ASAN_OPTIONS ? 1200 : 400;

test('a catalog that never finishes or balloons is answered within seconds, and so is the next request', async () => {
  const red = execFileSync('convert', ['-size', '16x16', 'xc:red', 'png:-']);
  const good = catalog(path.join(directory, 'good.qlry'), { thumbnails: [['t1', red]] });
  const service = new DecodeService();
  for (const { kind, file, error } of hostileCatalogs(directory)) {
    const previewed = await timed(service, { id: `p-${kind}`, op: 'preview', path: file });
    assert.deepEqual(previewed.answer, { id: `p-${kind}`, error }, kind);
    assert.ok(previewed.seconds < answerSeconds, `${kind} preview: ${previewed.seconds} s`);

    // The thumbnail lookups read the same catalog through the connection cache.
    const printed = await timed(service, { id: `s-${kind}`, op: 'signature', paths: [path.join(directory, 'none.png')],
      thumbs: [{ catalogDb: file, thumbId: 't1' }] });
    assert.deepEqual(printed.answer, { id: `s-${kind}`, signatures: [null] }, kind);
    assert.ok(printed.seconds < answerSeconds, `${kind} lookup: ${printed.seconds} s`);

    const next = await timed(service, { id: `g-${kind}`, op: 'preview', path: good });
    assert.deepEqual(next.answer.thumbIds, ['t1'], kind);
    assert.ok(next.seconds < answerSeconds, `after ${kind}: ${next.seconds} s`);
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
    const previewed = await timed(service, { id, op: 'preview', path: file, width, height });
    const { pngBase64, ...rest } = previewed.answer;
    assert.deepEqual(rest, { id, name: 'frames', imageCount: 24, sectionCount: 0, thumbnails: 24,
      thumbIds: bombs.map(([thumbId]) => thumbId), header: 'frames \u2014 24 images', width, height });
    assert.ok(pngBase64);
    assert.ok(previewed.seconds < 5, `${id} sheet: ${previewed.seconds} s`);

    const next = await timed(service, { id: `after-${id}`, op: 'preview', path: good });
    assert.deepEqual(next.answer.thumbIds, ['t1']);
    assert.ok(next.seconds < answerSeconds, `after the ${id} sheet: ${next.seconds} s`);
  }
  const peak = peakResidentMegabytes(service);
  assert.ok(peak < peakMegabytes, `peak ${peak} MB`);
  await service.close();
});
