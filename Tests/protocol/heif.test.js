// HEIF files whose boxes say more than libheif 1.15 tells: stereo pair groups (a `grpl` box) and
// high-dynamic-range colour (an nclx `colr` box naming the PQ or HLG curve), decoded through the
// running service. The fixtures are made with heif-enc and then edited box by box here.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { DecodeService, temporaryFolder } = require('./helper');

// QUILLORY_KEEP_FIXTURES=1 keeps the fixtures and prints the measures, to look at them.
const folder = temporaryFolder('heif');

function file(name) {
  return path.join(folder, name);
}

function peer(program, ...args) {
  return execFileSync(program, args, { stdio: ['ignore', 'pipe', 'ignore'] });
}

// Runs the body with a service that is closed whatever the body does (a failed assertion must not
// leave the program running and the test runner waiting); answers the close's outcome.
async function withService(body) {
  const service = new DecodeService();
  let failure;
  try {
    await body(service);
  } catch (error) {
    failure = error;
  }
  const closed = await service.close();
  if (failure) throw failure;
  return closed;
}

function decodeRequest(id, picture, extra = {}) {
  return { id, op: 'decode', path: picture, maxPixel: 512, quality: 90, thumbnailOnly: true, ...extra };
}

// --- Boxes -----------------------------------------------------------------------------------

// The boxes between start and end, each with its type, position, size, header length and bytes.
function boxesOf(bytes, start = 0, end = bytes.length) {
  const list = [];
  for (let at = start; at + 8 <= end;) {
    let size = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    let header = 8;
    if (size === 1) {
      size = Number(bytes.readBigUInt64BE(at + 8));
      header = 16;
    } else if (size === 0) {
      size = end - at;
    }
    list.push({ type, at, size, header, bytes: bytes.subarray(at, at + size) });
    at += size;
  }
  return list;
}

function box(type, ...parts) {
  const payload = Buffer.concat(parts);
  const head = Buffer.alloc(8);
  head.writeUInt32BE(8 + payload.length, 0);
  head.write(type, 4, 'latin1');
  return Buffer.concat([head, payload]);
}

function u8(...values) { return Buffer.from(values); }
function u16(value) { const b = Buffer.alloc(2); b.writeUInt16BE(value); return b; }
function u32(value) { const b = Buffer.alloc(4); b.writeUInt32BE(value); return b; }

// An entity group box (a full box of version 0): its id, then its entity count and ids. `count`
// may claim more entities than follow, to make a malformed group.
function entityGroup(type, id, entities, count = entities.length) {
  return box(type, u32(0), u32(id), u32(count), ...entities.map(u32));
}

// An nclx colour box.
function nclx(primaries, transfer, matrix, fullRange = true) {
  return box('colr', Buffer.from('nclx', 'latin1'), u16(primaries), u16(transfer), u16(matrix), u8(fullRange ? 0x80 : 0));
}

// The items of a file's `iinf` box and its primary item.
function items(bytes) {
  const meta = boxesOf(bytes).find((b) => b.type === 'meta');
  const children = boxesOf(meta.bytes, meta.header + 4);
  const primary = children.find((b) => b.type === 'pitm');
  const primaryId = primary.bytes[primary.header] === 0 ? primary.bytes.readUInt16BE(primary.header + 4)
    : primary.bytes.readUInt32BE(primary.header + 4);
  const iinf = children.find((b) => b.type === 'iinf');
  const countSize = iinf.bytes[iinf.header] === 0 ? 2 : 4;
  const list = [];
  for (const infe of boxesOf(iinf.bytes, iinf.header + 4 + countSize)) {
    const p = infe.header;
    const version = infe.bytes[p];
    const hidden = (infe.bytes[p + 3] & 1) === 1;
    const id = version === 3 ? infe.bytes.readUInt32BE(p + 4) : infe.bytes.readUInt16BE(p + 4);
    const typeAt = p + (version === 3 ? 10 : 8);
    list.push({ id, hidden, type: infe.bytes.toString('latin1', typeAt, typeAt + 4) });
  }
  return { primary: primaryId, items: list };
}

