// The system thumbnail fallback on the decode road: a file our decoders cannot read but a
// thumbnailer installed for its type can, and a thumbnailer that never finishes.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DecodeService, temporaryFolder } = require('./helper');

const folder = temporaryFolder('fallback');
// Services still running when a test fails are stopped, so the run can end.
const running = [];
test.after(() => {
  for (const service of running) service.child.kill('SIGKILL');
});

// A service whose user data and cache folders hold only this test's thumbnailer, installed for
// files of no known type, running the given shell script.
function serviceWithThumbnailer(name, script) {
  const home = path.join(folder, name);
  const program = path.join(home, 'fake-thumbnailer');
  fs.mkdirSync(path.join(home, 'data', 'thumbnailers'), { recursive: true });
  fs.mkdirSync(path.join(home, 'cache'), { recursive: true });
  fs.writeFileSync(program, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(home, 'data', 'thumbnailers', 'fake.thumbnailer'),
    `[Thumbnailer Entry]\nExec=${program} %i %o %s\nMimeType=application/octet-stream;\n`);
  const service = new DecodeService({
    env: { ...process.env, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache') },
  });
  running.push(service);
  return service;
}

function mystery(name) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919 + 13) % 251)));
  return file;
}

function decodeRequest(id, file) {
  return { id, op: 'decode', path: file, maxPixel: 256, quality: 80, thumbnailOnly: true };
}

test('a file only an installed thumbnailer can draw answers with the fallback', async () => {
  const drawn = path.join(folder, 'drawn.png');
  execFileSync('convert', ['-size', '90x60', 'gradient:green-yellow', drawn], { stdio: 'ignore' });
  const service = serviceWithThumbnailer('drawing', `cp '${drawn}' "$2"`);
  const answer = await service.request(decodeRequest('drawn', mystery('drawn.bin')));
  await service.close();
  assert.equal(answer.error, undefined);
  assert.equal(answer.usedFallback, true);
  assert.ok(answer.webpBase64);
  assert.deepEqual([answer.summary.width, answer.summary.height], [90, 60]);
  assert.equal(answer.exif, undefined);
});

test('a thumbnailer that hangs is killed at 20 seconds and the service answers and goes on', async () => {
  const service = serviceWithThumbnailer('hanging', 'sleep 600');
  const started = Date.now();
  const answer = await service.request(decodeRequest('hung', mystery('hung.bin')));
  const waited = (Date.now() - started) / 1000;
  assert.equal(answer.usedFallback, false);
  assert.equal(answer.error, 'file could not be read as an image');
  assert.ok(waited >= 20 && waited < 25, `waited ${waited} s`);
  const next = await service.request({ id: 'next', op: 'release', path: '/nonexistent' });
  assert.equal(next.id, 'next');
  await service.close();
});
