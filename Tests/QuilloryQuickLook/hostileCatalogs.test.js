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
const { programPath } = require('../TestSupport/programs');

const directory = temporaryFolder('hostile-catalogs');
// The reading gives up at 5 s; room for a machine shared by many builds.
const answerSeconds = 15;
// A sanitizer build pads every allocation and keeps what is freed for a while.
const peakMegabytes = process.env.ASAN_OPTIONS ? 600 : 200;

// Runs the thumbnailer under time(1), which reports the largest resident size among the program
// and the children it waited for.
function thumbnail(input, output) {
  const start = process.hrtime.bigint();
  const result = spawnSync('/usr/bin/time', ['-f', '%M', programPath('QuilloryQuickLook'), '--thumbnail', input, output, '256'],
    { encoding: 'utf8', timeout: 120000 });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const lines = result.stderr.trim().split('\n').filter((line) => !line.startsWith('Command exited with non-zero status'));
  return { status: result.status, message: lines.slice(0, -1).join('\n'), peakMegabytes: Number(lines.at(-1)) / 1024, seconds };
}

test('a catalog that never finishes or balloons is answered within seconds, and the next one drawn', () => {
  const red = spawnSync('convert', ['-size', '16x16', 'xc:red', 'png:-']).stdout;
  const good = catalog(path.join(directory, 'good.qlry'), { thumbnails: [['t1', red]] });
  const output = path.join(directory, 'out.png');
  for (const { kind, file, error } of hostileCatalogs(directory)) {
    const answer = thumbnail(file, output);
    assert.deepEqual([answer.status, answer.message], [1, `QuilloryQuickLook: ${error}`], kind);
    assert.ok(answer.seconds < answerSeconds, `${kind}: ${answer.seconds} s`);
    assert.ok(answer.peakMegabytes < peakMegabytes, `${kind}: ${answer.peakMegabytes} MB`);
    assert.equal(fs.existsSync(output), false, kind);

    const next = thumbnail(good, output);
    assert.equal(next.status, 0, `after ${kind}: ${next.message}`);
    assert.deepEqual([...fs.readFileSync(output).subarray(1, 4)], [...Buffer.from('PNG')]);
    fs.rmSync(output);
  }
});
