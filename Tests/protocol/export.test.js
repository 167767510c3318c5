// The "export" operation driven through the real quillory-decode: pictures and catalog thumbnails
// written to a target as JPEG, PNG, TIFF or WebP.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  catalog, DecodeService, measured, peakResidentMegabytes, residentMegabytes, serviceStarter, temporaryFolder, timedTogether,
  workers,
} = require('./helper');

const folder = temporaryFolder('export');
const at = (name) => path.join(folder, name);

function draw(name, width, height, background, ...drawing) {
  execFileSync('convert', ['-size', `${width}x${height}`, `xc:${background}`, ...drawing, at(name)]);
  return at(name);
}

// The width, height and format of a written file, as ImageMagick reads it.
function identify(file) {
  const [width, height, format] = execFileSync('identify', ['-format', '%w %h %m', file]).toString().split(' ');
  return { width: Number(width), height: Number(height), format };
}

const { pdfFile, stream } = require('../TestSupport/pdfFile');
const startService = serviceStarter();

test('export writes each format at the bounded size and answers what it wrote', async () => {
  const source = draw('scene.png', 400, 300, 'orange', '-fill', 'navy', '-draw', 'rectangle 0,0 199,299');
  const service = startService();
  const formats = [['jpeg', 'JPEG', 'JPEG'], ['PNG', 'PNG', 'PNG'], ['Tiff', 'TIFF', 'TIFF'], ['webp', 'WEBP', 'WEBP']];
  for (const [asked, answered, read] of formats) {
    const target = at(`scene-out.${answered.toLowerCase()}`);
    const response = await service.request({
      id: asked, op: 'export', sourcePath: source, targetPath: target, format: asked, quality: 80, maxWidth: 100,
      maxHeight: 0,
    });
    assert.deepEqual(response, { id: asked, width: 100, height: 75, format: answered, bytes: fs.statSync(target).size });
    assert.deepEqual(identify(target), { width: 100, height: 75, format: read });
  }
  const { code, stderr } = await service.close();
  assert.equal(code, 0);
  assert.equal(stderr, '');
});

test('failed exports answer only id and error and leave the target alone', async () => {
  const source = draw('small.png', 16, 16, 'red');
  fs.writeFileSync(at('kept.png'), 'kept');
  const service = startService();
  const cases = [
    [{ format: 'jpg' }, 'unknown export format jpg'],
    [{ format: 'PNG', sourcePath: at('missing.png') }, 'file could not be read as an image'],
    [{ format: 'PNG', targetPath: at('no-folder/out.png') }, 'could not write the exported file: No such file or directory'],
  ];
  for (const [index, [change, error]] of cases.entries()) {
    const request = { id: `f${index}`, op: 'export', sourcePath: source, targetPath: at('kept.png'), quality: 80, ...change };
    assert.deepEqual(await service.request(request), { id: `f${index}`, error });
  }
  // A request that does not read is malformed: "quality" is required and must be a number.
  assert.deepEqual(
    await service.request({ id: 'm', op: 'export', sourcePath: source, targetPath: at('kept.png'), format: 'PNG', quality: '80' }),
    { id: 'm', error: 'malformed request' });
  assert.equal(fs.readFileSync(at('kept.png'), 'utf8'), 'kept');
  assert.deepEqual(fs.readdirSync(folder).filter((name) => name.endsWith('.tmp')), []);
  await service.close();
});

test('export takes a catalog thumbnail instead of the source path', async () => {
  const thumb = draw('thumb.png', 200, 100, 'green');
  const db = catalog(at('export.qlry'), { thumbnails: { t1: fs.readFileSync(thumb) } });
  const service = startService();
  const base = { op: 'export', sourcePath: at('never-read.png'), targetPath: at('thumb-out.png'), format: 'PNG', quality: 90 };
  // Never enlarged past the stored thumbnail.
  assert.deepEqual(await service.request({ ...base, id: 't', maxWidth: 1000, sourceThumb: { catalogDb: db, thumbId: 't1' } }),
    { id: 't', width: 200, height: 100, format: 'PNG', bytes: fs.statSync(at('thumb-out.png')).size });
  for (const [id, sourceThumb] of [['gone', { catalogDb: db, thumbId: 'nope' }], ['nodb', { catalogDb: at('none.qlry'), thumbId: 't1' }]]) {
    assert.deepEqual(await service.request({ ...base, id, sourceThumb }), { id, error: 'the thumbnail is not in the catalog' });
  }
  await service.close();
});

