// Hostile catalogs handed to the preview provider: each answered within seconds, under a bound on
// the peak memory of the program and its drawing side (their own resource usage), and the
// catalog after it drawn as usual.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { catalog, temporaryFolder } = require('../TestSupport/fixtures');
const { hostileCatalogs } = require('../TestSupport/hostileCatalogs');
const { hugeThumbnailCatalogs } = require('../TestSupport/hugeThumbnails');
const { programPath } = require('../TestSupport/programs');

const directory = temporaryFolder('hostile-catalogs');
// The reading gives up at 5 s of processor time; the drawing side is ended at 10 s of it, or at
// 20 s on the clock. Room for the program's start and end around them, slow on a busy machine.
const readingSeconds = 5;
const drawingSeconds = 10;
const deadlineSeconds = 20;
const answerSeconds = deadlineSeconds + 10;
const overdue = `QuilloryQuickLook: the catalog was not drawn within ${deadlineSeconds} seconds and was given up`;
// A sanitizer build pads every allocation and keeps what is freed for a while.
const peakMegabytes = process.env.ASAN_OPTIONS ? 600 : 200;

// Runs the thumbnailer under time(1), which reports the largest resident size among the program
// and the children it waited for, and the processor time of them all.
function thumbnail(input, output) {
  const start = process.hrtime.bigint();
  const result = spawnSync('/usr/bin/time', ['-f', '%M %U %S', programPath('QuilloryQuickLook'), '--thumbnail', input, output, '256'],
    { encoding: 'utf8', timeout: 120000 });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const lines = result.stderr.trim().split('\n').filter((line) => !line.startsWith('Command exited with non-zero status'));
  const [kilobytes, user, system] = lines.at(-1).split(' ').map(Number);
  return { status: result.status, message: lines.slice(0, -1).join('\n'), peakMegabytes: kilobytes / 1024, seconds,
    processorSeconds: user + system };
}

test('a catalog that never finishes or balloons is answered within seconds, and the next one drawn', (t) => {
  const red = spawnSync('convert', ['-size', '16x16', 'xc:red', 'png:-']).stdout;
  const good = catalog(path.join(directory, 'good.qlry'), { thumbnails: [['t1', red]] });
  const output = path.join(directory, 'out.png');
  // What the program costs drawing a small catalog: its start and end, and a little reading.
  const drawn = thumbnail(good, output);
  assert.equal(drawn.status, 0, drawn.message);
  fs.rmSync(output);
  for (const { kind, file, error } of hostileCatalogs(directory)) {
    const answer = thumbnail(file, output);
    t.diagnostic(`${kind}: ${answer.message}, ${answer.seconds.toFixed(1)} s, ${answer.processorSeconds.toFixed(2)} s of processor time`);
    // A catalog read to its reading's limit takes 5 s of processor time, which a machine shared
    // with other work (a second test suite beside this one) may not give the drawing side within
    // its 20 s on the clock. Given up then, it has not answered early, and it was reading all the
    // while: it has spent half a second of reading more than drawing a small catalog costs (a
    // fortieth of a core over the 20 s, which only a machine loaded many times over would give it),
    // where a drawing side that waits on a lock or sleeps spends only what its start costs; and less
    // than halfway from what a reading stopped at its limit takes to the 10 s at which a reading
    // that ran on would be ended. The reading's own limit is held to its second in the catalog's
    // tests.
    if (answer.message === overdue) {
      const least = drawn.processorSeconds + readingSeconds / 10;
      assert.ok(answer.seconds >= deadlineSeconds && answer.processorSeconds >= least &&
        answer.processorSeconds < (readingSeconds + drawingSeconds) / 2,
        `${kind}: given up after ${answer.seconds} s, ${answer.processorSeconds} s of processor time (a small ` +
        `catalog drawn in ${drawn.processorSeconds} s)`);
    } else {
      assert.deepEqual([answer.status, answer.message], [1, `QuilloryQuickLook: ${error}`], kind);
    }
    assert.equal(answer.status, 1, kind);
    assert.ok(answer.seconds < answerSeconds, `${kind}: ${answer.seconds} s`);
    assert.ok(answer.peakMegabytes < peakMegabytes, `${kind}: ${answer.peakMegabytes} MB`);
    assert.equal(fs.existsSync(output), false, kind);

    const next = thumbnail(good, output);
    assert.equal(next.status, 0, `after ${kind}: ${next.message}`);
    assert.deepEqual([...fs.readFileSync(output).subarray(1, 4)], [...Buffer.from('PNG')]);
    fs.rmSync(output);
  }
});

test('a catalog of 16000 × 16000 thumbnails is drawn within the limit, its cells left blank', () => {
  const { database, bundle, archive } = hugeThumbnailCatalogs(directory);
  const output = path.join(directory, 'huge.png');
  // The thumbnails of a sheet share 4 s of processor time, and the drawing side is ended at 10 s.
  const sheetSeconds = process.env.ASAN_OPTIONS ? 9.5 : 6;
  for (const [form, file] of [['database', database], ['bundle', bundle], ['archive', archive]]) {
    const answer = thumbnail(file, output);
    assert.equal(answer.status, 0, `${form}: ${answer.message}`);
    assert.ok(answer.processorSeconds < sheetSeconds, `${form}: ${answer.processorSeconds} s of processor time`);
    assert.ok(answer.peakMegabytes < peakMegabytes, `${form}: ${answer.peakMegabytes} MB`);
    // No pixel of the thumbnails' colour (40, 120, 200).
    const rgb = spawnSync('convert', [output, '-depth', '8', 'rgb:-'], { maxBuffer: 16 << 20 }).stdout;
    let drawn = 0;
    for (let i = 0; i < rgb.length; i += 3) if (Math.abs(rgb[i] - 40) + Math.abs(rgb[i + 1] - 120) + Math.abs(rgb[i + 2] - 200) < 24) drawn++;
    assert.equal(drawn, 0, `${form}: ${drawn} pixels of a huge thumbnail`);
    fs.rmSync(output);
  }
});
