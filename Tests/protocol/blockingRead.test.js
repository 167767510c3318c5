// A file whose read would wait for ever: procfs calls /proc/kmsg a regular file, and once the kernel
// log has been read empty a read of it waits for the next message (any file of a stalled network or
// user-space file system can do the same). Every operation that reads a picture answers at once,
// and the service goes on answering. Only root may open it; elsewhere the test says why it skips.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder } = require('./helper');

const folder = temporaryFolder('blocking');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();
const blocking = '/proc/kmsg';

// Far below "never", with room for a machine shared by many builds.
const answerSeconds = 30;

// Reads the kernel log until a read would wait; false when the file cannot be opened.
function drained() {
  let descriptor;
  try {
    descriptor = fs.openSync(blocking, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch {
    return false;
  }
  const buffer = Buffer.alloc(65536);
  try {
    while (fs.readSync(descriptor, buffer) > 0);
  } catch (error) {
    if (error.code !== 'EAGAIN') throw error;
  } finally {
    fs.closeSync(descriptor);
  }
  return true;
}

const skip = process.getuid?.() !== 0 ? 'reading the kernel log takes root' : false;

// Each road's request on one source; "views" is an empty folder beside.
function roadsOn(source) {
  return [
    { op: 'decode', path: source, maxPixel: 256, quality: 80 },
    { op: 'decode', path: source, maxPixel: 256, quality: 80, factsOnly: true },
    { op: 'signature', paths: [source] },
    { op: 'export', sourcePath: source, targetPath: at('export.jpg'), format: 'jpeg', quality: 80, maxWidth: 128 },
    { op: 'export', sourcePath: source, targetPath: at('export.png'), format: 'png', quality: 80,
      projection: { projection: 'equirectangular' } },
    { op: 'panorama', path: source, targetDirectory: at('views') },
    { op: 'classify', paths: [source], admit: ['public.image'] },
  ];
}

// Sends every road's request on the source, each followed by a picture that must still read.
async function answersEveryRoad(source) {
  if (!fs.existsSync(at('next.png'))) execFileSync('convert', ['-size', '64x48', 'gradient:red-blue', at('next.png')]);
  fs.mkdirSync(at('views'), { recursive: true });
  const service = startService();
  for (const [index, request] of roadsOn(source).entries()) {
    const id = `b${index}`;
    const started = process.hrtime.bigint();
    const answer = await service.request({ id, ...request });
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    assert.ok(seconds < answerSeconds, `${request.op}: ${seconds} s`);
    assert.equal(answer.id, id);
    // Nothing was read, so nothing was made of it.
    if (request.op === 'signature') assert.deepEqual(answer.signatures, [null]);
    else if (request.op !== 'classify') assert.equal(typeof answer.error, 'string', `${request.op}: ${JSON.stringify(answer)}`);
    const next = await service.request({ id: `n${index}`, op: 'decode', path: at('next.png'), maxPixel: 32, quality: 80, factsOnly: true });
    assert.deepEqual([next.summary.width, next.summary.height], [64, 48]);
  }
  assert.ok(!fs.existsSync(at('export.jpg')) && fs.readdirSync(at('views')).length === 0);
}

test('every road that reads a picture answers a file whose read would wait', { skip }, async (t) => {
  if (!drained()) return t.skip(`${blocking} cannot be opened here`);
  await answersEveryRoad(blocking);
});

// procfs calls a process's page map a regular file of 0 bytes, and its reads go on for hundreds of
// gigabytes without a line feed: no road may read such a file to its end.
test('every road that reads a picture answers a file whose reads never end', { timeout: 240_000 }, async () => {
  await answersEveryRoad('/proc/self/pagemap');
});
