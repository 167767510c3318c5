// The system thumbnail fallback on the decode road: a file our decoders cannot read but a
// thumbnailer installed for its type can, and a thumbnailer that never finishes.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DecodeService, temporaryFolder, webpSize } = require('./helper');

const folder = temporaryFolder('fallback');
// Services still running when a test fails are stopped, so the run can end.
const running = [];
test.after(() => {
  for (const service of running) service.child.kill('SIGKILL');
});

// A service whose user data and cache folders hold only this test's thumbnailer, installed for
// files of no known type, running the given shell script.
function serviceWithThumbnailer(name, script, mimeTypes = 'application/octet-stream;', options = {}) {
  const home = path.join(folder, name);
  const program = path.join(home, 'fake-thumbnailer');
  fs.mkdirSync(path.join(home, 'data', 'thumbnailers'), { recursive: true });
  fs.mkdirSync(path.join(home, 'cache'), { recursive: true });
  fs.writeFileSync(program, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(home, 'data', 'thumbnailers', 'fake.thumbnailer'),
    `[Thumbnailer Entry]\nExec=${program} %i %o %s\nMimeType=${mimeTypes}\n`);
  const service = new DecodeService({
    ...options,
    env: { ...process.env, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'), ...options.env },
  });
  running.push(service);
  return service;
}

function mystery(name) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919 + 13) % 251)));
  return file;
}

// The 90 x 60 picture a test's thumbnailer hands back.
function thumbnailPicture(name) {
  const drawn = path.join(folder, name);
  execFileSync('convert', ['-size', '90x60', 'gradient:green-yellow', drawn], { stdio: 'ignore' });
  return drawn;
}

// A black picture of `side` x `side` written by vips's `saver` with its options.
function blackPicture(name, side, saver, options) {
  const raw = path.join(folder, `${name}.v`);
  const file = path.join(folder, name);
  execFileSync('vips', ['black', raw, `${side}`, `${side}`, '--bands', '3']);
  execFileSync('vips', [saver, raw, file, ...options]);
  return file;
}

// A black float TIFF of 300 x 200, which any export runs whole in a picture worker.
function floatPicture(name) {
  const raw = path.join(folder, `${name}.v`);
  const file = path.join(folder, name);
  execFileSync('vips', ['black', raw, '300', '200', '--bands', '3']);
  execFileSync('vips', ['cast', raw, `${raw}f.v`, 'float']);
  execFileSync('vips', ['copy', `${raw}f.v`, file, '--interpretation', 'scrgb']);
  return file;
}

function decodeRequest(id, file) {
  return { id, op: 'decode', path: file, maxPixel: 256, quality: 80, thumbnailOnly: true };
}

test('a file only an installed thumbnailer can draw answers with the fallback', async () => {
  const drawn = thumbnailPicture('drawn.png');
  const service = serviceWithThumbnailer('drawing', `cp '${drawn}' "$2"`);
  const answer = await service.request(decodeRequest('drawn', mystery('drawn.bin')));
  await service.close();
  assert.equal(answer.error, undefined);
  assert.equal(answer.usedFallback, true);
  assert.ok(answer.webpBase64);
  assert.deepEqual([answer.summary.width, answer.summary.height], [90, 60]);
  assert.equal(answer.exif, undefined);
});

// A thumbnailer stopped at its 20 seconds says nothing of the file: the decode, the export and a
// mark drawn by it, on a JPEG and on a float TIFF exported whole in a worker (asked of four services
// at once), answer that the picture is too large for it to draw in that time, never that the file
// could not be read; the mark is left out, the export written without it. A thumbnailer that fails
// otherwise is still answered "could not be read".
test('a thumbnailer that hangs is killed at 20 seconds, the answer says it was too large to draw in time, and the service goes on', async () => {
  const tooSlow = 'the picture is too large for the system\'s thumbnailer to draw within 20 seconds';
  const hung = mystery('hung.bin');
  const photo = path.join(folder, 'hung-photo.jpg');
  execFileSync('convert', ['-size', '300x200', 'gradient:gray20-gray80', photo]);
  const float = floatPicture('hung-float.tif');
  const services = ['decode', 'export', 'mark', 'worker-mark'].map((name) => serviceWithThumbnailer(`hanging-${name}`, 'sleep 600'));
  const markedAs = (service, id, source) => service.request({
    id, op: 'export', sourcePath: source, targetPath: path.join(folder, `${id}.png`), format: 'PNG', quality: 80,
    watermark: { mode: 'image', imagePath: hung, opacity: 100 },
  });
  const started = Date.now();
  const [decoded, exported, marked, workerMarked] = await Promise.all([
    services[0].request(decodeRequest('hung', hung)),
    services[1].request({ id: 'export', op: 'export', sourcePath: hung, targetPath: path.join(folder, 'hung.png'), format: 'PNG', quality: 80 }),
    markedAs(services[2], 'hung-marked', photo),
    markedAs(services[3], 'hung-marked-float', float),
  ]);
  const waited = (Date.now() - started) / 1000;
  assert.equal(decoded.usedFallback, false);
  assert.equal(decoded.error, tooSlow);
  assert.equal(exported.error, tooSlow);
  const markTooSlow = `the watermark image ${hung} is too large for the system's thumbnailer to draw within 20 seconds, so the watermark wasn't drawn`;
  assert.deepEqual([marked.error, marked.watermarkError], [undefined, markTooSlow]);
  assert.deepEqual([workerMarked.error, workerMarked.watermarkError], [undefined, markTooSlow]);
  assert.ok(waited >= 20 && waited < 30, `waited ${waited} s`);
  const next = await services[0].request({ id: 'next', op: 'release', path: '/nonexistent' });
  assert.equal(next.id, 'next');
  await Promise.all(services.map((service) => service.close()));

  const failing = serviceWithThumbnailer('failing', 'exit 1');
  const failed = await failing.request(decodeRequest('failed', mystery('failed.bin')));
  await failing.close();
  assert.equal(failed.error, 'file could not be read as an image');
});

