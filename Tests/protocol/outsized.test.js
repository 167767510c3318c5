// Small files that describe huge pictures, made as the attack made them: a 1 MB photo-sphere PNG of
// 16384 × 8192 at 16 bits a sample, a 2 MB one of 32768 × 16384 at 8 bits, interlaced PNGs of a
// megabyte or two that libpng gives only whole (16-bit RGBA of 20000 × 10000, with and without
// photo-sphere tags, and 8-bit gray of 30000 × 30000), a GIF of 35 bytes whose frame is 16000 ×
// 16000, movies of a few kilobytes in Animation or Cinepak whose track claims 8000 × 8000, and
// movies whose frames are too large to hold: 16-bit RGBA at 8192 × 8192 in FFV1, and 16000 ×
// 16000. Each request is answered in bounded time with the service's peak resident memory (VmHWM
// of the running child) under 1 GB, and the service answers the next request. Beside them, the
// pictures near those bounds that must still be answered: interlaced PNGs of every sample layout
// and flat ones of gigabytes of rows read from their early passes, and photos of 61 to 268
// megapixels that JPEG XL and WebP decode whole or at a reduced scale.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile, execFileSync } = require('node:child_process');
const { promisify } = require('node:util');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder } = require('./helper');
const { bandedPNG, spherePNG, flatPNG, frameGIF, claimingMovie } = require('../TestSupport/outsizedFixtures');
const { catalog } = require('../TestSupport/fixtures');

const folder = temporaryFolder('outsized');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();

// On a quiet machine each answer takes a few seconds; the bound leaves room for one shared by many
// builds (before, the spheres took 15 s and more there, and 2.2 GB). A sanitizer build's code runs
// about three times slower: the 32768 × 16384 sphere took 77 s there beside busy processes.
const answerSeconds = process.env.ASAN_OPTIONS ? 180 : 60;
const peakMegabytes = process.env.ASAN_OPTIONS ? 1600 : 1024;
// The sanitizer's allocator keeps freed blocks in quarantine instead of handing them back.
const restingMegabytes = process.env.ASAN_OPTIONS ? peakMegabytes : 400;

function statusMegabytes(service, field) {
  const status = fs.readFileSync(`/proc/${service.child.pid}/status`, 'utf8');
  return Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(status)[1]) / 1024;
}
const peakResidentMegabytes = (service) => statusMegabytes(service, 'VmHWM');

// The processor time, user and system, the service has spent so far, in seconds.
function processorSeconds(service) {
  const fields = fs.readFileSync(`/proc/${service.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

async function timed(service, request) {
  const start = process.hrtime.bigint();
  const answer = await service.request(request);
  return { answer, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

async function nextAnswered(service) {
  execFileSync('convert', ['-size', '40x30', 'xc:teal', at('next.png')]);
  const next = await service.request({ id: 'next', op: 'decode', path: at('next.png'), maxPixel: 32, quality: 80, factsOnly: true });
  assert.deepEqual([next.summary.width, next.summary.height], [40, 30]);
}

// The 8-bit red of a pixel of a written picture (ImageMagick's limits refuse pictures this large).
function redAt(file, x, y) {
  const pixel = at('pixel.png');
  execFileSync('vips', ['extract_area', file, pixel, String(x), String(y), '1', '1']);
  return execFileSync('convert', [pixel, '-depth', '8', 'rgb:-'])[0];
}

// Asks each road of a picture in turn: each is answered without an error, as its check says, with
// the service's peak under the request memory.
async function answeredWithinMemory(service, name, roads) {
  for (const [index, [request, check]] of roads.entries()) {
    const answer = await service.request({ id: `${name}-${index}`, ...request });
    assert.equal(answer.error, undefined, `${name} ${request.op}: ${answer.error}`);
    check(answer);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name} ${request.op}: ${peakResidentMegabytes(service)} MB`);
  }
}

