// QuickDraw pictures built byte by byte for the protocol tests and the soak corpus: a version 2
// picture around opcodes, direct and colour-table pixmaps, and QuickTime "raw " images.
'use strict';

const be16 = (value) => { const b = Buffer.alloc(2); b.writeUInt16BE(value & 0xffff); return b; };
const be32 = (value) => { const b = Buffer.alloc(4); b.writeUInt32BE(value >>> 0); return b; };
const rect = (top, left, bottom, right) => Buffer.concat([top, left, bottom, right].map(be16));
const fixed = (value) => be32(Math.round(value * 65536));

// A version 2 picture of width x height behind the 512-byte file header; each opcode starts at an
// even offset.
function picture(width, height, opcodes) {
  const parts = [be16(0), rect(0, 0, height, width), Buffer.from([0x00, 0x11, 0x02, 0xff]),
    be16(0x0c00), be16(0xfffe), be16(0), fixed(72), fixed(72), rect(0, 0, height, width), be32(0)];
  let length = parts.reduce((sum, part) => sum + part.length, 0);
  for (const opcode of [...opcodes, be16(0x00ff)]) {
    if (length % 2) { parts.push(Buffer.alloc(1)); length += 1; }
    parts.push(opcode);
    length += opcode.length;
  }
  return Buffer.concat([Buffer.alloc(512), ...parts]);
}

// A pixmap header after the row-bytes word and bounds.
function pixMap(packType, pixelSize, cmpCount, cmpSize) {
  return Buffer.concat([be16(0), be16(packType), be32(0), fixed(72), fixed(72), be16(pixelSize >= 16 ? 16 : 0),
    be16(pixelSize), be16(cmpCount), be16(cmpSize), be32(0), be32(0), be32(0)]);
}

// A direct-bits pixmap (0x009A) of one colour, 32 bits a pixel packed by component.
function flatDirectBits(width, height, [red, green, blue]) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = [];
    for (const value of [red, green, blue]) {
      for (let left = width; left > 0; left -= 128) row.push(257 - Math.min(left, 128), value);
    }
    rows.push(Buffer.concat([width * 4 > 250 ? be16(row.length) : Buffer.from([row.length]), Buffer.from(row)]));
  }
  return Buffer.concat([be16(0x009a), be32(0xff), be16(0x8000 | (width * 4)), rect(0, 0, height, width), pixMap(4, 32, 3, 8),
    rect(0, 0, height, width), rect(0, 0, height, width), be16(0), ...rows]);
}

// An unpacked copy of pixels (0x0090) of pixelSize bits with a colour table of [r, g, b] entries.
function bitsWithTable(width, height, pixelSize, data, table) {
  const rowBytes = Math.ceil((width * pixelSize) / 8);
  const clut = Buffer.concat([be32(0), be16(0), be16(table.length - 1),
    ...table.map(([r, g, b], i) => Buffer.concat([be16(i), be16(r * 257), be16(g * 257), be16(b * 257)]))]);
  return Buffer.concat([be16(0x0090), be16(0x8000 | rowBytes), rect(0, 0, height, width), pixMap(0, pixelSize, 3, pixelSize === 16 ? 5 : 8),
    clut, rect(0, 0, height, width), rect(0, 0, height, width), be16(0), data]);
}

// A QuickTime image opcode (0x8200) of the codec's data at a depth, drawn over the whole frame.
function quickTimeImage(codec, width, height, depth, data, clutId = -1) {
  const matrix = Buffer.concat(Array.from({ length: 9 }, (_, i) => fixed(i % 4 === 0 ? 1 : 0)));
  const name = Buffer.alloc(32, 'N'.charCodeAt(0));
  name[0] = 4;
  const description = Buffer.concat([be32(86), Buffer.from(codec, 'latin1'), be32(0), be16(0), be16(1), be16(1), be16(1),
    Buffer.from('appl'), be32(0), be32(512), be16(width), be16(height), fixed(72), fixed(72), be32(data.length), be16(1),
    name, be16(depth), be16(clutId)]);
  const payload = Buffer.concat([be16(0), matrix, be32(0), rect(0, 0, 0, 0), be16(0x40), rect(0, 0, height, width), be32(0),
    be32(0), description, data]);
  return Buffer.concat([be16(0x8200), be32(payload.length), payload]);
}

module.exports = { picture, flatDirectBits, bitsWithTable, quickTimeImage };
