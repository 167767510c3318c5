// Files cut short answer the cut-short message, never a gray "success" or the fallback's failure.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DecodeService, temporaryFolder } = require('./helper');

const cutShort = 'the file is cut short, and nothing of its picture could be decoded';
const folder = temporaryFolder('cut');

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

// A JPEG XL container around a bare codestream: the signature box, "ftyp" and one "jxlc" box.
function jxlContainer(codestream) {
  const box = (type, body) => {
    const header = Buffer.alloc(8);
    header.writeUInt32BE(8 + body.length);
    header.write(type, 4, 'latin1');
    return Buffer.concat([header, body]);
  };
  const signature = Buffer.from([0, 0, 0, 0x0c, 0x4a, 0x58, 0x4c, 0x20, 0x0d, 0x0a, 0x87, 0x0a]);
  return Buffer.concat([signature, box('ftyp', Buffer.from('jxl \0\0\0\0jxl ', 'latin1')), box('jxlc', codestream)]);
}

test('pictures cut at several points answer that they are cut short', async () => {
  const source = path.join(folder, 'source.png');
  execFileSync('convert', ['-seed', '3', '-size', '256x256', 'plasma:fractal', source], { stdio: 'ignore' });
  const png = fs.readFileSync(source);
  const jpeg = make('a.jpg', 'convert', source, '-quality', '90', 'TARGET');
  const jp2 = make('a.jp2', 'convert', source, 'TARGET');
  const heic = make('a.heic', 'heif-enc', '-q', '60', source, '-o', 'TARGET');
  const codestream = make('bare.jxl', 'vips', 'copy', source, 'TARGET');
  const jxl = jxlContainer(codestream);
  fs.writeFileSync(path.join(folder, 'a.jxl'), jxl);
  const scan = firstScanData(jpeg);
  const cases = [
    ['png', png, [0.1, 0.5, 0.9, 0.99].map((f) => Math.floor(png.length * f))],
    ['jpg', jpeg, [scan - 3, scan, scan + 1]],
    ['jp2', jp2, [0.1, 0.5, 0.9].map((f) => Math.floor(jp2.length * f))],
    ['heic', heic, [0.2, 0.5, 0.9, 0.99].map((f) => Math.floor(heic.length * f))],
    // Inside "ftyp", then at several points of the codestream in "jxlc".
    ['jxl', jxl, [20, 44, Math.floor(jxl.length * 0.5), jxl.length - 3]],
  ];
  const service = new DecodeService();
  // A failed assertion must not leave the service running, or the test run would wait for it.
  test.after(() => service.child.kill());
  for (const [extension, bytes, lengths] of cases) {
    for (const length of lengths) {
      const cut = path.join(folder, `cut-${length}.${extension}`);
      fs.writeFileSync(cut, bytes.subarray(0, length));
      // Asked twice: the second decode must not see what memory the first one left behind.
      for (const round of [1, 2]) {
        const answer = await service.request({ id: cut, path: cut, maxPixel: 128, quality: 80, thumbnailOnly: true });
        assert.deepEqual(answer, { id: cut, error: cutShort, usedFallback: false },
          `${extension} cut at ${length} of ${bytes.length}, request ${round}`);
      }
    }
  }
  for (const name of ['a.heic', 'a.jxl']) {
    const whole = path.join(folder, name);
    const answer = await service.request({ id: name, path: whole, maxPixel: 128, quality: 80, thumbnailOnly: true });
    assert.equal(answer.error, undefined, name);
  }
  // A bare codestream has no boxes to prove it short: an ordinary failure, still never a success.
  const bare = path.join(folder, 'cut-bare.jxl');
  fs.writeFileSync(bare, codestream.subarray(0, Math.floor(codestream.length / 2)));
  const answer = await service.request({ id: 'bare', path: bare, maxPixel: 128, quality: 80, thumbnailOnly: true });
  assert.equal(typeof answer.error, 'string');
  assert.notEqual(answer.error, cutShort);
  const { code, stderr } = await service.close();
  assert.equal(code, 0);
  assert.equal(stderr, '');
});

