// Ordinary photos exported whole, made as the attacks made them: a 10-bit HEIC of 7000 × 5500 (38.5
// megapixels) to JPEG, an 8-bit HEIC and a GIF of 9000 × 7000 (63 megapixels, a 64-megapixel
// phone's size) to WebP, a lossy 16-bit JPEG XL of 6000 × 5000 to JPEG and a lossy 8-bit one of
// 9600 × 7200 (69 megapixels, decoded by the picture worker) to WebP. The bound once added what an
// export keeps to its decoder's whole peak, counted a deep picture written as JPEG at 16 bits with
// an 8-bit copy beside it, and added the worker's decode to what the service keeps after it, though
// none of these are held at once: it refused them all. Each is answered, with the service and its
// workers together under 1 GB; beside each, a picture of its kind just past the size the bound
// answers for that format is refused, or answered within the same gigabyte. So is an 8-bit PNG with
// alpha of 60 megapixels to WebP, which its encoder copies and whose alpha plane it codes apart
// (1.7 GB for 100 megapixels, counted as an opaque picture), and a camera's detailed JPEG of 76.8
// megapixels with an sRGB profile to WebP, whose encoder writes from an sRGB copy: held beside the
// decoded picture and the encoder's planes, that copy took it to 1.1 GB.
//
// What an encoder holds grows with the content, and no figure of bytes a pixel measured on smooth
// or camera pictures bounds it: photos with a camera's grain (luma and chroma grain about each
// pixel) and pure noise (sigma 60 to 70) went past the gigabyte inside the limits
// a figure allowed, from 1.04 GB (a 10-bit HEIC of 25 megapixels to lossless WebP) to 2.2 GB (an
// 8-bit PNG of 48 megapixels whose alpha is grainy too, to WebP), as did a progressive JPEG of 120
// megapixels whose coefficients its decoder holds whole (1.07 GB) and a float TIFF of 60 megapixels
// (1.9 GB); while figures raised for such content refused a smooth JPEG of 108 megapixels to WebP
// and a smooth PNG of 28 megapixels to lossless WebP, which take 0.7 GB. Each is exported whole
// where its memory is measured: answered, or refused as too large, within the gigabyte, and the two
// smooth ones answered.
//
// A picture turned by the orientation a request asks for is held twice while it turns: the decoded
// picture and its turned copy. A 16-bit PNG with alpha of 67 megapixels, kept at 16 bits to PNG
// and turned a quarter, held two pictures of 536 MB at once (1140 MB with the service); turned and
// redrawn in 8 bits to TIFF, the picture and two 8-bit copies (1075 MB). Each is refused, and the
// same picture of 50 megapixels is answered, turned, within the gigabyte. A 16-bit CMYK TIFF of 101
// megapixels with a camera's grain, to PNG, was written from an sRGB copy of the whole picture that
// no figure counted (1135 MB); it is answered within the gigabyte. A 16-bit TIFF with alpha of 117
// megapixels (8 bytes a pixel, as a 16-bit CMYK one) written untouched as TIFF or PNG held its
// 936 MB beside the rows its loader, its pipeline's caches for every worker and the TIFF writer's
// bands held (1.1 GB), which nothing counted: it is refused as too large to decode, and one of 101
// megapixels answered within the gigabyte. The pictures are made once for all the rows.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder, peakResidentMegabytes, workersPeakMegabytes, timedTogether } = require('./helper');

const run = promisify(execFile);
const folder = temporaryFolder('fullSizeExport');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();

const peakMegabytes = process.env.ASAN_OPTIONS ? 1600 : 1024;
// A sanitizer build runs its workers without an address-space limit: a picture that would run a
// worker out of memory is decoded there whole, past the gigabyte.
const workersBounded = !process.env.ASAN_OPTIONS;
const tooLarge = 'the picture is too large to decode within the memory a request may hold';

