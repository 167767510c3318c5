// The analysis operations over files and catalog thumbnails: "classify", "print", "analyze" and
// "signature", driven through the real quillory-decode.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DecodeService, catalog, measured, temporaryFolder } = require('./helper');

const folder = temporaryFolder('analysis');
const at = (name) => path.join(folder, name);
const boldFont = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf';

// ImageMagick draws every fixture picture.
function draw(name, width, height, background, ...drawing) {
  execFileSync('convert', ['-size', `${width}x${height}`, `xc:${background}`, ...drawing, at(name)]);
  return at(name);
}

// A QuickDraw picture header of version 2 after the 512-byte file header.
function pictBytes() {
  const header = Buffer.from([0, 0, 0, 0, 0, 0, 0, 40, 0, 60, 0x00, 0x11, 0x02, 0xff, 0x0c, 0x00, 0xff, 0xfe]);
  return Buffer.concat([Buffer.alloc(512), header, Buffer.alloc(64)]);
}

// A catalog database holding the given thumbnails (id -> file whose bytes are stored) and an empty one.
function thumbnailCatalog(name, files) {
  const thumbnails = Object.entries(files).map(([id, file]) => [id, fs.readFileSync(file)]);
  return catalog(at(name), { thumbnails: [...thumbnails, ['empty', Buffer.alloc(0)]] });
}

const printBytes = 384 * 4;
const decoded = (base64) => Buffer.from(base64, 'base64');


test('classify answers the first admitted type of files of every kind', async () => {
  draw('a.jpg', 8, 8, 'red');
  draw('b.png', 8, 8, 'red');
  draw('c.gif', 8, 8, 'red');
  draw('d.tif', 8, 8, 'red');
  draw('e.bmp', 8, 8, 'red');
  draw('f.webp', 8, 8, 'red');
  fs.writeFileSync(at('g.pict'), pictBytes());
  fs.writeFileSync(at('scan'), pictBytes());
  fs.writeFileSync(at('h.heic'), 'not looked at');
  fs.writeFileSync(at('i.mov'), 'not looked at');
  fs.writeFileSync(at('notes.txt'), 'hello');
  fs.writeFileSync(at('readme'), 'no extension, no picture');
  fs.mkdirSync(at('album.d'), { recursive: true });
  const admit = ['public.jpeg', 'public.png', 'com.compuserve.gif', 'public.tiff', 'com.microsoft.bmp',
    'org.webmproject.webp', 'com.apple.pict', 'public.image', 'public.movie'];
  const cases = [
    ['a.jpg', 'public.jpeg'], ['b.png', 'public.png'], ['c.gif', 'com.compuserve.gif'], ['d.tif', 'public.tiff'],
    ['e.bmp', 'com.microsoft.bmp'], ['f.webp', 'org.webmproject.webp'], ['g.pict', 'com.apple.pict'],
    ['scan', 'com.apple.pict'], ['h.heic', 'public.image'], ['i.mov', 'public.movie'], ['notes.txt', null],
    ['readme', null], ['album.d', null], ['missing.jpg', null],
  ];
  const service = new DecodeService();
  const answer = await service.request({ id: 'c1', op: 'classify', paths: cases.map(([name]) => at(name)), admit });
  assert.deepEqual(answer, { id: 'c1', types: cases.map(([, type]) => type) });
  assert.deepEqual(await service.request({ id: 'c2', op: 'classify', paths: [at('scan')], admit: ['public.image'] }),
    { id: 'c2', types: ['public.image'] });
  assert.deepEqual(await service.request({ id: 'c3', op: 'classify', paths: [], admit }), { id: 'c3', types: [] });
  assert.equal((await service.close()).code, 0);
});

