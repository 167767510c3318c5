// The demo's material and its roads: makes sample files of every kind the service reads (with
// ImageMagick, netpbm, FFmpeg, exiv2 and the tests' own builders), lists each road with the request a
// host would send, and runs a road through a running quillory-decode, keeping what it produced.
// Required by scripts/demo.d/show.js and by the protocol test that keeps the demo working.
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { buildDir, programPath } = require('../../Tests/TestSupport/programs');
const { catalog } = require('../../Tests/TestSupport/fixtures');
const { PictWriter, quickTimePicture, jpegPicture } = require('../../Tests/TestSupport/quickDrawFiles');
const { legacyCatalogBytes } = require('../../Tests/TestSupport/legacyCatalog');

const run = (program, args, options = {}) => execFileSync(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
const ffmpeg = (...args) => run('ffmpeg', ['-v', 'error', '-y', ...args]);
const convert = (...args) => run('convert', args);

// An equirectangular card: a coloured band for each quarter of longitude, named for where it lies
// from a viewer at the middle of the card (straight ahead), with lines of latitude.
function sphereCard(file, width, height) {
  const args = ['-size', `${width}x${height}`, 'xc:#c0392b'];
  const eighth = width / 8;
  const bands = [['#27ae60', 1], ['#2980b9', 3], ['#f1c40f', 5]];  // left, ahead, right; behind is the rest
  for (const [colour, start] of bands) args.push('-fill', colour, '-draw', `rectangle ${start * eighth},0 ${(start + 2) * eighth - 1},${height}`);
  args.push('-stroke', 'white', '-strokewidth', String(Math.max(1, height / 128)));
  for (let y = height / 6; y < height - 1; y += height / 6) args.push('-draw', `line 0,${y} ${width},${y}`);
  args.push('-stroke', 'none', '-fill', 'white', '-font', 'DejaVu-Sans-Bold', '-pointsize', String(Math.round(height / 10)), '-gravity', 'center');
  const labels = [['AHEAD', 0], ['RIGHT', width / 4], ['LEFT', -width / 4], ['BEHIND', width / 2], ['BEHIND', -width / 2]];
  for (const [label, offset] of labels) args.push('-annotate', `${offset >= 0 ? '+' : '-'}${Math.abs(offset)}+0`, label);
  convert(...args, file);
  return file;
}

// A photo-like still: a sky, a sun and hills.
function landscape(file, width, height, extra = []) {
  convert('-size', `${width}x${height}`, 'gradient:#87ceeb-#1e3a8a', '-fill', '#ffb703',
    '-draw', `circle ${width * 0.72},${height * 0.3} ${width * 0.72},${height * 0.18}`,
    '-fill', '#2d6a4f', '-draw', `ellipse ${width * 0.3},${height} ${width * 0.5},${height * 0.35} 180,360`,
    '-fill', '#40916c', '-draw', `ellipse ${width * 0.85},${height} ${width * 0.4},${height * 0.25} 180,360`,
    ...extra, file);
  return file;
}

// One frame of a QuickTime codec as FFmpeg encodes it, from the test pattern.
function codecFrame(encoder, pixelFormat, size, folder) {
  const raw = path.join(folder, `${encoder}.frame`);
  ffmpeg('-f', 'lavfi', '-i', `testsrc=s=${size}:r=1`, '-frames:v', '1', '-c:v', encoder, '-pix_fmt', pixelFormat,
    '-f', 'rawvideo', raw);
  return fs.readFileSync(raw);
}

// The vector and text picture: shapes, lines and words, as a drawing program saved them.
function vectorPicture() {
  const p = new PictWriter(320, 200);
  p.foreground([250, 245, 230]).paintRect(0, 0, 200, 320);
  p.foreground([41, 128, 185]).paintOval(20, 20, 120, 120);
  p.foreground([192, 57, 43]).paintRoundRect(24, 40, 140, 110, 300);
  p.foreground([39, 174, 96]).paintPolygon([[180, 30], [130, 80], [180, 130], [180, 30]]);
  p.foreground([0, 0, 0]).penSize(3).frameRect(10, 10, 190, 310).line(150, 150, 150, 300);
  p.foreground([44, 62, 80]).text(168, 156, 'QuickDraw', { size: 20, face: 1 });
  p.text(184, 156, 'shapes and text', { size: 12, face: 2 });
  return p.file();
}

// Makes every sample file in `folder` and answers the roads: each has a name, what it shows, the
// request (or the command) and its source file when a browser can show it.
function makeMaterial(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const at = (name) => path.join(folder, name);
  const answers = path.join(folder, 'answers');
  fs.mkdirSync(answers, { recursive: true });
  const roads = [];
  const decode = (id, file, extra = {}) => ({ id, op: 'decode', path: file, maxPixel: 480, quality: 85, thumbnailOnly: true, ...extra });
  const add = (road) => roads.push(road);

  // Still pictures. The JPEG is stored on its side, as a camera held upright writes it, with the
  // camera's metadata and the orientation that turns it back.
  landscape(at('camera.jpg'), 800, 500, ['-rotate', '-90']);
  run('exiv2', ['-M', 'set Exif.Image.Make Acme', '-M', 'set Exif.Image.Model Acme Z9', '-M', 'set Exif.Image.Orientation 6',
    '-M', 'set Exif.Photo.DateTimeOriginal 2024:06:01 09:30:00', '-M', 'set Exif.Photo.OffsetTimeOriginal +02:00',
    '-M', 'set Exif.Photo.LensModel Acme 24-70mm', '-M', 'set Exif.GPSInfo.GPSLatitudeRef N',
    '-M', 'set Exif.GPSInfo.GPSLatitude 52/1 31/1 12/1', '-M', 'set Exif.GPSInfo.GPSLongitudeRef E',
    '-M', 'set Exif.GPSInfo.GPSLongitude 13/1 24/1 36/1', at('camera.jpg')]);
  convert('-size', '300x300', 'xc:none', '-fill', 'rgba(200,30,30,0.6)', '-draw', 'circle 150,150 150,20',
    '-fill', 'rgba(30,30,200,0.6)', '-draw', 'circle 190,190 190,90', at('transparent.png'));
  convert('-size', '500x300', 'plasma:fractal', '-seed', '7', at('plasma.heic'));
  convert('-size', '400x300', 'gradient:white-darkred', '-depth', '16', at('deep.tiff'));
  convert('-size', '400x300', 'radial-gradient:yellow-purple', at('radial.webp'));
  convert('-size', '200x120', 'pattern:checkerboard', '-fill', 'red', '-draw', 'circle 100,60 100,20', at('checker.gif'));
  // Sources a browser cannot show (HEIC, TIFF) stand without their picture.
  for (const [format, name, viewable] of [['JPEG', 'camera.jpg', true], ['PNG', 'transparent.png', true], ['HEIC', 'plasma.heic', false],
    ['TIFF', 'deep.tiff', false], ['WebP', 'radial.webp', true], ['GIF', 'checker.gif', true]]) {
    add({ name: `still ${format}`, shows: 'a still picture decoded to an upright WebP thumbnail with its facts',
      request: decode(`still-${format.toLowerCase()}`, at(name)), source: viewable ? at(name) : null });
  }

  // QuickDraw pictures: drawn shapes and text, a raster picture by netpbm, and QuickTime image data
  // of the legacy codecs, each frame encoded by FFmpeg.
  fs.writeFileSync(at('drawing.pict'), vectorPicture());
  landscape(at('scan.ppm'), 480, 300, ['-depth', '8']);
  fs.writeFileSync(at('scan.pict'), run('ppmtopict', [], { input: run('pnmquant', ['256', at('scan.ppm')]), stdio: ['pipe', 'pipe', 'pipe'] }));
  add({ name: 'PICT vector and text', shows: 'shapes, lines and styled text drawn by our own QuickDraw renderer',
    request: decode('pict-vector', at('drawing.pict')), source: null });
  add({ name: 'PICT raster', shows: 'a packed 256-colour picture written by netpbm', request: decode('pict-raster', at('scan.pict')), source: null });
  const codecs = [
    ['Animation', 'rle ', 'qtrle', 'rgb24', 24, 240, 180],
    ['Cinepak', 'cvid', 'cinepak', 'rgb24', 24, 240, 180],
    ['Road Pizza', 'rpza', 'rpza', 'rgb555le', 16, 240, 180],
    ['DV', 'dvc ', 'dvvideo', 'yuv411p', 24, 720, 480],
  ];
  for (const [title, code, encoder, pixelFormat, depth, width, height] of codecs) {
    const frame = codecFrame(encoder, pixelFormat, `${width}x${height}`, folder);
    const file = at(`${encoder}.pict`);
    fs.writeFileSync(file, quickTimePicture(code, width, height, depth, frame));
    add({ name: `PICT ${title}`, shows: `a QuickTime "${code}" frame inside a picture, decoded by our own code`,
      request: decode(`pict-${encoder}`, file), source: null });
  }

  // Movies: a black first second (the poster skips it), a PQ HDR movie and a 360-degree one.
  ffmpeg('-f', 'lavfi', '-i', 'color=black:s=320x180:d=1:r=10[a];testsrc2=s=320x180:d=2:r=10[b];[a][b]concat',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', at('startsBlack.mp4'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=320x180:d=1:r=10', '-vf', 'zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:' +
    't=smpte2084:m=bt2020nc:p=bt2020:r=tv:npl=203,format=yuv420p10le', '-color_primaries', 'bt2020',
    '-color_trc', 'smpte2084', '-colorspace', 'bt2020nc', '-c:v', 'libx265', '-x265-params', 'log-level=error',
    '-tag:v', 'hvc1', at('hdr.mp4'));
  sphereCard(at('card.png'), 1024, 512);
  ffmpeg('-loop', '1', '-framerate', '5', '-t', '1', '-i', at('card.png'), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', at('sphere360.mp4'));
  add({ name: 'movie poster', shows: 'the first non-blank frame: the movie opens on a black second',
    request: decode('movie-poster', at('startsBlack.mp4')), source: null, firstFrame: at('startsBlack.mp4') });
  add({ name: 'HDR movie poster', shows: 'a PQ (HDR10) frame tone-mapped to standard range; beside it the raw frame',
    request: decode('movie-hdr', at('hdr.mp4')), source: null, firstFrame: at('hdr.mp4') });
  const projection = { Projection: 'equirectangular' };
  for (const [label, pan] of [['ahead', 0], ['behind', 180]]) {
    add({ name: `360 movie, ${label}`, shows: `a 360-degree movie looked at ${label} (pan ${pan})`,
      request: decode(`movie-360-${pan}`, at('sphere360.mp4'), { projection: { ...projection, DefaultPan: pan, DefaultFOV: 90 } }),
      source: null, firstFrame: at('sphere360.mp4') });
  }

  // QuickTime VR panoramas, written by the tests' own atom writer: their poster and their pictures.
  for (const kind of ['cylinder', 'cube']) {
    const movie = at(`${kind}.mov`);
    const faces = path.join(answers, `qtvr-${kind}`);
    fs.mkdirSync(faces, { recursive: true });
    run(path.join(buildDir(), 'tests', 'make-qtvr-movie'), [kind, movie]);
    add({ name: `QuickTime VR ${kind} poster`, shows: `"decode" of a ${kind} panorama: a poster of its default view`,
      request: decode(`qtvr-${kind}`, movie), source: null });
    add({ name: `QuickTime VR ${kind} faces`, shows: `"panorama" writes the ${kind}'s pictures`,
      request: { id: `qtvr-${kind}-faces`, op: 'panorama', path: movie, targetDirectory: faces, maxEdge: 512 },
      source: null });
  }

  // A photo sphere: its poster view and its export, tags made anew.
  sphereCard(at('sphere.jpg'), 1024, 512);
  run('exiv2', ['-M', 'set Xmp.GPano.ProjectionType equirectangular', '-M', 'set Xmp.GPano.UsePanoramaViewer True', at('sphere.jpg')]);
  add({ name: 'photo sphere poster', shows: 'a 4:3 view straight ahead of an equirectangular photo sphere',
    request: decode('sphere-poster', at('sphere.jpg')), source: at('sphere.jpg') });
  add({ name: 'photo sphere export', shows: 'exported to JPEG at 640 wide; exiftool reads the photo-sphere tags made for that size',
    request: { id: 'sphere-export', op: 'export', sourcePath: at('sphere.jpg'), targetPath: path.join(answers, 'sphere-export.jpg'),
      format: 'JPEG', quality: 85, maxWidth: 640 },
    source: at('sphere.jpg'), readBack: ['-XMP-GPano:ProjectionType', '-XMP-GPano:FullPanoWidthPixels', '-XMP-GPano:FullPanoHeightPixels'] });

  // Catalogs: a bundle of ours, a legacy iView catalog and a Media Pro one, and a catalog database
  // for the preview provider.
  const thumbnails = [];
  const colours = ['#e63946', '#f4a261', '#2a9d8f', '#264653', '#8338ec', '#ffbe0b', '#3a86ff', '#fb5607', '#06d6a0', '#118ab2', '#ef476f', '#073b4c'];
  colours.forEach((colour, i) => {
    const file = at(`thumb${i}.webp`);
    convert('-size', '160x120', `gradient:${colour}-white`, '-fill', 'white', '-font', 'DejaVu-Sans-Bold', '-pointsize', '36',
      '-gravity', 'center', '-annotate', '+0+0', String(i + 1), file);
    thumbnails.push([`p${String(i + 1).padStart(3, '0')}`, fs.readFileSync(file)]);
  });
  const bundle = at('Summer Trip.quillory');
  fs.rmSync(bundle, { recursive: true, force: true });
  fs.mkdirSync(path.join(bundle, 'Contents'), { recursive: true });
  fs.writeFileSync(path.join(bundle, 'Contents', 'manifest.json'), JSON.stringify({ name: 'Summer Trip', imageCount: 240, sections: [1, 2, 3] }));
  fs.writeFileSync(path.join(bundle, 'Contents', 'records.ndjson'), thumbnails.map(([id]) => JSON.stringify({ thumbId: id })).join('\n') + '\n');
  for (const [id, bytes] of thumbnails) {
    fs.mkdirSync(path.join(bundle, 'Contents', 'Thumbnails', id.slice(0, 2)), { recursive: true });
    fs.writeFileSync(path.join(bundle, 'Contents', 'Thumbnails', id.slice(0, 2), `${id}.webp`), bytes);
  }
  add({ name: 'catalog bundle preview', shows: '"preview" of a catalog bundle: its name, counts and contact sheet',
    request: { id: 'preview-bundle', op: 'preview', path: bundle }, source: null });
  const legacyItems = [];
  colours.slice(0, 8).forEach((colour, i) => {
    if (i % 2) {
      const jpeg = convert('-size', '120x90', `radial-gradient:white-${colour}`, 'JPEG:-');
      legacyItems.push([i + 1, jpegPicture(jpeg)]);
    } else {
      const pict = at(`legacy${i}.pict`);
      convert('-size', '120x90', `gradient:${colour}-black`, '-depth', '8', `PICT:${pict}`);
      legacyItems.push([i + 1, fs.readFileSync(pict).subarray(512)]);
    }
  });
  for (const [name, tag, id] of [['Scans 1998.ivc', '025i', 'preview-iview'], ['Archive.mpcatalog', '030i', 'preview-mediapro']]) {
    fs.writeFileSync(at(name), legacyCatalogBytes({ tag, items: legacyItems }));
    add({ name: `legacy catalog preview (${path.extname(name)})`, shows: '"preview" of a legacy catalog: its thumbnails are QuickDraw pictures',
      request: { id, op: 'preview', path: at(name) }, source: null });
  }
  const database = at('Holiday.qlry');
  fs.rmSync(database, { force: true });
  catalog(database, { thumbnails, sections: ['all-media', 'album', 'album'] });
  add({ name: 'preview provider thumbnail', shows: 'QuilloryQuickLook --thumbnail of a catalog database, drawn in its sandbox',
    command: [programPath('QuilloryQuickLook'), ['--thumbnail', database, path.join(answers, 'quicklook.png'), '512']],
    output: path.join(answers, 'quicklook.png'), source: null });

  // Metadata written and read back by exiftool; an export with a text watermark.
  add({ name: 'writeMetadata', shows: 'keywords, caption, rating and place written into a copy; exiftool reads them back',
    request: { id: 'write-metadata', op: 'writeMetadata', path: at('camera.jpg'), output: path.join(answers, 'written.jpg'),
      set: { '{IPTC}.Keywords': ['harbour', 'evening'], '{IPTC}.Caption/Abstract': 'Boats at dusk', '{IPTC}.StarRating': 4,
        '{GPS}.Latitude': 43.2965, '{GPS}.LatitudeRef': 'N', '{GPS}.Longitude': 5.3698, '{GPS}.LongitudeRef': 'E' } },
    source: at('camera.jpg'), output: path.join(answers, 'written.jpg'),
    readBack: ['-XMP-dc:Subject', '-XMP-dc:Description', '-XMP-xmp:Rating', '-GPS:GPSLatitude', '-GPS:GPSLongitude'] });
  add({ name: 'export with watermark', shows: 'a picture exported to PNG with a text watermark',
    request: { id: 'export-watermark', op: 'export', sourcePath: at('camera.jpg'), targetPath: path.join(answers, 'watermarked.png'),
      format: 'PNG', quality: 90, maxWidth: 640,
      watermark: { mode: 'text', text: '\u00a9 Quillory demo', fontName: 'DejaVu Sans', color: '#ffffff', horizontal: 'right', vertical: 'bottom' } },
    source: at('camera.jpg') });
  return roads;
}

// What a road produced: files written by the service, or the pictures its answer carries.
function keepOutputs(road, answer, folder) {
  const out = path.join(folder, 'answers');
  const { request } = road;
  if (!request) return [road.output];
  if (answer.webpBase64) {
    const file = path.join(out, `${request.id}.webp`);
    fs.writeFileSync(file, Buffer.from(answer.webpBase64, 'base64'));
    return [file];
  }
  if (answer.pngBase64) {
    const file = path.join(out, `${request.id}.png`);
    fs.writeFileSync(file, Buffer.from(answer.pngBase64, 'base64'));
    return [file];
  }
  if (request.op === 'panorama') return (answer.files || []).map((name) => path.resolve(request.targetDirectory, name));
  if (request.op === 'export') return [request.targetPath];
  if (request.op === 'writeMetadata') return [request.output];
  return [];
}

// The facts of an answer worth reading on the page, as short lines.
function factsOf(answer) {
  const facts = [];
  const s = answer.summary;
  if (s) facts.push(`${s.format} ${s.width} x ${s.height}` + (s.orientation !== undefined ? `, orientation ${s.orientation}` : ''));
  if (s && s.camera) facts.push(`camera ${s.camera}${s.lens ? `, lens ${s.lens}` : ''}`);
  if (s && s.captureDate !== undefined) facts.push(`taken ${new Date(s.captureDate * 1000).toISOString()}`);
  const exif = answer.exif || {};
  const gps = exif['{GPS}'];
  if (gps && gps.Latitude !== undefined) facts.push(`at ${gps.Latitude.toFixed(4)} ${gps.LatitudeRef}, ${gps.Longitude.toFixed(4)} ${gps.LongitudeRef}`);
  const video = exif['{Video}'];
  if (video) {
    const keys = ['VideoCodec', 'Duration', 'FrameRate', 'Transfer', 'Primaries', 'DynamicRange'];
    facts.push(keys.filter((k) => video[k] !== undefined).map((k) => `${k} ${video[k]}`).join(', '));
  }
  if (answer.frameBlank !== undefined) facts.push(`frameBlank ${answer.frameBlank}`);
  for (const group of ['{QTVR}', '{Panorama}']) {
    if (exif[group]) facts.push(`${group} ` + Object.entries(exif[group]).map(([k, v]) => `${k} ${v}`).join(', '));
  }
  if (answer.kind) facts.push(`kind ${answer.kind}, ${answer.width} x ${answer.height}, files ${answer.files.map((file) => path.basename(file)).join(' ')}`);
  if (answer.header) facts.push(`"${answer.header}", ${answer.thumbnails} thumbnails on a ${answer.width} x ${answer.height} sheet`);
  if (answer.written) facts.push('written: true');
  if (answer.format && answer.bytes !== undefined) facts.push(`${answer.format} ${answer.width} x ${answer.height}, ${answer.bytes} bytes`);
  if (answer.watermarkError) facts.push(`watermark: ${answer.watermarkError}`);
  if (answer.usedFallback) facts.push('usedFallback: true');
  return facts;
}

// Runs one road: a request through the service (a DecodeService of Tests/protocol/helper) or a
// command. Answers { answer, milliseconds, outputs, facts }; answer.error is set when it failed.
async function runRoad(road, service, folder) {
  const started = process.hrtime.bigint();
  let answer;
  if (road.request) {
    answer = await service.request(road.request);
  } else {
    const [program, args] = road.command;
    const result = spawnSync(program, args, { encoding: 'utf8' });
    answer = result.status === 0 ? { exitStatus: 0 } : { error: `${path.basename(program)} exited ${result.status}: ${result.stderr.trim()}` };
  }
  const milliseconds = Number(process.hrtime.bigint() - started) / 1e6;
  if (answer.error) return { answer, milliseconds, outputs: [], facts: [] };
  const outputs = keepOutputs(road, answer, folder);
  const facts = road.command ? [`exit status 0, ${fs.statSync(road.output).size} bytes of PNG`] : factsOf(answer);
  if (road.readBack) {
    const [read] = JSON.parse(run('exiftool', ['-j', '-n', ...road.readBack, outputs[0]]).toString());
    delete read.SourceFile;
    facts.push('exiftool reads: ' + Object.entries(read).map(([k, v]) => `${k} ${JSON.stringify(v)}`).join(', '));
  }
  return { answer, milliseconds, outputs, facts };
}

module.exports = { makeMaterial, runRoad };