// Exports the picture at its full size to TIFF and to JPEG: each is written at the picture's size,
// or refused as too large to decode with nothing written, with the service's peak under the request
// memory. (Before, a TIFF was encoded whole into memory beside the decoded picture, and the decoder's
// bound did not count the picture an export keeps: 1.3 GB for a GIF of 100 MP.)
async function fullSizeWithinMemory(service, name, width, height) {
  const tooLarge = 'the picture is too large to decode within the memory a request may hold';
  for (const format of ['tiff', 'jpeg']) {
    const target = at(`${name}-full.${format}`);
    const answer = await service.request({ id: `${name}-${format}`, op: 'export', sourcePath: at(name), targetPath: target, format, quality: 80 });
    if (answer.error === undefined) {
      assert.deepEqual([answer.width, answer.height, answer.bytes], [width, height, fs.statSync(target).size], `${name} ${format}`);
      fs.rmSync(target);
    } else {
      assert.equal(answer.error, tooLarge, `${name} ${format}`);
      assert.equal(fs.existsSync(target), false, `${name} ${format}`);
    }
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name} ${format}: ${peakResidentMegabytes(service)} MB`);
  }
}

test('photo spheres whose rows inflate to gigabytes are written and posted at the size their answers need', async () => {
  const spheres = [['deep.png', 16384, 8192, 16], ['wide.png', 32768, 16384, 8]];
  for (const [name, width, height, depth] of spheres) {
    await spherePNG(at(name), width, height, depth);
    assert.ok(fs.statSync(at(name)).size < 2.5e6, `${name}: ${fs.statSync(at(name)).size} bytes`);
    const views = at(`${name}.views`);
    fs.mkdirSync(views);
    const service = startService();
    const written = await timed(service, { id: 'p', op: 'panorama', path: at(name), targetDirectory: views });
    assert.ok(written.seconds < answerSeconds, `${name}: ${written.seconds} s`);
    assert.deepEqual(written.answer, { id: 'p', kind: 'sphere', width: 16384, height: 8192, files: [path.join(views, '0.jpg')] });
    // The bands of longitude where they were, the first gray in the top quarter's first band.
    const file = path.join(views, '0.jpg');
    const reds = [0.125, 0.375, 0.625, 0.875].map((across) => redAt(file, Math.round(across * 16384), 1000));
    assert.ok(reds.every((red, band) => Math.abs(red - [0x40, 0x80, 0xC0, 0xFF][band]) <= 2), `${name}: ${reds}`);
    const decoded = await timed(service, { id: 'd', op: 'decode', path: at(name), maxPixel: 512, quality: 80 });
    assert.ok(decoded.seconds < answerSeconds, `${name}: ${decoded.seconds} s`);
    assert.deepEqual(decoded.answer.summary, { width, height, format: 'PNG' });
    assert.equal(decoded.answer.exif['{Panorama}'].Projection, 'equirectangular');
    await nextAnswered(service);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
  }
});

test('interlaced PNGs too large to decode whole are read from their early passes on every road', async () => {
  // 16-bit RGBA of 20000 × 10000 (2 GB decoded whole), also as a photo sphere, and 8-bit gray of
  // 30000 × 30000 (900 MB): read at a quarter of their sides where they are asked for whole.
  const pictures = [['deep-interlaced.png', { width: 20000, height: 10000, depth: 16, channels: 4 }, [5000, 2500]],
    ['gray-interlaced.png', { width: 30000, height: 30000, depth: 8, channels: 1 }, [7500, 7500]]];
  for (const [name, shape, [readWidth, readHeight]] of pictures) {
    const { width, height } = shape;
    const plain = await bandedPNG(at(name), { ...shape, interlaced: true });
    assert.ok(fs.statSync(plain).size < 2.5e6, `${name}: ${fs.statSync(plain).size} bytes`);
    const sphere = width === 2 * height ? await bandedPNG(at(`sphere-${name}`), { ...shape, interlaced: true, sphere: true }) : null;
    const thumb = { catalogDb: catalog(at(`${name}.qlry`), { thumbnails: [['t1', fs.readFileSync(plain)]] }), thumbId: 't1' };
    const views = at(`${name}.views`);
    fs.mkdirSync(views);
    const roads = [
      [{ op: 'decode', path: plain, maxPixel: 512, quality: 80 }, (answer) => {
        assert.deepEqual(answer.summary, { width, height, format: 'PNG' });
        assert.ok(answer.webpBase64 && answer.featurePrint && !answer.usedFallback);
      }],
      [{ op: 'export', sourcePath: plain, targetPath: at(`${name}.jpg`), format: 'jpeg', quality: 80, maxWidth: 2048 },
        (answer) => assert.deepEqual([answer.width, answer.height], [2048, 2048 * height / width])],
      [{ op: 'export', sourcePath: plain, sourceThumb: thumb, targetPath: at(`${name}-thumb.jpg`), format: 'jpeg', quality: 80 },
        (answer) => assert.deepEqual([answer.width, answer.height], [readWidth, readHeight])],
      [{ op: 'signature', paths: [plain], thumbs: [thumb] }, (answer) => assert.ok(answer.signatures[0])],
      [{ op: 'analyze', paths: [plain] }, (answer) => assert.ok(answer.analyses[0].featurePrint, JSON.stringify(answer.analyses))],
      [{ op: 'print', paths: [plain] }, (answer) => assert.ok(answer.prints[0], JSON.stringify(answer.printReasons))],
      [{ op: 'preview', path: thumb.catalogDb }, (answer) => assert.ok(answer.pngBase64 && answer.thumbnails === 1)],
    ];
    if (sphere) {
      roads.push([{ op: 'decode', path: sphere, maxPixel: 512, quality: 80, view: { pan: 0, tilt: 0, fov: 90 } },
        (answer) => assert.ok(answer.webpBase64 && answer.exif['{Panorama}'], JSON.stringify(answer).slice(0, 300))]);
      roads.push([{ op: 'panorama', path: sphere, targetDirectory: views }, (answer) => {
        assert.deepEqual(answer, { id: answer.id, kind: 'sphere', width: readWidth, height: readHeight, files: [path.join(views, '0.jpg')] });
        // The bands of longitude where they were, the first gray in the top quarter's first band.
        const reds = [0.125, 0.375, 0.625, 0.875].map((across) => redAt(answer.files[0], Math.round(across * readWidth), Math.round(readHeight / 8)));
        assert.ok(reds.every((red, band) => Math.abs(red - [0x40, 0x80, 0xC0, 0xFF][band]) <= 2), `${name}: ${reds}`);
      }]);
    }
    const service = startService();
    for (const [index, [request, check]] of roads.entries()) {
      const { answer, seconds } = await timed(service, { id: `r${index}`, ...request });
      assert.ok(seconds < answerSeconds, `${name} ${request.op}: ${seconds} s`);
      assert.equal(answer.error, undefined, `${name} ${request.op}`);
      check(answer);
      assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name} ${request.op}: ${peakResidentMegabytes(service)} MB`);
    }
    await nextAnswered(service);
    await service.close();
  }
});

