// Files of the kernel's pseudo file systems named by a request: /proc and /sys files pass for
// regular files, and some give what is read of them to one reader only (/proc/kmsg takes the
// kernel's log from everyone). They are refused before a byte of them is read, which strace, tracing
// the service's calls on such a file, shows; files stored on tmpfs are read as ever.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder } = require('./helper');
const { programPath } = require('../TestSupport/programs');

const folder = temporaryFolder('kernel-files');
const at = (name) => path.join(folder, name);
const service = serviceStarter();

// A procfs file of this test process itself: harmless to open, and its path is its own (not
// /proc/self, which strace would take for its own).
const procFile = `/proc/${process.pid}/status`;

function requests(picture) {
  return [
    { id: 'decode', path: procFile, maxPixel: 64, quality: 80, thumbnailOnly: true },
    { id: 'sidecar', path: picture, maxPixel: 64, quality: 80, thumbnailOnly: true, sidecar: procFile },
    { id: 'write', op: 'writeMetadata', path: procFile, output: at('written.jpg') },
  ];
}

test('a request naming a /proc or /sys file is answered without a byte of it read', async (t) => {
  const picture = at('small.jpg');
  execFileSync('convert', ['-size', '48x32', 'gradient:red-blue', picture]);
  const quillory = service();
  for (const file of [procFile, '/sys/devices/system/cpu/online']) {
    assert.deepEqual(await quillory.request({ id: file, path: file, maxPixel: 64, quality: 80 }),
      { id: file, error: 'file could not be read as an image', usedFallback: false }, file);
  }
  const [decode, sidecar, write] = requests(picture);
  assert.deepEqual((await quillory.request(sidecar)).sidecar, { error: 'the sidecar is not a regular file' });
  assert.deepEqual(await quillory.request(write), { id: 'write', error: 'the original could not be read', reason: 'unreadable' });
  assert.equal(fs.existsSync(at('written.jpg')), false);
  assert.equal((await quillory.request(decode)).error, 'file could not be read as an image');

  // The same requests under strace, which lists every call of the service on the file.
  if (spawnSync('strace', ['-V']).status !== 0) {
    t.diagnostic('strace is not installed: the reads are not traced');
    return;
  }
  const log = at('strace.txt');
  const input = requests(picture).map((request) => JSON.stringify(request)).join('\n') + '\n';
  const answers = execFileSync('strace', ['-f', '-qq', '-o', log, '-P', procFile, '-e',
    'trace=open,openat,openat2,read,pread64,readv,preadv,preadv2,mmap,sendfile,splice,copy_file_range', '-e', 'signal=none',
    programPath('quillory-decode')], { input, timeout: 300000 }).toString().trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(answers.map((answer) => answer.id), ['decode', 'sidecar', 'write']);
  // strace also notes how each traced process ended (the watcher of the service's temporary
  // folder is ended by the service): those lines are no calls, and signals are not traced.
  const calls = fs.readFileSync(log, 'utf8').split('\n').filter((line) => line && !/^\d+\s+\+\+\+ /.test(line));
  // The file was reached (opened, so the trace sees the service's calls on it) and never read.
  assert.ok(calls.some((call) => /\bopen(at2?)?\(/.test(call)), calls.join('\n'));
  assert.deepEqual(calls.filter((call) => !/\bopen(at2?)?\(/.test(call)), []);
});

test('files stored on tmpfs are read as ever', { skip: !fs.existsSync('/dev/shm') }, async () => {
  const picture = `/dev/shm/kernel-files-${process.pid}.jpg`;
  execFileSync('convert', ['-size', '48x32', 'gradient:red-blue', picture]);
  try {
    const quillory = service();
    const answer = await quillory.request({ id: 'shm', path: picture, maxPixel: 64, quality: 80 });
    assert.deepEqual(answer.summary, { width: 48, height: 32, format: 'JPEG' });
    assert.ok(answer.webpBase64);
  } finally {
    fs.rmSync(picture, { force: true });
  }
});
