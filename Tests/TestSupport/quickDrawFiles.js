// QuickDraw pictures written byte by byte: a picture of shapes and text, and a picture wrapping one
// frame of a QuickTime image codec (or a JPEG). Legacy catalogs that hold them are in legacyCatalog.js.
'use strict';

// Big-endian fields, as QuickDraw and QuickTime records hold them.
class ByteWriter {
  constructor() { this.bytes = []; }
  u8(value) { this.bytes.push(value & 0xff); return this; }
  u16(value) { return this.u8(value >> 8).u8(value); }
  u32(value) { return this.u16(value >>> 16).u16(value & 0xffff); }
  rect(top, left, bottom, right) { return this.u16(top).u16(left).u16(bottom).u16(right); }
  data(bytes) { for (const byte of bytes) this.u8(byte); return this; }
}

// Writes a version 2 picture opcode by opcode: word opcodes at even offsets, operands big-endian.
class PictWriter extends ByteWriter {
  constructor(width, height) {
    super();
    this.u16(0).rect(0, 0, height, width).u16(0x0011).u16(0x02ff);
    // The extended header: 72 dpi, the frame as the source rectangle.
    this.u16(0x0c00).u16(0xfffe).u16(0).u32(72 << 16).u32(72 << 16).rect(0, 0, height, width).u32(0);
  }

  op(number) { if (this.bytes.length % 2) this.u8(0); return this.u16(number); }

  // Colours as [red, green, blue] in 0 to 255.
  foreground([red, green, blue]) { return this.op(0x001a).u16(red * 257).u16(green * 257).u16(blue * 257); }
  penSize(size) { return this.op(0x0007).u16(size).u16(size); }
  paintRect(...box) { return this.op(0x0031).rect(...box); }
  frameRect(...box) { return this.op(0x0030).rect(...box); }
  paintOval(...box) { return this.op(0x0051).rect(...box); }
  frameOval(...box) { return this.op(0x0050).rect(...box); }
  paintRoundRect(corner, ...box) { return this.op(0x000b).u16(corner).u16(corner).op(0x0041).rect(...box); }
  line(fromV, fromH, toV, toH) { return this.op(0x0020).u16(fromV).u16(fromH).u16(toV).u16(toH); }
  paintPolygon(points) {
    const vs = points.map(([v]) => v);
    const hs = points.map(([, h]) => h);
    this.op(0x0071).u16(10 + 4 * points.length).rect(Math.min(...vs), Math.min(...hs), Math.max(...vs), Math.max(...hs));
    for (const [v, h] of points) this.u16(v).u16(h);
    return this;
  }
  // The text ratio: glyphs stretched by numerator / denominator across and down.
  textRatio(numerator, denominator = 1) { return this.op(0x0010).u16(numerator).u16(numerator).u16(denominator).u16(denominator); }
  // Pixels added after each character (negative squeezes them together), a fixed-point number.
  spaceExtra(pixels) { return this.op(0x0006).u32(Math.round(pixels * 65536)); }
  // Text at a baseline point, in a font number, size and face (1 bold, 2 italic).
  text(v, h, string, { font = 3, size = 12, face = 0 } = {}) {
    const latin = Buffer.from(string, 'latin1');
    this.op(0x0003).u16(font).op(0x000d).u16(size).op(0x0004).u8(face);
    return this.op(0x0028).u16(v).u16(h).u8(latin.length).data(latin);
  }

  // The picture alone, its size word the low 16 bits of its length.
  picture() {
    this.op(0x00ff);
    const out = Buffer.from(this.bytes);
    out.writeUInt16BE(out.length & 0xffff, 0);
    return out;
  }
  // The picture behind the 512-byte file header.
  file() { return Buffer.concat([Buffer.alloc(512), this.picture()]); }
}

// A picture holding one QuickTime image: the compressed frame of the four-character codec at the
// given size and depth, drawn into the whole frame.
function quickTimePicture(codec, width, height, depth, frame) {
  const head = new PictWriter(width, height);
  const record = new ByteWriter();
  record.u16(0);                                                       // version
  for (let i = 0; i < 9; ++i) record.u32(i % 4 === 0 ? 0x10000 : 0);   // identity matrix
  record.u32(0).rect(0, 0, 0, 0).u16(0x40).rect(0, 0, height, width).u32(0).u32(0);
  // The image description: its size, codec, data reference, versions, vendor, qualities.
  record.u32(86).data(Buffer.from(codec, 'latin1')).u32(0).u16(0).u16(1).u16(1).u16(1).data(Buffer.from('appl'))
    .u32(0).u32(512).u16(width).u16(height).u32(72 << 16).u32(72 << 16).u32(frame.length).u16(1);
  record.u8(0).data(Buffer.alloc(31)).u16(depth).u16(0xffff).data(frame);
  head.op(0x8200).u32(record.bytes.length).data(record.bytes);
  return head.file();
}

// A picture wrapping a JPEG at its fixed place, as legacy catalogs store thumbnails: the JPEG's
// length at 172, the JPEG from 214.
function jpegPicture(jpeg) {
  const head = Buffer.alloc(214);
  head.writeInt32BE(jpeg.length, 172);
  return Buffer.concat([head, jpeg]);
}

module.exports = { PictWriter, quickTimePicture, jpegPicture };
