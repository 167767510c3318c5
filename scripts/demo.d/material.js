// The demo's material and its roads: makes sample files of every kind the service reads (with
// ImageMagick, netpbm, FFmpeg, exiv2 and the tests' own builders), lists each road with the request a
// host would send and the source as a browser can show it (converted by a peer tool where a browser
// cannot), and runs a road through a running quillory-decode, keeping what it produced.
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

// One frame of a QuickTime codec as FFmpeg encodes it, from the test pattern, and the same frame as
// FFmpeg decodes it (a PNG in `views`): the encoded frame is kept in a movie, its bytes copied out.
function codecFrame(encoder, pixelFormat, size, folder, views) {
  const movie = path.join(folder, `${encoder}.mov`);
  const raw = path.join(folder, `${encoder}.frame`);
  const view = path.join(views, `${encoder}.frame.png`);
  ffmpeg('-f', 'lavfi', '-i', `testsrc=s=${size}:r=1`, '-frames:v', '1', '-c:v', encoder, '-pix_fmt', pixelFormat, movie);
  ffmpeg('-i', movie, '-c:v', 'copy', '-f', 'rawvideo', raw);
  ffmpeg('-i', movie, '-frames:v', '1', view);
  return { frame: fs.readFileSync(raw), view };
}

// A movie's frame at `seconds` as FFmpeg decodes it, untouched (no tone mapping), as a PNG.
function movieFrame(movie, seconds, file) {
  ffmpeg('-i', movie, '-ss', String(seconds), '-frames:v', '1', file);
  return file;
}

// Pictures side by side in one PNG, each framed by a white border, for a source of many pictures.
function strip(files, file, columns = files.length) {
  run('montage', [...files, '-tile', `${columns}x`, '-geometry', '+4+4', '-background', 'white', file]);
  return file;
}

// The pictures of the QuickTime VR cylinder: 4 tiles of 90 degrees each, drawn as one strip and cut.
// Pan grows to the left across the picture, and pan 0 (the default view) is at its two ends, where
// the cylinder closes; each 90 degrees has its colour, its angle and its direction, with a tick each
// 15 degrees, so a view shows which way it faces. Answers the tiles (JPEG) and the whole strip.
function cylinderTiles(folder) {
  const width = 1024, height = 320;
  const xOf = (pan) => (width * (1 - pan / 360)) % width;
  const quarters = [['#c0392b', 'ahead'], ['#27ae60', 'left'], ['#2980b9', 'behind'], ['#d4ac0d', 'right']];
  const args = ['-size', `${width}x${height}`, 'xc:#34495e'];
  // Each mark is drawn a turn to either side too, so the one at the ends is split across them.
  quarters.forEach(([colour], k) => {
    for (const shift of [-width, 0, width]) {
      const x = xOf(90 * k) + shift;
      args.push('-fill', colour, '-draw', `rectangle ${x - width / 8},0 ${x + width / 8 - 1},${height}`);
    }
  });
  args.push('-stroke', 'white', '-strokewidth', '2');
  for (let pan = 0; pan < 360; pan += 15) {
    const x = xOf(pan), length = pan % 45 === 0 ? 28 : 14;
    args.push('-draw', `line ${x},0 ${x},${length}`, '-draw', `line ${x},${height - length} ${x},${height}`);
  }
  args.push('-stroke', 'none', '-fill', 'white', '-font', 'DejaVu-Sans-Bold', '-gravity', 'north');
  quarters.forEach(([, word], k) => {
    for (const shift of [-width, 0, width]) {
      const dx = xOf(90 * k) + shift - width / 2;
      if (Math.abs(dx) > width * 0.75) continue;
      const at = (dy) => `${dx >= 0 ? '+' : '-'}${Math.abs(dx)}+${dy}`;
      args.push('-pointsize', '72', '-annotate', at(50), `${90 * k}\u00b0`);
      args.push('-pointsize', '30', '-annotate', at(140), word);
      args.push('-pointsize', '20', '-annotate', at(200), '\u2190 pan grows');
    }
  });
  const whole = path.join(folder, 'cylinder-picture.png');
  convert(...args, whole);
  convert(whole, '-crop', '4x1@', '+repage', '-quality', '92', path.join(folder, 'cylinder-tile-%d.jpg'));
  return { tiles: [0, 1, 2, 3].map((i) => path.join(folder, `cylinder-tile-${i}.jpg`)), whole };
}

