// Writes the P2 pictures that no command-line tool here makes: a PDF page (a photo and vector
// drawing), a detailed SVG, and a camera raw in the DNG layout (16-bit RGGB mosaic, no embedded
// preview, so that it must be developed). Usage: node p2-pictures.js DIR PHOTO.jpg RGB.raw WIDTH HEIGHT
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const [dir, photo, rgbFile, widthText, heightText] = process.argv.slice(2);

function pdf() {
  const jpeg = fs.readFileSync(photo);
  // The JPEG's size from its first start-of-frame marker.
  let at = 2, width = 0, height = 0;
  while (at < jpeg.length) {
    const marker = jpeg[at + 1], length = jpeg.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xc2) { height = jpeg.readUInt16BE(at + 5); width = jpeg.readUInt16BE(at + 7); break; }
    at += 2 + length;
  }
  let content = `q 560 0 0 ${Math.round(560 * height / width)} 26 300 cm /Im0 Do Q\n`;
  for (let i = 0; i < 400; i++) {
    const x = (i * 37) % 560 + 26, y = (i * 53) % 260 + 20;
    content += `${(i % 7) / 7} ${(i % 5) / 5} ${(i % 3) / 3} rg ${x} ${y} m ${x + 30} ${y + 8} l ${x + 12} ${y + 25} l f\n`;
  }
  content += 'BT /F1 24 Tf 40 760 Td (A page with a photo and drawing) Tj ET\n';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /Im0 5 0 R >> /Font << /F1 6 0 R >> >> >>',
    Buffer.concat([Buffer.from(`<< /Length ${content.length} >>\nstream\n`), Buffer.from(content), Buffer.from('\nendstream')]),
    Buffer.concat([Buffer.from(`<< /Type /XObject /Subtype /Image /Width ${width} /Height ${height} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ${jpeg.length} >>\nstream\n`), jpeg, Buffer.from('\nendstream')]),
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const parts = [Buffer.from('%PDF-1.4\n')];
  let offset = parts[0].length;
  const offsets = [];
  objects.forEach((object, i) => {
    const body = Buffer.concat([Buffer.from(`${i + 1} 0 obj\n`), Buffer.isBuffer(object) ? object : Buffer.from(object), Buffer.from('\nendobj\n')]);
    offsets.push(offset);
    offset += body.length;
    parts.push(body);
  });
  let xref = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) xref += `${String(o).padStart(10, '0')} 00000 n \n`;
  xref += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${offset}\n%%EOF\n`;
  parts.push(Buffer.from(xref));
  fs.writeFileSync(path.join(dir, 'page.pdf'), Buffer.concat(parts));
}

function svg() {
  let body = '';
  for (let i = 0; i < 3000; i++) {
    const x = (i * 97) % 2000, y = (i * 61) % 1500, r = 10 + (i % 40);
    body += `<circle cx="${x}" cy="${y}" r="${r}" fill="url(#g${i % 4})" opacity="0.6"/>\n`;
    body += `<path d="M${x} ${y} q ${r} ${-r} ${2 * r} 0 t ${2 * r} 0" stroke="hsl(${i % 360},70%,40%)" stroke-width="3" fill="none"/>\n`;
  }
  const gradients = [0, 1, 2, 3].map((i) =>
    `<radialGradient id="g${i}"><stop offset="0" stop-color="hsl(${i * 90},80%,60%)"/><stop offset="1" stop-color="hsl(${i * 90 + 45},60%,30%)"/></radialGradient>`).join('');
  fs.writeFileSync(path.join(dir, 'drawing.svg'),
    `<svg xmlns="http://www.w3.org/2000/svg" width="2000" height="1500" viewBox="0 0 2000 1500"><defs>${gradients}</defs><rect width="2000" height="1500" fill="#eef"/>${body}</svg>\n`);
}

function dng() {
  const width = Number(widthText), height = Number(heightText);
  const rgb = fs.readFileSync(rgbFile);
  const tags = [];
  const pixelBytes = width * height * 2;
  const tagCount = 17;
  const model = 8 + 2 + tagCount * 12 + 4, matrix = model + 14, neutral = matrix + 72, pixels = neutral + 24;
  const t = (tag, type, count, value) => tags.push([tag, type, count, value]);
  t(254, 4, 1, 0); t(256, 4, 1, width); t(257, 4, 1, height); t(258, 3, 1, 16); t(259, 3, 1, 1); t(262, 3, 1, 32803);
  t(273, 4, 1, pixels); t(274, 3, 1, 1); t(277, 3, 1, 1); t(278, 4, 1, height); t(279, 4, 1, pixelBytes);
  t(33421, 3, 2, 2 | (2 << 16)); t(33422, 1, 4, 0x02010100); t(50706, 1, 4, 0x00000401); t(50708, 2, 14, model);
  t(50721, 10, 9, matrix); t(50728, 5, 3, neutral);
  const out = Buffer.alloc(pixels + pixelBytes);
  out.write('II', 0); out.writeUInt16LE(42, 2); out.writeUInt32LE(8, 4); out.writeUInt16LE(tagCount, 8);
  tags.forEach(([tag, type, count, value], i) => {
    const at = 10 + i * 12;
    out.writeUInt16LE(tag, at); out.writeUInt16LE(type, at + 2); out.writeUInt32LE(count, at + 4); out.writeUInt32LE(value >>> 0, at + 8);
  });
  out.write('Quillory Test\0', model, 'latin1');
  for (let i = 0; i < 9; i++) { out.writeInt32LE(i % 4 === 0 ? 10000 : 0, matrix + i * 8); out.writeInt32LE(10000, matrix + i * 8 + 4); }
  for (let i = 0; i < 3; i++) { out.writeUInt32LE(1, neutral + i * 8); out.writeUInt32LE(1, neutral + i * 8 + 4); }
  // RGGB: red at even rows and columns, blue at odd rows and columns, green elsewhere.
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const channel = (y & 1) === 0 ? ((x & 1) === 0 ? 0 : 1) : ((x & 1) === 0 ? 1 : 2);
      out.writeUInt16LE(rgb[(y * width + x) * 3 + channel] * 257, pixels + (y * width + x) * 2);
    }
  }
  fs.writeFileSync(path.join(dir, 'camera.dng'), out);
}

pdf();
svg();
dng();
