// The catalog recipes of the protocol reference (docs/protocol.md), run as written: the catalog
// database, its bundle and its portable archive each preview as the catalog the examples name,
// through quillory-decode's "preview" and QuilloryQuickLook, so a newcomer who follows them gets
// the catalog the documents use.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');
const { DecodeService, temporaryFolder } = require('./helper');
const { programPath } = require('../TestSupport/programs');
const { catalogRecipes, runCatalogRecipes } = require('./referencePhotos');

const folder = temporaryFolder('catalog-recipes');
const forms = ['Holiday.qlry', 'Holiday.quillory', 'Holiday.quilloryz'];
// The recipe's thumbnails: "t1" blue, "t2" yellow.
const colours = [[40, 90, 200], [220, 180, 40]];

// The RGB pixels of a PNG.
const pixels = (png) => execFileSync('convert', ['png:-', '-depth', '8', 'rgb:-'], { input: png, maxBuffer: 64 << 20 });
const holds = (rgb, [r, g, b]) => {
  for (let at = 0; at + 2 < rgb.length; at += 3) if (rgb[at] === r && rgb[at + 1] === g && rgb[at + 2] === b) return true;
  return false;
};

test('the reference has a recipe for each form of catalog', () => {
  assert.deepEqual(catalogRecipes().map(({ language }) => language), ['sql', 'sh', 'sh']);
});

test('the recipes make a database, a bundle and an archive that preview as the examples\' catalog', async () => {
  runCatalogRecipes(folder);
  const service = new DecodeService();
  const sheets = [];
  try {
    for (const form of forms) {
      const { pngBase64, ...answer } = await service.request({ id: form, op: 'preview', path: path.join(folder, form), width: 400, height: 300 });
      assert.deepEqual(answer, { id: form, name: 'Holiday', imageCount: 2, sectionCount: 0, thumbnails: 2, thumbIds: ['t1', 't2'],
        header: 'Holiday — 2 images', width: 400, height: 300 }, form);
      const rgb = pixels(Buffer.from(pngBase64, 'base64'));
      for (const colour of colours) assert.ok(holds(rgb, colour), `${form}: the sheet shows no ${colour}`);
      sheets.push(pngBase64);
    }
  } finally {
    await service.close();
  }
  assert.equal(new Set(sheets).size, 1, 'the three forms draw different sheets');

  const previews = forms.map((form) => {
    const output = path.join(folder, `${form}.png`);
    const run = spawnSync(programPath('QuilloryQuickLook'), ['--thumbnail', path.join(folder, form), output, '256']);
    assert.equal(run.status, 0, `${form}: ${run.stderr}`);
    assert.equal(execFileSync('identify', ['-format', '%wx%h', output]).toString(), '256x192', form);
    return execFileSync('convert', [output, '-depth', '8', 'rgb:-']).toString('base64');
  });
  assert.equal(new Set(previews).size, 1, 'QuilloryQuickLook draws the three forms differently');
});