// Each kind made by vips from a smooth photo-like picture (ImageMagick's plasma, softened) enlarged
// to the size, at 8 bits (the PNG with alpha) or 16, as the encoder's options say.
const kinds = {
  heic10: { extension: 'heic', options: 'bitdepth=10,Q=50,effort=0', deep: true },
  heic8: { extension: 'heic', options: 'bitdepth=8,Q=50,effort=0' },
  gif: { extension: 'gif', options: 'effort=1' },
  jxl16: { extension: 'jxl', options: 'Q=90,effort=3', deep: true },
  jxl8: { extension: 'jxl', options: 'Q=90,effort=3' },
  png8a: { extension: 'png', options: 'compression=1', alpha: true },
  // The same picture with a camera's grain added, at its full size, carrying an sRGB profile.
  jpegGrainProfiled: { extension: 'jpg', options: 'Q=90', grain: true },
  // Camera-like content (the smooth picture with a camera's grain, in the alpha too where there is
  // one) and pure noise, as cameras' and scanners' files hold it, in each kind the issue met.
  pngAlphaGrain: { extension: 'png', options: 'compression=1', content: 'grain', bands: 4 },
  pngAlphaNoise: { extension: 'png', options: 'compression=1', content: 'noise', bands: 4 },
  jpegGrain: { extension: 'jpg', options: 'Q=88', content: 'grain' },
  tiff16Grain: { extension: 'tif', options: '', content: 'grain', deep: true },
  jpegNoise: { extension: 'jpg', options: 'Q=90', content: 'noise', sigma: 60 },
  pngNoise: { extension: 'png', options: 'compression=1', content: 'noise' },
  // Its decoder holds all its coefficients whatever they code: a smooth picture costs as a camera's.
  jpegProgressive: { extension: 'jpg', options: 'Q=92,interlace,subsample-mode=off' },
  tiffFloat: { extension: 'tif', options: 'compression=deflate', content: 'float' },
  heic8Grain: { extension: 'heic', options: 'Q=50,bitdepth=8,effort=0', content: 'grain', profiled: true },
  gifGrain: { extension: 'gif', options: 'effort=1', content: 'grain' },
  jxl8Grain: { extension: 'jxl', options: 'Q=90,effort=3', content: 'grain' },
  heic10Grain: { extension: 'heic', options: 'Q=80,bitdepth=10,effort=0', content: 'grain', deep: true },
  png16Grain: { extension: 'png', options: 'compression=1', content: 'grain', deep: true },
  webpLosslessGrain: { extension: 'webp', options: 'lossless', content: 'grain', deep: true },
  jxl16LosslessGrain: { extension: 'jxl', options: 'lossless,effort=3', content: 'grain', deep: true },
  // The grainy photo in a printer's CMYK (its profile embedded), 16 bits: PNG holds no CMYK.
  tiffCmyk16Grain: { extension: 'tif', options: '', content: 'grain', deep: true, cmyk: true },
  png16Alpha: { extension: 'png', options: 'compression=1', deep: true, alpha: true },
  tiff16Alpha: { extension: 'tif', options: '', deep: true, alpha: true },
  pngSmooth: { extension: 'png', options: 'compression=1' },
  jpegSmooth: { extension: 'jpg', options: 'Q=90' },
};

const textMark = { mode: 'text', text: '© Quillory 2026', fontName: 'DejaVu Sans', fontPx: 240, opacity: 60 };

