// Files cut short answer the cut-short message, never a gray "success" or the fallback's failure.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DecodeService } = require('./helper');

const cutShort = 'the file is cut short, and nothing of its picture could be decoded';
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-cut-'));
test.after(() => fs.rmSync(folder, { recursive: true, force: true }));

function make(name, ...command) {
  const target = path.join(folder, name);
  execFileSync(command[0], [...command.slice(1).map((arg) => arg.replace('TARGET', target))], { stdio: 'ignore' });
  return fs.readFileSync(target);
}

// Where a JPEG's first scan starts: just after its start-of-scan header.
function firstScanData(jpeg) {
  for (let at = 2; at + 4 <= jpeg.length;) {
    assert.equal(jpeg[at], 0xff);
    const marker = jpeg[at + 1];
    const length = jpeg.readUInt16BE(at + 2);
    if (marker === 0xda) return at + 2 + length;
    at += 2 + length;
  }
  throw new Error('no start of scan');
}

test('pictures cut at several points answer that they are cut short', async () => {
  const source = path.join(folder, 'source.png');
  execFileSync('convert', ['-size', '256x256', 'plasma:fractal', '-seed', '3', source], { stdio: 'ignore' });
  const png = fs.readFileSync(source);
  const jpeg = make('a.jpg', 'convert', source, '-quality', '90', 'TARGET');
  const jp2 = make('a.jp2', 'convert', source, 'TARGET');
  const heic = make('a.heic', 'heif-enc', '-q', '60', source, '-o', 'TARGET');
  const scan = firstScanData(jpeg);
  const cases = [
    ['png', png, [0.1, 0.5, 0.9, 0.99].map((f) => Math.floor(png.length * f))],
    ['jpg', jpeg, [scan - 3, scan, scan + 1]],
    ['jp2', jp2, [Math.floor(jp2.length * 0.1)]],
    ['heic', heic, [0.2, 0.5, 0.9, 0.99].map((f) => Math.floor(heic.length * f))],
  ];
  const service = new DecodeService();
  // A failed assertion must not leave the service running, or the test run would wait for it.
  test.after(() => service.child.kill());
  for (const [extension, bytes, lengths] of cases) {
    for (const length of lengths) {
      const cut = path.join(folder, `cut-${length}.${extension}`);
      fs.writeFileSync(cut, bytes.subarray(0, length));
      const answer = await service.request({ id: cut, path: cut, maxPixel: 128, quality: 80, thumbnailOnly: true });
      assert.deepEqual(answer, { id: cut, error: cutShort, usedFallback: false }, `${extension} cut at ${length} of ${bytes.length}`);
    }
  }
  const whole = path.join(folder, 'a.heic');
  const answer = await service.request({ id: 'whole', path: whole, maxPixel: 128, quality: 80, thumbnailOnly: true });
  assert.equal(answer.error, undefined);
  const { code, stderr } = await service.close();
  assert.equal(code, 0);
  assert.equal(stderr, '');
});
