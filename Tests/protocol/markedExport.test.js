// Exports marked with a picture, driven through the real quillory-decode. The mark is read once the
// picture is decoded, in the process that draws it (the export worker for a picture whose cost must
// be measured), and what reading it holds is told from its header first: a mark that cannot be held
// beside the picture is never read, and the picture is written without it, the mark said to be one
// that couldn't be opened; any other mark is drawn where it lands.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  DecodeService, serviceStarter, temporaryFolder, timedTogether, measured, workers, peakResidentMegabytes,
} = require('./helper');
const { pdfFile, stream } = require('../TestSupport/pdfFile');

const folder = temporaryFolder('markedExport');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();
const unopened = (mark) => `the watermark image couldn't be opened: ${mark}`;
const peakMegabytes = process.env.ASAN_OPTIONS ? 1600 : 1024;

const vips = (...words) => execFileSync('vips', words);

// A photo-like JPEG: ImageMagick's plasma at the size, with the writer's options given.
function photo(name, width, height, ...options) {
  execFileSync('convert', ['-seed', '5', '-size', `${width}x${height}`, 'plasma:fractal', '-quality', '92', ...options,
    at(name)]);
  return at(name);
}

// A float scRGB TIFF of noise about mid-gray in each of three bands: a picture whose export's cost
// must be measured, so the export worker decodes and draws it.
function floatNoise(name, width, height) {
  const bands = [0, 1, 2].map((band) => {
    vips('gaussnoise', at(`${name}-${band}.v`), `${width}`, `${height}`, '--mean', '0.4', '--sigma', '0.15');
    return at(`${name}-${band}.v`);
  });
  vips('bandjoin', bands.join(' '), at(`${name}-joined.v`));
  vips('cast', at(`${name}-joined.v`), at(`${name}-float.v`), 'float');
  vips('copy', at(`${name}-float.v`), at(name), '--interpretation', 'scrgb');
  for (const part of [...bands, at(`${name}-joined.v`), at(`${name}-float.v`)]) fs.rmSync(part);
  return at(name);
}

// A progressive JPEG of one gray of any size, written byte by byte (an encoder would hold every
// block of it): three components at full resolution, and a single scan of their DC coefficients,
// each 0 and coded in one bit. Its decoder holds 128 bytes for every block of every component
// before it gives a row.
function grayProgressiveJpeg(name, width, height) {
  const segment = (marker, body) => Buffer.from([0xFF, marker, (body.length + 2) >> 8, (body.length + 2) & 0xFF,
    ...body]);
  const quantization = segment(0xDB, [0, ...Array(64).fill(1)]);
  const frame = segment(0xC2, [8, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 3,
    1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0]);
  // One code, "0", for a difference of 0.
  const dcTable = segment(0xC4, [0x00, 1, ...Array(15).fill(0), 0]);
  const scan = segment(0xDA, [3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 0, 0]);
  const bits = Math.ceil(width / 8) * Math.ceil(height / 8) * 3;
  const data = Buffer.alloc(Math.ceil(bits / 8));
  if (bits % 8) data[data.length - 1] = 0xFF >> (bits % 8);  // the last byte filled with ones
  fs.writeFileSync(at(name), Buffer.concat([Buffer.from([0xFF, 0xD8]), quantization, frame, dcTable, scan, data,
    Buffer.from([0xFF, 0xD9])]));
  return at(name);
}