// Files whose loader fails partway, asked again and again in one service: a bare JPEG XL codestream
// cut to 1 % of its bytes (8 and 16 bits a sample), which libjxl refuses, and a TIFF photo sphere
// cut after 60 % of its bytes. vips' thread pool could settle a computation as done before the
// worker that met the failure was heard, so the same file was answered with a black thumbnail,
// export or view on some runs (on most, shrunk to 64-256 pixels) and as unreadable on others. Each
// gets one answer, a failure, and leaves nothing behind.
test('a file whose loader fails gets one answer however often it is asked', async () => {
  const jxl = (depth) => {
    const source = path.join(folder, `source-${depth}.png`);
    execFileSync('convert', ['-seed', '5', '-size', '1024x1024', 'plasma:fractal', '-depth', String(depth), source],
      { stdio: 'ignore' });
    const codestream = make(`whole-${depth}.jxl`, 'vips', 'copy', source, 'TARGET');
    const cut = path.join(folder, `cut-1-percent-${depth}.jxl`);
    fs.writeFileSync(cut, codestream.subarray(0, Math.floor(codestream.length / 100)));
    return cut;
  };
  const sphere = path.join(folder, 'sphere.tif');
  execFileSync('convert', ['-seed', '5', '-size', '1024x512', 'plasma:fractal', '-depth', '8', sphere]);
  execFileSync('exiv2', ['-M', 'set Xmp.GPano.ProjectionType equirectangular', sphere]);
  const cutSphere = path.join(folder, 'cut-sphere.tif');
  fs.writeFileSync(cutSphere, fs.readFileSync(sphere).subarray(0, Math.floor(fs.statSync(sphere).size * 0.6)));
  const target = path.join(folder, 'written');
  const size = (round) => [64, 128, 256][round % 3];
  const asks = {
    decode: (file, round) => ({ path: file, maxPixel: size(round), quality: 80, thumbnailOnly: true }),
    export: (file, round) => ({ op: 'export', sourcePath: file, targetPath: path.join(target, 'out.png'), format: 'PNG',
      quality: 80, maxWidth: size(round) }),
    panorama: (file, round) => ({ op: 'panorama', path: file, targetDirectory: target, maxEdge: size(round) }),
  };
  const cases = [
    [jxl(8), 'decode', 40], [jxl(16), 'decode', 40],
    [jxl(8), 'export', 10], [jxl(16), 'export', 10],
    [cutSphere, 'panorama', 10],
  ];
  const service = new DecodeService();
  test.after(() => service.child.kill());
  for (const [file, op, rounds] of cases) {
    const name = `${path.basename(file)}, ${op}`;
    // Each answer counted without its id, a thumbnail by its length.
    const seen = new Map();
    for (let round = 0; round < rounds; ++round) {
      fs.rmSync(target, { recursive: true, force: true });
      fs.mkdirSync(target);
      const { id, webpBase64, ...answer } = await service.request({ id: `${op} ${round}`, ...asks[op](file, round) });
      const said = JSON.stringify(webpBase64 === undefined ? answer : { ...answer, webpBytes: webpBase64.length });
      seen.set(said, (seen.get(said) || 0) + 1);
      assert.deepEqual(fs.readdirSync(target), [], `${name}, request ${round}`);
    }
    const first = [...seen.keys()][0];
    assert.deepEqual(Object.fromEntries(seen), { [first]: rounds }, `${name}: one answer`);
    assert.equal(typeof JSON.parse(first).error, 'string', `${name}: a failure`);
    assert.notEqual(JSON.parse(first).error, cutShort, name);
  }
  const { code, stderr } = await service.close();
  assert.equal(code, 0);
  assert.equal(stderr, '');
});