// The pictures of the QuickTime VR cube: six faces in the order front, right, back, left, top,
// bottom, each named with where it looks and an arrow to where its top edge points (up for the
// four sides, away from the front for the top, towards it for the bottom), each cut into 2 x 2
// tiles. Answers the tiles (JPEG) and the faces unfolded into a cross, the top and bottom against
// the front's edges.
function cubeTiles(folder) {
  const side = 512;
  const faces = [
    ['FRONT', 'pan 0\u00b0', '#c0392b', '\u2191 up'], ['RIGHT', 'pan 270\u00b0', '#27ae60', '\u2191 up'],
    ['BACK', 'pan 180\u00b0', '#2980b9', '\u2191 up'], ['LEFT', 'pan 90\u00b0', '#d4ac0d', '\u2191 up'],
    ['TOP', 'tilt 90\u00b0', '#8e44ad', 'front \u2193'], ['BOTTOM', 'tilt -90\u00b0', '#16a085', '\u2191 front'],
  ];
  const tiles = [];
  const pictures = faces.map(([name, angle, colour, arrow], i) => {
    const file = path.join(folder, `cube-face-${i}.png`);
    convert('-size', `${side}x${side}`, `xc:${colour}`, '-fill', 'none', '-stroke', 'white', '-strokewidth', '6',
      '-draw', `rectangle 3,3 ${side - 4},${side - 4}`, '-stroke', 'none', '-fill', 'white', '-font', 'DejaVu-Sans-Bold',
      '-gravity', 'center', '-pointsize', '84', '-annotate', '+0-40', name, '-pointsize', '40', '-annotate', '+0+40', angle,
      '-pointsize', '36', '-gravity', arrow.endsWith('\u2193') ? 'south' : 'north', '-annotate', '+0+24', arrow, file);
    convert(file, '-crop', '2x2@', '+repage', '-quality', '92', path.join(folder, `cube-face-${i}-tile-%d.jpg`));
    for (let t = 0; t < 4; ++t) tiles.push(path.join(folder, `cube-face-${i}-tile-${t}.jpg`));
    return file;
  });
  // The cross: top above the front; left, front, right and back in a row; bottom below the front.
  const cells = [[4, 1, 0], [3, 0, 1], [0, 1, 1], [1, 2, 1], [2, 3, 1], [5, 1, 2]];
  const args = ['-size', `${4 * side}x${3 * side}`, 'xc:white'];
  for (const [face, column, row] of cells) args.push(pictures[face], '-geometry', `+${column * side}+${row * side}`, '-composite');
  const whole = path.join(folder, 'cube-faces.png');
  convert(...args, whole);
  return { tiles, whole };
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

// Makes every sample file in `folder` and answers the roads. Each road has a name, what it shows, the
// request (or the command), and its sources: { picture, caption, original } for each picture a
// browser can show (the source itself, or `original` converted for viewing into `folder`/view), or,
// where no peer tool can draw it, `about`: what the source holds, in words.
function makeMaterial(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const at = (name) => path.join(folder, name);
  const answers = path.join(folder, 'answers');
  const views = path.join(folder, 'view');
  fs.mkdirSync(answers, { recursive: true });
  fs.mkdirSync(views, { recursive: true });
  const view = (name) => path.join(views, name);
  const roads = [];
  const decode = (id, file, extra = {}) => ({ id, op: 'decode', path: file, maxPixel: 480, quality: 85, thumbnailOnly: true, ...extra });
  const add = (road) => roads.push(road);
  const itself = (file, caption = `source: ${path.basename(file)}`) => ({ picture: file, caption });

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
  // A browser shows neither HEIC nor TIFF: vips converts them to PNG for the page.
  const camera = itself(at('camera.jpg'), 'source: camera.jpg, stored on its side (the browser turns it by its orientation tag)');
  for (const [format, name, viewable] of [['JPEG', 'camera.jpg', true], ['PNG', 'transparent.png', true], ['HEIC', 'plasma.heic', false],
    ['TIFF', 'deep.tiff', false], ['WebP', 'radial.webp', true], ['GIF', 'checker.gif', true]]) {
    let source = name === 'camera.jpg' ? camera : itself(at(name));
    if (!viewable) {
      run('vips', ['copy', at(name), view(`${name}.png`)]);
      source = { picture: view(`${name}.png`), caption: `source: ${name}, converted to PNG by vips`, original: at(name) };
    }
    add({ name: `still ${format}`, shows: 'a still picture decoded to an upright WebP thumbnail with its facts',
      request: decode(`still-${format.toLowerCase()}`, at(name)), sources: [source] });
  }

  // QuickDraw pictures: drawn shapes and text, a raster picture by netpbm, and QuickTime image data
  // of the legacy codecs, each frame encoded by FFmpeg. ImageMagick draws a PICT's pixels but none of
  // its shapes or text, and no QuickTime image data: the codecs' frames are shown as FFmpeg decodes them.
  fs.writeFileSync(at('drawing.pict'), vectorPicture());
  landscape(at('scan.ppm'), 480, 300, ['-depth', '8']);
  fs.writeFileSync(at('scan.pict'), run('ppmtopict', [], { input: run('pnmquant', ['256', at('scan.ppm')]), stdio: ['pipe', 'pipe', 'pipe'] }));
  convert(at('scan.pict'), view('scan.pict.png'));
  add({ name: 'PICT vector and text', shows: 'shapes, lines and styled text drawn by our own QuickDraw renderer',
    request: decode('pict-vector', at('drawing.pict')), sources: [],
    about: 'drawing.pict holds only QuickDraw drawing commands, which no peer tool here draws (ImageMagick reads a PICT\'s ' +
      'pixels only): on a cream ground a blue oval, a red rounded rectangle, a green triangle, a black frame and line, ' +
      '"QuickDraw" in bold and "shapes and text" in italic' });
  add({ name: 'PICT raster', shows: 'a packed 256-colour picture written by netpbm', request: decode('pict-raster', at('scan.pict')),
    sources: [{ picture: view('scan.pict.png'), caption: 'source: scan.pict, converted to PNG by ImageMagick', original: at('scan.pict') }] });
  // Each with what decodes its frames: our own decoders, or, for DV, the platform video decoder.
  const ownCode = 'our own code';
  const codecs = [
    ['Animation', 'rle ', 'qtrle', 'rgb24', 24, 240, 180, ownCode],
    ['Cinepak', 'cvid', 'cinepak', 'rgb24', 24, 240, 180, ownCode],
    ['Road Pizza', 'rpza', 'rpza', 'rgb555le', 16, 240, 180, ownCode],
    ['DV', 'dvc ', 'dvvideo', 'yuv411p', 24, 720, 480, 'the platform video decoder (libavcodec)'],
  ];
  for (const [title, code, encoder, pixelFormat, depth, width, height, decoder] of codecs) {
    const encoded = codecFrame(encoder, pixelFormat, `${width}x${height}`, folder, views);
    const file = at(`${encoder}.pict`);
    fs.writeFileSync(file, quickTimePicture(code, width, height, depth, encoded.frame));
    add({ name: `PICT ${title}`, shows: `a QuickTime "${code}" frame inside a picture, decoded by ${decoder}`,
      request: decode(`pict-${encoder}`, file),
      sources: [{ picture: encoded.view, caption: `source: the ${title} frame inside ${encoder}.pict, as FFmpeg decodes it`, original: file }] });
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
  ffmpeg('-i', at('startsBlack.mp4'), '-vf', 'fps=2,scale=160:-2,tile=3x2:padding=4:color=white', '-frames:v', '1', view('startsBlack.frames.png'));
  add({ name: 'movie poster', shows: 'the first non-blank frame: the movie opens on a black second',
    request: decode('movie-poster', at('startsBlack.mp4')),
    sources: [{ picture: view('startsBlack.frames.png'), caption: 'source: startsBlack.mp4 at 0, 0.5, 1, 1.5, 2 and 2.5 s, as FFmpeg decodes it ' +
      '(the test pattern\'s clock starts at 0 where the black second ends)',
      original: at('startsBlack.mp4') }] });
  // The poster is asked for at half a second, so the frame beside it is the same one.
  add({ name: 'HDR movie poster', shows: 'a PQ (HDR10) frame tone-mapped to standard range; beside it the same frame untouched',
    request: decode('movie-hdr', at('hdr.mp4'), { seconds: 0.5 }),
    sources: [{ picture: movieFrame(at('hdr.mp4'), 0.5, view('hdr.0.5s.png')),
      caption: 'source: hdr.mp4 at 0.5 s as FFmpeg decodes it, PQ shown as if it were standard range', original: at('hdr.mp4') }] });
  movieFrame(at('sphere360.mp4'), 0, view('sphere360.frame.png'));
  const projection = { Projection: 'equirectangular' };
  for (const [label, pan] of [['ahead', 0], ['behind', 180]]) {
    add({ name: `360 movie, ${label}`, shows: `a 360-degree movie looked at ${label} (pan ${pan})`,
      request: decode(`movie-360-${pan}`, at('sphere360.mp4'), { projection: { ...projection, DefaultPan: pan, DefaultFOV: 90 } }),
      sources: [{ picture: view('sphere360.frame.png'), caption: 'source: sphere360.mp4, its every frame as FFmpeg decodes it',
        original: at('sphere360.mp4') }] });
  }

  // QuickTime VR panoramas, written by the tests' own atom writer from tiles drawn here with marks
  // of direction: their poster and their pictures.
  const qtvr = {
    cylinder: { ...cylinderTiles(folder), caption: 'the cylinder\'s picture, drawn into its 4 tiles: pan 0 at both ends, growing to the left' },
    cube: { ...cubeTiles(folder), caption: 'the cube\'s six faces, drawn into its 24 tiles, unfolded around the front' },
  };
  for (const [kind, { tiles, whole, caption }] of Object.entries(qtvr)) {
    const movie = at(`${kind}.mov`);
    const faces = path.join(answers, `qtvr-${kind}`);
    fs.mkdirSync(faces, { recursive: true });
    run(path.join(buildDir(), 'tests', 'make-qtvr-movie'), [kind, movie, ...tiles]);
    const source = { picture: whole, caption: `source: ${caption}`, original: movie };
    add({ name: `QuickTime VR ${kind} poster`, shows: `"decode" of a ${kind} panorama: a poster of its default view (pan 0)`,
      request: decode(`qtvr-${kind}`, movie), sources: [source] });
    add({ name: `QuickTime VR ${kind} faces`, shows: `"panorama" writes the ${kind}'s pictures`,
      request: { id: `qtvr-${kind}-faces`, op: 'panorama', path: movie, targetDirectory: faces, maxEdge: 512 },
      sources: [source] });
  }

  // A photo sphere: its poster view and its export, tags made anew.
  sphereCard(at('sphere.jpg'), 1024, 512);
  run('exiv2', ['-M', 'set Xmp.GPano.ProjectionType equirectangular', '-M', 'set Xmp.GPano.UsePanoramaViewer True', at('sphere.jpg')]);
  add({ name: 'photo sphere poster', shows: 'a 4:3 view straight ahead of an equirectangular photo sphere',
    request: decode('sphere-poster', at('sphere.jpg')), sources: [itself(at('sphere.jpg'))] });
  add({ name: 'photo sphere export', shows: 'exported to JPEG at 640 wide; exiftool reads the photo-sphere tags made for that size',
    request: { id: 'sphere-export', op: 'export', sourcePath: at('sphere.jpg'), targetPath: path.join(answers, 'sphere-export.jpg'),
      format: 'JPEG', quality: 85, maxWidth: 640 },
    sources: [itself(at('sphere.jpg'))], readBack: ['-XMP-GPano:ProjectionType', '-XMP-GPano:FullPanoWidthPixels', '-XMP-GPano:FullPanoHeightPixels'] });

  // Catalogs: a bundle of ours, a legacy iView catalog and a Media Pro one, and a catalog database
  // for the preview provider. Their source is the thumbnails they hold, side by side.
  const thumbnails = [];
  const colours = ['#e63946', '#f4a261', '#2a9d8f', '#264653', '#8338ec', '#ffbe0b', '#3a86ff', '#fb5607', '#06d6a0', '#118ab2', '#ef476f', '#073b4c'];
  colours.forEach((colour, i) => {
    const file = at(`thumb${i}.webp`);
    convert('-size', '160x120', `gradient:${colour}-white`, '-fill', 'white', '-font', 'DejaVu-Sans-Bold', '-pointsize', '36',
      '-gravity', 'center', '-annotate', '+0+0', String(i + 1), file);
    thumbnails.push([`p${String(i + 1).padStart(3, '0')}`, fs.readFileSync(file)]);
  });
  const thumbnailStrip = strip(colours.map((colour, i) => at(`thumb${i}.webp`)), view('thumbnails.png'), 6);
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
    request: { id: 'preview-bundle', op: 'preview', path: bundle },
    sources: [{ picture: thumbnailStrip, caption: 'source: the 12 WebP thumbnails the bundle holds; its manifest names it ' +
      '"Summer Trip", of 240 pictures in 3 sections', original: path.join(bundle, 'Contents', 'manifest.json') }] });
  const legacyItems = [];
  const legacyViews = [];
  colours.slice(0, 8).forEach((colour, i) => {
    if (i % 2) {
      const jpeg = convert('-size', '120x90', `radial-gradient:white-${colour}`, 'JPEG:-');
      legacyItems.push([i + 1, jpegPicture(jpeg)]);
      fs.writeFileSync(view(`legacy${i}.jpg`), jpeg);
      legacyViews.push(view(`legacy${i}.jpg`));
    } else {
      const pict = at(`legacy${i}.pict`);
      convert('-size', '120x90', `gradient:${colour}-black`, '-depth', '8', `PICT:${pict}`);
      legacyItems.push([i + 1, fs.readFileSync(pict).subarray(512)]);
      convert(pict, view(`legacy${i}.pict.png`));
      legacyViews.push(view(`legacy${i}.pict.png`));
    }
  });
  const legacyStrip = strip(legacyViews, view('legacy-thumbnails.png'), 4);
  for (const [name, tag, id] of [['Scans 1998.ivc', '025i', 'preview-iview'], ['Archive.mpcatalog', '030i', 'preview-mediapro']]) {
    fs.writeFileSync(at(name), legacyCatalogBytes({ tag, items: legacyItems }));
    add({ name: `legacy catalog preview (${path.extname(name)})`, shows: '"preview" of a legacy catalog: its thumbnails are QuickDraw pictures',
      request: { id, op: 'preview', path: at(name) },
      sources: [{ picture: legacyStrip, caption: `source: the 8 thumbnails ${name} holds, raster PICTs (converted to PNG by ` +
        'ImageMagick) in turn with JPEGs wrapped as pictures', original: at(name) }] });
  }
  const database = at('Holiday.qlry');
  fs.rmSync(database, { force: true });
  catalog(database, { thumbnails, sections: ['all-media', 'album', 'album'] });
  add({ name: 'preview provider thumbnail', shows: 'QuilloryQuickLook --thumbnail of a catalog database, drawn in its sandbox',
    command: [programPath('QuilloryQuickLook'), ['--thumbnail', database, path.join(answers, 'quicklook.png'), '512']],
    output: path.join(answers, 'quicklook.png'),
    sources: [{ picture: thumbnailStrip, caption: 'source: the 12 WebP thumbnails Holiday.qlry holds, in an all-media section ' +
      'and two albums', original: database }] });

  // Metadata written and read back by exiftool; an export with a text watermark.
  add({ name: 'writeMetadata', shows: 'keywords, caption, rating and place written into a copy; exiftool reads them back',
    request: { id: 'write-metadata', op: 'writeMetadata', path: at('camera.jpg'), output: path.join(answers, 'written.jpg'),
      set: { '{IPTC}.Keywords': ['harbour', 'evening'], '{IPTC}.Caption/Abstract': 'Boats at dusk', '{IPTC}.StarRating': 4,
        '{GPS}.Latitude': 43.2965, '{GPS}.LatitudeRef': 'N', '{GPS}.Longitude': 5.3698, '{GPS}.LongitudeRef': 'E' } },
    sources: [camera], output: path.join(answers, 'written.jpg'),
    readBack: ['-XMP-dc:Subject', '-XMP-dc:Description', '-XMP-xmp:Rating', '-GPS:GPSLatitude', '-GPS:GPSLongitude'] });
  add({ name: 'export with watermark', shows: 'a picture exported to PNG with a text watermark',
    request: { id: 'export-watermark', op: 'export', sourcePath: at('camera.jpg'), targetPath: path.join(answers, 'watermarked.png'),
      format: 'PNG', quality: 90, maxWidth: 640,
      watermark: { mode: 'text', text: '\u00a9 Quillory demo', fontName: 'DejaVu Sans', color: '#ffffff', horizontal: 'right', vertical: 'bottom' } },
    sources: [camera] });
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