test('a GIF of 35 bytes whose frame would take a gigabyte decoded is refused on every road', async () => {
  const gif = frameGIF(at('frame.gif'), 16000);
  const tooLarge = 'the picture is too large to decode within the memory a request may hold';
  const service = startService();
  const roads = [
    [{ op: 'decode', path: gif, maxPixel: 512, quality: 80 }, (answer) => assert.equal(answer.error, tooLarge)],
    [{ op: 'export', sourcePath: gif, targetPath: at('frame.jpg'), format: 'jpeg', quality: 80, maxWidth: 512 },
      (answer) => assert.equal(answer.error, tooLarge)],
    [{ op: 'signature', paths: [gif] }, (answer) => assert.deepEqual(answer.signatures, [null])],
    [{ op: 'analyze', paths: [gif] }, (answer) => assert.deepEqual(answer.analyses, [{ error: 'the thumbnail bytes did not decode' }])],
  ];
  for (const [index, [request, check]] of roads.entries()) {
    const { answer, seconds } = await timed(service, { id: `g${index}`, ...request });
    assert.ok(seconds < answerSeconds, `${request.op}: ${seconds} s`);
    check(answer);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${request.op}: ${peakResidentMegabytes(service)} MB`);
  }
  assert.equal(fs.existsSync(at('frame.jpg')), false);
  await nextAnswered(service);
  await service.close();
});

test('interlaced PNGs of ordinary sizes decode as their pictures stored row by row', async () => {
  // Made by vips, 16-bit RGBA and 8-bit gray, each beside the same picture without interlace.
  const service = startService();
  for (const [name, format, bands] of [['rgba16', 'ushort', 4], ['gray8', 'uchar', 1]]) {
    const noise = at(`${name}-noise.v`), joined = at(`${name}-bands.v`), made = at(`${name}.v`);
    execFileSync('vips', ['gaussnoise', noise, '640', '480', '--mean', '128', '--sigma', '40']);
    execFileSync('vips', ['bandjoin', Array(bands).fill(noise).join(' '), joined]);
    execFileSync('vips', ['cast', joined, made, format]);
    execFileSync('vips', ['copy', made, `${at(`${name}-interlaced.png`)}[interlace]`]);
    execFileSync('vips', ['copy', made, at(`${name}-stored.png`)]);
    const answers = [];
    for (const file of [`${name}-interlaced.png`, `${name}-stored.png`]) {
      const answer = await service.request({ id: file, op: 'decode', path: at(file), maxPixel: 256, quality: 100, thumbnailOnly: true });
      assert.ok(answer.webpBase64, `${file}: ${JSON.stringify(answer).slice(0, 300)}`);
      answers.push([answer.webpBase64, answer.summary]);
    }
    assert.deepEqual(answers[0], answers[1], name);
  }
  await service.close();
});

test('interlaced PNGs past the whole-decode bound are read from their early passes as vips gives their rows', async () => {
  // Four upright bands of gray, in each way a PNG stores samples that the early-pass reader turns
  // into what vips gives: 16-bit RGBA, 8-bit gray, a palette and 1-bit gray. Each holds more than
  // 512 MB as vips gives it, so an export asked larger than a quarter of its sides comes back read
  // at every fourth pixel of every fourth row, its bands where they were.
  const kinds = [
    ['rgba16', { width: 20000, height: 10000, depth: 16, channels: 4, levels: [0x4000, 0x8000, 0xC000, 0xFFFF] }, [0x40, 0x80, 0xC0, 0xFF]],
    ['gray8', { width: 30000, height: 30000, depth: 8, channels: 1, levels: [0x40, 0x80, 0xC0, 0xFF] }, [0x40, 0x80, 0xC0, 0xFF]],
    ['palette', { width: 24000, height: 8000, depth: 8, palette: true, levels: [0x40, 0x80, 0xC0, 0xFF] }, [0x40, 0x80, 0xC0, 0xFF]],
    ['gray1', { width: 24000, height: 24000, depth: 1, channels: 1, levels: [0, 1, 0, 1] }, [0, 0xFF, 0, 0xFF]],
  ];
  const service = startService();
  for (const [name, shape, expected] of kinds) {
    const file = flatPNG(at(`${name}-banded.png`), { ...shape, interlaced: true });
    const decoded = await service.request({ id: `d-${name}`, op: 'decode', path: file, maxPixel: 256, quality: 80, thumbnailOnly: true });
    assert.deepEqual(decoded.summary, { width: shape.width, height: shape.height, format: 'PNG' }, name);
    const target = at(`${name}-banded.jpg`);
    const exported = await service.request({ id: `e-${name}`, op: 'export', sourcePath: file, targetPath: target, format: 'jpeg',
      quality: 90, maxWidth: shape.width / 4 + 1000 });
    assert.deepEqual([exported.width, exported.height, exported.error], [shape.width / 4, shape.height / 4, undefined], name);
    const reds = [0.125, 0.375, 0.625, 0.875].map((across) => redAt(target, Math.round(across * exported.width), exported.height >> 1));
    assert.ok(reds.every((red, band) => Math.abs(red - expected[band]) <= 2), `${name}: ${reds}`);
  }
  await nextAnswered(service);
  assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${peakResidentMegabytes(service)} MB`);
  await service.close();
});

