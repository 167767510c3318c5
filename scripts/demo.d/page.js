// The demo's page: for each road the request line, the answer's facts and the pictures it produced
// beside the source where a browser can show it. Used by scripts/demo.d/show.js and the demo's test.
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

const escape = (text) => String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

// The movie's first frame as FFmpeg shows it, untouched: what a naive poster would be.
function firstFrame(movie, folder) {
  const file = path.join(folder, 'answers', `${path.basename(movie)}.first.png`);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', movie, '-frames:v', '1', '-vf', 'scale=480:-2', file]);
  return file;
}

function figure(page, file, caption) {
  const link = path.relative(page, file).split(path.sep).map(encodeURIComponent).join('/');
  return `<figure><img src="${link}" alt="${escape(caption)}"><figcaption>${escape(caption)}</figcaption></figure>`;
}

function section(page, folder, road, result) {
  const request = road.request ? JSON.stringify(road.request) : [road.command[0], ...road.command[1]].map((a) => path.relative(root, a) || a).join(' ');
  const pictures = [];
  if (road.source) pictures.push(figure(page, road.source, `source: ${path.basename(road.source)}`));
  if (road.firstFrame) pictures.push(figure(page, firstFrame(road.firstFrame, folder), 'first frame, as FFmpeg decodes it'));
  for (const file of result.outputs) pictures.push(figure(page, file, `answer: ${path.relative(folder, file)}`));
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

// Writes `page`/index.html from the roads' results ({ road, result } in order; material and answers
// under `folder`). Answers the page's file and the pictures it names that do not decode (none, or
// the page is not written).
function writePage(page, folder, entries) {
  const text = html(entries.map(({ road, result }) => section(page, folder, road, result)));
  const named = [...text.matchAll(/<img src="([^"]+)"/g)].map(([, src]) => path.join(page, ...src.split('/').map(decodeURIComponent)));
  const broken = named.filter((file) => spawnSync('convert', [file, 'null:']).status !== 0);
  const file = path.join(page, 'index.html');
  if (!broken.length) fs.writeFileSync(file, text);
  return { file, named, broken };
}

module.exports = { writePage };
