#!/usr/bin/env node
// Makes the demo's material, sends every road through one running quillory-decode as the host
// would, writes .cache/demo/index.html (request, answer facts, the pictures produced beside the source)
// and prints a table of road, answer time and output file, the page's path last. Exits 1, naming
// the road, when any road answers an error. Needs QUILLORY_BUILD_DIR (scripts/demo sets it).
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { DecodeService } = require('../../Tests/protocol/helper');
const { makeMaterial, runRoad } = require('./material');

const root = path.resolve(__dirname, '..', '..');
const page = path.join(root, '.cache', 'demo');
const folder = path.join(page, 'material');

const escape = (text) => String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
const link = (file) => path.relative(page, file).split(path.sep).map(encodeURIComponent).join('/');

// The movie's first frame as FFmpeg shows it, untouched: what a naive poster would be.
function firstFrame(movie) {
  const file = path.join(folder, 'answers', `${path.basename(movie)}.first.png`);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', movie, '-frames:v', '1', '-vf', 'scale=480:-2', file]);
  return file;
}

function figure(file, caption) {
  return `<figure><img src="${link(file)}" alt="${escape(caption)}"><figcaption>${escape(caption)}</figcaption></figure>`;
}

function section(road, result) {
  const request = road.request ? JSON.stringify(road.request) : [road.command[0], ...road.command[1]].map((a) => path.relative(root, a) || a).join(' ');
  const pictures = [];
  if (road.source) pictures.push(figure(road.source, `source: ${path.basename(road.source)}`));
  if (road.firstFrame) pictures.push(figure(firstFrame(road.firstFrame), 'first frame, as FFmpeg decodes it'));
  for (const file of result.outputs) pictures.push(figure(file, `answer: ${path.relative(folder, file)}`));
  return `<section><h2>${escape(road.name)}</h2><p class="shows">${escape(road.shows)}</p>
<pre class="request">${escape(request)}</pre>
<ul class="facts">${result.facts.map((fact) => `<li>${escape(fact)}</li>`).join('')}<li>answered in ${result.milliseconds.toFixed(0)} ms</li></ul>
<div class="pictures">${pictures.join('\n')}</div></section>`;
}

function html(sections) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quillory native layer: every road</title>
<style>
body { font: 15px/1.4 "DejaVu Sans", sans-serif; margin: 2em; background: #f6f5f2; color: #222; }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(620px, 1fr)); gap: 1.2em; }
section { background: #fff; border-radius: 8px; padding: 0.8em 1.2em; box-shadow: 0 1px 3px #0002; }
h2 { margin: 0.2em 0; font-size: 1.15em; } .shows { margin: 0.2em 0 0.6em; color: #555; }
pre { background: #272822; color: #f8f8f2; padding: 0.6em; border-radius: 4px; white-space: pre-wrap; word-break: break-all; font-size: 12px; }
.facts { margin: 0.4em 0; padding-left: 1.2em; font-size: 13px; }
.pictures { display: flex; flex-wrap: wrap; gap: 12px; align-items: flex-start; }
figure { margin: 0; } img { max-width: 300px; max-height: 300px; border: 1px solid #ccc;
  background: repeating-conic-gradient(#ddd 0 25%, #fff 0 50%) 0 0 / 16px 16px; }
figcaption { font-size: 12px; color: #666; }
</style></head><body>
<h1>Quillory native layer: every road, as the host sees it</h1>
<p>Each section is one request sent to <code>quillory-decode</code> (or one run of the preview provider), the facts of its
answer and the pictures it produced, beside the source where a browser can show it.</p>
<main>
${sections.join('\n')}
</main>
</body></html>
`;
}

async function main() {
  fs.rmSync(folder, { recursive: true, force: true });
  const roads = makeMaterial(folder);
  const service = new DecodeService();
  const rows = [];
  const sections = [];
  const failures = [];
  for (const road of roads) {
    const result = await runRoad(road, service, folder);
    if (result.answer.error) {
      failures.push(`${road.name}: ${result.answer.error}\n  request: ${JSON.stringify(road.request || road.command)}`);
      continue;
    }
    rows.push([road.name, `${result.milliseconds.toFixed(0)} ms`, result.outputs.map((file) => path.relative(root, file)).join(', ')]);
    sections.push(section(road, result));
  }
  const { code, stderr } = await service.close();
  if (code !== 0) failures.push(`quillory-decode exited ${code}: ${stderr}`);
  if (failures.length) {
    console.error(`demo: ${failures.length} road(s) failed:\n${failures.join('\n')}`);
    process.exit(1);
  }
  fs.writeFileSync(path.join(page, 'index.html'), html(sections));

  const widths = [0, 1].map((c) => Math.max(...rows.map((row) => row[c].length), c ? 6 : 4));
  const line = (row) => `${row[0].padEnd(widths[0])}  ${row[1].padStart(widths[1])}  ${row[2]}`;
  console.log(line(['road', 'answer', 'output']));
  for (const row of rows) console.log(line(row));
  console.log(`\nopen ${path.join(page, 'index.html')}`);
}

main().catch((error) => {
  console.error(`demo: ${error.stack || error}`);
  process.exit(1);
});