test('a flat interlaced PNG is judged from the early passes it was read from, at the cost of one that is not flat', async () => {
  // One colour over 16-bit RGBA of 32768 × 32768 (8.6 GB of rows, a file of 13 MB) and over 8-bit
  // gray of 65535 × 32768, each beside the same picture in four bands. A flat picture is tested for
  // a cut file, a banded one is not; the test reads no further than the picture did (before, it
  // inflated every row: seconds more than the picture).
  const shapes = [['rgba16', { width: 32768, height: 32768, depth: 16, channels: 4, levels: [0x8000] }, { levels: [0x4000, 0x8000, 0xC000, 0xFFFF] }],
    ['gray', { width: 65535, height: 32768, depth: 8, channels: 1, levels: [0x80] }, { levels: [0x40, 0x80, 0xC0, 0xFF] }]];
  for (const [name, shape, banding] of shapes) {
    const flat = flatPNG(at(`${name}-flat.png`), { ...shape, interlaced: true });
    const banded = flatPNG(at(`${name}-bands.png`), { ...shape, ...banding, interlaced: true });
    const service = startService();
    const requests = [(file, id) => ({ id, op: 'decode', path: file, maxPixel: 512, quality: 80 }),
      (file, id) => ({ id, op: 'export', sourcePath: file, targetPath: at(`${id}.jpg`), format: 'jpeg', quality: 80, maxWidth: 2048 })];
    for (const [index, made] of requests.entries()) {
      const costs = [];
      for (const file of [banded, flat]) {
        const before = processorSeconds(service);
        const { answer, seconds } = await timed(service, made(file, `${name}-${index}-${path.basename(file, '.png')}`));
        costs.push(processorSeconds(service) - before);
        assert.equal(answer.error, undefined, `${name}: ${JSON.stringify(answer).slice(0, 300)}`);
        assert.ok(seconds < answerSeconds, `${name}: ${seconds} s`);
      }
      const [bandedCost, flatCost] = costs;
      assert.ok(flatCost < 1.5 * bandedCost + 1.5, `${name} ${index}: flat ${flatCost} s, banded ${bandedCost} s of processor time`);
    }
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
  }
});

