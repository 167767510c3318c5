// One budget for drawing a QuickDraw picture, built as the attacks were: QuickTime images whose
// data is far larger than their description claims, pictures of many costly opcodes, and a legacy
// catalog whose thumbnails are such pictures. Each request costs the service less than 5 s of
// processor time (10 s for the catalog) and stays under 1 GB of peak resident memory (the
// kernel's high-water mark of the service), and the service answers the next request. Processor
// time is what a machine to itself would take on the clock; the clock itself is only held to a
// looser bound, since the tests share the machine with others.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { serviceStarter, temporaryFolder, peakResidentMegabytes, timed } = require('./helper');
const { versionTwoPicture, quickTimeOpcode, fullFrameFill, starPolygon, bitmapRows } = require('../TestSupport/quickTimePicture');
const { legacyCatalog } = require('../TestSupport/legacyCatalog');

const folder = temporaryFolder('pictureBudget');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();

const answerSeconds = 5;
const catalogSeconds = 10;
const clockSeconds = 60;
// A sanitizer build pads every allocation and keeps freed memory in quarantine.
const peakMegabytes = process.env.ASAN_OPTIONS ? 2048 : 1024;

// Red over the top half of a 64 × 48 frame: a picture that is not one flat colour.
const redTop = Buffer.from('001affff000000000031000000000018' + '0040', 'hex');

// A small valid picture, asked for after each attack: the service must still answer.
function nextRequest(id) {
  const file = at('next.pict');
  if (!fs.existsSync(file)) fs.writeFileSync(file, versionTwoPicture(64, 48, [redTop]));
  return { id, op: 'decode', path: file, maxPixel: 64, quality: 80, thumbnailOnly: true };
}