// The ids of the top-level images as a HEIF reader lists them: visible image items by id.
function topLevel(bytes) {
  return items(bytes).items.filter((item) => !item.hidden && ['hvc1', 'grid', 'av01'].includes(item.type))
    .map((item) => item.id).sort((a, b) => a - b);
}

// `ipma` with one more property association for an item (7-bit or 15-bit indexes, as its flags say).
function associated(ipma, item, index) {
  const p = ipma.header;
  const version = ipma.bytes[p];
  const wide = (ipma.bytes[p + 3] & 1) === 1;
  const count = ipma.bytes.readUInt32BE(p + 4);
  const parts = [ipma.bytes.subarray(p, p + 8)];
  let at = p + 8;
  for (let i = 0; i < count; i++) {
    const idSize = version < 1 ? 2 : 4;
    const id = idSize === 2 ? ipma.bytes.readUInt16BE(at) : ipma.bytes.readUInt32BE(at);
    const associations = ipma.bytes[at + idSize];
    const length = idSize + 1 + associations * (wide ? 2 : 1);
    const entry = Buffer.from(ipma.bytes.subarray(at, at + length));
    if (id === item) {
      entry[idSize] = associations + 1;
      parts.push(entry, wide ? u16(index) : u8(index));
    } else {
      parts.push(entry);
    }
    at += length;
  }
  return box('ipma', ...parts);
}

// Shifts the file offsets of an `iloc` box (construction method 0) at or past `from` by `delta`,
// in place. Versions 0 to 2; offsets of 4 or 8 bytes.
function shiftLocations(iloc, from, delta) {
  let p = iloc.header;
  const version = iloc.bytes[p];
  p += 4;
  const offsetSize = iloc.bytes[p] >> 4, lengthSize = iloc.bytes[p] & 15;
  const baseSize = iloc.bytes[p + 1] >> 4, indexSize = version >= 1 ? iloc.bytes[p + 1] & 15 : 0;
  p += 2;
  const count = version < 2 ? iloc.bytes.readUInt16BE(p) : iloc.bytes.readUInt32BE(p);
  p += version < 2 ? 2 : 4;
  const read = (at, size) => (size === 0 ? 0 : size === 4 ? iloc.bytes.readUInt32BE(at) : Number(iloc.bytes.readBigUInt64BE(at)));
  const write = (at, size, value) => {
    if (size === 4) iloc.bytes.writeUInt32BE(value, at);
    else if (size === 8) iloc.bytes.writeBigUInt64BE(BigInt(value), at);
  };
  for (let i = 0; i < count; i++) {
    p += version < 2 ? 2 : 4;  // item id
    let method = 0;
    if (version >= 1) {
      method = iloc.bytes.readUInt16BE(p) & 15;
      p += 2;
    }
    p += 2;  // data reference index
    const baseAt = p;
    const base = read(p, baseSize);
    p += baseSize;
    const extents = iloc.bytes.readUInt16BE(p);
    p += 2;
    for (let e = 0; e < extents; e++) {
      p += indexSize;
      const offset = read(p, offsetSize);
      if (method === 0 && base + offset >= from) {
        if (base > 0) {
          if (e === 0) write(baseAt, baseSize, base + delta);
        } else {
          write(p, offsetSize, offset + delta);
        }
      }
      p += offsetSize + lengthSize;
    }
  }
}