// A catalog thumbnail whose export's cost only measuring tells (a float picture, whose copies no
// figure counts) is exported whole by a picture worker, handed the thumbnail's bytes.
test('a catalog thumbnail that must be measured is exported whole by a worker', async () => {
  execFileSync('vips', ['gaussnoise', at('thumb-float.v'), '600', '400', '--mean', '0.5', '--sigma', '0.2']);
  execFileSync('vips', ['copy', at('thumb-float.v'), at('thumb-float.tif'), '--interpretation', 'scrgb']);
  const db = catalog(at('float.qlry'), { thumbnails: { f: fs.readFileSync(at('thumb-float.tif')) } });
  const service = startService();
  const target = at('float-out.png');
  const answer = await service.request({
    id: 'f', op: 'export', sourcePath: at('never-read.png'), targetPath: target, format: 'PNG', quality: 90,
    sourceThumb: { catalogDb: db, thumbId: 'f' },
  });
  assert.deepEqual(answer, { id: 'f', width: 600, height: 400, format: 'PNG', bytes: fs.statSync(target).size });
  assert.deepEqual(identify(target), { width: 600, height: 400, format: 'PNG' });
  assert.equal(processTree(service).length, 2, 'exported without a worker');
  await service.close();
});

test('an undrawable watermark is reported and the picture is written without it', async () => {
  const source = draw('plain.png', 300, 200, 'gray');
  const service = startService();
  const response = await service.request({
    id: 'w', op: 'export', sourcePath: source, targetPath: at('marked.jpg'), format: 'JPEG', quality: 80,
    watermark: { mode: 'text', text: 'mine', fontName: 'No Such Family', fontPx: 'big' },
  });
  assert.equal(response.watermarkError, "No Such Family isn't installed on this computer, so the watermark wasn't drawn");
  assert.equal(response.error, undefined);
  assert.deepEqual(identify(at('marked.jpg')), { width: 300, height: 200, format: 'JPEG' });

  const drawn = await service.request({
    id: 'd', op: 'export', sourcePath: source, targetPath: at('marked.png'), format: 'PNG', quality: 80,
    watermark: { mode: 'text', text: 'mine', fontName: 'DejaVu Sans', color: '#ff0000', horizontal: 'left', vertical: 'top' },
  });
  assert.deepEqual(drawn, { id: 'd', width: 300, height: 200, format: 'PNG', bytes: fs.statSync(at('marked.png')).size });
  // Red text lands in the top-left corner and nowhere near the bottom-right one.
  const crop = (geometry) => execFileSync('convert', [at('marked.png'), '-crop', geometry, '-format', '%[fx:maxima.r]', 'info:']).toString();
  assert.equal(crop('40x30+20+20'), '1');
  assert.notEqual(crop('80x40+200+140'), '1');

  // A file that holds no font is reported too, and nothing reaches standard error.
  const noFont = await service.request({
    id: 'f', op: 'export', sourcePath: source, targetPath: at('marked.png'), format: 'PNG', quality: 80,
    watermark: { mode: 'text', text: 'mine', fontFile: source },
  });
  assert.equal(noFont.watermarkError, `the watermark font file couldn't be opened: ${source}`);
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

// A text mark is counted by what its layout holds: texts of growing length are drawn within the
// request's memory (a line longer than a piece is shaped a piece at a time: 12 MB on one line was
// left out when it was shaped whole), and one whose line could not fit it is left out, the picture
// written all the same. A fresh service for each, so its peak is that export's. Each line runs past
// the 2,097,152 pixels where the text library's own places wrap (its glyphs were drawn piled over
// each other, into the margin): what lands is what the same line of 1000 words draws.
test('a long watermark text is drawn within the request memory, and one too long is reported and left out', async (t) => {
  const source = draw('small.jpg', 97, 131, 'teal');
  const limit = process.env.ASAN_OPTIONS ? 1600 : 1024;
  const tooLong = "characters is too long to draw within the memory an export may use, so the watermark wasn't drawn";
  for (const [megabytes, drawn] of [[1, true], [9, true], [12, true], [30, false]]) {
    await t.test(`${megabytes} MB of text`, async () => {
      const text = 'mark '.repeat(megabytes * 200000);
      const target = at('long.png');
      fs.rmSync(target, { force: true });
      const service = startService();
      const { answer, together } = await timedTogether(service, {
        id: 'long', op: 'export', sourcePath: source, targetPath: target, format: 'PNG', quality: 90,
        watermark: { mode: 'text', text, fontName: 'DejaVu Sans', fontPx: 8, opacity: 60, color: '#ff0000' },
      });
      const peak = peakResidentMegabytes(service);
      t.diagnostic(`${megabytes} MB: ${Math.round(together)} MB together, ${Math.round(peak)} MB peak`);
      assert.equal(answer.error, undefined);
      assert.equal(answer.watermarkError, drawn ? undefined : `the watermark text of ${text.length} ${tooLong}`);
      assert.deepEqual(identify(target), { width: 97, height: 131, format: 'PNG' });
      // The text runs along the bottom of the picture in red where it is drawn.
      const red = execFileSync('convert', [target, '-crop', '77x12+0+105', '-format', '%[fx:maxima.r]', 'info:']).toString();
      assert.equal(Number(red) > 0.5, drawn, `reddest ${red}`);
      assert.ok(peak < limit && together < limit, `${peak} MB, ${together} MB together`);
      if (drawn) {
        const cut = at('long-cut.png');
        const answered = await service.request({
          id: 'cut', op: 'export', sourcePath: source, targetPath: cut, format: 'PNG', quality: 90,
          watermark: { mode: 'text', text: 'mark '.repeat(1000), fontName: 'DejaVu Sans', fontPx: 8, opacity: 60, color: '#ff0000' },
        });
        assert.equal(answered.watermarkError, undefined);
        assert.ok(fs.readFileSync(target).equals(fs.readFileSync(cut)), 'the line lands as the line of 1000 words');
      }
      await service.close();
    });
  }
});

// A text is laid out a line at a time, and a line whose ink misses the picture is let go of once it
// is measured: texts of many lines were counted as one line of all their characters (9 and 12 MB
// were left out, 4 MB held 263 MB), and a letter the face has as though it began a run of its own
// (1 MB of accented letters was left out). Each is drawn, within a small part of the request's
// memory.
test('a text of many lines, or of accented letters, is drawn a line at a time within a part of the request memory', async (t) => {
  const source = draw('lines.jpg', 97, 131, 'teal');
  const line = 'mark '.repeat(16).slice(0, 79);
  const rows = [
    ['9 MB in 112,500 lines of 79 characters', Array(112500).fill(line).join('\n')],
    ['12 MB in 150,000 lines', Array(150000).fill(line).join('\n')],
    ['4 MB in 50,000 lines', Array(50000).fill(line).join('\n')],
    ['1 MB of accented letters', '\u00e9'.repeat(500000)],
    ['1 MB of combining accents', '\u0301'.repeat(500000)],
  ];
  // A sanitizer keeps what was freed resident for a while.
  const within = process.env.ASAN_OPTIONS ? 1600 : 200;
  const unmarked = at('lines-unmarked.png');
  const service = startService();
  await service.request({ id: 'u', op: 'export', sourcePath: source, targetPath: unmarked, format: 'PNG', quality: 90 });
  await service.close();
  for (const [name, text] of rows) {
    await t.test(name, async () => {
      const target = at('lines.png');
      fs.rmSync(target, { force: true });
      const service = startService();
      const { answer, together } = await timedTogether(service, {
        id: 'lines', op: 'export', sourcePath: source, targetPath: target, format: 'PNG', quality: 90,
        watermark: { mode: 'text', text, fontName: 'DejaVu Sans', fontPx: 8, opacity: 60, color: '#ff0000' },
      });
      const peak = peakResidentMegabytes(service);
      t.diagnostic(`${name}: ${Math.round(peak)} MB peak`);
      assert.equal(answer.error, undefined);
      assert.equal(answer.watermarkError, undefined);
      assert.notDeepEqual(fs.readFileSync(target), fs.readFileSync(unmarked));
      assert.ok(peak < within && together < within, `${peak} MB, ${together} MB together`);
      await service.close();
    });
  }
});

// Some lines cost the text library time growing with the square of their length: tabs, which it
// places by measuring the line so far, and accents stacked on one letter, each looking back over
// the others for the letter. 200 KB of the one and 400 KB of the other took 53 and 91 s of
// processor time, and three times as much held the service for minutes; each is left out at once,
// saying so, the picture written.
test('a text the text library would lay out for minutes is left out at once, saying so', async (t) => {
  const source = draw('slow.jpg', 97, 131, 'teal');
  const rows = [
    ['200 KB of tabs and control characters', '\t\u0007x'.repeat(66667)],
    ['400 KB of accents on one letter', 'a' + '\u0301'.repeat(200000)],
    ['800 KB of accents on one letter', 'a' + '\u0301'.repeat(400000)],
  ];
  const service = startService();
  for (const [name, text] of rows) {
    await t.test(name, async () => {
      const target = at('slow.png');
      fs.rmSync(target, { force: true });
      const { answer, processorSeconds } = await measured(service, {
        id: 'slow', op: 'export', sourcePath: source, targetPath: target, format: 'PNG', quality: 90,
        watermark: { mode: 'text', text, fontName: 'DejaVu Sans', fontPx: 8 },
      });
      t.diagnostic(`${name}: ${processorSeconds.toFixed(1)} s of processor time`);
      assert.equal(answer.error, undefined);
      assert.equal(answer.watermarkError, `the watermark text of ${[...text].length} characters is too long to lay out ` +
        "within the time an export may take, so the watermark wasn't drawn");
      assert.deepEqual(identify(target), { width: 97, height: 131, format: 'PNG' });
      assert.ok(processorSeconds < 15, `${processorSeconds} s`);
    });
  }
  await service.close();
});

// The drawing library keeps a glyph's image with its font, and its last fonts after they are let
// go of; the font engine keeps the last glyph it rendered: "Wq@" at 10,000 pixels left 420 MB
// resident in the service after its export, and a later export that fits the request's gigabyte
// alone passed it. What a text mark's glyphs left is let go of when its export ends.
test('what a text mark\'s glyphs left in the libraries\' caches is let go of when its export ends', {
  skip: process.env.ASAN_OPTIONS ? 'a sanitizer keeps what was freed resident' : false,
}, async () => {
  const source = at('plasma.jpg');
  execFileSync('convert', ['-size', '3000x2000', 'plasma:', '-quality', '90', source]);
  const service = startService();
  const settled = async () => {
    // The service hands back freed memory once its input has been quiet a quarter of a second.
    await new Promise((resolve) => setTimeout(resolve, 800));
    return residentMegabytes(service.child.pid);
  };
  const request = { op: 'export', sourcePath: source, targetPath: at('plasma.png'), format: 'PNG', quality: 90 };
  const small = { mode: 'text', text: 'Wq@', fontName: 'DejaVu Sans', fontPx: 10 };
  assert.equal((await service.request({ ...request, id: 'small', watermark: small })).watermarkError, undefined);
  const reference = await settled();
  const large = await service.request({ ...request, id: 'large', watermark: { ...small, fontPx: 10000 } });
  assert.equal(large.error, undefined);
  assert.equal(large.watermarkError, undefined);
  const after = await settled();
  assert.ok(after - reference < 64, `${Math.round(after - reference)} MB more resident after the export`);
  await service.close();
});

// The photo-sphere tags of a written file, as exiftool reads them (numbers as numbers).
function panoramaTags(file) {
  const [tags] = JSON.parse(execFileSync('exiftool', ['-j', '-n', '-XMP-GPano:all', file]).toString());
  delete tags.SourceFile;
  return tags;
}

// The 8-bit red, green and blue of one pixel of a written file.
function pixel(file, x, y) {
  return [...execFileSync('convert', [file, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'rgb:-'])];
}

test('a 360-degree movie exports as an equirectangular picture with photo-sphere tags', async () => {
  // An equirectangular card of four stripes, one for each quarter of longitude, made into a
  // cube-map movie; our cube map's top and bottom faces are turned half a turn against the filter's.
  const card = draw('card.png', 256, 128, 'red', '-fill', 'lime', '-draw', 'rectangle 64,0 127,127',
    '-fill', 'blue', '-draw', 'rectangle 128,0 191,127', '-fill', 'yellow', '-draw', 'rectangle 192,0 255,127');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-loop', '1', '-framerate', '4', '-t', '0.5', '-i', card,
    '-vf', 'v360=e:c3x2:w=192:h=128:out_frot=002200', '-c:v', 'png', at('cube.mov')], { stdio: 'ignore' });
  const projection = { Projection: 'cubemap', DefaultPan: 90, DefaultTilt: 10, DefaultFOV: 60 };
  const service = startService();
  const base = { op: 'export', sourcePath: at('cube.mov'), quality: 95 };

  const flat = await service.request({ ...base, id: 'j', targetPath: at('sphere.jpg'), format: 'JPEG', projection });
  assert.deepEqual(flat, { id: 'j', width: 256, height: 128, format: 'JPEG', bytes: fs.statSync(at('sphere.jpg')).size });
  assert.deepEqual(panoramaTags(at('sphere.jpg')), {
    CroppedAreaImageHeightPixels: 128, CroppedAreaImageWidthPixels: 256, CroppedAreaLeftPixels: 0,
    CroppedAreaTopPixels: 0, FullPanoHeightPixels: 128, FullPanoWidthPixels: 256,
    InitialHorizontalFOVDegrees: 75.1782, InitialViewHeadingDegrees: 270, InitialViewPitchDegrees: 10,
    PoseHeadingDegrees: 0, PosePitchDegrees: 0, PoseRollDegrees: 0, ProjectionType: 'equirectangular',
    UsePanoramaViewer: true,
  });
  // Each stripe is back at its longitude, on the equator and near the poles.
  const stripes = [['red', 32, [255, 0, 0]], ['lime', 96, [0, 255, 0]], ['blue', 160, [0, 0, 255]], ['yellow', 224, [255, 255, 0]]];
  for (const [name, x, colour] of stripes) {
    for (const y of [20, 64, 108]) {
      const got = pixel(at('sphere.jpg'), x, y);
      assert.ok(got.every((value, c) => Math.abs(value - colour[c]) < 40), `${name} at ${x},${y}: ${got}`);
    }
  }

  // Bounds apply to the equirectangular picture; WebP carries no metadata.
  const webp = await service.request({ ...base, id: 'w', targetPath: at('sphere.webp'), format: 'WEBP', projection, maxWidth: 128 });
  assert.deepEqual(webp, { id: 'w', width: 128, height: 64, format: 'WEBP', bytes: fs.statSync(at('sphere.webp')).size });
  assert.deepEqual(panoramaTags(at('sphere.webp')), {});
  // Without a projection the frame is written as stored, untagged.
  const stored = await service.request({ ...base, id: 's', targetPath: at('frame.jpg'), format: 'JPEG' });
  assert.deepEqual(stored, { id: 's', width: 192, height: 128, format: 'JPEG', bytes: fs.statSync(at('frame.jpg')).size });
  assert.deepEqual(panoramaTags(at('frame.jpg')), {});
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

// A float picture of one colour, 0.2 of full in every band (linear light), which any export runs
// whole in a picture worker.
function floatPicture(name, width, height) {
  execFileSync('vips', ['black', at(`${name}.v`), `${width}`, `${height}`, '--bands', '3']);
  execFileSync('vips', ['linear', at(`${name}.v`), at(`${name}-float.v`), '1', '0.2']);
  execFileSync('vips', ['copy', at(`${name}-float.v`), at(name), '--interpretation', 'scrgb']);
  return at(name);
}

// The least of one band over a part of a written file, from 0 to 1.
function least(file, band, geometry) {
  return Number(execFileSync('convert', [file, '-crop', geometry, '-format', `%[fx:minima.${band}]`, 'info:']).toString());
}

// A request's words reach its worker however long they are (past a socket message, in a file of
// their own), and the worker's answer comes back however long the watermark's message is: a mark
// of 66,000 characters is drawn, and a font name of 70,000 that is not installed is answered.
test('a worker-road export whose request passes 64 KiB answers as any export', async () => {
  const source = floatPicture('long-mark.tif', 300, 200);
  const text = 'mark '.repeat(13200);
  const family = 'No Such Family '.repeat(4667);
  const service = startService();
  const cases = [
    ['drawn', { mode: 'text', text, fontName: 'DejaVu Sans', color: '#ff0000' }, undefined],
    ['not installed', { mode: 'text', text, fontName: family },
      `${family} isn't installed on this computer, so the watermark wasn't drawn`],
  ];
  for (const [id, watermark, watermarkError] of cases) {
    const target = at(`long-mark-${id.replace(' ', '-')}.png`);
    const response = await service.request({ id, op: 'export', sourcePath: source, targetPath: target, format: 'PNG', quality: 80, watermark });
    assert.deepEqual(response, {
      id, width: 300, height: 200, format: 'PNG', bytes: fs.statSync(target).size, ...(watermarkError && { watermarkError }),
    });
    // Red text in the bottom-right corner, where it ends, and none in the top-left one.
    const marked = least(target, 'g', '120x30+170+150') < 0.1;
    assert.equal(marked, watermarkError === undefined, id);
    assert.ok(least(target, 'g', '100x60+0+0') > 0.4, id);
  }
  assert.ok(processTree(service).length > 1, 'exported without a worker');
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

// A volume that fills while a worker writes an export answers the system's word on the write,
// through each writer (vips' for JPEG, PNG and TIFF, libwebp's for WebP) as in the service, never
// the picture too large for the memory a request may hold; each old target stays whole and alone.
// The volume is a tmpfs of 64 KB mounted in the service's own mount namespace.
test('a full volume during a worker-road export answers the write error', async (t) => {
  if (process.getuid() !== 0) return t.skip('a volume is mounted for the test only as root');
  const volume = at('full');
  fs.mkdirSync(volume);
  try {
    execFileSync('unshare', ['-m', 'mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', volume], { stdio: 'ignore' });
  } catch {
    return t.skip('this machine makes no mount namespace (unshare -m) in which to mount a small volume');
  }
  const formats = [['JPEG', 'jpg'], ['PNG', 'png'], ['TIFF', 'tif'], ['WEBP', 'webp']];
  const names = formats.map(([, extension]) => `photo.${extension}`);
  const source = at('full-noise.tif');
  execFileSync('vips', ['gaussnoise', at('full-noise.v'), '600', '400', '--mean', '0.5', '--sigma', '0.2']);
  execFileSync('vips', ['bandjoin', `${at('full-noise.v')} ${at('full-noise.v')} ${at('full-noise.v')}`, at('full-noise3.v')]);
  execFileSync('vips', ['copy', at('full-noise3.v'), source, '--interpretation', 'scrgb']);
  const service = new DecodeService({
    launcher: ['unshare', '-m', 'sh', '-c',
      `mount -t tmpfs -o size=64k tmpfs "$0" && for name in ${names.join(' ')}; do printf old > "$0/$name"; done && exec "$1"`,
      volume],
  });
  // The service's view of the volume, which only its mount namespace has.
  const seen = `/proc/${service.child.pid}/root${volume}`;
  for (const [format, extension] of formats) {
    const response = await service.request({
      id: format, op: 'export', sourcePath: source, targetPath: path.join(volume, `photo.${extension}`), format, quality: 90,
    });
    assert.deepEqual(response, { id: format, error: 'could not write the exported file: No space left on device' });
  }
  assert.ok(processTree(service).length > 1, 'exported without a worker');
  assert.deepEqual(fs.readdirSync(seen).sort(), [...names].sort());
  for (const name of names) assert.equal(fs.readFileSync(path.join(seen, name), 'utf8'), 'old', name);
  await service.close();
});

// The service and its workers (not the watchers of its folders), found through /proc.
function processTree(service) {
  return [service.child.pid, ...workers(service)].map(Number);
}

// The files that the processes hold open in `folder` (whether the folder shows a name for them or
// not), with their sizes.
function filesOpenIn(pids, folder) {
  const files = [];
  for (const pid of pids) {
    let descriptors = [];
    try { descriptors = fs.readdirSync(`/proc/${pid}/fd`); } catch { continue; }
    for (const descriptor of descriptors) {
      try {
        const link = fs.readlinkSync(`/proc/${pid}/fd/${descriptor}`);
        if (link.startsWith(`${folder}/`)) files.push({ link, size: fs.statSync(`/proc/${pid}/fd/${descriptor}`).size });
      } catch { /* closed meanwhile */ }
    }
  }
  return files;
}

// Whether the process is stopped, or gone.
function isStopped(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] === 'T';
  } catch {
    return true;
  }
}

const pause = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

// A host that ends the service on its own clock while a large picture is exported whole. The
// service is stopped (SIGSTOP, with its workers) as soon as it holds a file open in the target's
// folder, before its WebP encoder has handed over a byte, looked at, then killed (SIGKILL): the
// folder shows nothing but the old target at any look, and after the kill the old target is whole
// and alone. A stop that came only once the encoder had written (or the export had ended) tells
// nothing of the middle of the export, and is tried again.
test('an export killed while it writes leaves the old target whole and nothing beside it', async (t) => {
  const noise = at('noise.png');
  execFileSync('vips', ['gaussnoise', noise, '5000', '4000', '--mean', '128', '--sigma', '60']);
  const folder = at('killed');
  fs.mkdirSync(folder);
  const target = path.join(folder, 'photo.webp');
  fs.writeFileSync(target, 'old');
  const beside = () => fs.readdirSync(folder).filter((name) => name !== 'photo.webp');
  for (let attempt = 1; ; attempt++) {
    const service = startService();
    const pid = service.child.pid;
    let answer = null;
    service.request({ id: 'k', op: 'export', sourcePath: noise, targetPath: target, format: 'WEBP', quality: 90 })
      .then((response) => { answer = response; }, () => {});
    const seen = new Set();
    let writing = [];
    while (!answer && !service.ended && writing.length === 0) {
      for (const name of beside()) seen.add(name);
      writing = filesOpenIn(processTree(service), folder);
      if (writing.length === 0) await pause(2);
    }
    const tree = processTree(service);
    for (const member of tree) { try { process.kill(member, 'SIGSTOP'); } catch { /* gone */ } }
    while (!tree.every(isStopped)) await pause(1);
    for (const name of beside()) seen.add(name);
    const midway = !answer && filesOpenIn(tree, folder).some(({ size }) => size === 0);
    // As a host ends it; its workers end with it, stopped or not.
    service.child.kill('SIGKILL');
    await service.exited;
    assert.equal(answer?.error, undefined);
    if (!midway) {
      fs.writeFileSync(target, 'old');
      for (const name of beside()) fs.rmSync(path.join(folder, name));
      if (attempt < 3) continue;
      return t.skip('the export could not be stopped before its encoder wrote, three times');
    }
    assert.deepEqual([...seen], [], `seen beside the target while the export wrote ${JSON.stringify(writing)}`);
    assert.deepEqual(beside(), [], 'left beside the target after the kill');
    assert.equal(fs.readFileSync(target, 'utf8'), 'old');
    return;
  }
});

// An export whose cost only measuring tells (a float picture's copies and conversions no figure
// counts) runs whole in a picture worker, which writes the service's new file. The service, or the
// worker, is killed at points spread over such an export: a killed worker's export answers that it
// was stopped (and no other reader is handed the picture) and the service goes on; a
// killed service leaves its worker no time to live on. Either way the old target stays whole, with
// nothing beside it.
test('a whole export run in a worker, killed anywhere, leaves the old target whole and nothing beside it', async () => {
  const float = at('float.tif');
  execFileSync('vips', ['gaussnoise', at('float.v'), '2400', '1800', '--mean', '0.5', '--sigma', '0.2']);
  execFileSync('vips', ['bandjoin', `${at('float.v')} ${at('float.v')} ${at('float.v')}`, at('float3.v')]);
  execFileSync('vips', ['copy', at('float3.v'), float, '--interpretation', 'scrgb']);
  const folder = at('measured');
  fs.mkdirSync(folder);
  const target = path.join(folder, 'photo.webp');
  const request = { op: 'export', sourcePath: float, targetPath: target, format: 'WEBP', quality: 80 };
  const beside = () => fs.readdirSync(folder).filter((name) => name !== 'photo.webp');
  const worker = (service) => processTree(service).slice(1);
  const stopped = 'the export was stopped before it finished';

  // Once whole, to time it; a worker took the export on.
  const whole = startService();
  const started = Date.now();
  const answer = await whole.request({ id: 'whole', ...request });
  const seconds = (Date.now() - started) / 1000;
  assert.equal(answer.error, undefined);
  assert.deepEqual([answer.width, answer.height, answer.bytes], [2400, 1800, fs.statSync(target).size]);
  assert.equal(worker(whole).length, 1);
  await whole.close();

  for (const victim of ['worker', 'service']) {
    for (const share of [0.05, 0.2, 0.35, 0.5, 0.65, 0.8]) {
      fs.writeFileSync(target, 'old');
      const service = startService();
      const answered = service.request({ id: `${victim}-${share}`, ...request }).catch(() => null);
      let pids = [];
      while ((pids = worker(service)).length === 0) await pause(1);
      await pause(share * seconds * 1000);
      const seen = beside();
      if (victim === 'worker') {
        for (const pid of pids) process.kill(pid, 'SIGKILL');
        const response = await answered;
        // An export that ended before the kill answers as any; one killed answers the stop.
        if (response.error !== undefined) {
          assert.equal(response.error, stopped, `${victim} at ${share}`);
          assert.equal(fs.readFileSync(target, 'utf8'), 'old');
        }
        const next = await service.request({ id: 'next', op: 'decode', path: float, maxPixel: 64, quality: 80, factsOnly: true });
        assert.deepEqual([next.summary.width, next.summary.height], [2400, 1800]);
        await service.close();
      } else {
        service.child.kill('SIGKILL');
        await service.exited;
        // Its worker ends with it.
        const deadline = Date.now() + 5000;
        while (pids.some((pid) => fs.existsSync(`/proc/${pid}`)) && Date.now() < deadline) await pause(5);
        assert.deepEqual(pids.filter((pid) => fs.existsSync(`/proc/${pid}`)), [], `a worker outlived its service at ${share}`);
        const content = fs.readFileSync(target);
        assert.ok(content.toString() === 'old' || content.subarray(0, 4).toString() === 'RIFF', `${victim} at ${share}`);
      }
      assert.deepEqual([...seen, ...beside()], [], `beside the target, ${victim} killed at ${share}`);
    }
  }
});

// The processor time the service and the workers it has waited for have used so far, in seconds.
function treeProcessorSeconds(service) {
  const fields = fs.readFileSync(`/proc/${service.child.pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ');
  const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString());
  return fields.slice(11, 15).reduce((sum, field) => sum + Number(field), 0) / ticks;
}

// A drawing, a rect and a circle in a view of 120 x 80, that declares itself width x height.
function declaringSVG(name, width, height) {
  fs.writeFileSync(at(name), `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 120 80">` +
    '<rect x="10" y="10" width="60" height="40" fill="#f0821e"/><circle cx="80" cy="45" r="25" fill="#2060c0"/></svg>');
  return at(name);
}

// The 8-bit samples of a pixel of a written picture, as vips reads them (ImageMagick's limits refuse
// pictures this wide).
function samplesAt(file, x, y) {
  return execFileSync('vips', ['getpoint', file, String(x), String(y)]).toString().trim().split(/\s+/).map(Number);
}

// A one-page PDF of width x height points, its left half orange and its right half blue.
function halvedPage(name, width, height) {
  const content = `0.94 0.51 0.12 rg 0 0 ${width / 2} ${height} re f 0.13 0.38 0.75 rg ${width / 2} 0 ${width / 2} ${height} re f`;
  fs.writeFileSync(at(name), pdfFile(['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Contents 4 0 R >>`, stream('', content)]));
  return at(name);
}

test('a document declaring more than its renderer draws is written at the largest it draws, in its shape', { timeout: 600000 }, async () => {
  const service = startService();
  const orange = ([red, green, blue]) => red > 200 && green > 100 && green < 160 && blue < 60;
  const blue = ([red, , bluer]) => red < 80 && bluer > 150;
  // Where an SVG's view of 120 x 80, fitted in the middle of width x height, puts (x, y): its orange
  // rect at the left (x 10 to 70, y 10 to 50), its blue circle about (80, 45) of radius 25.
  const inView = (x, y) => (width, height) => {
    const scale = Math.min(width / 120, height / 80);
    return [Math.floor((width - 120 * scale) / 2 + x * scale), Math.floor((height - 80 * scale) / 2 + y * scale)];
  };
  const drawing = [[inView(40, 30), orange], [inView(90, 55), blue]];
  const halves = [[(width, height) => [Math.floor(width / 4), Math.floor(height / 2)], orange],
    [(width, height) => [Math.floor(width * 3 / 4), Math.floor(height / 2)], blue]];
  // The renderer's surfaces end at 32767 a side: the long side drawn there, the other in proportion
  // (strips, so that each is drawn in a moment on a busy machine too).
  const rows = [
    [declaringSVG('wide.svg', 40000, 400), 'PNG', {}, [32767, 328], drawing],
    [declaringSVG('tall.svg', 400, 40000), 'JPEG', {}, [328, 32767], drawing],
    [declaringSVG('widest.svg', 70000, 100), 'PNG', {}, [32767, 47], drawing],
    [at('widest.svg'), 'PNG', { maxWidth: 8000 }, [8000, 11], drawing],
    [halvedPage('wide.pdf', 40000, 400), 'JPEG', {}, [32767, 328], halves],
  ];
  for (const [source, format, bounds, [width, height], looks] of rows) {
    const row = `${path.basename(source)} to ${format} ${JSON.stringify(bounds)}`;
    const target = at(`drawn.${format.toLowerCase()}`);
    const answer = await service.request({ id: row, op: 'export', sourcePath: source, targetPath: target, format, quality: 85, ...bounds });
    assert.deepEqual({ ...answer, bytes: undefined }, { id: row, width, height, format, bytes: undefined }, row);
    assert.equal(answer.bytes, fs.statSync(target).size, row);
    assert.equal(execFileSync('vipsheader', ['-f', 'width', target]).toString().trim(), String(width), row);
    assert.equal(execFileSync('vipsheader', ['-f', 'height', target]).toString().trim(), String(height), row);
    // Drawn whole, as the document lies.
    for (const [place, looksRight] of looks) {
      const samples = samplesAt(target, ...place(width, height));
      assert.ok(looksRight(samples), `${row}: ${samples} at ${place(width, height)}`);
    }
  }
  assert.equal((await service.close()).code, 0);
});

test('a format\'s own limit and the side the service reads are refused from the size before anything is decoded', { timeout: 300000 }, async () => {
  // Black PNGs of a few hundred kilobytes whose decode takes seconds of processor time.
  const black = (name, width, height) => {
    execFileSync('vips', ['black', at(name), String(width), String(height), '--bands', '3']);
    return at(name);
  };
  const wide = black('wide-black.png', 40000, 2000), tall = black('tall-black.png', 2000, 40000);
  const widest = black('widest-black.png', 65535, 1000), past = black('past-black.png', 70000, 100);
  const service = startService();
  const ask = async (id, sourcePath, format, bounds = {}) => {
    const before = treeProcessorSeconds(service);
    const answer = await service.request({ id, op: 'export', sourcePath, targetPath: at('limited-out'), format, quality: 80, ...bounds });
    return { answer, seconds: treeProcessorSeconds(service) - before };
  };
  // What decoding the widest of them costs here: its export to a small PNG reads it whole.
  const decode = await ask('decode', wide, 'png', { maxWidth: 1000 });
  assert.deepEqual([decode.answer.width, decode.answer.height], [1000, 50]);
  const jpeg = 'JPEG holds at most 65,500 pixels a side; the export would be';
  const webp = 'WebP holds at most 16,383 pixels a side; the export would be';
  const reads = 'the picture is 70000 × 100 pixels, past the 65,535 pixels a side this service reads';
  const rows = [
    [widest, 'JPEG', {}, `${jpeg} 65535 × 1000`],
    [wide, 'WEBP', {}, `${webp} 40000 × 2000`],
    [tall, 'webp', {}, `${webp} 2000 × 40000`],
    [widest, 'WEBP', {}, `${webp} 65535 × 1000`],
    [wide, 'WEBP', { maxHeight: 1000 }, `${webp} 20000 × 1000`],
    [past, 'JPEG', { maxWidth: 8000 }, reads],
    [past, 'PNG', {}, reads],
  ];
  fs.rmSync(at('limited-out'), { force: true });
  for (const [index, [source, format, bounds, error]] of rows.entries()) {
    const { answer, seconds } = await ask(`r${index}`, source, format, bounds);
    const row = `${path.basename(source)} to ${format} ${JSON.stringify(bounds)}`;
    assert.deepEqual(answer, { id: `r${index}`, error }, row);
    assert.ok(seconds < decode.seconds / 4, `${row}: ${seconds} s of processor time, a decode ${decode.seconds} s`);
    assert.equal(fs.existsSync(at('limited-out')), false, row);
  }
  // Within the limits they are written.
  const within = await ask('within', wide, 'WEBP', { maxWidth: 16383 });
  assert.deepEqual([within.answer.width, within.answer.height, within.answer.format], [16383, 819, 'WEBP']);
  assert.equal((await service.close()).code, 0);
});
