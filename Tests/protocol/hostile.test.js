// Files made to hurt the service: each request gets its one answer within a few seconds, and the
// service's peak resident memory (VmHWM, read from the running program) stays bounded. The
// fixtures are built here: patched headers, a PDF of nested forms, an XMP packet of many
// attributes, a PNG whose rows are written one by one through zlib.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { serviceStarter, temporaryFolder, peakResidentMegabytes, timed } = require('./helper');
const { chunk, signature } = require('../TestSupport/pngChunks');
const { pdfFile, stream } = require('../TestSupport/pdfFile');

const folder = temporaryFolder('hostile');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();

// Far below what these files took before they were bounded (no answer at all, or many minutes),
// with room for a machine shared by many builds: on a quiet one each answer takes a few seconds.
const answerSeconds = 120;
// A document's renderer is ended after 8 s of processor time, or 30 s on the clock.
const documentSeconds = 120;
// A sanitizer build keeps freed memory in quarantine and pads every allocation, so its bound is wider.
const peakMegabytes = process.env.ASAN_OPTIONS ? 1200 : 600;

function decodeRequest(id, file) {
  return { id, op: 'decode', path: file, maxPixel: 512, quality: 80, thumbnailOnly: true };
}

// --- PNG, written chunk by chunk -----------------------------------------------------------------

function header(width, height, depth = 8, colourType = 0) {
  const data = Buffer.alloc(13);
  data.writeUInt32BE(width, 0);
  data.writeUInt32BE(height, 4);
  data[8] = depth;
  data[9] = colourType;
  return chunk('IHDR', data);
}

// A gray PNG whose rows go through one zlib stream as they are made, so that even a picture of
// gigabytes never exists whole here. Each row is a gradient from its row number.
async function streamedPNG(file, width, height, extraChunks = []) {
  const deflate = zlib.createDeflate({ level: 6 });
  const parts = [];
  deflate.on('data', (data) => parts.push(data));
  const done = new Promise((resolve) => deflate.on('end', resolve));
  const row = Buffer.alloc(width + 1);
  for (let y = 0; y < height; y++) {
    row[0] = 0;
    row.fill(y & 0xff, 1);
    if (!deflate.write(row)) await new Promise((resolve) => deflate.once('drain', resolve));
  }
  deflate.end();
  await done;
  fs.writeFileSync(file, Buffer.concat([signature, header(width, height), ...extraChunks,
    chunk('IDAT', Buffer.concat(parts)), chunk('IEND', Buffer.alloc(0))]));
}

// --- The tests -------------------------------------------------------------------------------------

test('an embedded XMP packet of half a million attributes is not parsed on the way to the picture', async () => {
  const attributes = Array.from({ length: 500000 }, (_, i) => `a:p${i}="${i}"`).join(' ');
  const packet = '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">' +
    `<rdf:Description rdf:about="" xmlns:a="http://example.com/a/" ${attributes}/></rdf:RDF></x:xmpmeta>`;
  const itxt = chunk('iTXt', Buffer.concat([Buffer.from('XML:com.adobe.xmp\0\0\0\0\0', 'latin1'), Buffer.from(packet)]));
  await streamedPNG(at('xmp.png'), 64, 48, [itxt]);
  const service = startService();
  const { answer, seconds } = await timed(service, { ...decodeRequest('x', at('xmp.png')), factsOnly: true });
  assert.ok(seconds < answerSeconds, `${seconds} s`);
  assert.deepEqual([answer.summary.width, answer.summary.height], [64, 48]);
  assert.ok(peakResidentMegabytes(service) < peakMegabytes);
  await service.close();
});

test('HEIF files whose boxes claim gigabytes are answered at once', async () => {
  // 88 bytes whose first box claims 4 GB, and a real picture whose meta box does.
  const tiny = Buffer.alloc(88);
  tiny.writeUInt32BE(0xfffffff0, 0);
  tiny.write('ftypheic\0\0\0\0mif1heic', 4, 'latin1');
  tiny.writeUInt32BE(0xffffff00, 24);
  tiny.write('meta', 28, 'latin1');
  fs.writeFileSync(at('tiny.heic'), tiny);
  execFileSync('convert', ['-size', '64x48', 'gradient:red-blue', at('source.png')]);
  execFileSync('heif-enc', ['-q', '50', '-o', at('real.heic'), at('source.png')], { stdio: 'ignore' });
  const real = fs.readFileSync(at('real.heic'));
  const meta = real.indexOf('meta', 0, 'latin1') - 4;
  real.writeUInt32BE(0xfffffff0, meta);
  fs.writeFileSync(at('claims.heic'), real);

  const service = startService();
  for (const name of ['tiny.heic', 'claims.heic']) {
    const { answer, seconds } = await timed(service, { ...decodeRequest(name, at(name)), thumbnailOnly: false });
    assert.ok(seconds < answerSeconds, `${name}: ${seconds} s`);
    assert.equal(answer.id, name);
  }
  assert.ok(peakResidentMegabytes(service) < peakMegabytes);
  await service.close();
});