test('print gives prints, sizes and reasons in the positions of the paths', async () => {
  const scene = draw('scene.png', 300, 200, 'skyblue', '-fill', 'forestgreen', '-draw', 'rectangle 0,120 299,199');
  const copy = draw('scene-small.png', 150, 100, 'skyblue', '-fill', 'forestgreen', '-draw', 'rectangle 0,60 149,99');
  fs.writeFileSync(at('words.txt'), 'not a picture');
  const thumbnail = draw('thumb.jpg', 160, 120, 'orange');
  const db = thumbnailCatalog('prints.qlry', { t1: thumbnail });
  const service = new DecodeService();
  const answer = await service.request({
    id: 'p1', op: 'print',
    paths: [scene, at('missing.png'), at('words.txt'), 'ignored', 'ignored', copy, 'ignored'],
    thumbs: [null, null, null, { catalogDb: db, thumbId: 't1' }, { catalogDb: db, thumbId: 'gone' },
      null, { catalogDb: at('no-such.qlry'), thumbId: 't1' }],
  });
  assert.equal(answer.prints.length, 7);
  assert.deepEqual(answer.printSizes, [300, null, null, 160, null, 150, null]);
  assert.deepEqual(answer.printReasons, [null, 'the thumbnail could not be read: No such file or directory [POSIX 2]',
    'the thumbnail bytes did not decode', null, 'the thumbnail is not in the catalog', null,
    'the thumbnail is not in the catalog']);
  for (const index of [0, 3, 5]) assert.equal(decoded(answer.prints[index]).length, printBytes);
  for (const index of [1, 2, 4, 6]) assert.equal(answer.prints[index], null);

  // A scaled copy prints near its original: Euclidean distance of the float32 vectors.
  const values = (base64) => { const b = decoded(base64); return Array.from({ length: 384 }, (_, i) => b.readFloatLE(i * 4)); };
  const [a, b, c] = [values(answer.prints[0]), values(answer.prints[5]), values(answer.prints[3])];
  const distance = (x, y) => Math.sqrt(x.reduce((sum, value, i) => sum + (value - y[i]) ** 2, 0));
  assert.ok(distance(a, b) < 0.1, `near: ${distance(a, b)}`);
  assert.ok(distance(a, c) > 0.5, `far: ${distance(a, c)}`);

  // All good: no reasons at all. A "thumbs" of another length is ignored as a whole.
  assert.deepEqual(Object.keys(await service.request({ id: 'p2', op: 'print', paths: [scene], thumbs: [null, null] })),
    ['id', 'prints', 'printSizes']);
  assert.deepEqual(await service.request({ id: 'p3', op: 'print', paths: [] }), { id: 'p3', prints: [], printSizes: [] });
  assert.equal((await service.close()).code, 0);
});

test('analyze describes pictures and catalog thumbnails and reports item failures inside the items', async () => {
  const poster = draw('poster.png', 1000, 240, 'white', '-font', boldFont, '-pointsize', '80', '-fill', 'black',
    '-annotate', '+30+150', 'QUIET HARBOUR');
  const red = draw('red.png', 64, 48, 'red');
  fs.writeFileSync(at('plain.txt'), 'not a picture');
  const db = thumbnailCatalog('analyze.qlry', { blue: draw('blue.png', 80, 60, 'blue') });
  const service = new DecodeService();
  const answer = await service.request({
    id: 'a1', op: 'analyze', warmUp: true,
    paths: [poster, red, at('missing.png'), at('plain.txt'), 'ignored', 'ignored'],
    thumbs: [null, null, null, null, { catalogDb: db, thumbId: 'blue' }, { catalogDb: db, thumbId: 'empty' }],
  });
  assert.equal(answer.textRecognitionHeld, undefined);
  assert.equal(answer.error, undefined);
  const [text, plain, missing, notPicture, thumb, gone] = answer.analyses;
  assert.deepEqual(text.keywords.text, ['text', 'quiet', 'harbour']);
  assert.equal(text.keywords.colors[0], 'white');
  assert.equal(text.featurePrintSize, 1000);
  assert.equal(decoded(text.featurePrint).length, printBytes);
  assert.deepEqual(plain, {
    keywords: { labels: [], colors: ['red', 'light', 'warm', 'saturated', 'vivid'], text: [] },
    featurePrint: plain.featurePrint, featurePrintSize: 64,
  });
  assert.deepEqual(missing, { error: 'the thumbnail could not be read: No such file or directory [POSIX 2]' });
  assert.deepEqual(notPicture, { error: 'the thumbnail bytes did not decode' });
  assert.deepEqual(thumb.keywords.colors, ['blue', 'light', 'cool', 'saturated', 'vivid']);
  assert.equal(thumb.featurePrintSize, 80);
  assert.deepEqual(gone, { error: 'the thumbnail is not in the catalog' });
  assert.deepEqual(await service.request({ id: 'a2', op: 'analyze', paths: [] }), { id: 'a2', analyses: [] });
  assert.equal((await service.close()).code, 0);
});

test('signature gives gray grids of pictures and catalog thumbnails', async () => {
  const halves = draw('halves.png', 300, 200, 'white', '-fill', 'black', '-draw', 'rectangle 0,100 299,199');
  const black = draw('black.png', 50, 50, 'black');
  const db = thumbnailCatalog('signatures.qlry', { h: halves });
  const service = new DecodeService();
  const answer = await service.request({
    id: 's1', op: 'signature',
    paths: [halves, halves, black, at('missing.png'), 'ignored', 'ignored'],
    orientations: [null, 3, null, null, null, null],
    thumbs: [null, null, null, null, { catalogDb: db, thumbId: 'h' }, { catalogDb: db, thumbId: 'nope' }],
  });
  assert.deepEqual(Object.keys(answer), ['id', 'signatures']);
  const grids = answer.signatures.map((s) => (s === null ? null : decoded(s)));
  for (const index of [0, 1, 2, 4]) assert.equal(grids[index].length, 400);
  assert.ok(grids[0][0] > 200 && grids[0][399] < 50, 'white above black');
  assert.ok(grids[1][0] < 50 && grids[1][399] > 200, 'turned half round');
  assert.deepEqual([...grids[2]], new Array(400).fill(0));
  assert.equal(grids[3], null);
  assert.ok(grids[4][0] > 200 && grids[4][399] < 50, 'the catalog copy');
  assert.equal(grids[5], null);
  // Orientations one short are ignored as a whole.
  const short = await service.request({ id: 's2', op: 'signature', paths: [halves, halves], orientations: [3] });
  assert.equal(short.signatures[0], short.signatures[1]);
  assert.equal(short.signatures[0], answer.signatures[0]);
  assert.deepEqual(await service.request({ id: 's3', op: 'signature', paths: [] }), { id: 's3', signatures: [] });
  assert.equal((await service.close()).code, 0);
});

