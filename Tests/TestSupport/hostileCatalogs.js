// Catalog databases made as someone who hands a person a catalog would make them: the right
// application id, and in a table's place something that runs each time the table is read, or a
// table whose columns are made as they are read. Written with the sqlite3 shell.
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const header = ['PRAGMA application_id = 1363956313;'];  // "QLRY"
const images = 'CREATE TABLE images (id INTEGER PRIMARY KEY, thumb_id TEXT, date_added REAL);';
const thumbnails = 'CREATE TABLE thumbnails (id TEXT PRIMARY KEY, bytes BLOB);';
const sections = 'CREATE TABLE sections (id INTEGER PRIMARY KEY, kind TEXT);';
const someImages = "INSERT INTO images (thumb_id, date_added) VALUES ('t1', 1), ('t2', 2), ('t3', 3);";

// Each kind: its SQL, and what reading it answers.
const kinds = {
  // 16 KB: "images" counts for ever.
  endlessImages: {
    sql: [thumbnails, sections, "CREATE VIEW images(thumb_id, date_added) AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT 't' || i, i FROM n;"],
    error: "that isn't a Quillory catalog",
  },
  // Every thumbnail 200 MB.
  hugeThumbnails: {
    sql: [images, sections, someImages, 'CREATE VIEW thumbnails(id, bytes) AS SELECT thumb_id, randomblob(200000000) FROM images;'],
    error: "that isn't a Quillory catalog",
  },
  // A real table whose thumbnails are made, 200 MB each, as they are read.
  generatedThumbnails: {
    sql: [images, sections, someImages, 'CREATE TABLE thumbnails (id TEXT PRIMARY KEY, bytes BLOB GENERATED ALWAYS AS (zeroblob(200000000)) VIRTUAL);',
      "INSERT INTO thumbnails (id) VALUES ('t1'), ('t2'), ('t3');"],
    error: "the catalog couldn't be read; it may be open and changing, or damaged",
  },
  // A real table whose order takes a minute to learn: 12000 images, each date made from 2 MB, so
  // that the reading's limit, looked at every thousand of the database's steps, is not passed by
  // seconds between two looks on a slow (sanitizer) build. The column comes after the rows, so that
  // writing them does not make it.
  slowImages: {
    sql: [thumbnails, sections, 'CREATE TABLE images (id INTEGER PRIMARY KEY, thumb_id TEXT, added REAL);',
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 12000) INSERT INTO images (thumb_id, added) SELECT 't' || i, i FROM n;",
      'ALTER TABLE images ADD COLUMN date_added GENERATED ALWAYS AS (length(hex(zeroblob(1000000 + added)))) VIRTUAL;'],
    error: "the catalog couldn't be read; it may be open and changing, or damaged",
  },
};

// Writes one catalog of each kind into `folder`; returns [{ kind, file, error }].
function hostileCatalogs(folder) {
  return Object.entries(kinds).map(([kind, { sql, error }]) => {
    const file = path.join(folder, `${kind}.qlry`);
    const result = spawnSync('sqlite3', [file], { input: [...header, ...sql].join('\n') });
    if (result.status !== 0) throw new Error(`sqlite3 could not write ${file}: ${result.stderr}`);
    return { kind, file, error };
  });
}

module.exports = { hostileCatalogs };