// The file with its `meta` box edited: `extra` boxes appended to it (a `grpl`), `colour` (a
// `colr` box) added to the properties and associated with the primary item, and `primary` made
// the primary item. The meta box's size
// and the file offsets of the items' data after it are fixed.
function editedMeta(bytes, { extra = [], colour, primary: newPrimary } = {}) {
  const top = boxesOf(bytes);
  const meta = top.find((b) => b.type === 'meta');
  const children = boxesOf(meta.bytes, meta.header + 4);
  const { primary } = items(bytes);
  const parts = children.map((child) => {
    if (child.type !== 'iprp' || !colour) return Buffer.from(child.bytes);
    const inner = boxesOf(child.bytes, child.header);
    const ipco = inner.find((b) => b.type === 'ipco');
    const properties = boxesOf(ipco.bytes, ipco.header);
    const index = properties.length + 1;
    return box('iprp', ...inner.map((b) => {
      if (b.type === 'ipco') return box('ipco', ...properties.map((p) => p.bytes), colour);
      if (b.type === 'ipma') return associated(b, primary, index);
      return b.bytes;
    }));
  });
  const rebuilt = box('meta', meta.bytes.subarray(meta.header, meta.header + 4), ...parts, ...extra);
  if (newPrimary !== undefined) {
    const pitm = boxesOf(rebuilt, 12).find((b) => b.type === 'pitm');
    if (pitm.bytes[pitm.header] === 0) pitm.bytes.writeUInt16BE(newPrimary, pitm.header + 4);
    else pitm.bytes.writeUInt32BE(newPrimary, pitm.header + 4);
  }
  const delta = rebuilt.length - meta.size;
  const iloc = boxesOf(rebuilt, 12).find((b) => b.type === 'iloc');
  shiftLocations(iloc, meta.at + meta.size, delta);
  return Buffer.concat([bytes.subarray(0, meta.at), rebuilt, bytes.subarray(meta.at + meta.size)]);
}

// --- Pixels ----------------------------------------------------------------------------------

// The RGB pixels of a WebP answer, decoded by vips: { width, height, rgb }.
function pixelsOf(base64, name) {
  const webp = file(`${name}.webp`);
  fs.writeFileSync(webp, Buffer.from(base64, 'base64'));
  // An answer with alpha is laid on black first.
  let flat = webp;
  if (Number(peer('vipsheader', '-f', 'bands', webp).toString().trim()) === 4) {
    flat = file(`${name}.v`);
    peer('vips', 'flatten', webp, flat);
  }
  const width = Number(peer('vipsheader', '-f', 'width', flat).toString().trim());
  const height = Number(peer('vipsheader', '-f', 'height', flat).toString().trim());
  const raw = file(`${name}.raw`);
  peer('vips', 'rawsave', flat, raw);
  const bytes = fs.readFileSync(raw);
  const bands = bytes.length / (width * height);
  const rgb = Buffer.alloc(width * height * 3);
  for (let i = 0; i < width * height; i++)
    for (let c = 0; c < 3; c++) rgb[i * 3 + c] = bytes[i * bands + Math.min(c, bands - 1)];
  return { width, height, rgb };
}

function meanColour({ width, height, rgb }, x0 = 0, y0 = 0, x1 = 1, y1 = 1) {
  const sum = [0, 0, 0];
  let count = 0;
  for (let y = Math.floor(y0 * height); y < Math.ceil(y1 * height); y++)
    for (let x = Math.floor(x0 * width); x < Math.ceil(x1 * width); x++, count++)
      for (let c = 0; c < 3; c++) sum[c] += rgb[(y * width + x) * 3 + c];
  return sum.map((s) => s / count);
}

// An RGB PNG of `width` x `height`, 16 or 8 bits a sample, whose pixel values come from
// value(x, y), 0 to 1.
function png(name, width, height, value, bits = 16) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = table[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    return Buffer.concat([u32(data.length), body, u32(crc(body))]);
  };
  const header = Buffer.concat([u32(width), u32(height), u8(bits, 2, 0, 0, 0)]);
  const size = bits / 8;
  const rows = Buffer.alloc(height * (1 + width * 3 * size));
  for (let y = 0; y < height; y++) {
    const row = y * (1 + width * 3 * size);
    for (let x = 0; x < width; x++) {
      const v = Math.round(Math.min(Math.max(value(x, y), 0), 1) * (bits === 16 ? 65535 : 255));
      for (let c = 0; c < 3; c++) {
        if (bits === 16) rows.writeUInt16BE(v, row + 1 + (x * 3 + c) * 2);
        else rows[row + 1 + x * 3 + c] = v;
      }
    }
  }
  const bytes = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
  fs.writeFileSync(file(name), bytes);
  return file(name);
}