// Sends each request in turn, checks each answer's time, then the service's peak and its answer
// to the next request.
// The processor time the service has used so far (user and system), in seconds.
function processorSeconds(service) {
  const fields = fs.readFileSync(`/proc/${service.child.pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / clockTicks;
}
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString());

// `seconds` is a number, or a function that gives it (a promise) once the service has closed: a
// budget measured beside the requests, at the same time.
async function answersWithinBudget(name, requests, seconds = answerSeconds) {
  const service = startService();
  const answers = [];
  const spentEach = [];
  for (const request of requests) {
    const before = processorSeconds(service);
    const { answer, seconds: took } = await timed(service, request);
    spentEach.push(processorSeconds(service) - before);
    assert.equal(answer.id, request.id, `${name}: ${request.op}`);
    assert.ok(took < clockSeconds, `${name}: ${request.op} took ${took.toFixed(2)} s`);
    answers.push(answer);
  }
  const next = await service.request(nextRequest('next'));
  assert.ok(next.webpBase64, `${name}: the next request: ${JSON.stringify(next).slice(0, 200)}`);
  const peak = peakResidentMegabytes(service);
  assert.ok(peak < peakMegabytes, `${name}: peak ${peak.toFixed(0)} MB`);
  await service.close();
  const budget = typeof seconds === 'function' ? await seconds() : seconds;
  requests.forEach((request, i) => assert.ok(spentEach[i] < budget,
    `${name}: ${request.op} took ${spentEach[i].toFixed(2)} s of processor time, more than ${budget.toFixed(2)}`));
  return answers;
}

const decodeRequest = (file, maxPixel = 512) => ({ id: 'decode', op: 'decode', path: file, maxPixel, quality: 80, thumbnailOnly: true });
const signatureRequest = (file) => ({ id: 'signature', op: 'signature', paths: [file] });
const exportRequest = (file) => ({
  id: 'export', op: 'export', sourcePath: file, targetPath: at('exported.png'), format: 'png', quality: 80, maxWidth: 0, maxHeight: 0,
});

// A picture of `count` "WRLE" images each claiming 4000 × 4000, a few kilobytes in all.
function runLengthPicture(count) {
  const file = at(`wrle${count}.pict`);
  if (!fs.existsSync(file)) {
    fs.writeFileSync(file, versionTwoPicture(640, 480, [redTop, ...Array.from({ length: count },
      () => quickTimeOpcode('WRLE', 4000, 4000, bitmapRows(250), { depth: 8 }))]));
  }
  return file;
}

// A black picture written by vips without ever holding it whole, placed in the top half of a
// 64 × 48 picture (green below) by a description that claims 64 × 48.
function hugeImagePicture(codec, file, vipsArguments) {
  const picture = at(`${file}.pict`);
  if (!fs.existsSync(picture)) {
    execFileSync('vips', ['black', vipsArguments[0] ?? at(file), ...vipsArguments.slice(1)]);
    fs.writeFileSync(picture, versionTwoPicture(64, 48, [
      Buffer.from('001a0000ffff00000031001800000030' + '0040', 'hex'),
      quickTimeOpcode(codec, 64, 48, fs.readFileSync(at(file)), { into: [64, 24] }),
    ]));
  }
  return picture;
}
const pngBomb = () => hugeImagePicture('png ', 'huge.png', [null, '20000', '20000']);

// The colour of a pixel of the exported picture, as "r,g,b".
function exportedPixel(x, y) {
  return execFileSync('convert', [at('exported.png'), '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:'])
    .toString();
}

// The budget of a picture the clock cuts, drawn at `maxPixel`: what a picture of one full-frame
// fill of the same 8192 × 8192 frame costs at that size, half as much again, and 2 s. The fill is
// measured before the picture and again after it, the dearer taken (each later measure also serves
// as the next picture's before): what the same answer costs grows with how busy the machine is,
// and on a machine at load 50 (a second test suite beside this one) one run of the fill at 8192
// took 6.6 s and the next 11 s, each polygon 8.2 to 10.9 s. At 8192 × 8192 the canvas alone takes
// a good part of the picture's time: on a busy machine the fill may run out of it before it
// paints, and answer at once without the seconds that encoding 64 Mi pixels takes, so at 8192 it
// counts at least what such an answer takes.
async function fillBudget(maxPixel) {
  const fill = at('fill.pict');
  if (!fs.existsSync(fill)) fs.writeFileSync(fill, versionTwoPicture(8192, 8192, [fullFrameFill(8192, 8192, [0x1000, 0x8000, 0xf000])]));
  // A sanitizer build runs the drawing's own code three times slower and more.
  const slack = process.env.ASAN_OPTIONS ? 6 : 2;
  const floor = maxPixel > 64 ? (process.env.ASAN_OPTIONS ? 20 : 8) : 0;
  const contention = 1.5;
  const fillSeconds = async () => {
    const service = startService();
    const before = processorSeconds(service);
    await service.request(decodeRequest(fill, maxPixel));
    const spent = processorSeconds(service) - before;
    await service.close();
    return Math.max(spent, floor);
  };
  let fillBefore = await fillSeconds();
  return async () => {
    const fillAfter = await fillSeconds();
    const dearer = Math.max(fillBefore, fillAfter);
    fillBefore = fillAfter;
    return dearer * contention + slack;
  };
}

test('a QuickTime image is sized by its own header, not by its description', async () => {
  const rows = [
    // name, the picture, the top half as exported
    ['a 20000 × 20000 PNG', pngBomb(), '255,255,255'],
    ['a 16000 × 8000 JPEG', hugeImagePicture('jpeg', 'huge.jpg', [null, '16000', '8000', '--bands', '3']), '0,0,0'],
    ['a 20000 × 16000 TIFF', hugeImagePicture('tiff', 'huge.tif', [`${at('huge.tif')}[compression=deflate]`, '20000', '16000', '--bands', '4']),
      '255,255,255'],
  ];
  for (const [name, picture, top] of rows) {
    const [decoded, signed, exported] = await answersWithinBudget(name, [decodeRequest(picture), signatureRequest(picture), exportRequest(picture)]);
    assert.deepEqual(decoded.summary, { width: 64, height: 48, format: 'PICT' }, name);
    assert.equal(signed.signatures.length, 1);
    assert.ok(signed.signatures[0], name);
    assert.deepEqual([exported.width, exported.height], [64, 48], name);
    // Shrunk on load where the format allows it and drawn, else refused and left undrawn.
    assert.equal(exportedPixel(32, 6), top, name);
    assert.equal(exportedPixel(32, 40), '0,255,0', name);
  }
});

test('drawing stops at the deadline between opcodes', async () => {
  // 10,000 full-frame colour fills over an 8192 × 8192 frame, drawn at maxPixel 8192 (180 KB).
  const fills = [];
  for (let i = 0; i < 10000; i++) fills.push(fullFrameFill(8192, 8192, [(i * 7919) & 0xffff, (i * 104729) & 0xffff, i & 0xffff]));
  fs.writeFileSync(at('fills.pict'), versionTwoPicture(8192, 8192, fills));
  assert.ok(fs.statSync(at('fills.pict')).size < 200000);
  // At 8192 × 8192 the canvas alone takes a good part of the picture's time: whether a fill is
  // painted before it runs out depends on the machine, so only the budget is held here. A picture
  // that painted answers 64 Mi pixels, whose encoding after the picture's clock takes seconds of
  // its own, more the busier the machine (a fixed 8 s was passed at 8.1 s with the other tests
  // running). Cut by the clock, the fills cost what one fill costs measured beside them, and the
  // clock's share; uncut, ten thousand fills of 64 Mi pixels would take ten times that and more.
  await answersWithinBudget('full-frame fills', [decodeRequest(at('fills.pict'), 8192), signatureRequest(at('fills.pict'))],
    await fillBudget(8192));
  // Drawn at 1024, its first fills surely paint and the clock surely cuts the rest: cut short, it
  // answers what it painted by then, as a picture cut short in its file does, one colour over the
  // whole frame.
  const [decoded] = await answersWithinBudget('full-frame fills at 1024', [decodeRequest(at('fills.pict'), 1024)]);
  assert.equal(decoded.error, undefined);
  assert.deepEqual(decoded.summary, { width: 8192, height: 8192, format: 'PICT' });

  // 32 and 64 "WRLE" images each claiming 4000 × 4000, in pictures of a few kilobytes.
  for (const count of [32, 64]) {
    const file = runLengthPicture(count);
    await answersWithinBudget(`${count} WRLE images`, [decodeRequest(file), signatureRequest(file), exportRequest(file)]);
  }
});

// One opcode is drawn in one go: a polygon of 16,381 points whose edges cross one another, painted
// or framed with a 200 × 200 pen, over an 8192 × 8192 frame (66 KB), took the drawing layer up to a
// minute and half a gigabyte while the service answered nothing else. Now each costs at most what
// a picture of one full-frame fill of the same frame costs at the same size, and 2 s more (the
// picture's clock cuts it); the service's peak stays under 1 GB and it answers the next request.
// A drawing the clock did not cut would take several times that budget (see fillBudget).
test('one polygon of crossing edges is drawn on the picture\'s clock', async () => {
  const pictures = {
    'star-paint.pict': [starPolygon(8192)],
    'star-frame.pict': [starPolygon(8192, { verb: 'frame', pen: 200 })],
  };
  for (const [name, opcodes] of Object.entries(pictures)) if (!fs.existsSync(at(name))) fs.writeFileSync(at(name), versionTwoPicture(8192, 8192, opcodes));
  for (const maxPixel of [64, 8192]) {
    const budget = await fillBudget(maxPixel);
    for (const name of ['star-paint.pict', 'star-frame.pict']) {
      const [star] = await answersWithinBudget(`${name} at ${maxPixel}`, [decodeRequest(at(name), maxPixel)], budget);
      // Drawn small, the first bands surely paint before the clock runs out.
      if (maxPixel === 64) assert.equal(star.error, undefined, name);
      if (!star.error) assert.deepEqual(star.summary, { width: 8192, height: 8192, format: 'PICT' }, name);
    }
  }
});

test('the thumbnails of a legacy catalog share one budget', async () => {
  const costly = fs.readFileSync(runLengthPicture(32)).subarray(512);
  const items = Array.from({ length: 24 }, (_, i) => [i + 1, costly]);
  const catalog = legacyCatalog(at('Costly.ivc'), { items });
  const [preview] = await answersWithinBudget('24 costly thumbnails', [{ id: 'preview', op: 'preview', path: catalog }], catalogSeconds);
  assert.equal(preview.imageCount, 24);
  assert.ok(preview.pngBase64);

  // A PNG bomb among the thumbnails is refused by its own header; the picture after it still shows.
  const bomb = fs.readFileSync(pngBomb()).subarray(512);
  const drawn = fs.readFileSync(nextRequest('drawn').path).subarray(512);
  const bombed = legacyCatalog(at('Bomb.ivc'), { items: [[1, bomb], [2, drawn]] });
  const [answer] = await answersWithinBudget('a PNG bomb thumbnail', [{ id: 'preview', op: 'preview', path: bombed }]);
  assert.deepEqual(answer.thumbIds, ['1', '2']);
});

// The processors this process may run on, from its own status ("Cpus_allowed_list: 0-3,6").
function allowedProcessors() {
  const list = /^Cpus_allowed_list:\s*(\S+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
  return list.split(',').flatMap((range) => {
    const [first, last = first] = range.split('-').map(Number);
    return Array.from({ length: last - first + 1 }, (_, i) => first + i);
  });
}

// The picture's clock counts the processor time of its own work, not the time on the wall: a
// picture gets one answer on a quiet machine and on a busy one. Built as it was found: one valid
// JPEG (a gradient, dark on the left) in the QuickTime opcode of a picture described as 16 × 16,
// decoded at half the JPEG's size; with a clock on the wall, beside twice as many busy processes
// as the machine had cores, it answered "drew nothing" there. The JPEG is 4000 × 4000 (the one
// found, 8000 × 8000, took more than its picture's second of processor time on a machine busy
// with other builds, and a slower machine's cores take half as long again): quietly first, then
// with the service on one core at the lowest priority beside a busy process, which leaves it about
// a seventieth of that core, so that drawing the JPEG (0.1 to 0.3 s of processor time here) takes several
// seconds on the clock.
test('a picture draws the same beside busy processes', async () => {
  const jpeg = at('gradient4000.jpg');
  const file = at('gradient4000.pict');
  if (!fs.existsSync(file)) {
    execFileSync('vips', ['grey', jpeg, '4000', '4000', '--uchar']);
    fs.writeFileSync(file, versionTwoPicture(16, 16, [quickTimeOpcode('jpeg', 16, 16, fs.readFileSync(jpeg))]));
  }
  const service = startService();
  const quiet = await service.request(decodeRequest(file, 2000));
  assert.equal(quiet.error, undefined);
  // The last of the processors this process may run on (its affinity, which a container's CPU set
  // or taskset narrows; their count alone does not say which they are).
  const core = String(allowedProcessors().at(-1));
  execFileSync('taskset', ['-a', '-p', '-c', core, String(service.child.pid)], { stdio: 'ignore' });
  for (const task of fs.readdirSync(`/proc/${service.child.pid}/task`)) os.setPriority(Number(task), os.constants.priority.PRIORITY_LOW);
  const busy = spawn('taskset', ['-c', core, 'yes'], { stdio: ['ignore', 'ignore', 'ignore'] });
  let decoded;
  try {
    // Encoding the 2000 × 2000 answer comes after the picture's clock and takes its own time.
    decoded = await service.request(decodeRequest(file, 2000));
  } finally {
    busy.kill();
  }
  await service.close();
  assert.equal(decoded.error, undefined);
  assert.deepEqual(decoded.summary, { width: 16, height: 16, format: 'PICT' });
  assert.ok(decoded.webpBase64 === quiet.webpBase64, 'the picture differs beside a busy process');
  const answer = at('gradient.webp');
  fs.writeFileSync(answer, Buffer.from(decoded.webpBase64, 'base64'));
  const [width] = execFileSync('identify', ['-format', '%w %h', answer]).toString().split(' ').map(Number);
  const grey = (x) => Number(execFileSync('convert', [answer, '-format', `%[fx:int(255*p{${x},${Math.floor(width / 2)}}.r)]`, 'info:']).toString());
  assert.ok(grey(Math.floor(width / 20)) < 64 && grey(width - 1 - Math.floor(width / 20)) > 192,
    `the gradient: ${grey(Math.floor(width / 20))} to ${grey(width - 1 - Math.floor(width / 20))}`);
});

// One text opcode of glyphs thousands of pixels high: a 512 × 512 picture of 1024-pixel text
// stretched nine times (glyphs of about 9,000 device pixels), its characters squeezed onto one place
// by a negative space extra, under a kilobyte. The text library rasterised each glyph whole and kept
// it in caches the whole process shares: the printable ASCII characters took 20 s and more of
// processor time and gigabytes, and a run of such pictures left the service holding them. Now
// glyphs that large are filled as outlines on the picture's clock: each picture is answered in
// under 4 s of processor time and 1 GB, and the service's resident memory after a run of them and
// a JPEG stays under 600 MB.
const { PictWriter } = require('../TestSupport/quickDrawFiles');
const printable = Array.from({ length: 94 }, (_, i) => String.fromCharCode(33 + i)).join('');
const macRomanHigh = Array.from({ length: 40 }, (_, i) => String.fromCharCode(128 + i)).join('');

function stackedTextPicture(name, characters, ratio) {
  const file = at(name);
  if (!fs.existsSync(file)) {
    fs.writeFileSync(file, new PictWriter(512, 512).textRatio(ratio).spaceExtra(-600)
      .text(256, 256, characters, { font: 21, size: 1024 }).file());
  }
  return file;
}

// The service's resident memory now, in megabytes.
function residentMegabytes(service) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${service.child.pid}/status`, 'utf8'))[1]) / 1024;
}