test('a PNG whose text chunk claims 2 GB is answered at once by every road that reads pictures', async () => {
  // 1 x 1 gray, then an iTXt chunk whose length says 0x7FFFFFF0 in a file of a few dozen bytes; and
  // the same claim made by a chunk whose data is all there but for the CRC, which still fails.
  const claiming = chunk('iTXt', Buffer.from('XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>'));
  claiming.writeUInt32BE(0x7FFFFFF0, 0);
  const pixels = chunk('IDAT', zlib.deflateSync(Buffer.from([0, 0x80])));
  fs.writeFileSync(at('claims.png'), Buffer.concat([signature, header(1, 1), claiming, pixels, chunk('IEND', Buffer.alloc(0))]));
  const service = startService();
  for (const request of [decodeRequest('decode', at('claims.png')),
    { id: 'facts', op: 'decode', path: at('claims.png'), maxPixel: 128, quality: 70, factsOnly: true },
    { id: 'export', op: 'export', sourcePath: at('claims.png'), targetPath: at('claims.jpg'), format: 'jpeg', quality: 80 },
    { id: 'signature', op: 'signature', paths: [at('claims.png')] }]) {
    const { answer, seconds } = await timed(service, request);
    assert.equal(answer.id, request.id);
    assert.ok(seconds < 5, `${request.id}: ${seconds} s`);
  }
  assert.ok(peakResidentMegabytes(service) < 200, `${peakResidentMegabytes(service)} MB`);
  await service.close();
});

test('a JPEG header claiming more pixels than its data can fill is refused without the memory', async () => {
  execFileSync('convert', ['-size', '64x64', 'xc:gray', '-interlace', 'JPEG', at('small.jpg')]);
  const bytes = fs.readFileSync(at('small.jpg'));
  const frame = bytes.indexOf(Buffer.from([0xff, 0xc2]));
  assert.ok(frame > 0, 'a progressive frame header');
  bytes.writeUInt16BE(30000, frame + 5);
  bytes.writeUInt16BE(30000, frame + 7);
  fs.writeFileSync(at('claims.jpg'), bytes);

  const service = startService();
  const decoded = await timed(service, decodeRequest('d', at('claims.jpg')));
  assert.ok(decoded.seconds < answerSeconds);
  assert.ok(decoded.answer.error, JSON.stringify(decoded.answer).slice(0, 200));
  const analyzed = await timed(service, { id: 'a', op: 'analyze', paths: [at('claims.jpg')] });
  assert.ok(analyzed.seconds < answerSeconds);
  assert.equal(analyzed.answer.analyses.length, 1);
  assert.ok(peakResidentMegabytes(service) < peakMegabytes);
  await service.close();
});