// The table: a kind at a size, exported whole to a format (at quality 80 unless the row says, and with
// the request's fields a row adds), answered, just past the bound there (refused or answered), or
// measured (answered or refused as too large), or answered without its mark picture, which cannot be
// held beside it (unmarked). A row's `mark` names the picture (kind and size) its watermark draws, the
// picture itself where it names none; its `peak`, a lower limit of memory.
const rows = [
  ['heic10', 7000, 5500, 'jpeg', 'answered'],
  ['heic10', 8400, 6200, 'jpeg', 'past'],
  ['heic8', 9000, 7000, 'webp', 'answered'],
  ['heic8', 10500, 7900, 'webp', 'past'],
  ['gif', 9000, 7000, 'webp', 'answered'],
  ['gif', 9000, 8900, 'webp', 'past'],
  ['jxl16', 6000, 5000, 'jpeg', 'answered'],
  ['jxl16', 7000, 5300, 'jpeg', 'past'],
  ['jxl8', 9600, 7200, 'webp', 'answered'],
  ['jxl8', 10400, 7700, 'webp', 'past'],
  ['png8a', 9000, 6700, 'webp', 'past'],
  ['jpegGrainProfiled', 10100, 7600, 'webp', 'answered'],
  ['pngAlphaGrain', 8000, 6000, 'webp', 'measured', 90],
  ['pngAlphaNoise', 7500, 6000, 'webp', 'measured'],
  ['jpegGrain', 10132, 7599, 'webp', 'measured', 90],
  ['jpegGrain', 10132, 7599, 'webp', 'measured', 99],
  ['tiff16Grain', 8256, 6192, 'webp', 'measured', 99],
  ['jpegNoise', 9000, 6700, 'webp', 'measured'],
  ['pngNoise', 5100, 5100, 'webp', 'measured', 100],
  ['jpegProgressive', 12649, 9487, 'jpeg', 'measured'],
  ['jpegProgressive', 12649, 9487, 'png', 'measured'],
  ['tiffFloat', 9000, 6700, 'png', 'measured'],
  ['heic8Grain', 10132, 7599, 'webp', 'measured', 90],
  ['gifGrain', 10132, 7599, 'webp', 'measured', 90],
  ['jxl8Grain', 10132, 7599, 'webp', 'measured', 90],
  ['pngAlphaGrain', 5774, 4330, 'webp', 'measured', 100],
  ['heic10Grain', 5900, 4400, 'webp', 'measured', 100],
  ['png16Grain', 5900, 4400, 'webp', 'measured', 100],
  ['webpLosslessGrain', 5900, 4400, 'webp', 'measured', 100],
  ['jxl16LosslessGrain', 5900, 4400, 'webp', 'measured', 100],
  ['pngSmooth', 6110, 4580, 'webp', 'answered', 100],
  ['jpegSmooth', 12000, 9000, 'webp', 'answered'],
  ['tiffCmyk16Grain', 11600, 8700, 'png', 'answered'],
  ['png16Alpha', 10000, 6700, 'png', 'past', 80, { keepDepth: true, orientation: 6 }],
  ['png16Alpha', 10000, 6700, 'tiff', 'past', 80, { orientation: 5 }],
  ['png16Alpha', 8660, 5774, 'tiff', 'answered', 80, { keepDepth: true, orientation: 8 }],
  ['tiff16Alpha', 12500, 9360, 'tiff', 'past'],
  ['tiff16Alpha', 12500, 9360, 'png', 'past'],
  ['tiff16Alpha', 11600, 8700, 'tiff', 'answered'],
  // A photographer's options: a text mark in an installed font, one in a font not installed (drawn
  // nowhere, so no dearer than the export without it), a mark picture of 108 megapixels on a small
  // export (only the part that lands is read), and the picture itself as its own mark.
  ['jpegSmooth', 12000, 9000, 'jpeg', 'answered', 80, { watermark: textMark }],
  ['jpegGrain', 10132, 7599, 'jpeg', 'answered', 80, { watermark: textMark }],
  ['jpegSmooth', 12000, 9000, 'png', 'answered', 80, { watermark: { ...textMark, fontName: 'No Such Family' } }],
  ['jpegSmooth', 1200, 900, 'jpeg', 'answered', 80, { watermark: { mode: 'image', opacity: 50 }, mark: ['jpegSmooth', 12000, 9000], peak: 300 }],
  ['jpegSmooth', 12000, 9000, 'jpeg', 'unmarked', 80, { watermark: { mode: 'image', opacity: 50 }, mark: ['jpegSmooth', 12000, 9000] }],
];

let sources;
function smoothSources() {
  sources ??= run('convert', ['-size', '900x700', '-seed', '11', 'plasma:fractal', '-blur', '0x2', '-depth', '8', at('source8.png')])
    .then(() => Promise.all([run('vips', ['colourspace', at('source8.png'), at('source16.png'), 'rgb16'])
      .then(() => run('vips', ['bandjoin_const', at('source16.png'), at('source16a.png'), '51400'])),
    run('vips', ['bandjoin_const', at('source8.png'), at('source8a.png'), '200'])]));
  return sources;
}

// The smooth picture enlarged with grain of its own size added (noise of σ 14 about each sample),
// brought to sRGB with the profile attached.
async function grainProfiled(width, height, name, options) {
  const step = (part) => at(`${name}-${part}.v`);
  await run('vips', ['affine', at('source8.png'), step('smooth'), `${width / 900} 0 0 ${height / 700}`,
    '--oarea', `0 0 ${width} ${height}`]);
  await run('vips', ['gaussnoise', step('noise'), `${width}`, `${height}`, '--mean', '0', '--sigma', '14']);
  await run('vips', ['cast', step('noise'), step('grain'), 'char']);
  fs.rmSync(step('noise'));
  await run('vips', ['add', step('smooth'), step('grain'), step('sum')]);
  await run('vips', ['cast', step('sum'), step('photo'), 'uchar']);
  await run('vips', ['icc_transform', step('photo'), `${at(name)}[${options}]`, 'srgb']);
  for (const part of ['smooth', 'grain', 'sum', 'photo']) fs.rmSync(step(part));
}