// A TIFF whose header reads (6700 x 6700) but whose tiles are garbled, so that only the thumbnailer
// draws it: the answer sums the picture up at its own size, as its header gives it, not at the size
// of the thumbnail the thumbnailer drew.
test('an answer drawn by the thumbnailer gives the picture\'s own size, not the thumbnail\'s', async () => {
  const drawn = thumbnailPicture('small.png');
  const broken = blackPicture('broken.tif', 6700, 'tiffsave', ['--compression', 'deflate', '--tile']);
  const bytes = fs.readFileSync(broken);
  for (let i = 2000; i < bytes.length - 200000; i += 7) bytes[i] = (bytes[i] * 31 + 17) & 0xff;
  fs.writeFileSync(broken, bytes);
  const service = serviceWithThumbnailer('garbled', `cp '${drawn}' "$2"`, 'image/tiff;');
  const answer = await service.request(decodeRequest('garbled', broken));
  await service.close();
  assert.equal(answer.error, undefined);
  assert.equal(answer.usedFallback, true);
  assert.deepEqual([answer.summary.width, answer.summary.height, answer.summary.format], [6700, 6700, 'TIFF']);
});

// A lossless JPEG XL of 49 megapixels, whose decode's cost its head cannot decide, is decoded by
// a picture worker held to the request's memory. A worker ended otherwise than by running out of
// that memory (killed here, as by its processor time) says nothing of the picture, and the
// picture is not handed to the thumbnailer, which would read it whole without any bound: the
// answer says the decoder was stopped, and the service goes on.
test('a picture whose bounded decoder is stopped is never handed to the thumbnailer', async () => {
  const drawn = thumbnailPicture('small.png');
  const picture = blackPicture('plain.jxl', 7000, 'jxlsave', ['--lossless', '--effort', '1']);
  const service = serviceWithThumbnailer('stopped', `cp '${drawn}' "$2"`, 'image/jxl;');
  const answered = service.request(decodeRequest('stopped', picture));
  // Its worker, once it holds more than a few megabytes of the picture, is killed.
  const resident = (pid) => { try { return Number(fs.readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]) * 4096; } catch { return 0; } };
  const children = () => fs.readdirSync(`/proc/${service.child.pid}/task`).flatMap((task) => {
    try { return fs.readFileSync(`/proc/${service.child.pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean); } catch { return []; }
  });
  let killed = false;
  let answer = null;
  answered.then((response) => { answer = response; });
  while (!killed && !answer) {
    for (const pid of children()) {
      if (resident(pid) > (100 << 20)) { process.kill(Number(pid), 'SIGKILL'); killed = true; }
    }
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  answer = await answered;
  assert.ok(killed, 'the picture was decoded before its worker could be stopped');
  assert.equal(answer.usedFallback, false);
  assert.equal(answer.error, "the picture's decoder was stopped before it finished");
  const next = await service.request({ id: 'next', op: 'decode', path: drawn, maxPixel: 64, quality: 80, thumbnailOnly: true });
  assert.equal(next.error, undefined);
  await service.close();
});

// A float TIFF, which any export runs whole in a picture worker, whose deflate strips are damaged:
// no decoder reads it. Nothing runs beneath a worker, where neither its memory watch nor the count
// of its siblings would see it: the worker hands the picture back unread, and the service runs the
// thumbnailer itself (the thumbnailer's parent is the service) and writes its picture.
test('an export a worker cannot read is drawn by a thumbnailer the service runs, never the worker', async () => {
  const drawn = thumbnailPicture('beneath.png');
  const raw = path.join(folder, 'beneath.v');
  const damaged = path.join(folder, 'beneath.tif');
  execFileSync('vips', ['gaussnoise', raw, '600', '400', '--mean', '0.5', '--sigma', '0.2']);
  execFileSync('vips', ['bandjoin', `${raw} ${raw} ${raw}`, `${raw}3.v`]);
  execFileSync('vips', ['copy', `${raw}3.v`, `${damaged}[compression=deflate]`, '--interpretation', 'scrgb']);
  const bytes = fs.readFileSync(damaged);
  for (let i = 4096; i < bytes.length - 65536; i += 7) bytes[i] = (bytes[i] * 31 + 17) & 0xff;
  fs.writeFileSync(damaged, bytes);
  const parent = path.join(folder, 'beneath-parent.txt');
  const service = serviceWithThumbnailer('beneath',
    `echo $PPID > '${parent}'; tr '\\0' ' ' < /proc/$PPID/cmdline >> '${parent}'; cp '${drawn}' "$2"`, 'image/tiff;');
  const target = path.join(folder, 'beneath-out.png');
  const answer = await service.request({ id: 'beneath', op: 'export', sourcePath: damaged, targetPath: target, format: 'PNG', quality: 80 });
  const commandLine = (pid) => fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  const workers = fs.readdirSync(`/proc/${service.child.pid}/task`)
    .flatMap((task) => fs.readFileSync(`/proc/${service.child.pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean))
    .filter((pid) => commandLine(pid).includes('--document-worker'));
  await service.close();
  assert.deepEqual(answer, { id: 'beneath', width: 90, height: 60, format: 'PNG', bytes: fs.statSync(target).size });
  assert.ok(workers.length > 0, 'exported without a worker');
  const [pid, ...command] = fs.readFileSync(parent, 'utf8').trim().split(/\s+/);
  assert.equal(Number(pid), service.child.pid, `the thumbnailer ran beneath ${command.join(' ')}`);
  assert.ok(!command.includes('--document-worker'));
});

// A float TIFF, exported whole in a picture worker, marked with a file only a thumbnailer draws: the
// worker starts no thumbnailer, so it leaves the mark to the service, which has the thumbnailer run
// beneath itself and hands the thumbnail to the worker, which exports again with the mark drawn.
test('a watermark only a thumbnailer draws is drawn on an export made in a worker, the thumbnailer run by the service', async () => {
  const drawn = thumbnailPicture('markbeneath.png');
  const raw = path.join(folder, 'markbeneath.v');
  const source = path.join(folder, 'markbeneath.tif');
  execFileSync('vips', ['black', raw, '300', '200']);
  execFileSync('vips', ['bandjoin', `${raw} ${raw} ${raw}`, `${raw}3.v`]);
  execFileSync('vips', ['cast', `${raw}3.v`, `${raw}f.v`, 'float']);
  execFileSync('vips', ['copy', `${raw}f.v`, source, '--interpretation', 'scrgb']);
  const mark = mystery('markbeneath.mark');
  const parent = path.join(folder, 'markbeneath-parent.txt');
  const service = serviceWithThumbnailer('markbeneath',
    `echo $PPID > '${parent}'; tr '\\0' ' ' < /proc/$PPID/cmdline >> '${parent}'; cp '${drawn}' "$2"`);
  const target = path.join(folder, 'markbeneath-out.png');
  const answer = await service.request({
    id: 'marked', op: 'export', sourcePath: source, targetPath: target, format: 'PNG', quality: 80,
    watermark: { mode: 'image', imagePath: mark, horizontal: 'left', vertical: 'top', offset: 0, opacity: 100 },
  });
  await service.close();
  assert.deepEqual(answer, { id: 'marked', width: 300, height: 200, format: 'PNG', bytes: fs.statSync(target).size });
  const [pid, ...command] = fs.readFileSync(parent, 'utf8').trim().split(/\s+/);
  assert.equal(Number(pid), service.child.pid, `the thumbnailer ran beneath ${command.join(' ')}`);
  // The thumbnail's green top-left corner lies on the black picture; past it the picture is black.
  const pixel = (x, y) => execFileSync('vips', ['getpoint', target, `${x}`, `${y}`], { encoding: 'utf8' })
    .trim().split(/\s+/).map(Number);
  const [r, g, b] = pixel(2, 2);
  assert.ok(g > 100 && b < 60, `the mark's corner is ${[r, g, b]}`);
  assert.deepEqual(pixel(200, 150).slice(0, 3), [0, 0, 0]);
});

// A 64 x 48 logo in each kind that only the installed thumbnailer reads here, beside a PNG of the
// same pixels (as the kind holds them: an X bitmap's are black and white). The thumbnailer draws
// what it is asked at any size, enlarging it: each is answered at its own size all the same. As a
// watermark it lands as the PNG does, byte for byte; a decode sums it up at its size and gives a
// thumbnail no larger; exported as itself it is written at its size.
test('a picture only the thumbnailer reads is answered at the size its header tells, as the same pixels in a PNG', async () => {
  const logo = path.join(folder, 'logo.png');
  execFileSync('convert', ['-size', '64x48', 'xc:red', '-fill', 'blue', '-draw', 'rectangle 10,5 40,30',
    '-fill', 'white', '-draw', 'rectangle 0,40 20,47', '-depth', '8', logo]);
  const photo = path.join(folder, 'photo.jpg');
  execFileSync('convert', ['-size', '1200x900', 'gradient:gray20-gray80', photo]);
  // Only this test's cache: no thumbnail another program left there stands in for the picture.
  const cache = path.join(folder, 'natural-cache');
  fs.mkdirSync(cache, { recursive: true });
  const service = new DecodeService({ env: { ...process.env, XDG_CACHE_HOME: cache } });
  running.push(service);
  const marked = async (id, mark) => {
    const target = path.join(folder, `${id}.png`);
    const answer = await service.request({
      id, op: 'export', sourcePath: photo, targetPath: target, format: 'PNG', quality: 80,
      watermark: { mode: 'image', imagePath: mark, opacity: 100 },
    });
    assert.equal(answer.error, undefined, id);
    return fs.readFileSync(target);
  };
  // A Targa is written from its top row down: the installed thumbnailer turns one written upwards.
  for (const [kind, options] of [['bmp', []], ['ico', []], ['tga', ['-orient', 'TopLeft']], ['xbm', []], ['xpm', []]]) {
    const picture = path.join(folder, `logo.${kind}`);
    execFileSync('convert', [logo, ...options, picture]);
    const same = path.join(folder, `logo-${kind}.png`);
    execFileSync('convert', [picture, `PNG24:${same}`]);
    assert.ok((await marked(`marked-${kind}`, picture)).equals(await marked(`marked-${kind}-png`, same)), kind);

    const decoded = await service.request({ id: `decode-${kind}`, op: 'decode', path: picture, maxPixel: 1024, quality: 80, thumbnailOnly: true });
    assert.equal(decoded.usedFallback, true, kind);
    assert.deepEqual([decoded.summary.width, decoded.summary.height], [64, 48], kind);
    assert.deepEqual(webpSize(decoded.webpBase64), [64, 48], kind);

    const target = path.join(folder, `itself-${kind}.png`);
    const exported = await service.request({ id: `itself-${kind}`, op: 'export', sourcePath: picture, targetPath: target, format: 'PNG', quality: 80 });
    assert.deepEqual([exported.error, exported.width, exported.height], [undefined, 64, 48], kind);
  }
  // An icon of three sizes is the largest, which the thumbnailer draws; so is an Apple icon family,
  // here of one 256 x 256 PNG.
  const icon = path.join(folder, 'sizes.ico');
  execFileSync('convert', [logo, '-define', 'icon:auto-resize=16,32,48', icon]);
  const square = path.join(folder, 'square.png');
  execFileSync('convert', [logo, '-resize', '256x256!', `PNG24:${square}`]);
  const png = fs.readFileSync(square);
  const entry = Buffer.concat([Buffer.from('ic08'), Buffer.alloc(4), png]);
  entry.writeUInt32BE(entry.length, 4);
  const family = Buffer.concat([Buffer.from('icns'), Buffer.alloc(4), entry]);
  family.writeUInt32BE(family.length, 4);
  const apple = path.join(folder, 'family.icns');
  fs.writeFileSync(apple, family);
  for (const [file, side] of [[icon, 48], [apple, 256]]) {
    const name = path.basename(file);
    const decoded = await service.request({ id: `decode-${name}`, op: 'decode', path: file, maxPixel: 1024, quality: 80, thumbnailOnly: true });
    assert.deepEqual([decoded.summary.width, decoded.summary.height, ...webpSize(decoded.webpBase64)], [side, side, side, side], name);
    const exported = await service.request({ id: `itself-${name}`, op: 'export', sourcePath: file, targetPath: path.join(folder, `${name}.png`), format: 'PNG', quality: 80 });
    assert.deepEqual([exported.error, exported.width, exported.height], [undefined, side, side], name);
  }
  await service.close();
});

// Icons whose headers tell more than the thumbnailer draws: an entry it does not draw (a PNG entry
// of an icon, an Apple icon's "ic10", a PNG header with no picture after it) gives no size. Each is
// summed up, exported and drawn as a mark at the size of the entry drawn, never enlarged to a size
// its header claims; a bitmap whose canvas the thumbnailer could not hold is refused at once.
test('a picture only the thumbnailer reads has the size of the entry it draws', async () => {
  const cache = path.join(folder, 'drawn-cache');
  fs.mkdirSync(cache, { recursive: true });
  const service = new DecodeService({ env: { ...process.env, XDG_CACHE_HOME: cache } });
  running.push(service);
  const le = (value, bytes) => { const b = Buffer.alloc(bytes); b.writeUIntLE(value, 0, bytes); return b; };
  const bitmapEntry = (side) => Buffer.concat([le(40, 4), le(side, 4), le(side * 2, 4), le(1, 2), le(32, 2), Buffer.alloc(24),
    Buffer.alloc(side * side * 4, 0x90), Buffer.alloc(Math.ceil(side / 32) * 4 * side)]);
  const icon = (entries) => {
    let offset = 6 + 16 * entries.length;
    const directory = entries.map(([side, data]) => {
      const row = Buffer.concat([Buffer.from([side % 256, side % 256, 0, 0]), le(1, 2), le(32, 2), le(data.length, 4), le(offset, 4)]);
      offset += data.length;
      return row;
    });
    return Buffer.concat([le(0, 2), le(1, 2), le(entries.length, 2), ...directory, ...entries.map(([, data]) => data)]);
  };
  const family = (entries) => {
    const body = Buffer.concat(entries.map(([type, data]) => {
      const head = Buffer.concat([Buffer.from(type), Buffer.alloc(4)]);
      head.writeUInt32BE(data.length + 8, 4);
      return Buffer.concat([head, data]);
    }));
    const head = Buffer.concat([Buffer.from('icns'), Buffer.alloc(4)]);
    head.writeUInt32BE(body.length + 8, 4);
    return Buffer.concat([head, body]);
  };
  const pngHeader = (side) => {
    const header = Buffer.from('89504e470d0a1a0a0000000d49484452000000000000000008060000000000000000', 'hex');
    header.writeUInt32BE(side, 16);
    header.writeUInt32BE(side, 20);
    return header;
  };
  const png = (side) => {
    const file = path.join(folder, `square-${side}.png`);
    execFileSync('convert', ['-size', `${side}x${side}`, 'gradient:red-blue', `PNG32:${file}`]);
    return fs.readFileSync(file);
  };
  // 16 x 16 planes of one colour each, run-length coded, and the mask.
  const planes16 = Buffer.from([0xff, 200, 0xfb, 200, 0xff, 100, 0xfb, 100, 0xff, 50, 0xfb, 50]);
  const small = [['is32', planes16], ['s8mk', Buffer.alloc(256, 0xff)]];
  // Colour of a photo's kind at a side: a gradient with grain in each plane, run-length coded as an
  // icon editor codes it (repeats of three or more, the rest as they are), and a whole mask.
  const grained = (side) => {
    let seed = side;
    const grain = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return (seed >> 16) % 13 - 6; };
    const planes = [0, 1, 2].map((plane) => {
      const samples = Buffer.alloc(side * side);
      for (let at = 0; at < samples.length; at++) {
        const x = at % side, y = Math.floor(at / side);
        const level = [240 - (200 * x) / side, 60 + (150 * y) / side, 30 + (100 * (x + y)) / side][plane];
        samples[at] = Math.max(0, Math.min(255, Math.round(level + grain())));
      }
      const coded = [];
      for (let at = 0; at < samples.length;) {
        let run = 1;
        while (at + run < samples.length && run < 130 && samples[at + run] === samples[at]) run++;
        if (run >= 3) { coded.push(run + 125, samples[at]); at += run; continue; }
        const start = at;
        while (at < samples.length && at - start < 128 && !(samples[at + 1] === samples[at] && samples[at + 2] === samples[at])) at++;
        coded.push(at - start - 1, ...samples.subarray(start, at));
      }
      return Buffer.from(coded);
    });
    return Buffer.concat(planes);
  };
  const real128 = Buffer.concat([Buffer.alloc(4), grained(128)]);
  const mask128 = ['t8mk', Buffer.alloc(128 * 128, 0xff)];
  const files = {
    'lying.ico': [icon([[48, bitmapEntry(48)], [1, pngHeader(30000)]]), 48],
    'ic10.icns': [family([['ic08', png(256)], ['ic10', png(1024)]]), 256],
    'broken-ic10.icns': [family([...small, ['ic10', Buffer.from('\x89PNG\r\n\x1a\nbroken', 'latin1')]]), 16],
    'header-100000.icns': [family([...small, ['ic08', pngHeader(100000)]]), 16],
    // Classic icons of real colour, whose 128-pixel colour runs to tens of kilobytes: with a
    // 32-pixel entry, alone, and cut short within its last run beside a whole 16-pixel entry.
    'real-colour.icns': [family([['il32', grained(32)], ['l8mk', Buffer.alloc(32 * 32, 0xff)], ['it32', real128], mask128]), 128],
    'real-colour-alone.icns': [family([['it32', real128], mask128]), 128],
    'cut-within-its-last-run.icns': [family([...small, ['it32', real128.subarray(0, real128.length - 1)], mask128]), 128],
  };
  const photo = path.join(folder, 'drawn-photo.jpg');
  execFileSync('convert', ['-size', '1600x1200', 'xc:gray50', photo]);
  for (const [name, [bytes, side]] of Object.entries(files)) {
    const file = path.join(folder, name);
    fs.writeFileSync(file, bytes);
    const decoded = await service.request({ id: `drawn-${name}`, op: 'decode', path: file, maxPixel: 1024, quality: 80, thumbnailOnly: true });
    assert.equal(decoded.error, undefined, name);
    assert.deepEqual([decoded.summary.width, decoded.summary.height, ...webpSize(decoded.webpBase64)], [side, side, side, side], name);
    const target = path.join(folder, `drawn-${name}.png`);
    const exported = await service.request({ id: `drawn-export-${name}`, op: 'export', sourcePath: file, targetPath: target, format: 'PNG', quality: 80 });
    assert.deepEqual([exported.error, exported.width, exported.height], [undefined, side, side], name);
    // As a mark at the top left of a grey photo, unscaled: a square of its side, no larger.
    const marked = path.join(folder, `drawn-mark-${name}.png`);
    const answer = await service.request({
      id: `drawn-mark-${name}`, op: 'export', sourcePath: photo, targetPath: marked, format: 'PNG', quality: 80,
      watermark: { mode: 'image', imagePath: file, horizontal: 'left', vertical: 'top', offset: 0, opacity: 100 },
    });
    assert.equal(answer.error, undefined, name);
    const trimmed = execFileSync('convert', [marked, '-crop', '400x400+0+0', '-bordercolor', 'gray50', '-border', '1', '-fuzz', '2%', '-trim', 'info:'], { encoding: 'utf8' });
    assert.match(trimmed, new RegExp(` ${side}x${side} `), `${name}: ${trimmed}`);
  }

  // A 1,080-byte run-length coded bitmap of 18000 x 18000, ended at once.
  const rle = Buffer.alloc(1080);
  Buffer.concat([Buffer.from('BM'), le(1080, 4), le(0, 4), le(1078, 4), le(40, 4), le(18000, 4), le(18000, 4), le(1, 2), le(8, 2), le(1, 4)]).copy(rle);
  rle.writeUInt16LE(0x0100, 1078);
  const bitmap = path.join(folder, 'rle-18000.bmp');
  fs.writeFileSync(bitmap, rle);
  const tooLarge = 'the picture is too large to decode within the memory a request may hold';
  const decoded = await service.request({ id: 'rle-decode', op: 'decode', path: bitmap, maxPixel: 512, quality: 80, thumbnailOnly: true });
  assert.equal(decoded.error, tooLarge);
  const exported = await service.request({ id: 'rle-export', op: 'export', sourcePath: bitmap, targetPath: path.join(folder, 'rle.png'), format: 'PNG', quality: 80, maxWidth: 512, maxHeight: 512 });
  assert.match(exported.error, /too large to decode/);
  await service.close();
});

// A Targa named without its extension, as classic Macintosh files are, is known by its bytes as the
// thumbnailer knows it: summed up at its own size with a thumbnail no larger, exported at its size.
test('a Targa named without its extension is answered at its own size, never enlarged', async () => {
  const cache = path.join(folder, 'targa-cache');
  fs.mkdirSync(cache, { recursive: true });
  const service = new DecodeService({ env: { ...process.env, XDG_CACHE_HOME: cache } });
  running.push(service);
  const photo = path.join(folder, 'photo-640');
  execFileSync('convert', ['-size', '640x480', 'gradient:orange-navy', '-attenuate', '0.3', '+noise', 'Gaussian', `tga:${photo}`]);
  const decoded = await service.request({ id: 'targa-decode', op: 'decode', path: photo, maxPixel: 1024, quality: 80, thumbnailOnly: true });
  assert.equal(decoded.error, undefined);
  assert.equal(decoded.usedFallback, true);
  assert.deepEqual([decoded.summary.width, decoded.summary.height, ...webpSize(decoded.webpBase64)], [640, 480, 640, 480]);
  const tiny = path.join(folder, 'tiny');
  execFileSync('convert', ['-size', '4x3', 'xc:red', `tga:${tiny}`]);
  const exported = await service.request({ id: 'targa-export', op: 'export', sourcePath: tiny, targetPath: path.join(folder, 'tiny.png'), format: 'PNG', quality: 80 });
  assert.deepEqual([exported.error, exported.width, exported.height], [undefined, 4, 3]);
  await service.close();
});

// A file whose size nothing here reads, exported at full size, is asked of the thumbnailer at no more
// than its picture can be held at with what the export keeps of it: a thumbnailer would enlarge what
// it draws to the largest side an export takes, past the request's memory. Bounds smaller than that
// are asked as they are.
test('an export of a file whose size nothing tells asks the thumbnailer no more than fits the request', async () => {
  const drawn = thumbnailPicture('fits.png');
  const asked = path.join(folder, 'fits-asked.txt');
  const service = serviceWithThumbnailer('fits', `echo "$3" > '${asked}'; cp '${drawn}' "$2"`);
  const source = mystery('fits.bin');
  for (const [format, bounds, exactly] of [['PNG', {}], ['JPEG', {}], ['WEBP', {}], ['PNG', { maxWidth: 500, maxHeight: 300 }, 500]]) {
    const name = `${format} ${JSON.stringify(bounds)}`;
    const target = path.join(folder, `fits.${format.toLowerCase()}`);
    const answer = await service.request({ id: name, op: 'export', sourcePath: source, targetPath: target, format, quality: 80, ...bounds });
    assert.equal(answer.error, undefined, name);
    const side = Number(fs.readFileSync(asked, 'utf8'));
    if (exactly) assert.equal(side, exactly, name);
    // The picture read back alone, four bytes a pixel, within the request's memory.
    assert.ok(side * side * 4 <= 896 * 2 ** 20, `${name}: asked at ${side}`);
  }
  await service.close();
});

// Whether a process has ended (gone, or left for its new parent to reap).
function ended(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z');
  } catch {
    return true;
  }
}