test('a PNG of 400 million pixels is decoded and analysed at the size each use needs', async () => {
  await streamedPNG(at('bomb.png'), 20000, 20000);
  const service = startService();
  const decoded = await timed(service, decodeRequest('d', at('bomb.png')));
  assert.ok(decoded.seconds < answerSeconds, `${decoded.seconds} s`);
  assert.deepEqual([decoded.answer.summary.width, decoded.answer.summary.height], [20000, 20000]);
  const analyzed = await timed(service, { id: 'a', op: 'analyze', paths: [at('bomb.png')] });
  assert.ok(analyzed.seconds < answerSeconds, `${analyzed.seconds} s`);
  assert.equal(analyzed.answer.analyses[0].featurePrintSize, 20000);
  const signed = await timed(service, { id: 's', op: 'signature', paths: [at('bomb.png')] });
  assert.ok(signed.seconds < answerSeconds);
  assert.equal(typeof signed.answer.signatures[0], 'string');
  // At full size it would hold gigabytes: refused before anything is decoded; bounded, it is made.
  const full = await service.request({ id: 'f', op: 'export', sourcePath: at('bomb.png'), targetPath: at('full.png'),
    format: 'png', quality: 80 });
  assert.deepEqual(full, { id: 'f', error: 'the exported picture would be 20000 x 20000 pixels, more than 512 MB in memory' });
  assert.equal(fs.existsSync(at('full.png')), false);
  const bounded = await timed(service, { id: 'b', op: 'export', sourcePath: at('bomb.png'), targetPath: at('small.png'),
    format: 'png', quality: 80, maxWidth: 1000, maxHeight: 1000 });
  assert.ok(bounded.seconds < answerSeconds);
  assert.equal(bounded.answer.width, 1000);
  assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${peakResidentMegabytes(service)} MB`);
  await service.close();
});

// A QuickDraw picture of a few bytes whose frame is `side` pixels square, painted black.
function vastPICT(side) {
  const word = (value) => { const b = Buffer.alloc(2); b.writeUInt16BE(value); return b; };
  const rect = [0, 0, side, side].map(word);
  return Buffer.concat([Buffer.alloc(512), word(0), ...rect, Buffer.from('001102FF0C00FFFE00000048000000480000', 'hex'),
    ...rect, Buffer.alloc(4), word(0x0031), ...rect, word(0x00FF)]);
}

test('a QuickDraw picture too large to draw whole is refused before it is drawn, or drawn at the size asked', async () => {
  fs.writeFileSync(at('vast.pict'), vastPICT(16000));
  const service = startService();
  const full = await service.request({ id: 'f', op: 'export', sourcePath: at('vast.pict'), targetPath: at('vast.png'),
    format: 'png', quality: 80 });
  assert.deepEqual(full, { id: 'f', error: 'the exported picture would be 16000 x 16000 pixels, more than 512 MB in memory' });
  assert.equal(fs.existsSync(at('vast.png')), false);
  // Bounds of which one is far smaller: drawn at the output size, never at the frame's.
  for (const [maxWidth, maxHeight, side] of [[500, 0, 500], [16000, 1000, 1000]]) {
    const bounded = await service.request({ id: 'b', op: 'export', sourcePath: at('vast.pict'), targetPath: at('vast.png'),
      format: 'png', quality: 80, maxWidth, maxHeight });
    assert.deepEqual([bounded.width, bounded.height, bounded.error], [side, side, undefined]);
  }
  assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${peakResidentMegabytes(service)} MB`);
  await service.close();
});

// A PDF whose page draws form 0, and each form draws the next ten times, `depth` deep.
function nestedFormsPDF(depth) {
  const objects = [];
  objects.push('<< /Type /Catalog /Pages 2 0 R >>');
  objects.push('<< /Type /Pages /Kids [3 0 R] /Count 1 >>');
  objects.push('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /F0 5 0 R >> >> /Contents 4 0 R >>');
  objects.push(stream('', 'q /F0 Do Q'));
  for (let level = 0; level < depth; level++) {
    const last = level === depth - 1;
    const content = last ? '0 0 m 612 792 l S' :
      Array.from({ length: 10 }, (_, i) => `q 0.95 0 0 0.95 ${i} ${i} cm /F Do Q`).join(' ');
    const resources = last ? '' : `/Resources << /XObject << /F ${6 + level} 0 R >> >>`;
    objects.push(stream(`/Type /XObject /Subtype /Form /BBox [0 0 612 792] ${resources}`, content));
  }
  return pdfFile(objects);
}

test('a page of forms that fan out without end, and an SVG hiding a huge picture, are cut off', async () => {
  fs.writeFileSync(at('forms.pdf'), nestedFormsPDF(11));
  fs.writeFileSync(at('shallow.pdf'), nestedFormsPDF(2));
  await streamedPNG(at('inner.png'), 20000, 20000);
  const data = fs.readFileSync(at('inner.png')).toString('base64');
  fs.writeFileSync(at('huge.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">' +
    `<image width="100" height="100" href="data:image/png;base64,${data}"/></svg>`);

  const service = startService();
  // The same document a little less deep still draws.
  const shallow = await service.request(decodeRequest('s', at('shallow.pdf')));
  assert.ok(shallow.webpBase64, JSON.stringify(shallow).slice(0, 200));
  for (const name of ['forms.pdf', 'huge.svg']) {
    const { answer, seconds } = await timed(service, decodeRequest(name, at(name)));
    assert.ok(seconds < documentSeconds, `${name}: ${seconds} s`);
    assert.equal(answer.id, name);
    // The page killed at its deadline has no picture; the drawing without its picture may have one.
    if (name === 'forms.pdf') assert.equal(answer.webpBase64, undefined, JSON.stringify(answer));
  }
  const analyzed = await timed(service, { id: 'a', op: 'analyze', paths: [at('forms.pdf')] });
  assert.ok(analyzed.seconds < documentSeconds * 2, `${analyzed.seconds} s`);
  assert.equal(analyzed.answer.analyses.length, 1);
  // A print reads the file's bytes, which tell no type; the drawing is still drawn by a worker.
  const printed = await timed(service, { id: 'p', op: 'print', paths: [at('huge.svg'), at('forms.pdf')] });
  assert.ok(printed.seconds < documentSeconds * 2, `${printed.seconds} s`);
  assert.equal(printed.answer.prints.length, 2);
  assert.ok(peakResidentMegabytes(service) < peakMegabytes, `${peakResidentMegabytes(service)} MB`);
  await service.close();
});

// The process ids of the service's document workers (its children but the watcher of its
// temporary folder), read from /proc.
function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    const [, parent] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(parent) !== pid) continue;
    let command = '';
    try {
      command = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
    } catch {
      // ended meanwhile: still counted, so that a worker left behind is seen
    }
    if (command === '' || command.split('\0').includes('--document-worker')) found.push(Number(entry));
  }
  return found;
}