// The smooth picture enlarged with grain of a camera's added about each sample (luma of sigma 14 in
// 255, and chroma of sigma 8 in each band, alpha included: on this smooth scene, what a camera's
// detailed photo costs an encoder), or noise of sigma 70 (60) about mid-gray in
// every band; or a float scRGB picture of one colour (a file of 1 MB), as vips images of 8 or 16
// bits. Made once for every kind at its size.
const contents = new Map();
function content(kind, width, height) {
  const { content: what, bands = 3, deep, sigma = 70 } = kinds[kind];
  const name = `${what}${bands}${deep ? 'd' : ''}${what === 'noise' ? sigma : ''}-${width}x${height}.v`;
  if (!contents.has(name)) contents.set(name, smoothSources().then(() => made(what, name, width, height, bands, deep, sigma)));
  return contents.get(name);
}
async function made(what, name, width, height, bands, deep, sigma) {
  const step = (part) => at(`${name}-${part}.v`);
  const vips = (...words) => run('vips', words);
  const join = async (parts, to) => { await vips('bandjoin', parts.join(' '), to); for (const part of parts) fs.rmSync(part); };
  if (what === 'float') {
    // One pixel, repeated to the size as the file is written.
    await vips('black', step('black'), '1', '1', '--bands', '4');
    await vips('linear', step('black'), step('float'), '0.2 0.4 0.6 1', '0.1 0.1 0.1 0');
    await vips('copy', step('float'), at(name), '--interpretation', 'scrgb');
    for (const part of ['black', 'float']) fs.rmSync(step(part));
    return at(name);
  }
  const sample = async (part, mean, spread, format) => {
    await vips('gaussnoise', step(`${part}f`), `${width}`, `${height}`, '--mean', `${mean}`, '--sigma', `${spread}`);
    await vips('cast', step(`${part}f`), step(part), format);
    fs.rmSync(step(`${part}f`));
    return step(part);
  };
  if (what === 'noise') {
    const planes = [];
    for (let band = 0; band < bands; band++) planes.push(await sample(`n${band}`, 128, sigma, 'uchar'));
    await join(planes, step('sum'));
  } else {
    const smooth = bands === 4 ? 'source8a.png' : 'source8.png';
    await vips('affine', at(smooth), step('smooth'), `${width / 900} 0 0 ${height / 700}`, '--oarea', `0 0 ${width} ${height}`);
    const luma = await sample('luma', 0, 14, 'char');
    const chroma = [];
    for (let band = 0; band < bands; band++) chroma.push(await sample(`c${band}`, 0, 8, 'char'));
    await vips('bandjoin', Array(bands).fill(luma).join(' '), step('lumas'));
    fs.rmSync(luma);
    await join(chroma, step('chroma'));
    await vips('add', step('lumas'), step('chroma'), step('grain'));
    await vips('add', step('smooth'), step('grain'), step('sum'));
    for (const part of ['smooth', 'lumas', 'chroma', 'grain']) fs.rmSync(step(part));
  }
  if (deep) {
    await vips('linear', step('sum'), step('wide'), '257', '0');
    await vips('cast', step('wide'), step('short'), 'ushort');
    await vips('copy', step('short'), at(name), '--interpretation', 'rgb16');
    for (const part of ['wide', 'short']) fs.rmSync(step(part));
  } else {
    await vips('cast', step('sum'), at(name), 'uchar');
  }
  fs.rmSync(step('sum'));
  return at(name);
}

const madeFiles = new Map();
function picture(kind, width, height) {
  const { extension, options, deep, alpha, grain, content: what, profiled, cmyk } = kinds[kind];
  const name = `${kind}-${width}x${height}.${extension}`;
  if (!madeFiles.has(name)) {
    const source = deep ? (alpha ? 'source16a.png' : 'source16.png') : alpha ? 'source8a.png' : 'source8.png';
    let making;
    if (grain) making = smoothSources().then(() => grainProfiled(width, height, name, options));
    else if (what && cmyk) making = content(kind, width, height).then((raw) => run('vips', ['icc_export', raw, `${at(name)}[${options}]`, '--output-profile', 'cmyk', '--depth', '16']));
    else if (what && profiled) making = content(kind, width, height).then((raw) => run('vips', ['icc_transform', raw, `${at(name)}[${options}]`, 'srgb']));
    else if (what === 'float') making = content(kind, width, height).then((raw) => run('vips', ['zoom', raw, `${at(name)}[${options}]`, `${width}`, `${height}`]));
    else if (what) making = content(kind, width, height).then((raw) => run('vips', ['copy', raw, `${at(name)}[${options}]`]));
    else {
      making = smoothSources().then(() => run('vips', ['affine', at(source), `${at(name)}[${options}]`, `${width / 900} 0 0 ${height / 700}`,
        '--oarea', `0 0 ${width} ${height}`]));
    }
    madeFiles.set(name, making.then(() => at(name)));
  }
  return madeFiles.get(name);
}

