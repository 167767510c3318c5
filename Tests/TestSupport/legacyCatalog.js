// Legacy iView and Media Pro catalogs written by their layout for the protocol tests and the soak.
'use strict';
const fs = require('node:fs');

// A legacy catalog by its layout: count and tag, items (picture length at +1012, picture at
// +1024), the "CELL" index chunk, then the trailer: the tag and the chain start. Items are pairs of
// id and picture bytes (without a file header); tag "025i" is iView's, "030i" Media Pro's.
function legacyCatalogBytes({ tag = '025i', items = [], count = items.length, index = true, trailer = true } = {}) {
  const width = tag === '030i' ? 8 : 4;
  const number = (value, bytes) => {
    const out = Buffer.alloc(8);
    out.writeBigUInt64BE(BigInt(value), 0);
    return out.subarray(8 - bytes);
  };
  const parts = [number(count, 4), Buffer.from(tag, 'latin1')];
  let offset = 8;
  const records = [];
  for (const [id, pict] of items) {
    const head = Buffer.alloc(1024);
    head.writeInt32BE(pict.length, 1012);
    records.push(Buffer.concat([number(offset, width), number(id, 4), Buffer.alloc(4)]));
    parts.push(head, pict);
    offset += 1024 + pict.length;
  }
  const chainStart = offset;
  const cell = Buffer.concat(records);
  parts.push(Buffer.from(index ? 'CELL' : 'INFO', 'latin1'), number(cell.length, 4), cell);
  if (trailer) parts.push(Buffer.from(tag, 'latin1'), number(chainStart, width));
  return Buffer.concat(parts);
}

// The same catalog written to `file`; returns the file's path.
function legacyCatalog(file, options) {
  fs.writeFileSync(file, legacyCatalogBytes(options));
  return file;
}

module.exports = { legacyCatalog, legacyCatalogBytes };
