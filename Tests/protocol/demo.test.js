// The demo's roads through the running service, with the demo's own material maker: every road the
// demo shows answers without an error, takes the road it claims (by the answer's format) and leaves
// pictures that decode; and the demo's page holds every road and only pictures that decode. So the
// demo cannot rot.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder } = require('./helper');
const { makeMaterial, runRoad } = require('../../scripts/demo.d/material');
const { writePage } = require('../../scripts/demo.d/page');

const startService = serviceStarter();

// Each road the demo must show, and the format its answer names (null: the answer has no summary).
const roads = {
  'still JPEG': 'JPEG', 'still PNG': 'PNG', 'still HEIC': 'HEIC', 'still TIFF': 'TIFF', 'still WebP': 'WEBP', 'still GIF': 'GIF',
  'PICT vector and text': 'PICT', 'PICT raster': 'PICT', 'PICT Animation': 'PICT', 'PICT Cinepak': 'PICT',
  'PICT Road Pizza': 'PICT', 'PICT DV': 'PICT',
  'movie poster': 'MP4', 'HDR movie poster': 'MP4', '360 movie, ahead': 'MP4', '360 movie, behind': 'MP4',
  'QuickTime VR cylinder poster': 'QTVR', 'QuickTime VR cylinder faces': null,
  'QuickTime VR cube poster': 'QTVR', 'QuickTime VR cube faces': null,
  'photo sphere poster': 'JPEG', 'photo sphere export': null,
  'catalog bundle preview': null, 'legacy catalog preview (.ivc)': null, 'legacy catalog preview (.mpcatalog)': null,
  'preview provider thumbnail': null, 'writeMetadata': null, 'export with watermark': null,
};

test('every road of the demo answers without an error, and its page shows every road in pictures that decode', async () => {
  const page = temporaryFolder('demo');
  const folder = path.join(page, 'material');
  const material = makeMaterial(folder);
  assert.deepEqual(material.map((road) => road.name).sort(), Object.keys(roads).sort());
  const service = startService();
  const entries = [];
  for (const road of material) {
    const result = await runRoad(road, service, folder);
    entries.push({ road, result });
    const { answer, outputs, facts } = result;
    assert.equal(answer.error, undefined, `${road.name}: ${answer.error}`);
    assert.notEqual(answer.usedFallback, true, road.name);
    assert.equal(answer.summary ? answer.summary.format : null, roads[road.name], road.name);
    // Its pictures are named on the page, which checks that each decodes.
    assert.ok(outputs.length > 0 && facts.length > 0, road.name);
    // The poster skips the movie's black first second.
    if (road.name === 'movie poster') assert.notEqual(answer.frameBlank, true);
  }
  const faces = material.find((road) => road.name === 'QuickTime VR cube faces');
  assert.deepEqual(fs.readdirSync(faces.request.targetDirectory).sort(), ['0.jpg', '1.jpg', '2.jpg', '3.jpg', '4.jpg', '5.jpg']);
  const { code, stderr } = await service.close();
  assert.equal(code, 0);
  assert.equal(stderr, '');

  const { file, named, broken } = writePage(page, folder, entries);
  assert.deepEqual(broken, []);
  assert.ok(named.length > material.length);
  const html = fs.readFileSync(file, 'utf8');
  assert.deepEqual([...html.matchAll(/<h2>([^<]+)<\/h2>/g)].map(([, name]) => name), material.map((road) => road.name));
});
