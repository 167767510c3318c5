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
