// QuickDraw pictures written opcode by opcode for the protocol tests and the soak: a version 2
// picture of a given frame holding QuickTime image opcodes (0x8200) whose description claims one
// codec and size while their data may be anything, full-frame colour fills, and polygons of points
// that cross each other.
'use strict';

const be16 = (value) => { const b = Buffer.alloc(2); b.writeUInt16BE(value & 0xffff, 0); return b; };
const be32 = (value) => { const b = Buffer.alloc(4); b.writeUInt32BE(value >>> 0, 0); return b; };
const rect = (top, left, bottom, right) => Buffer.concat([be16(top), be16(left), be16(bottom), be16(right)]);

// The opcodes of a version 2 picture with the extended header, behind the 512-byte file header;
// the end opcode is added here.
function versionTwoPicture(width, height, opcodes) {
  const head = Buffer.concat([be16(0), rect(0, 0, height, width), Buffer.from('001102FF0C00FFFE0000', 'hex'),
    be32(72 << 16), be32(72 << 16), rect(0, 0, height, width), be32(0)]);
  const body = [];
  let length = head.length;
  for (const opcode of [...opcodes, be16(0x00ff)]) {
    if (length % 2) { body.push(Buffer.alloc(1)); length++; }
    body.push(opcode);
    length += opcode.length;
  }
  return Buffer.concat([Buffer.alloc(512), head, ...body]);
}

// One QuickTime image opcode: drawn into (0, 0, height, width) of the picture, its description
// naming `codec` at `width` × `height` and `depth`, followed by `data` as it is.
function quickTimeOpcode(codec, width, height, data, { depth = 24, clutId = -1, into = [width, height] } = {}) {
  const transform = Buffer.concat([0, 1, 2, 3, 4, 5, 6, 7, 8].map((i) => be32(i % 4 === 0 ? 0x10000 : 0)));
  const description = Buffer.concat([be32(86), Buffer.from(codec, 'latin1'), Buffer.alloc(6), be16(0), be16(0), be16(0),
    Buffer.from('appl', 'latin1'), be32(0), be32(512), be16(width), be16(height), be32(72 << 16), be32(72 << 16),
    be32(data.length), be16(1), Buffer.from([4]), Buffer.from('Test'.padEnd(31, '\0'), 'latin1'), be16(depth), be16(clutId)]);
  const payload = Buffer.concat([be16(0), transform, be32(0), rect(0, 0, 0, 0), be16(0x40), rect(0, 0, into[1], into[0]),
    be32(0), be32(0), description, data]);
  return Buffer.concat([be16(0x8200), be32(payload.length), payload]);
}

// RGBFgColor then paintRect of the whole frame.
function fullFrameFill(width, height, [red, green, blue]) {
  return Buffer.concat([be16(0x001a), be16(red), be16(green), be16(blue), be16(0x0031), rect(0, 0, height, width)]);
}

// A polygon of `count` points (16,381, the most a polygon record holds, by default) on a circle
// filling a `side` × `side` frame, each point about half a turn on from the one before, so that
// every edge crosses most of the others: paintPoly (0x0071) or, with a pen of `pen` × `pen`
// (PnSize, 0x0007), framePoly (0x0070).
function starPolygon(side, { verb = 'paint', pen = 1, count = 16381 } = {}) {
  const points = [];
  const centre = side / 2;
  const radius = side * 0.48;
  for (let i = 0; i < count; i++) {
    const angle = i * Math.PI * (1 - 1 / 997);
    points.push(be16(Math.round(centre + radius * Math.sin(angle))), be16(Math.round(centre + radius * Math.cos(angle))));
  }
  const polygon = Buffer.concat([be16(10 + 4 * count), rect(0, 0, side, side), ...points]);
  const draw = Buffer.concat([be16(verb === 'frame' ? 0x0070 : 0x0071), polygon]);
  return verb === 'frame' ? Buffer.concat([be16(0x0007), be16(pen), be16(pen), draw]) : draw;
}

// The data of a "WRLE" image: the routing puts a BMP header claiming the description's size in
// front of it, so a few hundred bytes stand for a picture of any size.
function bitmapRows(length = 300) {
  return Buffer.alloc(length, 0x11);
}

module.exports = { versionTwoPicture, quickTimeOpcode, fullFrameFill, starPolygon, bitmapRows };