// --- Stereo pairs ----------------------------------------------------------------------------

test('a HEIF stereo pair group shows the left image and carries the stereo facts', async () => {
  peer('convert', '-size', '96x64', 'xc:red', 'PNG24:' + file('red.png'));
  peer('convert', '-size', '96x64', 'xc:blue', 'PNG24:' + file('blue.png'));
  peer('heif-enc', '-q', '90', file('red.png'), file('blue.png'), '-o', file('pair.heic'));
  const pair = fs.readFileSync(file('pair.heic'));
  const ids = topLevel(pair);
  assert.equal(ids.length, 2, 'heif-enc wrote two top-level images');
  const [red, blue] = ids;
  assert.equal(items(pair).primary, red, 'the first input is the primary image');
  assert.match(peer('heif-info', file('pair.heic')).toString(), new RegExp(`id=${blue}\\)`));

  const rows = [
    // name, grpl children, the eye's index (or none), whether the thumbnail is blue, the primary
    ['left is the second image', [entityGroup('ster', 100, [blue, red])], 1, true],
    ['left is the first image', [entityGroup('ster', 100, [red, blue])], 0, false],
    ['another group first', [entityGroup('altr', 7, [red, blue]), entityGroup('ster', 100, [blue, red])], 1, true],
    ['left and right the same', [entityGroup('ster', 100, [blue, blue])], undefined, false],
    ['an entity that is no image', [entityGroup('ster', 100, [blue, 999])], undefined, false],
    ['three entities', [entityGroup('ster', 100, [blue, red, red])], undefined, false],
    ['more entities claimed than held', [entityGroup('ster', 100, [blue, red], 1000)], undefined, false],
    ['no grpl', null, undefined, false],
    // Picture 0 is the primary image; the others follow in item order.
    ['primary second, no group', [], undefined, true, blue],
    ['primary second, left the first', [entityGroup('ster', 100, [red, blue])], 1, false, blue],
    ['primary second, left the second', [entityGroup('ster', 100, [blue, red])], 0, true, blue],
  ];
  const { stderr } = await withService(async (service) => {
    for (const [name, groups, index, blueShown, primary] of rows) {
      const picture = file(`${name.replace(/[ ,]+/g, '-')}.heic`);
      const extra = groups && groups.length ? [box('grpl', ...groups)] : [];
      fs.writeFileSync(picture, groups ? editedMeta(pair, { extra, primary }) : pair);
      const answer = await service.request(decodeRequest(name, picture));
      assert.equal(answer.error, undefined, name);
      assert.deepEqual([answer.summary.width, answer.summary.height], [96, 64], name);
      const stereo = answer.exif['{Stereo}'];
      if (index === undefined) {
        assert.equal(stereo, undefined, name);
      } else {
        assert.deepEqual(stereo, { Kind: 'spatial-photo', Layout: 'pair', Views: 2, ShownEye: 'left', Source: 'HEIF', Index: index }, name);
      }
      const [r, , b] = meanColour(pixelsOf(answer.webpBase64, name));
      assert.ok(blueShown ? b > 200 && r < 60 : r > 200 && b < 60, `${name}: mean red ${r}, blue ${b}`);
    }
  });
  assert.equal(stderr, '', 'the loaders under the decoder print nothing');
});