test('one document worker draws request after request, and a fresh one follows a runaway page', async () => {
  fs.writeFileSync(at('runaway.pdf'), nestedFormsPDF(11));
  fs.writeFileSync(at('page.pdf'), nestedFormsPDF(2));
  fs.writeFileSync(at('drawing.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="60" height="40">' +
    '<rect width="60" height="40" fill="teal"/></svg>');
  const service = startService();
  const pid = service.child.pid;
  assert.deepEqual(childrenOf(pid), []);
  const drawn = async (id, name) => {
    const answer = await service.request(decodeRequest(id, at(name)));
    assert.equal(typeof answer.webpBase64, 'string', `${name}: ${JSON.stringify(answer).slice(0, 200)}`);
  };
  let worker;
  for (const [i, name] of ['page.pdf', 'drawing.svg', 'page.pdf', 'drawing.svg'].entries()) {
    await drawn(`r${i}`, name);
    const children = childrenOf(pid);
    assert.equal(children.length, 1, `after ${name}: ${children}`);
    worker ??= children[0];
    assert.equal(children[0], worker, `after ${name}`);
  }
  const runaway = await service.request(decodeRequest('x', at('runaway.pdf')));
  assert.equal(runaway.webpBase64, undefined, JSON.stringify(runaway));
  // The worker that ran out of time was killed and reaped: no zombie stays behind.
  assert.deepEqual(childrenOf(pid), []);
  await drawn('after', 'page.pdf');
  const fresh = childrenOf(pid);
  assert.equal(fresh.length, 1);
  assert.notEqual(fresh[0], worker);
  // At the end of input the service exits 0, and its worker ends with it.
  await service.close();
  assert.deepEqual(await service.exited, { code: 0, signal: null });
  const ended = () => {
    try {
      const stat = fs.readFileSync(`/proc/${fresh[0]}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');  // left for its new parent to reap
    } catch {
      return true;
    }
  };
  for (let wait = 0; wait < 100 && !ended(); wait++) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.ok(ended());
});

test('a path holding a NUL byte is refused before any file is touched', async () => {
  for (const name of ['a', 'b', 'a\u0000z', 'b\u0000z']) {
    if (!name.includes('\u0000')) fs.writeFileSync(at(name), name);
  }
  execFileSync('convert', ['-size', '8x8', 'xc:red', at('red.png')]);
  const service = startService();
  const refused = { error: 'a path holds a NUL byte' };
  assert.deepEqual(await service.request({ id: 's', op: 'swap', a: at('a\u0000z'), b: at('b\u0000z') }),
    { id: 's', ...refused });
  assert.equal(fs.readFileSync(at('a'), 'utf8'), 'a');
  assert.deepEqual(await service.request({ id: 'e', op: 'export', sourcePath: at('red.png'),
    targetPath: at('out.png\u0000.jpg'), format: 'png', quality: 80 }), { id: 'e', ...refused });
  assert.equal(fs.existsSync(at('out.png')), false);
  const decoded = await service.request(decodeRequest('d', at('red.png\u0000.jpg')));
  assert.equal(decoded.error, refused.error);
  assert.equal(decoded.webpBase64, undefined);
  const signed = await service.request({ id: 'g', op: 'signature', paths: [at('red.png'), at('red.png\u0000x')] });
  assert.deepEqual(signed, { id: 'g', ...refused });
  await service.close();
});

test('a name ending in brackets is an ordinary name', async () => {
  // Made under plain names: the peer tool reads brackets in names as options too.
  execFileSync('convert', ['-size', '40x30', 'xc:blue', at('blue.png')]);
  execFileSync('convert', ['-size', '10x10', 'xc:green', at('green.png')]);
  fs.renameSync(at('blue.png'), at('shot[1]'));
  fs.renameSync(at('green.png'), at('shot'));
  const service = startService();
  const decoded = await service.request({ ...decodeRequest('d', at('shot[1]')), thumbnailOnly: false });
  assert.deepEqual([decoded.summary.width, decoded.summary.height], [40, 30]);
  assert.equal(decoded.usedFallback, false);
  const signed = await service.request({ id: 's', op: 'signature', paths: [at('shot[1]')] });
  assert.equal(typeof signed.signatures[0], 'string');
  await service.close();
});