test('photos as high-resolution cameras write them are answered on every road within the request memory', async () => {
  // Made by vips: 8-bit JPEG XL of 61 and 100 megapixels (libjxl holds about 7 bytes a pixel), a
  // lossy WebP of 12000 × 12000 (libwebp decodes it at the scale asked) and a lossless one of
  // 16383 × 16383 whose palette packs its pixels eight to a word. A bound that counted them past
  // what their libraries hold refused them all. The batch roads decode each picture of their list
  // in turn, and "analyze" twice (for its keywords, then afresh for its print): each decode's
  // pipeline, for JPEG XL the whole decoded picture, was held to the end of the request beside the
  // next decode (1.3 GB for the 100-megapixel picture).
  const run = promisify(execFile);
  const photos = [['61mp.jxl', 9504, 6336, 'Q=90,effort=3', 'JXL'], ['100mp.jxl', 10000, 10000, 'Q=90,effort=3', 'JXL'],
    ['lossy.webp', 12000, 12000, 'Q=80', 'WEBP'], ['lossless.webp', 16383, 16383, 'lossless', 'WEBP']];
  for (const [name, width, height, options, format] of photos) {
    await run('vips', ['black', `${at(name)}[${options}]`, String(width), String(height), '--bands', '3']);
    const service = startService();
    const longer = Math.max(width, height);
    const roads = [
      [{ op: 'decode', path: at(name), maxPixel: 512, quality: 80 }, (answer) => {
        assert.equal(answer.summary.width, width);
        assert.equal(answer.summary.format, format);
        assert.ok(answer.webpBase64 && answer.featurePrint);
      }],
      [{ op: 'export', sourcePath: at(name), targetPath: at(`${name}.jpg`), format: 'jpeg', quality: 80, maxWidth: 2048 },
        (answer) => assert.deepEqual([answer.width, answer.height], [Math.round(2048 * width / longer), Math.round(2048 * height / longer)])],
      [{ op: 'signature', paths: [at(name), at(name)] }, (answer) => assert.ok(answer.signatures.every(Boolean))],
      [{ op: 'print', paths: [at(name), at(name)] }, (answer) => assert.deepEqual(answer.printSizes, [longer, longer])],
      [{ op: 'analyze', paths: [at(name)] }, (answer) => assert.ok(answer.analyses[0].featurePrint, JSON.stringify(answer.analyses))],
    ];
    await answeredWithinMemory(service, name, roads);
    // Once the answers are out, what they held is given back: the next request finds the service
    // under 100 MB, far from the 500 to 700 MB of one of these decodes.
    await nextAnswered(service);
    assert.ok(statusMegabytes(service, 'VmRSS') < restingMegabytes, `${name}: ${statusMegabytes(service, 'VmRSS')} MB resident`);
    await service.close();
    // The largest JPEG XL, exported at its full size: a service of its own, its peak its alone.
    if (name === '100mp.jxl') {
      const whole = startService();
      await fullSizeWithinMemory(whole, name, width, height);
      await whole.close();
    }
    fs.rmSync(at(name));
  }
});

