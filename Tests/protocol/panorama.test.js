// Photo spheres through the running service: recognised by their photo-sphere tags (written here
// with exiv2) and drawn as poster views, exported with their tags made anew, and written out by
// the "panorama" operation.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { buildDir, peakResidentMegabytes, serviceStarter, temporaryFolder } = require('./helper');

const folder = temporaryFolder('panorama');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();

// An equirectangular card of four stripes, one for each quarter of longitude: red, lime, blue and
// yellow from the left, so the middle of the picture (straight ahead) is where lime meets blue.
function card(name, width, height, ...tags) {
  const quarter = width / 4;
  execFileSync('convert', ['-size', `${width}x${height}`, 'xc:red',
    '-fill', 'lime', '-draw', `rectangle ${quarter},0 ${2 * quarter - 1},${height}`,
    '-fill', 'blue', '-draw', `rectangle ${2 * quarter},0 ${3 * quarter - 1},${height}`,
    '-fill', 'yellow', '-draw', `rectangle ${3 * quarter},0 ${width},${height}`, at(name)]);
  if (tags.length) execFileSync('exiv2', tags.flatMap(([key, value]) => ['-M', `set Xmp.GPano.${key} ${value}`]).concat(at(name)));
  return at(name);
}

const band = [['ProjectionType', 'equirectangular'], ['UsePanoramaViewer', 'True'], ['FullPanoWidthPixels', 512],
  ['FullPanoHeightPixels', 256], ['CroppedAreaImageWidthPixels', 512], ['CroppedAreaImageHeightPixels', 128],
  ['CroppedAreaLeftPixels', 0], ['CroppedAreaTopPixels', 64]];

// The photo-sphere tags of a written file, as exiftool reads them (numbers as numbers).
function panoramaTags(file) {
  const [tags] = JSON.parse(execFileSync('exiftool', ['-j', '-n', '-XMP-GPano:all', file]).toString());
  delete tags.SourceFile;
  return tags;
}

function identify(file) {
  const [width, height, format] = execFileSync('identify', ['-format', '%w %h %m', file]).toString().split(' ');
  return { width: Number(width), height: Number(height), format };
}

// The 8-bit colour of a fraction of the way across a WebP answer, half way down.
function colourAcross(base64, fraction) {
  const file = at('answer.webp');
  fs.writeFileSync(file, Buffer.from(base64, 'base64'));
  const { width, height } = identify(file);
  const x = Math.round(fraction * (width - 1));
  return { size: [width, height], rgb: [...execFileSync('convert', [file, '-crop', `1x1+${x}+${height >> 1}`, '-depth', '8', 'rgb:-'])] };
}

const near = (rgb, expected) => rgb.every((value, c) => Math.abs(value - expected[c]) < 60);
const LIME = [0, 255, 0];
const BLUE = [0, 0, 255];
const YELLOW = [255, 255, 0];

function decodeRequest(id, picture, extra = {}) {
  return { id, op: 'decode', path: picture, maxPixel: 512, quality: 90, thumbnailOnly: true, ...extra };
}

