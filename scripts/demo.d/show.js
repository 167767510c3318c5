#!/usr/bin/env node
// Makes the demo's material, sends every road through one running quillory-decode as the host
// would, writes .cache/demo/index.html (request, answer facts, the pictures produced beside the source)
// and prints a table of road, answer time and output file, the page's path last. Exits 1, naming
// the road, when any road answers an error, a picture the page names does not decode or a file it
// links is missing. Needs QUILLORY_BUILD_DIR (scripts/demo sets it); QUILLORY_DEMO_PAGE names
// another folder for the page.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const { DecodeService } = require('../../Tests/protocol/helper');
const { makeMaterial, runRoad } = require('./material');
const { writePage } = require('./page');

const root = path.resolve(__dirname, '..', '..');
const page = path.resolve(process.env.QUILLORY_DEMO_PAGE || path.join(root, '.cache', 'demo'));
const folder = path.join(page, 'material');

async function main() {
  fs.rmSync(folder, { recursive: true, force: true });
  const roads = makeMaterial(folder);
  const service = new DecodeService();
  const rows = [];
  const entries = [];
  const failures = [];
  for (const road of roads) {
    const result = await runRoad(road, service, folder);
    if (result.answer.error) {
      failures.push(`${road.name}: ${result.answer.error}\n  request: ${JSON.stringify(road.request || road.command)}`);
      continue;
    }
    rows.push([road.name, `${result.milliseconds.toFixed(0)} ms`, result.outputs.map((file) => path.relative(root, file)).join(', ')]);
    entries.push({ road, result });
  }
  const { code, stderr } = await service.close();
  if (code !== 0) failures.push(`quillory-decode exited ${code}: ${stderr}`);
  if (failures.length) {
    console.error(`demo: ${failures.length} road(s) failed:\n${failures.join('\n')}`);
    process.exit(1);
  }
  // Every picture the page names is there and decodes, and every file it links is there, so the
  // page shows no broken image and no link leads nowhere.
  const { file, broken } = writePage(page, folder, entries);
  if (broken.length) {
    console.error(`demo: the page names pictures that do not decode or links files that are missing:\n${broken.join('\n')}`);
    process.exit(1);
  }

  const widths = [0, 1].map((c) => Math.max(...rows.map((row) => row[c].length), c ? 6 : 4));
  const line = (row) => `${row[0].padEnd(widths[0])}  ${row[1].padStart(widths[1])}  ${row[2]}`;
  console.log(line(['road', 'answer', 'output']));
  for (const row of rows) console.log(line(row));
  console.log(`\nopen ${file}`);
}

main().catch((error) => {
  console.error(`demo: ${error.stack || error}`);
  process.exit(1);
});