test('photos decoded whole are judged by what their coding costs, and answered within the request memory', async () => {
  // Made by vips: an 8-bit HEIC of 12000 × 9000 (108 MP, as phone sensors write them) and a 10-bit
  // one of 8640 × 6480, decoded at about 6 and 12.6 bytes a pixel, and a GIF of 7000 × 7000 at
  // about 9: a bound that counted every HEIF at 12 and every GIF at 20 refused them. The HEIC
  // pictures are exported at their full size too. (A lossless
  // JPEG XL of 100 MP, which libjxl may hold at 15 bytes a pixel, takes its encoder gigabytes and
  // minutes to make: its coding is read in the picture layer's tests, its peak in scripts/bounds.)
  const run = promisify(execFile);
  const pictures = [
    ['108mp.heic', 12000, 9000, 'bitdepth=8,effort=0', 'HEIC'],
    ['deep.heic', 8640, 6480, 'bitdepth=10,effort=0', 'HEIC'],
    ['49mp.gif', 7000, 7000, '', 'GIF'],
  ];
  const exportedWhole = ['108mp.heic', 'deep.heic'];
  await Promise.all(pictures.map(([name, width, height, options]) =>
    run('vips', ['black', `${at(name)}[${options}]`, String(width), String(height), '--bands', '3'])));
  for (const [name, width, height, , format] of pictures) {
    const service = startService();
    const longer = Math.max(width, height);
    const roads = [
      [{ op: 'decode', path: at(name), maxPixel: 512, quality: 80 }, (answer) => {
        assert.deepEqual([answer.summary.width, answer.summary.height, answer.summary.format], [width, height, format]);
        assert.ok(answer.webpBase64 && answer.featurePrint);
      }],
      [{ op: 'export', sourcePath: at(name), targetPath: at(`${name}.jpg`), format: 'jpeg', quality: 80, maxWidth: 2048 },
        (answer) => assert.deepEqual([answer.width, answer.height], [Math.round(2048 * width / longer), Math.round(2048 * height / longer)])],
    ];
    await answeredWithinMemory(service, name, roads);
    await nextAnswered(service);
    await service.close();
    if (exportedWhole.includes(name)) {
      const whole = startService();
      await fullSizeWithinMemory(whole, name, width, height);
      await whole.close();
    }
    fs.rmSync(at(name));
  }
});

test('a GIF of 100 megapixels, the largest answered, is exported at its full size within the request memory', async () => {
  // Made by vips. Before, its TIFF was encoded whole into memory beside the decoded picture: 1.3 GB.
  await promisify(execFile)('vips', ['black', at('100mp.gif'), '10000', '10000', '--bands', '3']);
  const service = startService();
  await fullSizeWithinMemory(service, '100mp.gif', 10000, 10000);
  await nextAnswered(service);
  await service.close();
  fs.rmSync(at('100mp.gif'));
});

test('a movie of a few kilobytes claiming 8000 × 8000 frames is refused before a frame is drawn', async () => {
  for (const codec of ['qtrle', 'cinepak']) {
    const movie = claimingMovie(at(`${codec}.mov`), codec, 8000);
    assert.ok(fs.statSync(movie).size < 10000);
    const service = startService();
    const requests = [
      { op: 'export', sourcePath: movie, targetPath: at(`${codec}.jpg`), format: 'jpeg', quality: 80 },
      { op: 'export', sourcePath: movie, targetPath: at(`${codec}.png`), format: 'png', quality: 80, maxWidth: 256 },
      { op: 'decode', path: movie, maxPixel: 512, quality: 80 },
      { op: 'signature', paths: [movie] },
    ];
    for (const [index, request] of requests.entries()) {
      const { answer, seconds } = await timed(service, { id: `m${index}`, ...request });
      assert.ok(seconds < answerSeconds, `${codec} ${request.op}: ${seconds} s`);
      if (request.op === 'signature') assert.deepEqual(answer.signatures, [null]);
      else assert.match(answer.error, /^no frame of the video could be drawn: the track claims frames of 8000 × 8000 pixels, more than its \d+ bytes of samples can fill$/);
    }
    assert.equal(fs.existsSync(at(`${codec}.jpg`)), false);
    // The same movie as written, 64 × 64, is drawn.
    const honest = at(`honest-${codec}.mov`);
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x64:rate=1', '-frames:v', '2', '-c:v', codec, honest]);
    const drawn = await service.request({ id: 'h', op: 'export', sourcePath: honest, targetPath: at(`honest-${codec}.png`), format: 'png', quality: 80 });
    assert.deepEqual([drawn.width, drawn.height, drawn.error], [64, 64, undefined]);
    await nextAnswered(service);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${codec}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
  }
});

