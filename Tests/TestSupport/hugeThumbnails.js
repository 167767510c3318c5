// Catalogs whose thumbnails are huge pictures of a few bytes: a lossless WebP of one colour at
// 16000 × 16000 (two seconds and a gigabyte to decode whole) in every thumbnail place, in the three
// catalog forms. Shared by the protocol tests, the preview provider's tests and the soak.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { zip } = require('./zipArchive');

// A lossless WebP of one colour: a colour table of one entry, and every prefix code a single
// symbol, so that no pixel takes a bit. 42 bytes at any size up to 16384 × 16384, where an encoder
// writes about 10 KB of the same picture; decoders unpack it as they unpack the encoder's.
function flatLosslessWebP(width, height, [red, green, blue] = [40, 120, 200]) {
  const bits = [];
  const put = (value, count) => { for (let i = 0; i < count; i++) bits.push((value >> i) & 1); };
  const single = (symbol) => { put(1, 1); put(0, 1); put(1, 1); put(symbol, 8); };  // a simple code: one 8-bit symbol
  const codes = (...symbols) => { put(0, 1); [...symbols, 0].forEach(single); };  // no colour cache; green, red, blue, alpha, distance
  put(0x2F, 8); put(width - 1, 14); put(height - 1, 14); put(0, 1); put(0, 3);
  put(1, 1); put(3, 2); put(0, 8);  // a colour-indexing transform of one colour
  codes(green, red, blue, 255);  // the table, a picture of one pixel
  put(0, 1);  // no other transform
  put(0, 1); codes(0, 0, 0, 0);  // the picture: one group of codes, every pixel index 0
  const data = Buffer.alloc(Math.ceil(bits.length / 8));
  bits.forEach((bit, i) => { data[i >> 3] |= bit << (i & 7); });
  const chunk = Buffer.concat([Buffer.from('VP8L'), Buffer.alloc(4), data, Buffer.alloc(data.length & 1)]);
  chunk.writeUInt32LE(data.length, 4);
  const riff = Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(4), Buffer.from('WEBP'), chunk]);
  riff.writeUInt32LE(riff.length - 8, 4);
  return riff;
}

const hugeSide = 16000;
// Two-character ids: a bundle keeps such a thumbnail straight in its thumbnail folder.
const ids = Array.from({ length: 24 }, (_, i) => `${'abc'[Math.floor(i / 10)]}${i % 10}`);

// Writes the database (its 24 images sharing one thumbnail), the bundle and the portable archive
// of the catalog "Huge" into `folder`; returns { database, bundle, archive, ids, picture }.
function hugeThumbnailCatalogs(folder, side = hugeSide) {
  const picture = flatLosslessWebP(side, side);
  const database = path.join(folder, 'Huge.qlry');
  fs.rmSync(database, { force: true });
  const sql = ['PRAGMA application_id = 1363956313;', 'BEGIN;',
    'CREATE TABLE images (id INTEGER PRIMARY KEY, thumb_id TEXT, date_added REAL);',
    'CREATE TABLE thumbnails (id TEXT PRIMARY KEY, bytes BLOB);',
    'CREATE TABLE sections (id INTEGER PRIMARY KEY, kind TEXT);',
    `INSERT INTO thumbnails VALUES ('huge', X'${picture.toString('hex')}');`,
    ...ids.map((_, i) => `INSERT INTO images (thumb_id, date_added) VALUES ('huge', ${i});`), 'COMMIT;'];
  const written = spawnSync('sqlite3', [database], { input: sql.join('\n') });
  if (written.status !== 0) throw new Error(`sqlite3 could not write ${database}: ${written.stderr}`);

  const entries = [['Contents/manifest.json', Buffer.from(JSON.stringify({ name: 'Huge', imageCount: ids.length, sections: [] }))],
    ['Contents/records.ndjson', Buffer.from(ids.map((thumbId) => `${JSON.stringify({ kind: 'image', thumbId })}\n`).join(''))],
    ...ids.map((id) => [`Contents/Thumbnails/${id}.webp`, picture])];
  const bundle = path.join(folder, 'Huge.quillory');
  for (const [name, bytes] of entries) {
    fs.mkdirSync(path.dirname(path.join(bundle, name)), { recursive: true });
    fs.writeFileSync(path.join(bundle, name), bytes);
  }
  const archive = path.join(folder, 'Huge.quilloryz');
  fs.writeFileSync(archive, zip(entries.map(([name, bytes]) => [`Huge.quillory/${name}`, bytes])));
  return { database, bundle, archive, ids, picture };
}

module.exports = { flatLosslessWebP, hugeThumbnailCatalogs };