// The text pictures of the attack: 94 and 40 characters and every character at ratio 9, and 30
// characters at ratios 3 to 6 (each of those alone under 1 GB before, yet left held in the service).
const ratioPictures = () => [3, 4, 5, 6].map((ratio) => stackedTextPicture(`ratio${ratio}.pict`, printable.slice(0, 30), ratio));

test('text of glyphs thousands of pixels high is drawn on the picture\'s clock', async () => {
  // A sanitizer build runs the drawing's own code three times slower and more.
  const textSeconds = process.env.ASAN_OPTIONS ? 12 : 4;
  const every = printable + String.fromCharCode(...Array.from({ length: 128 }, (_, i) => 128 + i));
  const pictures = [
    ['printable ASCII', stackedTextPicture('ascii.pict', printable, 9)],
    ['high Mac Roman', stackedTextPicture('high.pict', macRomanHigh, 9)],
    ['every character', stackedTextPicture('every.pict', every, 9)],
    ...ratioPictures().map((file, i) => [`ratio ${i + 3}`, file]),
  ];
  for (const [name, file] of pictures) {
    const [decoded] = await answersWithinBudget(name, [decodeRequest(file)], textSeconds);
    assert.equal(decoded.error, undefined, name);
    assert.deepEqual(decoded.summary, { width: 512, height: 512, format: 'PICT' }, name);
  }
});

test('the glyphs of text pictures are not kept after them', async () => {
  const jpeg = at('noise.jpg');
  if (!fs.existsSync(jpeg)) execFileSync('vips', ['gaussnoise', jpeg, '1000', '800']);
  const service = startService();
  for (const file of [...ratioPictures(), jpeg]) assert.equal((await service.request(decodeRequest(file))).error, undefined, file);
  const resident = residentMegabytes(service);
  // A sanitizer build keeps freed memory in quarantine.
  assert.ok(resident < (process.env.ASAN_OPTIONS ? 1200 : 600), `resident after the run: ${resident.toFixed(0)} MB`);
  await service.close();
});