test('an installed classifier beside the program gives the labels', async () => {
  // The program finds its model in ../share/quillory/models from its own location: run a copy of
  // it from a prefix of our own that holds a tiny classifier following the picture's red and green.
  const { buildDir } = require('./helper');
  const prefix = at('prefix');
  fs.mkdirSync(path.join(prefix, 'bin'), { recursive: true });
  fs.copyFileSync(path.join(buildDir(), 'bin', 'quillory-decode'), path.join(prefix, 'bin', 'quillory-decode'));
  fs.chmodSync(path.join(prefix, 'bin', 'quillory-decode'), 0o755);
  // Its modules come along, as an install lays them out.
  fs.cpSync(path.join(buildDir(), 'lib', 'quillory-decode'), path.join(prefix, 'lib', 'quillory-decode'),
    { recursive: true });
  const described = { labels: ['reddish', 'greenish', 'structure'], weights: [[3, 0, 0], [0, 3, 0], [1, 1, 0]] };
  execFileSync('/usr/bin/python3', [path.join(__dirname, '..', 'TestSupport', 'makeClassifier.py'),
    path.join(prefix, 'share', 'quillory', 'models'), JSON.stringify(described)]);
  const red = draw('red-label.png', 40, 40, 'red');
  const green = draw('green-label.png', 40, 40, 'lime');
  const saved = process.env.QUILLORY_BUILD_DIR;
  process.env.QUILLORY_BUILD_DIR = prefix;
  let service;
  try {
    service = new DecodeService();
  } finally {
    if (saved === undefined) delete process.env.QUILLORY_BUILD_DIR; else process.env.QUILLORY_BUILD_DIR = saved;
  }
  const answer = await service.request({ id: 'l1', op: 'analyze', paths: [red, green] });
  assert.deepEqual(answer.analyses.map((item) => item.keywords.labels), [['reddish'], ['greenish']]);
  assert.equal(answer.analyses[0].keywordsReason, undefined);
  const ended = await service.close();
  assert.equal(ended.code, 0);
  assert.equal(ended.stderr, '');
});

test('a text recognition past its limit is stopped, holds no later one, and the program still ends cleanly',
  { timeout: 300000 }, async () => {
    // A page of several thousand small words keeps the recognizer busy well past 15 seconds.
    const words = ['harbour', 'lights', 'quiet', 'morning', 'stone', 'river', 'window', 'garden'];
    const lines = [];
    for (let i = 0; i < 150; i += 1) {
      const line = Array.from({ length: 60 }, (_, k) => words[(i * 7 + k * 3 + (k >> 2)) % words.length]).join(' ');
      lines.push('-annotate', `+10+${20 * i + 18}`, line);
    }
    const page = draw('page.png', 3000, 3000, 'white', '-font', '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf',
      '-pointsize', '14', '-fill', 'black', ...lines);
    const small = draw('small.png', 40, 30, 'green');
    const service = new DecodeService();
    // The limit is the processor time the recognition spends, however long the clock runs.
    const { answer: first, processorSeconds: spent } = await measured(service, { id: 'slow', op: 'analyze', paths: [page] });
    assert.ok(spent >= 14.9, `${spent} s of processor time`);
    // Given up, the recognition is stopped at its next line: nothing of it runs on.
    assert.equal(first.textRecognitionHeld, undefined);
    assert.equal(first.analyses[0].keywordsReason, "Vision's text recognition did not answer within 15 s");
    assert.deepEqual(first.analyses[0].keywords.text, []);
    assert.equal(decoded(first.analyses[0].featurePrint).length, printBytes);

    const next = await service.request({ id: 'next', op: 'analyze', paths: [small], warmUp: true });
    assert.equal(next.textRecognitionHeld, undefined);
    assert.equal(next.analyses[0].keywordsReason, undefined);
    assert.deepEqual(next.analyses[0].keywords.colors.slice(0, 1), ['green']);

    const ended = await service.close();
    assert.equal(ended.code, 0);
    assert.equal(ended.stderr, 'quillory-decode: text recognition gave no answer within 15 s\n');
  });
