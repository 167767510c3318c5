// The demo's roads through the running service, with the demo's own material maker: every road the
// demo shows answers without an error, takes the road it claims (by the answer's format) and leaves
// pictures that decode; and the demo's page holds every road, each beside its source, and only
// pictures that decode and links that lead to files. So the demo cannot rot.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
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
// The one road whose source no peer tool draws: the page says what it holds instead.
const describedOnly = ['PICT vector and text'];

// The mean colour of a picture, as [red, green, blue] in 0 to 255 (ImageMagick).
function meanColour(file) {
  const text = execFileSync('convert', [file, '-alpha', 'off', '-resize', '1x1!', '-depth', '8', 'txt:-']).toString();
  return text.match(/\((\d+),(\d+),(\d+)/).slice(1, 4).map(Number);
}

test('every road of the demo answers without an error, and its page shows every road beside its source, in pictures that decode and links that lead to files', async () => {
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
    // Every road stands beside its source, a picture a browser shows, or says what its source holds.
    assert.equal(road.sources.length === 0, describedOnly.includes(road.name), road.name);
    if (!road.sources.length) assert.ok(road.about, road.name);
    // A QuickTime VR poster looks at pan 0: the cylinder's red quarter marked 0, the cube's red front.
    if (road.name.startsWith('QuickTime VR') && road.name.endsWith('poster')) {
      const [red, green, blue] = meanColour(outputs[0]);
      assert.ok(red > green + 40 && red > blue + 40, `${road.name}: mean colour ${red}, ${green}, ${blue}`);
    }
  }
  const faces = material.find((road) => road.name === 'QuickTime VR cube faces');
  assert.deepEqual(fs.readdirSync(faces.request.targetDirectory).sort(), ['0.jpg', '1.jpg', '2.jpg', '3.jpg', '4.jpg', '5.jpg']);
  const { code, stderr } = await service.close();
  assert.equal(code, 0);
  assert.equal(stderr, '');

  const { file, named, linked, broken } = writePage(page, folder, entries);
  assert.deepEqual(broken, []);
  assert.ok(named.length > material.length);
  const html = fs.readFileSync(file, 'utf8');
  assert.deepEqual([...html.matchAll(/<h2>([^<]+)<\/h2>/g)].map(([, name]) => name), material.map((road) => road.name));
  // Every picture is a link to its full-size file, and every source converted for viewing links
  // its original; each of them is a file of the material.
  const pictures = [...html.matchAll(/<img src="([^"]+)"/g)].map(([, src]) => src);
  const selfLinked = [...html.matchAll(/<a href="([^"]+)"><img src="([^"]+)"/g)].filter(([, href, src]) => href === src);
  assert.equal(selfLinked.length, pictures.length);
  assert.ok(linked.length > pictures.length);
  for (const target of linked) assert.ok(fs.statSync(target).isFile(), target);
  // The page says what it shows, and what a road and the host are.
  assert.match(html, /A <em>road<\/em> is/);
  assert.match(html, /The <em>host<\/em> is/);
  // Each section shows its source, or says what its source holds.
  const sections = html.split('<section>').slice(1);
  for (const [i, text] of sections.entries()) {
    assert.ok(text.includes('<figure class="source">') !== describedOnly.includes(material[i].name), material[i].name);
    assert.equal(text.includes('<p class="about">'), describedOnly.includes(material[i].name), material[i].name);
  }
  // A QuickTime frame inside a picture is said to be decoded by what decodes it: the codes the
  // platform video decoder takes go to libavcodec, the others to our own decoders.
  const platformCodes = [...fs.readFileSync(path.join(__dirname, '..', '..', 'Sources', 'Platform', 'Media', 'VideoDecoder.cpp'), 'utf8')
    .matchAll(/\{fourCharCode\("(....)"\), FrameFormat::Codec::/g)].map(([, code]) => code);
  assert.ok(platformCodes.includes('dvc '), 'the platform video decoder\'s codes were not found');
  for (const { name, shows } of material.filter(({ shows }) => /QuickTime "(....)" frame/.test(shows))) {
    const byPlatform = platformCodes.includes(/QuickTime "(....)" frame/.exec(shows)[1]);
    assert.equal(shows.includes('libavcodec'), byPlatform, name);
    assert.equal(shows.includes('our own code'), !byPlatform, name);
  }
});