test('a group list that libheif itself cannot parse makes the file unreadable, not the service', async () => {
  // libheif 1.15 parses `grpl` itself: a group cut short, or a list whose size runs past the
  // meta box, makes it refuse the whole file. The answer is the loader's error; the service goes on.
  const pair = fs.readFileSync(file('pair.heic'));
  const cut = editedMeta(pair, { extra: [box('grpl', box('ster', u32(0), u32(100)))] });
  const overflowing = Buffer.from(editedMeta(pair, { extra: [box('grpl', entityGroup('ster', 1, [1, 2]))] }));
  const meta = boxesOf(overflowing).find((b) => b.type === 'meta');
  const grpl = boxesOf(overflowing, meta.at + 12, meta.at + meta.size).find((b) => b.type === 'grpl');
  overflowing.writeUInt32BE(0x7ffffff0, grpl.at);
  fs.writeFileSync(file('cut-group.heic'), cut);
  fs.writeFileSync(file('overflowing.heic'), overflowing);
  const { code, stderr } = await withService(async (service) => {
    for (const name of ['cut-group.heic', 'overflowing.heic']) {
      const answer = await service.request(decodeRequest(name, file(name)));
      assert.equal(answer.error, 'file could not be read as an image', name);
    }
    const after = await service.request(decodeRequest('after', file('pair.heic')));
    assert.equal(after.error, undefined);
  });
  assert.equal(code, 0);
  assert.equal(stderr, '');
});

// --- High-dynamic-range colour ---------------------------------------------------------------

// The PQ signal (SMPTE ST 2084) of a luminance in cd/m².
function pqSignal(nits) {
  const m1 = 2610 / 16384, m2 = (2523 / 4096) * 128, c1 = 3424 / 4096, c2 = (2413 / 4096) * 32, c3 = (2392 / 4096) * 32;
  const y = Math.pow(Math.max(nits, 0) / 10000, m1);
  return Math.pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

// The HLG signal (ARIB STD-B67) of a grey that a 1000 cd/m² display shows at `nits`.
function hlgSignal(nits) {
  const scene = Math.pow(nits / 1000, 1 / 1.2);  // the inverse of the system gamma, for a grey
  const a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * Math.log(4 * a);
  return scene <= 1 / 12 ? Math.sqrt(3 * scene) : a * Math.log(12 * scene - b) + c;
}

// A 256 x 128 scene: above, a ramp from 0.05 cd/m² to `peak` on a logarithmic scale; below, four
// grey patches of 1, 20, 100 and 203 cd/m². Samples are the curve's signal.
function scene(name, signal, peak, bits) {
  const patches = [1, 20, 100, 203];
  return png(name, 256, 128, (x, y) => signal(y < 64 ? 0.05 * Math.pow(peak / 0.05, x / 255) : patches[Math.floor(x / 64)]), bits);
}

// The file with the fields of its first nclx colour box set in place (no size changes).
function recoloured(bytes, primaries, transfer) {
  const copy = Buffer.from(bytes);
  const at = copy.indexOf(Buffer.from('colrnclx', 'latin1'));
  assert.ok(at > 0, 'the file has an nclx colour box');
  copy.writeUInt16BE(primaries, at + 8);
  copy.writeUInt16BE(transfer, at + 10);
  return copy;
}

// The regions of the scene in a thumbnail: the ramp's dark and bright ends, the four patches.
function regions(pixels) {
  const luma = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {
    dark: luma(meanColour(pixels, 0.01, 0.05, 0.06, 0.45)),
    bright: luma(meanColour(pixels, 0.95, 0.05, 0.99, 0.45)),
    patches: [0, 1, 2, 3].map((i) => luma(meanColour(pixels, i / 4 + 0.05, 0.6, i / 4 + 0.2, 0.95))),
  };
}

function statistics({ width, height, rgb }) {
  let white = 0, sum = 0, squares = 0;
  for (let i = 0; i < width * height; i++) {
    const [r, g, b] = [rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]];
    if (r === 255 && g === 255 && b === 255) white++;
    const luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    sum += luma;
    squares += luma * luma;
  }
  const count = width * height;
  const mean = sum / count;
  return { whiteShare: white / count, mean, deviation: Math.sqrt(squares / count - mean * mean) };
}