// Made a few at a time (each encoder holds its whole picture), in the table's order.
async function makeAll() {
  const queue = [...rows];
  const maker = async () => {
    for (let row; (row = queue.shift());) await picture(row[0], row[1], row[2]);
  };
  await Promise.all([maker(), maker(), maker()]);
  // The pictures the files were made from are not needed any more.
  for (const name of fs.readdirSync(folder)) if (name.endsWith('.v')) fs.rmSync(at(name));
}

test('photos exported whole are answered within the request memory, and those just past the bound, or whose cost their content sets, refused or answered within it', async (t) => {
  await makeAll();
  for (const [kind, width, height, format, expected, quality = 80, options = {}] of rows) {
    const { mark, peak, watermark: asMarked, ...fields } = options;
    const marked = asMarked ? ` marked with ${mark ? `a ${mark.slice(1).join('x')} picture` : asMarked.mode === 'image' ? 'itself' : `text in ${asMarked.fontName}`}` : '';
    const asked = Object.entries(fields).map(([key, value]) => ` ${key} ${value}`).join('') + marked;
    await t.test(`${kind} ${width}x${height} to ${format} at ${quality}${asked}, ${expected}`, async () => {
      const target = at(`exported.${format}`);
      fs.rmSync(target, { force: true });
      // One service a request, as a host would start for each: its peaks are this export's.
      const service = startService();
      const sourcePath = await picture(kind, width, height);
      const watermark = asMarked && asMarked.mode === 'image'
        ? { ...asMarked, imagePath: mark ? await picture(...mark) : sourcePath } : asMarked;
      const { answer, together, seconds } = await timedTogether(service, {
        id: kind, op: 'export', sourcePath, targetPath: target, format, quality, ...fields, ...(watermark ? { watermark } : {}),
      });
      t.diagnostic(`${kind} ${width}x${height} ${format} ${quality}${asked}: ${answer.error ?? 'answered'}, ${Math.round(together)} MB together, ` +
        `${Math.round(workersPeakMegabytes(service))} MB worker, ${seconds.toFixed(1)} s`);
      if (expected === 'answered' || expected === 'unmarked' || answer.error === undefined) {
        assert.equal(answer.error, undefined);
        const across = fields.orientation >= 5;  // a quarter turn
        assert.deepEqual([answer.width, answer.height, answer.bytes],
          [across ? height : width, across ? width : height, fs.statSync(target).size]);
      } else {
        assert.equal(answer.error, tooLarge);
        assert.equal(fs.existsSync(target), false);
      }
      assert.deepEqual(fs.readdirSync(folder).filter((name) => name.startsWith('.')), [], 'left beside the target');
      const limit = peak && workersBounded ? peak : peakMegabytes;
      assert.ok(peakResidentMegabytes(service) < limit, `${peakResidentMegabytes(service)} MB`);
      if (asMarked && answer.error === undefined) assert.equal(answer.watermarkError, asMarked.fontName === 'No Such Family'
        ? "No Such Family isn't installed on this computer, so the watermark wasn't drawn"
        : expected === 'unmarked' ? `the watermark image couldn't be opened: ${watermark.imagePath}` : undefined);
      if (workersBounded) {
        assert.ok(workersPeakMegabytes(service) < peakMegabytes, `worker ${workersPeakMegabytes(service)} MB`);
        assert.ok(together < limit, `${together} MB with the worker`);
      }
      // The service goes on after a worker ended at its limit.
      const next = await service.request({ id: 'next', op: 'decode', path: at('source8.png'), maxPixel: 64, quality: 80, factsOnly: true });
      assert.deepEqual([next.summary.width, next.summary.height], [900, 700]);
      await service.close();
    });
  }
});
