// QuickTime VR movies through the running service: "decode" answers with a poster of the default
// view and the panorama's properties, refusals carry their messages, a movie that is not
// QuickTime VR takes the movie road, and "signature" and "export" use the poster. The movies are
// written by the tests' own atom writer (build/tests/make-qtvr-movie).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DecodeService } = require('./helper');
const { buildDir } = require('../TestSupport/programs');
const { temporaryFolder } = require('../TestSupport/fixtures');

const folder = temporaryFolder('qtvr');
const at = (name) => path.join(folder, name);
const kinds = ['cylinder', 'cube', 'compressed', 'non-finite-view', 'object', 'version1', 'external', 'cinepak', 'damaged-tile',
  'huge-grid', 'many-samples', 'long-scene'];

test.before(() => {
  for (const kind of kinds) execFileSync(path.join(buildDir(), 'tests', 'make-qtvr-movie'), [kind, at(`${kind}.mov`)]);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=64x36:d=1:r=10', '-c:v', 'libx264',
    '-pix_fmt', 'yuv420p', at('plain.mov')], { stdio: 'ignore' });
});

function decode(id, name, extra = {}) {
  return { id, op: 'decode', path: at(name), maxPixel: 128, quality: 90, thumbnailOnly: true, ...extra };
}

test('cylinder and cube panoramas answer with a poster and their properties', async () => {
  const service = new DecodeService();
  for (const [name, nodeType, width, height] of [['cylinder', 'cylinder', 384, 128], ['cube', 'cube', 128, 128]]) {
    const answer = await service.request(decode(name, `${name}.mov`));
    assert.equal(answer.error, undefined, name);
    assert.ok(answer.webpBase64.length > 0, name);
    assert.equal(answer.summary.format, 'QTVR');
    assert.deepEqual([answer.exif.PixelWidth, answer.exif.PixelHeight], [width, height]);
    const qtvr = answer.exif['{QTVR}'];
    assert.equal(qtvr.NodeType, nodeType);
    assert.equal(qtvr.NodeCount, 1);
    assert.equal(qtvr.ViewAspect, 1.3333);
    assert.deepEqual([qtvr.MinPan, qtvr.MaxPan], [0, 360]);
  }
  // A cube without a view of its own: tilt over the whole sphere, a 60-degree default view.
  const cube = (await service.request(decode('cube-facts', 'cube.mov', { factsOnly: true })));
  assert.deepEqual([cube.exif['{QTVR}'].MinTilt, cube.exif['{QTVR}'].MaxTilt, cube.exif['{QTVR}'].DefaultFOV], [-90, 90, 60]);
  assert.equal(cube.webpBase64, undefined);
  // A compressed movie header, and the movie's creation time as the capture time.
  const compressed = await service.request(decode('compressed', 'compressed.mov'));
  assert.equal(compressed.error, undefined);
  assert.equal(compressed.exif['{QTVR}'].DateSource, 'container');
  assert.deepEqual(compressed.exif['{Exif}'], { DateTimeOriginal: '2024:01:01 00:00:00', OffsetTimeOriginal: '+00:00' });
  // View limits that are not numbers are read as open, so the answer still encodes.
  const open = await service.request(decode('non-finite', 'non-finite-view.mov'));
  assert.equal(open.error, undefined);
  assert.deepEqual([open.exif['{QTVR}'].MinPan, open.exif['{QTVR}'].MaxPan, open.exif['{QTVR}'].DefaultPan], [0, 360, 0]);
  assert.ok(Object.values(open.exif['{QTVR}']).every((value) => typeof value !== 'number' || Number.isFinite(value)));
  await service.close();
});

test('refusals carry their messages, and a movie that is not QuickTime VR takes the movie road', async () => {
  const service = new DecodeService();
  const cases = {
    object: 'QuickTime VR object movies are not supported',
    version1: 'QuickTime VR 1.0 panoramas are not supported',
    external: "the panorama's pictures are stored in another file",
    cinepak: 'QuickTime VR panoramas with Cinepak tiles are not supported',
    'damaged-tile': 'tile 2 of the QuickTime VR panorama could not be decoded',
    'huge-grid': 'the QuickTime VR panorama is damaged: it has 1 tiles where 4294836225 were expected',
    'many-samples': 'tile 1 of the QuickTime VR panorama could not be decoded',
  };
  for (const [name, error] of Object.entries(cases)) {
    const answer = await service.request(decode(name, `${name}.mov`));
    assert.deepEqual([answer.error, answer.summary, answer.exif, answer.webpBase64], [error, undefined, undefined, undefined], name);
  }
  const plain = await service.request(decode('plain', 'plain.mov'));
  assert.equal(plain.error, undefined);
  assert.notEqual(plain.summary.format, 'QTVR');
  assert.ok(plain.webpBase64.length > 0);
  const { code, stderr } = await service.close();
  assert.equal(code, 0);
  assert.equal(stderr, '');
});

test('a scene track of 1,048,576 one-byte node samples leaves the other tracks their own samples', async () => {
  const service = new DecodeService();
  const start = process.hrtime.bigint();
  const answer = await service.request(decode('long', 'long-scene.mov'));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  assert.equal(answer.error, undefined);
  assert.equal(answer.exif['{QTVR}'].NodeCount, 1048576);
  assert.deepEqual([answer.exif.PixelWidth, answer.exif.PixelHeight], [64, 32]);
  assert.ok(answer.webpBase64.length > 0);
  // Three full sample tables stay small and quick; the service answers the next request.
  const peak = Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${service.child.pid}/status`, 'utf8'))[1]) / 1024;
  assert.ok(seconds < 5, `${seconds} s`);
  assert.ok(peak < 1024, `${peak} MB`);
  assert.equal((await service.request(decode('next', 'cylinder.mov'))).error, undefined);
  await service.close();
});

test('signature and export use the poster of a panorama', async () => {
  const service = new DecodeService();
  const answer = await service.request({ id: 's', op: 'signature', paths: [at('cylinder.mov'), at('object.mov')] });
  assert.equal(Buffer.from(answer.signatures[0], 'base64').length, 400);
  assert.equal(answer.signatures[1], null);
  const exported = await service.request({ id: 'e', op: 'export', sourcePath: at('cube.mov'), targetPath: at('cube.jpg'),
    format: 'JPEG', quality: 80, maxWidth: 50 });
  assert.equal(exported.error, undefined);
  assert.deepEqual([exported.width, exported.height], [50, 37]);
  assert.equal(exported.format, 'JPEG');
  assert.ok(fs.statSync(at('cube.jpg')).size > 0);
  const refused = await service.request({ id: 'r', op: 'export', sourcePath: at('cinepak.mov'), targetPath: at('no.jpg'),
    format: 'JPEG', quality: 80 });
  assert.deepEqual(refused, { id: 'r', error: 'QuickTime VR panoramas with Cinepak tiles are not supported' });
  await service.close();
});