test('PQ and HLG pictures come back tone-mapped, neither clipped white nor flat', async () => {
  const rows = [
    // name, signal, peak of the ramp (cd/m²), transfer characteristic, encoding
    ['pq', pqSignal, 1000, 16, 'heic'],
    ['hlg', hlgSignal, 600, 18, 'heic'],
    // heif-enc's AV1 encoder here fails on 10 bits; an 8-bit AVIF takes the other sample size.
    ['pq-avif', pqSignal, 1000, 16, 'avif'],
  ];
  const { stderr } = await withService(async (service) => {
    for (const [name, signal, peak, transfer, kind] of rows) {
      const heic = kind === 'heic';
      const plainPath = file(`${name}-plain.${kind}`);
      peer('heif-enc', ...(heic ? ['-b', '10'] : ['-A']), '-q', '95', scene(`${name}.png`, signal, peak, heic ? 16 : 8),
        '-o', plainPath);
      const plain = fs.readFileSync(plainPath);
      // heif-enc 1.15 writes no colour box for HEVC, and an unspecified nclx one for AV1: BT.2020
      // primaries and the curve go into an added box or that one (the matrix stays as encoded).
      assert.equal(plain.includes(Buffer.from('colr')), !heic, name);
      const hdrPath = file(`${name}.${kind}`);
      fs.writeFileSync(hdrPath, heic ? editedMeta(plain, { colour: nclx(9, transfer, 6) }) : recoloured(plain, 9, transfer));
      const answer = await service.request(decodeRequest(name, hdrPath));
      assert.equal(answer.error, undefined, name);
      assert.deepEqual([answer.summary.width, answer.summary.height], [256, 128], name);
      const pixels = pixelsOf(answer.webpBase64, name);
      const { whiteShare, mean, deviation } = statistics(pixels);
      const { dark, bright, patches } = regions(pixels);
      const facts = `${name}: white ${whiteShare}, mean ${mean}, deviation ${deviation}, dark ${dark}, bright ${bright}, patches ${patches}`;
      if (process.env.QUILLORY_KEEP_FIXTURES) console.log(facts);
      assert.ok(whiteShare < 0.05, facts);
      assert.ok(mean > 40 && mean < 200, facts);
      assert.ok(deviation > 40, facts);
      assert.ok(dark < 40, facts);
      // The highlights are brought into range: the brightest part reaches near white...
      assert.ok(bright > 230, facts);
      // ...and the greys keep their order, apart from each other.
      for (let i = 1; i < patches.length; i++) assert.ok(patches[i] > patches[i - 1] + 5, facts);

      // The same samples as a standard-range picture (no colour box or an unspecified curve, or
      // the BT.709 or sRGB curve) decode as stored, all alike: the code values, not tone-mapped.
      const stored = await service.request(decodeRequest(`${name}-plain`, plainPath));
      assert.equal(stored.error, undefined);
      for (const sdr of [1, 13]) {
        const sdrPath = file(`${name}-${sdr}.${kind}`);
        fs.writeFileSync(sdrPath, heic ? editedMeta(plain, { colour: nclx(1, sdr, 6) }) : recoloured(plain, 1, sdr));
        const same = await service.request(decodeRequest(`${name}-${sdr}`, sdrPath));
        assert.equal(same.webpBase64, stored.webpBase64, `${name} with transfer ${sdr}`);
      }
      const storedBright = regions(pixelsOf(stored.webpBase64, `${name}-plain`)).bright;
      assert.ok(Math.abs(storedBright - 255 * signal(peak)) < 12, `${name}: stored bright ${storedBright}`);
    }
  });
  assert.equal(stderr, '', 'the loaders under the decoder print nothing');
});