// A one-page PDF of a side of `points`, filled with one colour (0.2 0.4 0.7): a page's size is
// told by the document, not by how much it draws.
function filledPage(name, points) {
  const content = `0.2 0.4 0.7 rg 0 0 ${points} ${points} re f`;
  fs.writeFileSync(at(name), pdfFile(['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${points} ${points}] /Contents 4 0 R >>`, stream('', content)]));
  return at(name);
}

// A QuickDraw picture (version 2) whose frame is 30000 x 30000, painted red all over: its size is
// known only once it is read.
function hugeQuickDraw(name) {
  const words = (...values) => Buffer.from(values.flatMap((value) => [(value >> 8) & 0xFF, value & 0xFF]));
  fs.writeFileSync(at(name), Buffer.concat([Buffer.alloc(512), words(0, 0, 0, 30000, 30000),
    words(0x0011, 0x02FF, 0x0C00, 0xFFFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), words(0x001A, 0xFFFF, 0, 0),
    words(0x0031, 0, 0, 30000, 30000), words(0x00FF)]));
  return at(name);
}

// The 8-bit RGB samples of a part of a file (all of it without a geometry), as ImageMagick reads it.
function samples(file, geometry) {
  return execFileSync('convert', [file, ...(geometry ? ['-crop', geometry, '+repage'] : []), '-depth', '8', 'rgb:-'],
    { maxBuffer: 1 << 28 });
}

// How far apart two runs of samples are on average, in levels of 255.
function meanDifference(a, b) {
  assert.equal(a.length, b.length);
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}

// The mark sits in the top-left corner, at its natural size, over whatever was there.
const corner = { mode: 'image', horizontal: 'left', vertical: 'top', offset: 0, opacity: 100 };

test('a picture exported by the worker draws its mark picture, read there, and may be its own mark', async (t) => {
  const source = floatNoise('float.tif', 3000, 2000);
  const mark = photo('mark.jpg', 600, 400);
  const service = startService();
  const exported = async (id, watermark) => {
    const targetPath = at(`${id}.jpg`);
    const { answer, together } = await timedTogether(service, {
      id, op: 'export', sourcePath: source, targetPath, format: 'JPEG', quality: 95,
      ...(watermark ? { watermark } : {}),
    });
    t.diagnostic(`${id}: ${answer.error ?? 'answered'}, ${Math.round(together)} MB with the worker`);
    assert.ok(together < peakMegabytes, `${id}: ${Math.round(together)} MB with the worker`);
    return { answer, targetPath };
  };
  const written = (id, targetPath) => ({
    id, width: 3000, height: 2000, format: 'JPEG', bytes: fs.statSync(targetPath).size,
  });
  // The same part of two files, how far apart.
  const apart = (one, other, geometry) => meanDifference(samples(one, geometry), samples(other, geometry));
  const plain = await exported('plain');
  assert.deepEqual(plain.answer, written('plain', plain.targetPath));
  assert.ok(workers(service).length > 0, 'exported without a worker');

  const marked = await exported('marked', { ...corner, imagePath: mark });
  assert.deepEqual(marked.answer, written('marked', marked.targetPath));
  // Under the mark its pixels, not the picture's; elsewhere the picture as exported without it.
  assert.ok(meanDifference(samples(marked.targetPath, '600x400+0+0'), samples(mark)) < 8, 'no mark in its corner');
  assert.ok(apart(marked.targetPath, plain.targetPath, '600x400+0+0') > 20, 'the picture in the corner');
  assert.ok(apart(marked.targetPath, plain.targetPath, '600x400+2400+1600') < 1, 'drawn away from its corner');

  // The picture as its own mark, 20 pixels in from the bottom-right corner: it fits beside itself
  // (a float picture read whole with its tone-mapped copy) and is drawn over itself.
  const itself = await exported('itself', { mode: 'image', imagePath: source });
  assert.deepEqual(itself.answer, written('itself', itself.targetPath));
  assert.ok(apart(itself.targetPath, plain.targetPath, '600x400+1200+800') > 20, 'not drawn over itself');
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

// A progressive mark's decoder holds the coefficients of every block of it whatever part lands, but
// only while the part is read: they are let go before the part is made drawable. 744 MiB for one of
// 13000 x 10000 fit beside a picture of 17.5 megapixels and the part as read, though not with the
// part made drawable as well, so the export is answered and the mark drawn. 825 MiB for one of
// 13600 x 10600 do not fit beside the picture and the part even then; 961 MB for one of
// 14000 x 12000 are past what any decode may hold. Each of those is told from the headers alone and
// never read: the picture is written without it.
test('a progressive mark is held to the bound while its part is read, and left out where it cannot be', async (t) => {
  photo('scene.png', 900, 700);
  vips('affine', at('scene.png'), `${at('picture.jpg')}[Q=90]`, `${5000 / 900} 0 0 ${3500 / 700}`,
    '--oarea', '0 0 5000 3500');
  const request = (id, imagePath) => ({
    id, op: 'export', sourcePath: at('picture.jpg'), targetPath: at(`${id}.jpg`), format: 'JPEG', quality: 90,
    watermark: { ...corner, imagePath },
  });
  const refusing = startService();
  const small = photo('smallMark.jpg', 800, 600, '-interlace', 'JPEG', '-sampling-factor', '1x1');
  const answered = await measured(refusing, request('small', small));
  const plain = await measured(refusing, { ...request('plain', small), watermark: undefined });
  assert.deepEqual(answered.answer,
    { id: 'small', width: 5000, height: 3500, format: 'JPEG', bytes: fs.statSync(at('small.jpg')).size });
  const marks = [
    ['beside the picture', 13600, 10600],
    ['past any decode', 14000, 12000],
  ];
  for (const [id, width, height] of marks) {
    await t.test(`${width}x${height}, ${id}`, async () => {
      const mark = grayProgressiveJpeg(`${width}x${height}.jpg`, width, height);
      const unmarked = await measured(refusing, request(id, mark));
      t.diagnostic(`${id}: written unmarked in ${unmarked.processorSeconds} s of processor time; ` +
        `${Math.round(peakResidentMegabytes(refusing))} MB at most`);
      assert.deepEqual(unmarked.answer, {
        id, width: 5000, height: 3500, format: 'JPEG', bytes: fs.statSync(at(`${id}.jpg`)).size,
        watermarkError: unopened(mark),
      });
      assert.deepEqual(fs.readdirSync(folder).filter((name) => name.startsWith('.')), [], 'left in the folder');
      // The mark was not read (its coefficients alone take 825 MiB or more): the picture as written
      // unmarked.
      const notRead = process.env.ASAN_OPTIONS ? 700 : 500;
      assert.ok(peakResidentMegabytes(refusing) < notRead, `${Math.round(peakResidentMegabytes(refusing))} MB`);
      assert.ok(fs.readFileSync(at(`${id}.jpg`)).equals(fs.readFileSync(at('plain.jpg'))), 'not the picture unmarked');
    });
  }
  {
    const { stderr } = await refusing.close();
    assert.equal(stderr, '');
  }

  await t.test('13000x10000, drawn', async () => {
    const fitting = startService();
    const mark = grayProgressiveJpeg('13000x10000.jpg', 13000, 10000);
    const { answer } = await measured(fitting, request('drawn', mark));
    t.diagnostic(`drawn: ${Math.round(peakResidentMegabytes(fitting))} MB at most`);
    assert.deepEqual(answer,
      { id: 'drawn', width: 5000, height: 3500, format: 'JPEG', bytes: fs.statSync(at('drawn.jpg')).size });
    assert.ok(peakResidentMegabytes(fitting) < peakMegabytes, `${Math.round(peakResidentMegabytes(fitting))} MB`);
    // The mark's gray over the picture's top-left corner, the picture elsewhere.
    const corner = samples(at('drawn.jpg'), '400x300+0+0');
    assert.ok(meanDifference(corner, Buffer.alloc(corner.length, 128)) < 3, 'no gray mark in the corner');
    const { stderr } = await fitting.close();
    assert.equal(stderr, '');
  });
});

// A BMP of one colour, which only the system's thumbnailer reads: it runs beneath the service, and
// what it holds is the request's too.
function thumbnailersPicture(name, width, height) {
  execFileSync('convert', ['-size', `${width}x${height}`, 'xc:#3366aa', '-type', 'TrueColor', `BMP3:${at(name)}`]);
  return at(name);
}

// A mark whose part is read by its rows holds that part, however large the mark: a flat part of a
// whole file is what decoding all of it would give there, and is not decoded whole to be looked at
// again (a 16000 x 16000 PNG of black holds 732 MiB decoded). A mark no decoder's forecast covers, a
// drawing, is counted from the size it declares before it is drawn: one of 12000 x 8000 would hold
// its drawing several times over beneath the service and in it, and is drawn only where it lands;
// a small one is drawn whole at its declared size. A mark only the system's thumbnailer reads is
// drawn by it beneath the service, and what it holds there is counted with the request.
test('a mark is counted from what its file says: a flat mark read by its rows, a drawing by its declared size', async (t) => {
  const source = photo('small.jpg', 1200, 900);
  vips('black', at('black.png'), '16000', '16000', '--bands', '3');
  const drawing = (name, width, height) => {
    fs.writeFileSync(at(name), `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" ` +
      'viewBox="0 0 120 80"><rect width="120" height="80" fill="#3366aa"/></svg>');
    return at(name);
  };
  const request = (id, imagePath) => ({
    id, op: 'export', sourcePath: source, targetPath: at(`${id}.png`), format: 'PNG', quality: 90,
    watermark: { ...corner, imagePath },
  });
  const rows = [
    // id, mark, answered, most megabytes, the colour under the mark's corner
    ['flat', at('black.png'), true, process.env.ASAN_OPTIONS ? 700 : 256, [0, 0, 0]],
    ['drawing', drawing('small.svg', 300, 200), true, process.env.ASAN_OPTIONS ? 700 : 300, [0x33, 0x66, 0xaa]],
    ['large drawing', drawing('large.svg', 12000, 8000), true, process.env.ASAN_OPTIONS ? 700 : 256, [0x33, 0x66, 0xaa]],
    ['large page', filledPage('large.pdf', 14400), true, process.env.ASAN_OPTIONS ? 700 : 256, [51, 102, 179]],
    ['picture only the thumbnailer reads', thumbnailersPicture('thumbnailers.bmp', 2000, 1500), true,
      process.env.ASAN_OPTIONS ? 700 : 256, [0x33, 0x66, 0xaa]],
  ];
  for (const [id, mark, answered, most, colour] of rows) {
    await t.test(id, async () => {
      const service = startService();
      const { answer, together } = await timedTogether(service, request(id, mark));
      t.diagnostic(`${id}: ${answer.error ?? 'answered'}, ${Math.round(together)} MB with what it started`);
      assert.ok(together < most, `${Math.round(together)} MB`);
      if (answered) {
        assert.deepEqual(answer, { id, width: 1200, height: 900, format: 'PNG', bytes: fs.statSync(at(`${id}.png`)).size });
        const under = samples(at(`${id}.png`), '100x100+50+50');
        assert.ok(meanDifference(under, Buffer.from(Array(10000).fill(colour).flat())) < 2, 'not drawn at its corner');
        // Drawn at its natural size: the picture as it is beyond a small one (the photo's own samples,
        // read by ImageMagick, stand within a level of the export's), the mark all over a large one.
        const beyond = samples(at(`${id}.png`), '100x100+400+300');
        if (id !== 'drawing') {
          const all = Buffer.from(Array(10000).fill(colour).flat());
          assert.ok(meanDifference(beyond, all) < 2, 'not drawn all over');
        }
        else assert.ok(meanDifference(beyond, samples(source, '100x100+400+300')) < 2, 'drawn past its size');
      }
      const { stderr } = await service.close();
      assert.equal(stderr, '');
    });
  }
});

// A mark no road can hold beside the picture, told by its file before it is read or found once read,
// is left out on every road, and the export written and answered as it is unmarked, byte for byte (a
// deep picture kept deep, as it is unmarked): a drawing larger than a bitmap's side, a QuickDraw
// picture whose frame is known only once it is read, a progressive JPEG whose coefficients no decode
// may hold, and that mark on a picture the export's worker draws.
test('a mark too large for any road is left out and the picture written without it', async (t) => {
  const source = photo('under.jpg', 1200, 900);
  const float = floatNoise('underFloat.tif', 1500, 1000);
  vips('black', at('deepBlack.v'), '600', '400', '--bands', '4');
  vips('linear', at('deepBlack.v'), at('deepGray.v'), '1 1 1 1', '9000 20000 40000 65535');
  vips('cast', at('deepGray.v'), at('deepCast.v'), 'ushort');
  vips('copy', at('deepCast.v'), at('deep.png'), '--interpretation', 'rgb16');
  const progressive = grayProgressiveJpeg('past.jpg', 14000, 12000);
  fs.writeFileSync(at('past.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="20000">' +
    '<rect width="20000" height="20000" fill="#3366aa"/></svg>');
  const rows = [
    // id, picture, mark, its size, what the request adds
    ['drawing past a bitmap', source, at('past.svg'), [1200, 900]],
    ['QuickDraw picture', source, hugeQuickDraw('huge.pict'), [1200, 900]],
    ['progressive JPEG', source, progressive, [1200, 900]],
    ['progressive JPEG in the worker', float, progressive, [1500, 1000]],
    ['drawing past a bitmap on a deep picture kept deep', at('deep.png'), at('past.svg'), [600, 400], { keepDepth: true }],
  ];
  const service = startService();
  for (const [id, picture, mark, [width, height], more] of rows) {
    await t.test(id, async () => {
      const request = (name, watermark) => ({
        id: name, op: 'export', sourcePath: picture, targetPath: at(`${name}.png`), format: 'PNG', quality: 90,
        ...more, ...(watermark ? { watermark } : {}),
      });
      const { answer, together } = await timedTogether(service, request(id, { ...corner, imagePath: mark }));
      t.diagnostic(`${id}: ${answer.watermarkError ?? answer.error ?? 'drawn'}, ${Math.round(together)} MB with its workers`);
      assert.deepEqual(answer, {
        id, width, height, format: 'PNG', bytes: fs.statSync(at(`${id}.png`)).size, watermarkError: unopened(mark),
      });
      assert.ok(together < peakMegabytes, `${Math.round(together)} MB`);
      // The picture as it is written unmarked.
      const unmarked = await timedTogether(service, request(`${id} unmarked`));
      const { watermarkError, ...written } = answer;
      assert.deepEqual(unmarked.answer, { ...written, id: `${id} unmarked` });
      assert.ok(fs.readFileSync(at(`${id}.png`)).equals(fs.readFileSync(at(`${id} unmarked.png`))), 'not as unmarked');
    });
  }
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});

// At the edge of the request's memory (lowered for the test, so that the picture stays small), an
// export measured in its worker holds, until its picture is decoded, what the same export unmarked
// holds: nothing of its mark is looked at before, neither there nor in the service beside it (a
// drawing's renderer that told its size would stay beneath the service). Once the decoder has let
// go, the mark is counted with what is really held then: a 64 x 48 logo as PNG and a small drawing,
// whose reading holds little, are drawn; the logo as XPM, which only the system's thumbnail reads
// (its road counted at 64 MiB of its own), cannot be held and is left out, the export written and
// answered as its unmarked twin is, byte for byte.
test('an export at the edge of the request\'s memory leaves out a mark it cannot hold, as written unmarked', async (t) => {
  if (process.env.ASAN_OPTIONS) {
    t.skip('the sanitizer build\'s workers go without their memory watch');
    return;
  }
  const source = floatNoise('edge.tif', 1000, 750);
  execFileSync('convert', ['-size', '64x48', 'xc:#ff0000', at('edgeLogo.png')]);
  execFileSync('convert', [at('edgeLogo.png'), at('edgeLogo.xpm')]);
  fs.writeFileSync(at('edgeLogo.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100" ' +
    'viewBox="0 0 120 80"><rect width="120" height="80" fill="#3366aa"/></svg>');
  const request = (id, imagePath) => ({
    id, op: 'export', sourcePath: source, targetPath: at(`${id}.jpg`), format: 'JPEG', quality: 90,
    ...(imagePath ? { watermark: { mode: 'image', imagePath, opacity: 60 } } : {}),
  });
  // The most the service and its worker hold for the export unmarked, and the bound just past it:
  // what the worker may hold beside the service's share is that, 16 MiB for its looks and 24 more.
  let bound;
  {
    const free = startService();
    const { answer, workerMegabytes } = await timedTogether(free, request('free'));
    assert.equal(answer.error, undefined);
    bound = Math.ceil(peakResidentMegabytes(free) + workerMegabytes) + 16 + 24;
    t.diagnostic(`unmarked: ${Math.round(peakResidentMegabytes(free))} MB in the service, ${Math.round(workerMegabytes)} ` +
      `MB in its worker; the request held to ${bound} MiB`);
    await free.close();
  }
  // Each export in a service of its own, as the bound is measured.
  const atTheEdge = async (id, imagePath) => {
    const service = new DecodeService({ env: { ...process.env, QUILLORY_TEST_REQUEST_MEBIBYTES: `${bound}` } });
    const { answer } = await timedTogether(service, request(id, imagePath));
    const { stderr } = await service.close();
    assert.equal(stderr, '');
    return answer;
  };
  const twin = await atTheEdge('twin');
  assert.equal(twin.error, undefined, 'the export unmarked refused at the edge');
  const unmarked = fs.readFileSync(at('twin.jpg'));
  const xpm = await atTheEdge('xpm', at('edgeLogo.xpm'));
  assert.deepEqual(xpm, { ...twin, id: 'xpm', watermarkError: unopened(at('edgeLogo.xpm')) });
  assert.ok(fs.readFileSync(at('xpm.jpg')).equals(unmarked), 'not the picture as written unmarked');
  for (const id of ['png', 'svg']) {
    const drawn = await atTheEdge(id, at(`edgeLogo.${id}`));
    assert.deepEqual(drawn, { ...twin, id, bytes: fs.statSync(at(`${id}.jpg`)).size }, id);
    assert.ok(!fs.readFileSync(at(`${id}.jpg`)).equals(unmarked), `${id}: the mark left out`);
  }
});

// The test setting that lowers the request's memory is read whole: a value that is not a number
// of mebibytes (a number with letters after it, or none) is ignored with one line of the service's
// own on standard error, and the request keeps its gigabyte; a small one refuses an ordinary export
// measured in its worker.
test('the setting that lowers the request\'s memory for tests is read whole, or ignored and said so', async (t) => {
  if (process.env.ASAN_OPTIONS) {
    t.skip('the sanitizer build\'s workers go without their memory watch');
    return;
  }
  const source = floatNoise('setting.tif', 1500, 1000);
  for (const [value, written] of [['64abc', true], ['0', true], ['', true], ['20', false]]) {
    const service = new DecodeService({ env: { ...process.env, QUILLORY_TEST_REQUEST_MEBIBYTES: value } });
    const answer = await service.request({
      id: value, op: 'export', sourcePath: source, targetPath: at('setting.jpg'), format: 'JPEG', quality: 90,
    });
    const { stderr } = await service.close();
    t.diagnostic(`${JSON.stringify(value)}: ${answer.error ?? 'written'}`);
    if (written) {
      assert.equal(answer.error, undefined, `${JSON.stringify(value)}: refused`);
      assert.deepEqual(answer, { id: value, width: 1500, height: 1000, format: 'JPEG', bytes: fs.statSync(at('setting.jpg')).size });
      assert.equal(stderr, `quillory-decode: QUILLORY_TEST_REQUEST_MEBIBYTES=${value} is not a number of mebibytes and is ` +
        'ignored: a request may hold its gigabyte\n', value);
    } else {
      assert.equal(answer.error, 'the picture is too large to decode within the memory a request may hold', value);
      assert.equal(stderr, '', value);
    }
  }
});

// At the edge of the request's memory (lowered for the test, as above), a text's layout is counted
// with what the export's worker really holds once the picture is decoded: a line of 2,000,000
// characters, whose places and glyph runs take about a hundred megabytes, cannot be held and is
// left out, the export written and answered as its unmarked twin, byte for byte, with the text
// said to be too long to draw within the memory; a short text at 240 px is drawn.
test('an export at the edge of the request\'s memory leaves out a text line it cannot hold, as written unmarked', async (t) => {
  if (process.env.ASAN_OPTIONS) {
    t.skip('the sanitizer build\'s workers go without their memory watch');
    return;
  }
  const source = floatNoise('textEdge.tif', 1000, 750);
  const long = 'mark '.repeat(400000);
  const request = (id, text, fontPx) => ({
    id, op: 'export', sourcePath: source, targetPath: at(`${id}.jpg`), format: 'JPEG', quality: 90,
    ...(text ? { watermark: { mode: 'text', text, fontName: 'DejaVu Sans', fontPx, opacity: 60 } } : {}),
  });
  let bound;
  {
    const free = startService();
    const { answer, workerMegabytes } = await timedTogether(free, request('textFree'));
    assert.equal(answer.error, undefined);
    bound = Math.ceil(peakResidentMegabytes(free) + workerMegabytes) + 16 + 24;
    t.diagnostic(`the request held to ${bound} MiB`);
    await free.close();
  }
  const atTheEdge = async (id, text, fontPx) => {
    const service = new DecodeService({ env: { ...process.env, QUILLORY_TEST_REQUEST_MEBIBYTES: `${bound}` } });
    const { answer } = await timedTogether(service, request(id, text, fontPx));
    const { stderr } = await service.close();
    assert.equal(stderr, '');
    return answer;
  };
  const twin = await atTheEdge('textTwin');
  assert.equal(twin.error, undefined, 'the export unmarked refused at the edge');
  const line = await atTheEdge('textLong', long, 8);
  assert.deepEqual(line, { ...twin, id: 'textLong', watermarkError: `the watermark text of ${long.length} characters is ` +
    'too long to draw within the memory an export may use, so the watermark wasn\'t drawn' });
  assert.ok(fs.readFileSync(at('textLong.jpg')).equals(fs.readFileSync(at('textTwin.jpg'))), 'not the picture as written unmarked');
  const short = await atTheEdge('textShort', '© Red 2026', 240);
  assert.deepEqual(short, { ...twin, id: 'textShort', bytes: fs.statSync(at('textShort.jpg')).size });
  assert.ok(!fs.readFileSync(at('textShort.jpg')).equals(fs.readFileSync(at('textTwin.jpg'))), 'the short text left out');
});

// The request's own text is counted in the request's memory where it is held, in the service (the
// line read, the request read from it, the job's words) and in its worker (the words as they came,
// as parsed and as read): at the edge of the request's memory (lowered, as above, with room beside
// for eight copies of the text), a line of
// 6,000,000 words, 30 MB, whose layout no export could hold beside it, is left out with the text
// said to be too long, the export written as its unmarked twin, byte for byte, and the service and
// its workers never hold more together than the request may.
test('a line of megabytes is counted where the request holds it and left out, the export written unmarked within the request\'s memory', async (t) => {
  if (process.env.ASAN_OPTIONS) {
    t.skip('the sanitizer build\'s workers go without their memory watch');
    return;
  }
  const source = floatNoise('textHeld.tif', 1000, 750);
  const long = 'mark '.repeat(6000000);
  const request = (id, text) => ({
    id, op: 'export', sourcePath: source, targetPath: at(`${id}.jpg`), format: 'JPEG', quality: 90,
    ...(text ? { watermark: { mode: 'text', text, fontName: 'DejaVu Sans', fontPx: 8, opacity: 60 } } : {}),
  });
  let bound;
  {
    const free = startService();
    const { answer, workerMegabytes } = await timedTogether(free, request('heldFree'));
    assert.equal(answer.error, undefined);
    bound = Math.ceil(peakResidentMegabytes(free) + workerMegabytes) + 16 + 24 + 8 * Math.ceil(long.length / 2 ** 20);
    await free.close();
  }
  const atTheEdge = async (id, text) => {
    const service = new DecodeService({ env: { ...process.env, QUILLORY_TEST_REQUEST_MEBIBYTES: `${bound}` } });
    const { answer, together } = await timedTogether(service, request(id, text));
    const { stderr } = await service.close();
    assert.equal(stderr, '');
    t.diagnostic(`${id}: ${answer.error ?? answer.watermarkError ?? 'written'}, ${Math.round(together)} MB together, ` +
      `the request held to ${bound} MiB`);
    return { answer, together };
  };
  const { answer: twin } = await atTheEdge('heldTwin');
  assert.equal(twin.error, undefined, 'the export unmarked refused at the edge');
  const { answer, together } = await atTheEdge('heldLong', long);
  assert.deepEqual(answer, { ...twin, id: 'heldLong', watermarkError: `the watermark text of ${long.length} characters is ` +
    'too long to draw within the memory an export may use, so the watermark wasn\'t drawn' });
  assert.ok(fs.readFileSync(at('heldLong.jpg')).equals(fs.readFileSync(at('heldTwin.jpg'))), 'not the picture as written unmarked');
  assert.ok(together <= bound, `${Math.round(together)} MB held together, past the request's ${bound} MiB`);
});

// The processor time a process and everything beneath it have spent so far, in seconds: its own, that
// of the children it has waited for (a worker ended at its limit), and that of those still running.
function treeProcessorSeconds(pid) {
  let ticks = 0;
  const add = (id) => {
    let fields;
    try {
      fields = fs.readFileSync(`/proc/${id}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ');
    } catch {
      return;  // ended meanwhile
    }
    ticks += Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14]);
    const children = [];
    try {
      for (const task of fs.readdirSync(`/proc/${id}/task`))
        children.push(...fs.readFileSync(`/proc/${id}/task/${task}/children`, 'utf8').split(' ').filter(Boolean));
    } catch {
      // a thread or the process ended meanwhile
    }
    for (const child of children) add(child);
  };
  add(pid);
  return ticks / Number(execFileSync('getconf', ['CLK_TCK']).toString());
}

// A mark that is a document is drawn once, within the processor time (8 s) and the clock a document
// is drawn within: a drawing of four shapes, each under its own blur as wide as a quarter of the
// page, takes minutes of processor time, and is left out within the bound, the export written and
// answered as its unmarked twin is, byte for byte. It is never drawn again by another road (the
// system's thumbnailer), whether the service exports the picture (a JPEG) or a worker that measures
// it does (a float TIFF), which draws it beneath the watch of its memory, held to the same bound.
test('a mark document whose drawing passes the bounds a document is drawn within is left out within them', async (t) => {
  const blurs = [0, 1, 2, 3].map((i) => `<filter id="b${i}"><feGaussianBlur stdDeviation="${800 + i}"/></filter>` +
    `<rect x="${500 + i}" y="500" width="5000" height="3000" fill="red" filter="url(#b${i})"/>`).join('');
  fs.writeFileSync(at('blurred.svg'), `<svg xmlns="http://www.w3.org/2000/svg" width="6000" height="4000">${blurs}</svg>`);
  const documentSeconds = 8;
  for (const [name, key, source] of [['JPEG', 'jpeg', photo('blurredUnder.jpg', 1200, 900)],
    ['float TIFF', 'float', floatNoise('blurredUnder.tif', 1000, 750)]]) {
    await t.test(name, async () => {
      const request = (id, mark) => ({
        id, op: 'export', sourcePath: source, targetPath: at(`${id}.jpg`), format: 'JPEG', quality: 90,
        ...(mark ? { watermark: { mode: 'image', imagePath: mark, opacity: 60 } } : {}),
      });
      const run = async (id, mark) => {
        const service = startService();
        const before = treeProcessorSeconds(service.child.pid);
        const { answer, together } = await timedTogether(service, request(id, mark));
        const seconds = treeProcessorSeconds(service.child.pid) - before;
        const { stderr } = await service.close();
        assert.equal(stderr, '');
        return { answer, together, seconds };
      };
      const twin = await run(`blurredTwin${key}`);
      assert.equal(twin.answer.error, undefined);
      const marked = await run(`blurred${key}`, at('blurred.svg'));
      t.diagnostic(`${name}: unmarked ${twin.seconds.toFixed(1)} s; marked ${marked.seconds.toFixed(1)} s of processor ` +
        `time, ${Math.round(marked.together)} MB at most with its workers`);
      assert.deepEqual(marked.answer, { ...twin.answer, id: marked.answer.id, watermarkError: unopened(at('blurred.svg')) });
      assert.ok(fs.readFileSync(at(`blurred${key}.jpg`)).equals(fs.readFileSync(at(`blurredTwin${key}.jpg`))),
        'not the picture as written unmarked');
      // The drawing's bound, the export made once more unmarked where a worker stopped for it, and
      // room for starting processes and for a shared machine.
      assert.ok(marked.seconds < documentSeconds + 2 * twin.seconds + 3, `${marked.seconds.toFixed(1)} s of processor time`);
      assert.ok(marked.together < peakMegabytes, `${Math.round(marked.together)} MB`);
    });
  }
});

// A panorama wider than a bitmap's side, and the same turned upright by its orientation to be taller
// than one, is marked as any picture is: the mark drawn where it belongs, a band of the picture's rows
// at a time, with nothing of the picture held beside it but the band.
test('a panorama past a bitmap\'s side is written with its mark where it belongs', async (t) => {
  // ImageMagick takes no side past 16000 pixels here: vips makes the panorama, and cuts what is read of it.
  execFileSync('convert', ['-size', '2300x40', 'gradient:#405060-#90a0b0', at('narrow.png')]);
  vips('resize', at('narrow.png'), `${at('wide.jpg')}[Q=90]`, '10');
  fs.copyFileSync(at('wide.jpg'), at('upright.jpg'));
  execFileSync('exiv2', ['-M', 'set Exif.Image.Orientation 6', at('upright.jpg')]);
  execFileSync('convert', ['-size', '64x48', 'xc:#ff0000', at('logo.png')]);
  const text = { mode: 'text', text: 'Quillory', fontName: 'DejaVu Sans', fontPx: 300 };
  const logo = { mode: 'image', imagePath: at('logo.png') };
  const service = startService();
  for (const [name, width, height] of [['wide.jpg', 23000, 400], ['upright.jpg', 400, 23000]]) {
    const exported = async (id, watermark) => {
      const targetPath = at(`${id}.jpg`);
      const { answer, together } = await timedTogether(service, {
        id, op: 'export', sourcePath: at(name), targetPath, format: 'JPEG', quality: 90,
        ...(watermark ? { watermark } : {}),
      });
      t.diagnostic(`${id}: ${answer.error ?? 'answered'}, ${Math.round(together)} MB with what it started`);
      assert.equal(answer.error, undefined, id);
      assert.deepEqual(answer, { id, width, height, format: 'JPEG', bytes: fs.statSync(targetPath).size });
      assert.ok(together < peakMegabytes, `${id}: ${Math.round(together)} MB`);
      return targetPath;
    };
    const part = (file, [w, h, x, y]) => {
      vips('extract_area', file, at('part.png'), `${x}`, `${y}`, `${w}`, `${h}`);
      return samples(at('part.png'));
    };
    const plain = await exported(`${name}-plain`);
    // The logo's place, 20 pixels in from the bottom-right corner; the end of the text's line, above
    // its descent; a part of the picture far from both.
    const under = [64, 48, width - 84, height - 68];
    const lineEnd = [360, 200, width - 380, height - 300];
    const away = [64, 48, 20, 20];
    const withText = await exported(`${name}-text`, text);
    assert.ok(meanDifference(part(withText, lineEnd), part(plain, lineEnd)) > 10, `${name}: no text at its place`);
    assert.ok(meanDifference(part(withText, away), part(plain, away)) < 1, `${name}: text away from its place`);
    const withLogo = await exported(`${name}-logo`, logo);
    assert.ok(meanDifference(part(withLogo, under), Buffer.from(Array(64 * 48).fill([255, 0, 0]).flat())) < 8,
      `${name}: no logo at its place`);
    assert.ok(meanDifference(part(withLogo, away), part(plain, away)) < 1, `${name}: logo away from its place`);
  }
  const { stderr } = await service.close();
  assert.equal(stderr, '');
});