test('a photo sphere decodes as a poster view; the same picture without tags decodes flat', async () => {
  const whole = card('whole.jpg', 512, 256, ['ProjectionType', 'equirectangular']);
  const turned = card('turned.jpg', 512, 256, ['ProjectionType', ' Equirectangular\n'], ['InitialViewHeadingDegrees', 90]);
  const partial = card('band.jpg', 512, 128, ...band);
  const flat = card('flat.jpg', 512, 256);
  const service = startService();

  const sphere = await service.request(decodeRequest('s', whole));
  assert.deepEqual(sphere.summary, { width: 512, height: 256, format: 'JPEG' });
  assert.deepEqual(sphere.exif['{Panorama}'], {
    CoverBottom: 0, CoverLeft: 0, CoverRight: 0, CoverTop: 0, DefaultFOV: 75, DefaultPan: 0, DefaultTilt: 0,
    PosePitch: 0, PoseRoll: 0, Projection: 'equirectangular', Source: 'GPano', ViewAspect: 1.3333,
  });
  // A 4:3 view straight ahead: lime on its left, blue on its right.
  const ahead = [colourAcross(sphere.webpBase64, 0.2), colourAcross(sphere.webpBase64, 0.8)];
  assert.ok(Math.abs(ahead[0].size[0] / ahead[0].size[1] - 4 / 3) < 0.02, `${ahead[0].size}`);
  assert.ok(near(ahead[0].rgb, LIME) && near(ahead[1].rgb, BLUE), JSON.stringify(ahead));

  // The initial heading turns the view a quarter to the right, where blue meets yellow; a view
  // asked for in the request wins over it.
  const right = await service.request(decodeRequest('t', turned));
  assert.equal(right.exif['{Panorama}'].DefaultPan, -90);
  assert.ok(near(colourAcross(right.webpBase64, 0.2).rgb, BLUE) && near(colourAcross(right.webpBase64, 0.8).rgb, YELLOW));
  const asked = await service.request(decodeRequest('v', turned, { view: { pan: 0, tilt: 0, fov: 60 } }));
  assert.ok(near(colourAcross(asked.webpBase64, 0.2).rgb, LIME) && near(colourAcross(asked.webpBase64, 0.8).rgb, BLUE));

  // A band of the sphere: a quarter of it missing above and below the horizon. Facts alone
  // still draw the poster.
  const banded = await service.request(decodeRequest('b', partial, { thumbnailOnly: false, factsOnly: true }));
  assert.deepEqual(banded.summary, { width: 512, height: 128, format: 'JPEG' });
  assert.equal(banded.exif['{Panorama}'].CoverTop, 0.25);
  assert.equal(banded.exif['{Panorama}'].CoverBottom, 0.25);
  const [width, height] = colourAcross(banded.webpBase64, 0.5).size;
  assert.ok(Math.abs(width / height - 4 / 3) < 0.02, `${width} x ${height}`);
  assert.ok(banded.featurePrint);

  // No tags, no sphere: the picture as stored.
  const plain = await service.request(decodeRequest('f', flat));
  assert.equal(plain.exif['{Panorama}'], undefined);
  assert.deepEqual(colourAcross(plain.webpBase64, 0).size, [512, 256]);
  assert.ok(near(colourAcross(plain.webpBase64, 0.05).rgb, [255, 0, 0]));

  // Signatures sign the poster: lime and blue halves, not the four stripes.
  const signed = await service.request({ id: 'g', op: 'signature', paths: [whole, flat] });
  const [poster, stripes] = signed.signatures.map((s) => Buffer.from(s, 'base64'));
  assert.equal(poster.length, 400);
  assert.notDeepEqual(poster, stripes);
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

test('an exported photo sphere carries its tags made anew for the written size', async () => {
  const whole = card('export-whole.jpg', 512, 256, ['ProjectionType', 'equirectangular'], ['PoseHeadingDegrees', 45]);
  const partial = card('export-band.png', 512, 128, ...band);
  const service = startService();
  const base = { op: 'export', quality: 90, maxWidth: 256 };

  const a = await service.request({ ...base, id: 'a', sourcePath: whole, targetPath: at('whole-out.jpg'), format: 'JPEG' });
  assert.deepEqual([a.width, a.height], [256, 128]);
  assert.deepEqual(panoramaTags(at('whole-out.jpg')), {
    CroppedAreaImageHeightPixels: 128, CroppedAreaImageWidthPixels: 256, CroppedAreaLeftPixels: 0, CroppedAreaTopPixels: 0,
    FullPanoHeightPixels: 128, FullPanoWidthPixels: 256, PoseHeadingDegrees: 45, ProjectionType: 'equirectangular',
  });
  const b = await service.request({ ...base, id: 'b', sourcePath: partial, targetPath: at('band-out.tif'), format: 'TIFF' });
  assert.deepEqual([b.width, b.height], [256, 64]);
  assert.deepEqual(panoramaTags(at('band-out.tif')), {
    CroppedAreaImageHeightPixels: 64, CroppedAreaImageWidthPixels: 256, CroppedAreaLeftPixels: 0, CroppedAreaTopPixels: 32,
    FullPanoHeightPixels: 128, FullPanoWidthPixels: 256, ProjectionType: 'equirectangular', UsePanoramaViewer: true,
  });
  // WebP carries no metadata, and a plain picture gets no photo-sphere tags.
  await service.request({ ...base, id: 'c', sourcePath: whole, targetPath: at('whole-out.webp'), format: 'WEBP' });
  assert.deepEqual(panoramaTags(at('whole-out.webp')), {});
  await service.request({ ...base, id: 'd', sourcePath: card('export-flat.jpg', 512, 256), targetPath: at('flat-out.jpg'), format: 'JPEG' });
  assert.deepEqual(panoramaTags(at('flat-out.jpg')), {});
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

// Another process renames two versions of a sphere over the source while it is exported, one
// after the other without pause: each written file must carry the tags of the version whose pixels
// it holds, whichever that was, never the pixels of one and the tags of the other.
test('an export takes a photo sphere\'s tags from the file its pixels were decoded from', async () => {
  const versions = [['red', 10], ['blue', 200]].map(([colour, heading]) => {
    const file = at(`swap-${colour}.jpg`);
    execFileSync('convert', ['-size', '512x256', `xc:${colour}`, '-fill', 'white', '-draw', 'rectangle 0,0 40,20', file]);
    execFileSync('exiv2', ['-M', 'set Xmp.GPano.ProjectionType equirectangular', '-M', `set Xmp.GPano.PoseHeadingDegrees ${heading}`, file]);
    return file;
  });
  const source = at('swapped.jpg');
  fs.copyFileSync(versions[0], source);
  const swapper = spawn(process.execPath, ['-e', `
    const fs = require('node:fs');
    const [source, ...versions] = process.argv.slice(1);
    for (let i = 0; ; i++) {
      const staged = source + '.staged';
      fs.linkSync(versions[i % 2], staged);
      fs.renameSync(staged, source);
    }`, source, ...versions], { stdio: 'ignore' });
  const service = startService();
  const written = [];
  try {
    for (let i = 0; i < 60; i++) {
      const target = at(`swapped-out-${i}.jpg`);
      const answer = await service.request({ id: `s${i}`, op: 'export', quality: 90, maxWidth: 64, sourcePath: source, targetPath: target, format: 'JPEG' });
      assert.equal(answer.error, undefined, JSON.stringify(answer));
      written.push(target);
    }
  } finally {
    swapper.kill();
  }
  const headings = JSON.parse(execFileSync('exiftool', ['-j', '-n', '-XMP-GPano:PoseHeadingDegrees', ...written],
    { stdio: ['ignore', 'pipe', 'ignore'] }).toString())
    .map((tags) => tags.PoseHeadingDegrees);
  const colours = execFileSync('convert', [...written, '-crop', '1x1+40+24', '-depth', '8', 'rgb:-']);
  const seen = new Set();
  for (const [index, heading] of headings.entries()) {
    const [red, , blue] = colours.subarray(index * 3, index * 3 + 3);
    const colour = red > 200 && blue < 60 ? 'red' : blue > 200 && red < 60 ? 'blue' : 'neither';
    seen.add(colour);
    assert.deepEqual([colour, heading], colour === 'red' ? ['red', 10] : ['blue', 200], written[index]);
  }
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

// The service runs for as long as the host does: what one picture's packet declares must not change
// how the next picture is read.
test('a photo sphere whose packet binds the GPano prefix to another namespace is one, and so is every later one, exported as one', async () => {
  const elsewhere = card('elsewhere.jpg', 512, 256);
  fs.writeFileSync(at('elsewhere.xmp'), "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>" +
    "<rdf:Description rdf:about='' xmlns:GPano='http://example.com/' xmlns:q='http://ns.google.com/photos/1.0/panorama/'" +
    " GPano:Note='1' q:ProjectionType='equirectangular'/></rdf:RDF></x:xmpmeta>");
  execFileSync('exiftool', ['-q', '-overwrite_original', `-xmp<=${at('elsewhere.xmp')}`, elsewhere]);
  const whole = card('after-elsewhere.jpg', 512, 256, ['ProjectionType', 'equirectangular']);
  const service = startService();
  for (const [id, picture] of [['e', elsewhere], ['w', whole]]) {
    const answer = await service.request(decodeRequest(id, picture));
    assert.equal(answer.exif['{Panorama}']?.Projection, 'equirectangular', id);
  }
  // exiv2 reads a Photoshop file's packet with its EXIF and IPTC; exports after it still write the
  // photo-sphere tags in their namespace.
  const photoshop = at('elsewhere.psd');
  execFileSync('convert', ['-size', '8x8', 'xc:red', photoshop]);
  execFileSync('exiftool', ['-q', '-overwrite_original', `-xmp<=${at('elsewhere.xmp')}`, photoshop]);
  await service.request(decodeRequest('p', photoshop));
  for (const id of ['x', 'y']) {
    const written = at(`after-elsewhere-${id}.jpg`);
    await service.request({ id, op: 'export', quality: 90, maxWidth: 256, sourcePath: whole, targetPath: written, format: 'JPEG' });
    assert.equal(panoramaTags(written).ProjectionType, 'equirectangular', id);
  }
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

test('"panorama" writes a photo sphere as 0.jpg no larger than maxEdge, and nothing for a plain picture', async () => {
  const whole = card('op-whole.jpg', 512, 256, ['ProjectionType', 'equirectangular']);
  const flat = card('op-flat.jpg', 512, 256);
  const target = temporaryFolder('panorama-views');
  const service = startService();

  const cases = [[undefined, [512, 256]], [100, [100, 50]], [4, [16, 8]], [100000, [512, 256]]];
  for (const [maxEdge, [width, height]] of cases) {
    const answer = await service.request({ id: `m${maxEdge}`, op: 'panorama', path: whole, targetDirectory: target, maxEdge });
    assert.deepEqual(answer, { id: `m${maxEdge}`, kind: 'sphere', width, height, files: [path.join(target, '0.jpg')] });
    assert.deepEqual(identify(path.join(target, '0.jpg')), { width, height, format: 'JPEG' });
  }
  // Written without metadata, and nothing else is left in the folder.
  assert.deepEqual(panoramaTags(path.join(target, '0.jpg')), {});
  assert.deepEqual(fs.readdirSync(target), ['0.jpg']);

  const empty = temporaryFolder('panorama-none');
  assert.deepEqual(await service.request({ id: 'p', op: 'panorama', path: flat, targetDirectory: empty }),
    { id: 'p', error: 'the file is not a panorama' });
  assert.deepEqual(await service.request({ id: 'q', op: 'panorama', path: at('missing.jpg'), targetDirectory: empty }),
    { id: 'q', error: 'the file is not a panorama' });
  assert.deepEqual(fs.readdirSync(empty), []);
  assert.deepEqual(await service.request({ id: 'r', op: 'panorama', path: whole, targetDirectory: path.join(empty, 'none') }),
    { id: 'r', error: 'could not write the exported file: No such file or directory' });
  assert.deepEqual(await service.request({ id: 'x', op: 'panorama', path: whole }), { id: 'x', error: 'malformed request' });
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

// A sphere's view is written straight from the file where it can be, and by decoding it whole where
// it cannot: either way the view is the picture upright, in 8 bits, without metadata, and a file cut
// short is refused as such, leaving nothing behind.
test('"panorama" writes every kind of photo sphere upright, in 8 bits and without metadata', async () => {
  const tags = ['-M', 'set Xmp.GPano.ProjectionType equirectangular', '-M', 'set Exif.Image.Make Acme'];
  const deep = at('deep-sphere.png');
  execFileSync('convert', ['-size', '512x256', '-seed', '3', 'plasma:fractal', '-alpha', 'set', '-depth', '16', `PNG64:${deep}`]);
  const turned = at('turned-sphere.jpg');
  execFileSync('convert', ['-size', '256x512', '-seed', '4', 'plasma:fractal', turned]);
  const eight = at('eight-sphere.png');
  execFileSync('convert', ['-size', '512x256', '-seed', '5', 'plasma:fractal', eight]);
  for (const file of [deep, turned, eight]) execFileSync('exiv2', [...tags, file]);
  execFileSync('exiv2', ['-M', 'set Exif.Image.Orientation Short 6', turned]);
  const cut = at('cut-sphere.png');
  fs.writeFileSync(cut, fs.readFileSync(deep).subarray(0, 200000));
  const service = startService();
  const cases = [
    ['deep', deep, undefined, [512, 256]],
    ['deep at 100', deep, 100, [100, 50]],
    ['turned', turned, undefined, [512, 256]],
    ['eight', eight, 300, [300, 150]],
  ];
  const views = temporaryFolder('panorama-kinds');
  for (const [name, picture, maxEdge, [width, height]] of cases) {
    const target = path.join(views, name.replace(/ /g, '-'));
    fs.mkdirSync(target);
    const answer = await service.request({ id: name, op: 'panorama', path: picture, targetDirectory: target, maxEdge });
    assert.deepEqual(answer, { id: name, kind: 'sphere', width, height, files: [path.join(target, '0.jpg')] }, name);
    assert.deepEqual(identify(path.join(target, '0.jpg')), { width, height, format: 'JPEG' }, name);
    assert.equal(execFileSync('identify', ['-format', '%z', path.join(target, '0.jpg')]).toString(), '8', name);
    assert.equal(execFileSync('exiftool', ['-s3', '-Make', '-XMP:all', path.join(target, '0.jpg')]).toString(), '', name);
    assert.deepEqual(fs.readdirSync(target), ['0.jpg'], name);
  }
  const target = path.join(views, 'cut');
  fs.mkdirSync(target);
  assert.deepEqual(await service.request({ id: 'cut', op: 'panorama', path: cut, targetDirectory: target }),
    { id: 'cut', error: 'the file is cut short, and nothing of its picture could be decoded' });
  assert.deepEqual(fs.readdirSync(target), []);
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

// An 8192 x 4096 sphere is 100 MB of 8-bit pixels: decoded whole, then encoded, its view took some
// 230 MB; written row by row from the file to the view, less than half of that.
test('"panorama" writes a large photo sphere holding rows of it, never the whole picture', async () => {
  const large = at('large-sphere.jpg');
  execFileSync('convert', ['-size', '8192x4096', 'gradient:red-blue', '-quality', '90', large]);
  execFileSync('exiv2', ['-M', 'set Xmp.GPano.ProjectionType equirectangular', large]);
  const target = temporaryFolder('panorama-large');
  const service = startService();
  const answer = await service.request({ id: 'l', op: 'panorama', path: large, targetDirectory: target });
  assert.deepEqual(answer, { id: 'l', kind: 'sphere', width: 8192, height: 4096, files: [path.join(target, '0.jpg')] });
  const peak = peakResidentMegabytes(service);
  assert.ok(peak < (process.env.ASAN_OPTIONS ? 400 : 160), `${peak} MB`);
  assert.deepEqual(identify(path.join(target, '0.jpg')), { width: 8192, height: 4096, format: 'JPEG' });
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

test('panorama views get the mode an export gets: 0666 less the umask', async () => {
  const whole = card('mode-whole.jpg', 64, 32, ['ProjectionType', 'equirectangular']);
  for (const umask of [0o002, 0o022, 0o077]) {
    const target = temporaryFolder(`panorama-mode-${umask.toString(8)}`);
    // The service takes the umask it is started with.
    const before = process.umask(umask);
    let service;
    try { service = startService(); } finally { process.umask(before); }
    const view = await service.request({ id: 'v', op: 'panorama', path: whole, targetDirectory: target });
    assert.deepEqual(view.files, [path.join(target, '0.jpg')]);
    const exported = await service.request({ id: 'e', op: 'export', sourcePath: whole, targetPath: path.join(target, 'export.jpg'),
      format: 'JPEG', quality: 90, maxWidth: 64 });
    assert.equal(exported.error, undefined);
    for (const name of ['0.jpg', 'export.jpg']) {
      assert.equal((fs.statSync(path.join(target, name)).mode & 0o777).toString(8), (0o666 & ~umask).toString(8), name);
    }
    const { stderr } = await service.close();
    assert.equal(stderr, '');
  }
});

test('"panorama" writes only inside the folder it names', async () => {
  const whole = card('safe-whole.jpg', 64, 32, ['ProjectionType', 'equirectangular']);
  const target = temporaryFolder('panorama-safe');
  const outside = at('outside.txt');
  fs.writeFileSync(outside, 'keep me');
  // A link planted under the view's name is replaced, never written through.
  fs.symlinkSync(outside, path.join(target, '0.jpg'));
  const service = startService();
  const answer = await service.request({ id: 'l', op: 'panorama', path: whole, targetDirectory: target });
  assert.deepEqual(answer.files, [path.join(target, '0.jpg')]);
  assert.ok(fs.lstatSync(path.join(target, '0.jpg')).isFile());
  assert.equal(fs.readFileSync(outside, 'utf8'), 'keep me');

  // A NUL in either path is refused before anything is read or written.
  const clean = temporaryFolder('panorama-nul');
  assert.deepEqual(await service.request({ id: 'n', op: 'panorama', path: whole, targetDirectory: `${clean}\u0000/etc` }),
    { id: 'n', error: 'a path holds a NUL byte' });
  assert.deepEqual(await service.request({ id: 'o', op: 'panorama', path: `${whole}\u0000.mov`, targetDirectory: clean }),
    { id: 'o', error: 'a path holds a NUL byte' });
  assert.deepEqual(fs.readdirSync(clean), []);
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

// A QuickTime VR movie written by the tests' own atom writer.
function qtvrMovie(kind, name) {
  execFileSync(path.join(buildDir(), 'tests', 'make-qtvr-movie'), [kind, at(name)]);
  return at(name);
}

test('"panorama" writes the six faces of a cube QuickTime VR movie with its size and view', async () => {
  const cube = qtvrMovie('cube', 'cube.MOV');
  const target = temporaryFolder('panorama-cube');
  const service = startService();
  const answer = await service.request({ id: 'c', op: 'panorama', path: cube, targetDirectory: target, maxEdge: 16 });
  const files = [0, 1, 2, 3, 4, 5].map((index) => path.join(target, `${index}.jpg`));
  assert.deepEqual(Object.keys(answer), ['id', 'kind', 'width', 'height', 'view', 'files']);
  assert.deepEqual([answer.kind, answer.width, answer.height, answer.files], ['cube', 128, 128, files]);
  assert.deepEqual(Object.keys(answer.view),
    ['minPan', 'maxPan', 'minTilt', 'maxTilt', 'minFOV', 'maxFOV', 'defaultPan', 'defaultTilt', 'defaultFOV']);
  assert.ok(Object.values(answer.view).every(Number.isFinite));
  // Faces in order: front red, right green, back blue, left yellow, top magenta, bottom cyan; at
  // full size ("maxEdge" counts for spheres only).
  const colours = [[220, 30, 30], [30, 200, 30], [30, 30, 220], [230, 230, 30], [220, 30, 220], [30, 220, 220]];
  for (const [index, file] of files.entries()) {
    assert.deepEqual(identify(file), { width: 128, height: 128, format: 'JPEG' });
    const inside = [...execFileSync('convert', [file, '-crop', '1x1+40+40', '-depth', '8', 'rgb:-'])];
    assert.ok(near(inside, colours[index]), `face ${index}: ${inside}`);
  }

  // A view that cannot be written ends the request; the views written before it stay, and the
  // views of an earlier request that they replaced are never removed without a successor.
  const blocked = temporaryFolder('panorama-blocked');
  for (const name of ['0.jpg', '1.jpg', '2.jpg']) fs.writeFileSync(path.join(blocked, name), 'an earlier view');
  fs.mkdirSync(path.join(blocked, '3.jpg'));
  assert.deepEqual(await service.request({ id: 'b', op: 'panorama', path: cube, targetDirectory: blocked }),
    { id: 'b', error: 'could not write the exported file: Is a directory' });
  assert.deepEqual(fs.readdirSync(blocked), ['0.jpg', '1.jpg', '2.jpg', '3.jpg']);
  for (const name of ['0.jpg', '1.jpg', '2.jpg']) {
    assert.deepEqual([...fs.readFileSync(path.join(blocked, name)).subarray(0, 2)], [0xFF, 0xD8], name);
  }
  assert.ok(fs.statSync(path.join(blocked, '3.jpg')).isDirectory());

  // Any other extension takes the photo-sphere road; object movies are refused by the reader.
  fs.copyFileSync(cube, at('cube.jpg'));
  const none = temporaryFolder('panorama-not-mov');
  assert.deepEqual(await service.request({ id: 'j', op: 'panorama', path: at('cube.jpg'), targetDirectory: none }),
    { id: 'j', error: 'the file is not a panorama' });
  const object = qtvrMovie('object', 'object.mov');
  assert.deepEqual(await service.request({ id: 'o', op: 'panorama', path: object, targetDirectory: none }),
    { id: 'o', error: 'QuickTime VR object movies are not supported' });
  assert.deepEqual(fs.readdirSync(none), []);
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});
