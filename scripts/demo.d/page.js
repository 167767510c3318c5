// The demo's page: for each road the request line, the answer's facts and the pictures it produced
// beside its source, each picture a link to its full-size file. Used by scripts/demo.d/show.js and
// the demo's test.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

const escape = (text) => String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

// A file's address relative to the page, each part escaped for a URL.
const link = (page, file) => path.relative(page, file).split(path.sep).map(encodeURIComponent).join('/');

// One picture, a link to itself at full size; the caption links the original it was made from, when
// it was converted for viewing.
function figure(page, picture, caption, original, kind) {
  const own = link(page, picture);
  const from = original ? ` (<a href="${link(page, original)}">${escape(path.basename(original))}</a>)` : '';
  return `<figure class="${kind}"><a href="${own}"><img src="${own}" alt="${escape(caption)}"></a>` +
    `<figcaption>${escape(caption)}${from}</figcaption></figure>`;
}

function section(page, folder, road, result) {
  const request = road.request ? JSON.stringify(road.request) : [road.command[0], ...road.command[1]].map((a) => path.relative(root, a) || a).join(' ');
  const pictures = road.sources.map(({ picture, caption, original }) => figure(page, picture, caption, original, 'source'));
  for (const file of result.outputs) pictures.push(figure(page, file, `answer: ${path.relative(folder, file)}`, null, 'answer'));
  const about = road.about ? `<p class="about">source: ${escape(road.about)}</p>` : '';
  return `<section><h2>${escape(road.name)}</h2><p class="shows">${escape(road.shows)}</p>
<pre class="request">${escape(request)}</pre>
<ul class="facts">${result.facts.map((fact) => `<li>${escape(fact)}</li>`).join('')}<li>answered in ${result.milliseconds.toFixed(0)} ms</li></ul>
${about}<div class="pictures">${pictures.join('\n')}</div></section>`;
}

function html(sections) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillory native layer: every road</title>
<style>
* { box-sizing: border-box; }
body { font: 15px/1.4 "DejaVu Sans", sans-serif; margin: 0 auto; padding: 1em clamp(0.5em, 3vw, 2em); max-width: 1600px;
  background: #f6f5f2; color: #222; overflow-wrap: anywhere; }
.intro { max-width: 60em; }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(560px, 100%), 1fr)); gap: 1.2em; }
section { min-width: 0; background: #fff; border-radius: 8px; padding: 0.8em 1em; box-shadow: 0 1px 3px #0002; }
h1 { font-size: 1.5em; } h2 { margin: 0.2em 0; font-size: 1.15em; } .shows { margin: 0.2em 0 0.6em; color: #555; }
pre { background: #272822; color: #f8f8f2; padding: 0.6em; border-radius: 4px; white-space: pre-wrap; word-break: break-all;
  overflow-wrap: anywhere; font-size: 12px; margin: 0.4em 0; }
.facts { margin: 0.4em 0; padding-left: 1.2em; font-size: 13px; }
code { white-space: nowrap; }
.about { font-size: 13px; color: #444; border-left: 3px solid #bbb; padding-left: 0.6em; }
.pictures { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(240px, 100%), 1fr)); gap: 12px; align-items: start; }
figure { margin: 0; min-width: 0; }
figure.source figcaption { color: #7a5c00; }
img { display: block; max-width: 100%; max-height: 420px; height: auto; border: 1px solid #ccc;
  background: repeating-conic-gradient(#ddd 0 25%, #fff 0 50%) 0 0 / 16px 16px; }
figcaption { font-size: 12px; color: #666; }
</style></head><body>
<h1>Quillory native layer: every road, as the host sees it</h1>
<div class="intro">
<p>The <em>host</em> is the JavaScript side of the Quillory application, where its windows and catalog store run: it starts
<code>quillory-decode</code> and keeps it running, writes one JSON request per line to its standard input and reads one
JSON answer per request from its standard output. A <em>road</em> is the way <code>quillory-decode</code> takes through
itself for one kind of file: the reader chosen for the file (a still picture, a QuickDraw picture, a movie, a 360-degree
movie, a QuickTime VR panorama, a photo sphere, a catalog) and what the operation asked for makes of what it read.</p>
<p>Each section below is one request the host would send (or one run of the preview provider,
<code>QuilloryQuickLook</code>): the request line, the facts of its answer, the pictures it produced, and beside them the
source it was given. Where a browser cannot show a source (HEIC, TIFF, QuickDraw pictures, movies, QuickTime VR movies,
catalogs), a peer tool (vips, ImageMagick, FFmpeg) converted it for viewing and the caption links the original. Source
captions are brown; each picture links to its full-size file.</p>
</div>
<main>
${sections.join('\n')}
</main>
</body></html>
`;
}

// Writes `page`/index.html from the roads' results ({ road, result } in order; material and answers
// under `folder`). Answers the page's file, the pictures it names, the files it links and those of
// them that do not decode or are missing (none, or the page is not written).
function writePage(page, folder, entries) {
  const text = html(entries.map(({ road, result }) => section(page, folder, road, result)));
  const resolve = (address) => path.join(page, ...address.split('/').map(decodeURIComponent));
  const named = [...text.matchAll(/<img src="([^"]+)"/g)].map(([, src]) => resolve(src));
  const linked = [...text.matchAll(/<a href="([^"]+)"/g)].map(([, href]) => resolve(href));
  const broken = [...named.filter((file) => spawnSync('convert', [file, 'null:']).status !== 0),
    ...linked.filter((file) => !fs.existsSync(file))];
  const file = path.join(page, 'index.html');
  if (!broken.length) fs.writeFileSync(file, text);
  return { file, named, linked, broken };
}

module.exports = { writePage };