test('movies whose frames are too large to hold are refused on every road, saying so', async () => {
  const ffmpeg = (...args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args]);
  // One flat frame of 16-bit RGBA: under 3 MB of FFV1 that decode to 512 MB.
  const deep = at('deep.mov');
  ffmpeg('-f', 'lavfi', '-i', 'color=c=0x336699:s=8192x8192:r=1:d=1', '-pix_fmt', 'rgba64le', '-c:v', 'ffv1', deep);
  // One gray PNG frame of 16000 × 16000.
  const wide = at('wide.mov');
  execFileSync('vips', ['black', at('wide-frame.png'), '16000', '16000']);
  ffmpeg('-i', at('wide-frame.png'), '-c:v', 'copy', wide);
  const movies = [
    [deep, 'the frames of 8192 × 8192 pixels at 64 bits are too large: the decoder would hold 2 of them, 1024 MB, more than the 896 MB of a request\'s 1024 MB that its frames may take'],
    [wide, 'the frames of 16000 × 16000 pixels are too large: more than the 8192 × 8192 pixels a frame may have'],
  ];
  const equirectangular = { Projection: 'equirectangular' };
  for (const [movie, refusal] of movies) {
    const name = path.basename(movie);
    const service = startService();
    const requests = [
      { op: 'decode', path: movie, maxPixel: 512, quality: 80 },
      { op: 'decode', path: movie, maxPixel: 512, quality: 80, seconds: 0 },
      { op: 'export', sourcePath: movie, targetPath: at(`${name}.png`), format: 'png', quality: 80 },
      { op: 'export', sourcePath: movie, targetPath: at(`${name}.tiff`), format: 'tiff', quality: 80 },
      { op: 'export', sourcePath: movie, targetPath: at(`${name}.sphere.png`), format: 'png', quality: 80, projection: equirectangular },
      { op: 'signature', paths: [movie], projections: [equirectangular] },
    ];
    for (const [index, request] of requests.entries()) {
      const { answer, seconds } = await timed(service, { id: `r${index}`, ...request });
      assert.ok(seconds < answerSeconds, `${name} ${request.op}: ${seconds} s`);
      if (request.op === 'signature') assert.deepEqual(answer.signatures, [null], name);
      else assert.equal(answer.error, `no frame of the video could be drawn: ${refusal}`, `${name} ${request.op}`);
    }
    await nextAnswered(service);
    assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${name}: ${peakResidentMegabytes(service)} MB`);
    await service.close();
  }
  // Frames that fit are drawn: 16 bits at 256 × 256, and three 8-bit RGBA PNG frames of 8192 × 8192
  // (256 MB each), two of which the decoder holds at a time.
  const small = at('small.mov');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=256x256:rate=1', '-frames:v', '1', '-pix_fmt', 'rgba64le', '-c:v', 'ffv1', small);
  const large = at('large.mov');
  execFileSync('vips', ['black', at('large-frame.png'), '8192', '8192', '--bands', '4']);
  ffmpeg('-loop', '1', '-i', at('large-frame.png'), '-frames:v', '3', '-c:v', 'copy', large);
  const service = startService();
  const drawn = await service.request({ id: 's', op: 'export', sourcePath: small, targetPath: at('small.png'), format: 'png', quality: 80 });
  assert.deepEqual([drawn.width, drawn.height, drawn.error], [256, 256, undefined]);
  const poster = await service.request({ id: 'l', op: 'decode', path: large, maxPixel: 512, quality: 80 });
  assert.deepEqual([poster.error, poster.frameBlank, poster.summary.width], [undefined, true, 8192]);
  assert.ok(peakResidentMegabytes(service) < peakMegabytes, `large.mov: ${peakResidentMegabytes(service)} MB`);
  await service.close();
});
