// Choosing the operation, reading its record, and the operations the core carries out itself.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { DecodeService, temporaryFolder } = require('./helper');

test('every operation answers a malformed record with only its id and the error', async () => {
  const service = new DecodeService();
  const ops = ['classify', 'print', 'analyze', 'signature', 'path', 'export', 'preview', 'panorama', 'release',
    'ubiquity', 'swap', 'canSwap', 'writeMetadata', 'copyAttributes'];
  for (const op of ops) {
    const answer = await service.request({ id: `m-${op}`, op, paths: 'not an array', path: 5 });
    assert.deepEqual(answer, { id: `m-${op}`, error: 'malformed request' }, op);
  }
  assert.deepEqual(await service.request({ id: 'm-decode', op: 'decode', path: '/x', maxPixel: 512 }),
    { id: 'm-decode', error: 'malformed request', usedFallback: false });
  assert.equal((await service.close()).code, 0);
});

test('an op that names no operation is answered as a decode with its name', async () => {
  const service = new DecodeService();
  for (const op of ['PRINT', 'print ', '', 'décode']) {
    assert.deepEqual(await service.request({ id: 'u', op }), { id: 'u', error: `unknown op ${op}`, usedFallback: false });
  }
  await service.close();
});

test('release answers released for any catalog path', async () => {
  const service = new DecodeService();
  assert.deepEqual(await service.request({ id: 'r', op: 'release', catalogDb: '/never/opened.qlry' }), { id: 'r', released: true });
  await service.close();
});

test('swap exchanges two files or answers the system error', async () => {
  const dir = temporaryFolder('swap');
  const a = path.join(dir, 'a');
  const b = path.join(dir, 'b');
  fs.writeFileSync(a, 'first');
  fs.writeFileSync(b, 'second');
  const service = new DecodeService();
  assert.deepEqual(await service.request({ id: 's', op: 'swap', a, b }), { id: 's', swapped: true });
  assert.equal(fs.readFileSync(a, 'utf8'), 'second');
  assert.equal(fs.readFileSync(b, 'utf8'), 'first');
  assert.deepEqual(await service.request({ id: 'g', op: 'swap', a: path.join(dir, 'gone'), b }),
    { id: 'g', error: 'No such file or directory', errno: 2 });
  assert.deepEqual(await service.request({ id: 'h', op: 'swap', a }), { id: 'h', error: 'malformed request' });
  await service.close();
});
