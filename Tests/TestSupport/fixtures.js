// Fixtures of the JavaScript tests: scratch folders and catalog databases.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// A fresh folder under the system's temporary folder, removed when the test file's process ends,
// after every hook of its own (kept when QUILLORY_KEEP_FIXTURES is set, to look at what a test saw).
function temporaryFolder(name) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), `quillory-${name}-`));
  process.once('exit', () => process.env.QUILLORY_KEEP_FIXTURES || fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// A catalog database written with the sqlite3 shell, as the catalog readers expect one: the
// application id, the images, thumbnails and sections tables, every thumbnail (pairs of id and bytes,
// or an object from id to bytes) listed among the images in order, and the sections by kind.
// Returns the file.
function catalog(file, { thumbnails = [], sections = [], applicationId = 0x514C5259, imagesTable = true } = {}) {
  const rows = Array.isArray(thumbnails) ? thumbnails : Object.entries(thumbnails);
  const sql = [`PRAGMA application_id = ${applicationId};`, 'BEGIN;',
    'CREATE TABLE thumbnails (id TEXT PRIMARY KEY, bytes BLOB);',
    'CREATE TABLE sections (id INTEGER PRIMARY KEY, kind TEXT);'];
  if (imagesTable) sql.push('CREATE TABLE images (id INTEGER PRIMARY KEY, thumb_id TEXT, date_added REAL);');
  rows.forEach(([id, bytes], index) => {
    sql.push(`INSERT INTO thumbnails VALUES ('${id}', X'${Buffer.from(bytes).toString('hex')}');`);
    if (imagesTable) sql.push(`INSERT INTO images (thumb_id, date_added) VALUES ('${id}', ${index});`);
  });
  for (const kind of sections) sql.push(`INSERT INTO sections (kind) VALUES ('${kind}');`);
  sql.push('COMMIT;');
  const result = spawnSync('sqlite3', [file], { input: sql.join('\n') });
  if (result.status !== 0) throw new Error(`sqlite3 could not write ${file}: ${result.stderr}`);
  return file;
}

module.exports = { catalog, temporaryFolder };