// A service killed while a thumbnailer it started hangs (and a helper that thumbnailer started): on
// the decode road, and for the mark of an export made in a picture worker, whose thumbnail the
// service makes. The thumbnailer and its helper end within a few seconds of the service, and the
// folder it was given to write in is removed.
test('a thumbnailer never outlives the service that started it', async () => {
  const raw = path.join(folder, 'outlive.v');
  const source = path.join(folder, 'outlive.tif');
  execFileSync('vips', ['black', raw, '300', '200', '--bands', '3']);
  execFileSync('vips', ['cast', raw, `${raw}f.v`, 'float']);
  execFileSync('vips', ['copy', `${raw}f.v`, source, '--interpretation', 'scrgb']);
  const requests = {
    decode: (file) => decodeRequest('outlive-decode', file),
    'worker mark': (file) => ({
      id: 'outlive-mark', op: 'export', sourcePath: source, targetPath: path.join(folder, 'outlive-out.png'), format: 'PNG', quality: 80,
      watermark: { mode: 'image', imagePath: file, horizontal: 'left', vertical: 'top', offset: 0, opacity: 100 },
    }),
  };
  for (const [road, request] of Object.entries(requests)) {
    const noted = path.join(folder, `outlive-${road.replace(' ', '-')}.txt`);
    const service = serviceWithThumbnailer(`outlive-${road.replace(' ', '-')}`,
      `sleep 600 & helper=$!; echo "$$ $helper $(dirname "$2")" > '${noted}.part'; mv '${noted}.part' '${noted}'; wait`);
    service.request(request(mystery(`outlive-${road.replace(' ', '-')}.bin`))).catch(() => {});
    for (let waited = 0; !fs.existsSync(noted); waited += 20) {
      assert.ok(waited < 20000, `${road}: the thumbnailer was never started`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const [thumbnailer, helper, output] = fs.readFileSync(noted, 'utf8').trim().split(' ');
    try {
      assert.ok(fs.existsSync(output), road);
      service.child.kill('SIGKILL');
      await service.exited;
      const until = Date.now() + 5000;
      while (Date.now() < until && !(ended(thumbnailer) && ended(helper) && !fs.existsSync(output))) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.ok(ended(thumbnailer), `${road}: the thumbnailer runs on`);
      assert.ok(ended(helper), `${road}: its helper runs on`);
      assert.ok(!fs.existsSync(output), `${road}: its folder ${output} is left`);
    } finally {
      // What a failed assertion found running is ended here, and its folder removed.
      for (const pid of [thumbnailer, helper]) if (!ended(pid)) process.kill(Number(pid), 'SIGKILL');
      fs.rmSync(output, { recursive: true, force: true });
    }
  }
});

// The environment of a service given a temporary folder of its own, in which ImageMagick would keep
// the pixel cache of any picture it read as a file (its memory limits set below the smallest
// picture's cache): a picture it read would leave a name there, however briefly.
function ownTemporaryFolder(name) {
  const temporary = path.join(folder, `${name}-temporary`);
  fs.mkdirSync(temporary, { recursive: true });
  return { TMPDIR: temporary, MAGICK_MEMORY_LIMIT: '1KiB', MAGICK_MAP_LIMIT: '1KiB' };
}

// The names made in a folder and in every folder made in it, from now until the watch is closed.
function namesMadeIn(top) {
  const names = [];
  const watchers = [];
  const watch = (folderPath) => {
    try {
      watchers.push(fs.watch(folderPath, (event, name) => {
        if (!name) return;
        names.push(name);
        const made = path.join(folderPath, name);
        try { if (fs.statSync(made).isDirectory()) watch(made); } catch { /* gone again */ }
      }));
    } catch { /* gone again */ }
    for (const entry of fs.readdirSync(folderPath, { withFileTypes: true })) {
      if (entry.isDirectory()) watch(path.join(folderPath, entry.name));
    }
  };
  watch(top);
  return { names, close: () => watchers.forEach((watcher) => watcher.close()) };
}

// A 300 x 200 bitmap of real colour, which only the system's thumbnailer reads here.
function bitmapPicture(name) {
  const picture = path.join(folder, name);
  execFileSync('convert', ['-size', '300x200', 'plasma:red-blue', '-seed', '7', '-type', 'truecolor', picture]);
  return picture;
}

// Every road that reads a picture only the thumbnailer reads leaves it to the thumbnailer before any
// other loader reads it: vips' catch-all loader would read it whole (into its pixel cache) to tell
// its header, in the service or in a picture worker, and then not give its picture.
test('a picture only the thumbnailer reads is never read by the catch-all loader first', async () => {
  const bitmap = bitmapPicture('catch-all.bmp');
  const photo = path.join(folder, 'catch-all-photo.jpg');
  execFileSync('convert', ['-size', '600x400', 'gradient:gray20-gray80', photo]);
  const floating = floatPicture('catch-all-float.tif');
  const mark = { mode: 'image', imagePath: bitmap, horizontal: 'left', vertical: 'top', offset: 0, opacity: 100 };
  const roads = {
    decode: { op: 'decode', path: bitmap, maxPixel: 256, quality: 80, thumbnailOnly: true },
    export: { op: 'export', sourcePath: bitmap, targetPath: path.join(folder, 'catch-all-out.png'), format: 'PNG', quality: 80 },
    mark: { op: 'export', sourcePath: photo, targetPath: path.join(folder, 'catch-all-marked.png'), format: 'PNG', quality: 80, watermark: mark },
    'mark in a worker': { op: 'export', sourcePath: floating, targetPath: path.join(folder, 'catch-all-worker.png'), format: 'PNG', quality: 80, watermark: mark },
    analyze: { op: 'analyze', paths: [bitmap] },
  };
  const readWhole = {};
  for (const [road, request] of Object.entries(roads)) {
    const env = ownTemporaryFolder(`catch-all-${road.replaceAll(' ', '-')}`);
    const cache = path.join(folder, `catch-all-cache-${road.replaceAll(' ', '-')}`);
    fs.mkdirSync(cache, { recursive: true });
    const service = new DecodeService({ env: { ...process.env, ...env, XDG_CACHE_HOME: cache } });
    running.push(service);
    // Once the service has started (and made whatever folders it makes at its start).
    await service.request({ id: 'started', op: 'release', path: path.join(folder, 'none') });
    const made = namesMadeIn(env.TMPDIR);
    const answer = await service.request({ id: road, ...request });
    await new Promise((resolve) => setTimeout(resolve, 100));
    made.close();
    await service.close();
    assert.equal(answer.error, undefined, road);
    assert.equal(answer.watermarkError, undefined, road);
    readWhole[road] = made.names.some((name) => name.startsWith('magick-'));
  }
  assert.deepEqual(readWhole, Object.fromEntries(Object.keys(roads).map((road) => [road, false])));

  // An icon whose first entry is a PNG of 16-bit samples, as ImageMagick writes an entry of 256
  // pixels from a picture of 16-bit samples, is still read by the catch-all loader, which reads that
  // entry alone and gives its picture.
  const deep = path.join(folder, 'catch-all-deep.png');
  const icon = path.join(folder, 'catch-all.ico');
  execFileSync('convert', [bitmap, '-depth', '16', `PNG48:${deep}`]);
  execFileSync('convert', [deep, '-define', 'icon:auto-resize=256,48', icon]);
  const service = new DecodeService();
  running.push(service);
  const decoded = await service.request({ id: 'icon', op: 'decode', path: icon, maxPixel: 1024, quality: 80, thumbnailOnly: true });
  await service.close();
  assert.deepEqual([decoded.summary?.width, decoded.summary?.height, decoded.usedFallback], [256, 256, false]);
});

// Whatever a library writes to the temporary directory for a request lies in a folder that goes with
// the service however it ends: here a bitmap's, killed while the thumbnailer draws it (where the
// catch-all loader held the whole picture it read in a file beside).
test('a service that ends while it reads a picture leaves nothing in its temporary folder', async () => {
  const bitmap = bitmapPicture('ended.bmp');
  const endings = ['SIGKILL', 'SIGTERM', 'SIGINT', 'its input'];
  const leftBehind = {};
  for (const ending of endings) {
    const name = `ended-${ending.replaceAll(' ', '-')}`;
    const noted = path.join(folder, `${name}.txt`);
    const env = ownTemporaryFolder(name);
    // A service run in the background of a shell would ignore SIGINT, as would the one it starts.
    const service = serviceWithThumbnailer(name, `echo "$$" > '${noted}.part'; mv '${noted}.part' '${noted}'; sleep 600`,
      'image/bmp;', { env, launcher: ['env', '--default-signal=INT,TERM'] });
    const answered = service.request({ id: name, op: 'decode', path: bitmap, maxPixel: 256, quality: 80, thumbnailOnly: true });
    answered.catch(() => {});
    for (let waited = 0; !fs.existsSync(noted); waited += 20) {
      assert.ok(waited < 20000, `${ending}: the thumbnailer was never started`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const thumbnailer = fs.readFileSync(noted, 'utf8').trim();
    if (ending === 'its input') {
      // Its input ends; it answers once its thumbnailer is ended, and ends.
      process.kill(Number(thumbnailer), 'SIGKILL');
      await service.close();
    } else {
      service.child.kill(ending);
      await service.exited;
    }
    let left = fs.readdirSync(env.TMPDIR);
    for (const until = Date.now() + 5000; left.length > 0 && Date.now() < until; left = fs.readdirSync(env.TMPDIR)) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    if (!ended(thumbnailer)) process.kill(Number(thumbnailer), 'SIGKILL');
    leftBehind[ending] = left;
  }
  assert.deepEqual(leftBehind, Object.fromEntries(endings.map((ending) => [ending, []])));
});

// A Targa of 15-bit pixels, with its rows from the bottom up or the top down, stored as they are
// (image type 2) or run-length coded (10): `width` x `height` pixels of a pattern that runs through
// every level of each five-bit sample.
function targa15(name, { imageType, topDown }) {
  const width = 37;
  const height = 23;
  const header = Buffer.from([0, 0, imageType, 0, 0, 0, 0, 0, 0, 0, 0, 0, width, 0, height, 0, 15, topDown ? 0x20 : 0]);
  const pixels = Buffer.alloc(width * height * 2);
  for (let at = 0; at < width * height; at += 1) pixels.writeUInt16LE(((at % 32) << 10) | (((at * 7) % 32) << 5) | ((at * 13) % 32), at * 2);
  let data = pixels;
  if (imageType === 10) {
    // Raw packets of up to 128 pixels, a run of one pixel repeated between them.
    const packets = [];
    for (let at = 0; at < width * height;) {
      const count = Math.min(100, width * height - at);
      packets.push(Buffer.from([count - 1]), pixels.subarray(at * 2, (at + count) * 2));
      at += count;
      const run = Math.min(20, width * height - at);
      if (run > 0) {
        packets.push(Buffer.from([0x80 | (run - 1)]), pixels.subarray(at * 2, at * 2 + 2));
        for (let copy = 1; copy < run; copy += 1) pixels.copy(pixels, (at + copy) * 2, at * 2, at * 2 + 2);
        at += run;
      }
    }
    data = Buffer.concat(packets);
  }
  const file = path.join(folder, name);
  fs.writeFileSync(file, Buffer.concat([header, data]));
  return file;
}

// A Targa the thumbnailer's loaders refuse (15-bit pixels) is read as before it was left to them:
// summed up at its size, exported with the pixels ImageMagick reads of it (its rows turned upright),
// and drawn as a mark.
test('a Targa of 15-bit pixels the thumbnailer cannot draw is read as before, with its own pixels', async () => {
  const cache = path.join(folder, 'targa15-cache');
  fs.mkdirSync(cache, { recursive: true });
  const service = new DecodeService({ env: { ...process.env, XDG_CACHE_HOME: cache } });
  running.push(service);
  const photo = path.join(folder, 'targa15-photo.jpg');
  execFileSync('convert', ['-size', '300x200', 'gradient:gray20-gray80', photo]);
  const rows = [['type 2, bottom up', { imageType: 2, topDown: false }], ['type 2, top down', { imageType: 2, topDown: true }],
    ['type 10, bottom up', { imageType: 10, topDown: false }], ['type 10, top down', { imageType: 10, topDown: true }]];
  for (const [name, kind] of rows) {
    const picture = targa15(`${name.replaceAll(/[ ,]+/g, '-')}.tga`, kind);
    const decoded = await service.request({ id: `decode ${name}`, op: 'decode', path: picture, maxPixel: 1024, quality: 80, thumbnailOnly: true });
    assert.deepEqual([decoded.error, decoded.usedFallback, decoded.summary?.width, decoded.summary?.height], [undefined, false, 37, 23], name);
    const target = path.join(folder, `${path.basename(picture)}.png`);
    const exported = await service.request({ id: `export ${name}`, op: 'export', sourcePath: picture, targetPath: target, format: 'PNG', quality: 80 });
    assert.deepEqual([exported.error, exported.width, exported.height], [undefined, 37, 23], name);
    const pixels = (file) => execFileSync('convert', [file, '-auto-orient', '-depth', '8', 'rgb:-']);
    assert.ok(pixels(target).equals(pixels(picture)), name);
    const marked = await service.request({
      id: `mark ${name}`, op: 'export', sourcePath: photo, targetPath: path.join(folder, 'targa15-marked.png'), format: 'PNG', quality: 80,
      watermark: { mode: 'image', imagePath: picture, opacity: 100 },
    });
    assert.deepEqual([marked.error, marked.watermarkError], [undefined, undefined], name);
  }
  await service.close();
});

// A Targa of 15-bit pixels whose whole picture the catch-all loader could not hold within a
// request's memory (12000 x 12000: 8 bytes a pixel in its cache) is answered as too large from its
// header alone, by decode, export and as a mark; the thumbnailer, which cannot draw 15-bit Targa,
// is not asked. Only its header is written: a reader that looked at its pixels would find none.
test('a Targa of 15-bit pixels too large for the loader that reads it is answered as too large from its header', async () => {
  const tooLarge = 'the picture is too large to decode within the memory a request may hold';
  const asked = path.join(folder, 'targa15-large-asked.txt');
  const service = serviceWithThumbnailer('targa15-large', `echo "$3" > '${asked}'; exit 1`, 'image/x-tga;');
  const photo = path.join(folder, 'targa15-large-photo.jpg');
  execFileSync('convert', ['-size', '300x200', 'gradient:gray20-gray80', photo]);
  for (const imageType of [2, 10]) {
    const picture = path.join(folder, `targa15-12000-type${imageType}.tga`);
    fs.writeFileSync(picture, Buffer.from([0, 0, imageType, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x2E, 0xE0, 0x2E, 15, 0x20]));
    const decoded = await service.request({ id: 'decode', op: 'decode', path: picture, maxPixel: 1024, quality: 80, thumbnailOnly: true });
    assert.equal(decoded.error, tooLarge, `type ${imageType}`);
    const exported = await service.request({ id: 'export', op: 'export', sourcePath: picture, targetPath: path.join(folder, 'targa15-large.png'), format: 'PNG', quality: 80 });
    assert.equal(exported.error, tooLarge, `type ${imageType}`);
    const marked = await service.request({
      id: 'mark', op: 'export', sourcePath: photo, targetPath: path.join(folder, 'targa15-large-marked.png'), format: 'PNG', quality: 80,
      watermark: { mode: 'image', imagePath: picture, opacity: 100 },
    });
    assert.deepEqual([marked.error, marked.watermarkError], [undefined, `the watermark image couldn't be opened: ${picture}`], `type ${imageType}`);
  }
  await service.close();
  assert.equal(fs.existsSync(asked), false);
});

// A temporary directory that takes no folder (missing, or a file) is said so in the answer of a
// request that needs it, the system's thumbnail of a picture only it reads; the picture is never
// called unreadable for it, and a request that needs none is answered as ever.
test('a temporary directory the service cannot write in is named in the answer, not the picture', async () => {
  const bitmap = bitmapPicture('unwritable.bmp');
  const photo = path.join(folder, 'unwritable-photo.jpg');
  execFileSync('convert', ['-size', '300x200', 'gradient:gray20-gray80', photo]);
  const aFile = path.join(folder, 'unwritable-file');
  fs.writeFileSync(aFile, 'not a folder');
  for (const temporary of [path.join(folder, 'no-such-folder', 'temporary'), aFile]) {
    const cache = path.join(folder, `unwritable-cache-${path.basename(temporary)}`);
    fs.mkdirSync(cache, { recursive: true });
    const service = new DecodeService({ env: { ...process.env, TMPDIR: temporary, XDG_CACHE_HOME: cache } });
    running.push(service);
    const said = `the temporary directory ${temporary} cannot be written`;
    const decoded = await service.request({ id: 'decode', op: 'decode', path: bitmap, maxPixel: 256, quality: 80, thumbnailOnly: true });
    assert.equal(decoded.error, said);
    const exported = await service.request({ id: 'export', op: 'export', sourcePath: bitmap, targetPath: path.join(folder, 'unwritable.png'), format: 'PNG', quality: 80 });
    assert.equal(exported.error, said);
    const ordinary = await service.request({ id: 'ordinary', op: 'decode', path: photo, maxPixel: 256, quality: 80, thumbnailOnly: true });
    assert.equal(ordinary.error, undefined);
    await service.close();
  }
});

// A run-length coded bitmap as a mark is counted as the thumbnailer holds it (four bytes a pixel,
// then its PNG and the picture read back), not at a figure for any picture: one of 8000 x 8000 on a
// photo of 1600 x 1200 is asked of the thumbnailer at its natural size and drawn. Only its header is
// written; this test's thumbnailer notes the size it is asked and hands back a small picture.
test('a run-length coded bitmap as a mark is counted as the thumbnailer holds it, and drawn', async () => {
  const drawn = thumbnailPicture('rle-mark-drawn.png');
  const asked = path.join(folder, 'rle-mark-asked.txt');
  const service = serviceWithThumbnailer('rle-mark', `echo "$3" > '${asked}'; cp '${drawn}' "$2"`, 'image/bmp;');
  const header = Buffer.alloc(54);
  header.write('BM', 0, 'latin1');
  header.writeUInt32LE(54, 10);
  header.writeUInt32LE(40, 14);
  header.writeInt32LE(8000, 18);
  header.writeInt32LE(8000, 22);
  header.writeUInt16LE(1, 26);
  header.writeUInt16LE(8, 28);  // 8 bits a pixel,
  header.writeUInt32LE(1, 30);  // run-length coded
  const mark = path.join(folder, 'rle-mark.bmp');
  fs.writeFileSync(mark, header);
  const photo = path.join(folder, 'rle-mark-photo.jpg');
  execFileSync('convert', ['-size', '1600x1200', 'gradient:gray20-gray80', photo]);
  const answer = await service.request({
    id: 'rle-mark', op: 'export', sourcePath: photo, targetPath: path.join(folder, 'rle-marked.png'), format: 'PNG', quality: 80,
    watermark: { mode: 'image', imagePath: mark, opacity: 100 },
  });
  await service.close();
  assert.deepEqual([answer.error, answer.watermarkError], [undefined, undefined]);
  assert.equal(fs.readFileSync(asked, 'utf8').trim(), '8000');
});
