// A record of what quillory-decode answered, for comparing two builds byte for byte: when
// QUILLORY_ANSWERS names a file, every answer a driver sees is appended to it as one line holding
// where it came from, the request, the answer and the SHA-256 of each file the request wrote.
// Temporary folders are named anew on every run, so their names are replaced by one placeholder.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const target = process.env.QUILLORY_ANSWERS;
const temporary = /\/tmp\/[^/"\\]+/g;

function normalized(text) {
  return text.replace(temporary, '/tmp/@');
}

function digest(file) {
  try {
    const status = fs.lstatSync(file);
    if (status.isSymbolicLink()) return 'link';
    if (status.isDirectory()) {
      return Object.fromEntries(fs.readdirSync(file).sort().map((name) => [name, digest(path.join(file, name))]));
    }
    return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  } catch (error) {
    return error.code || 'unreadable';
  }
}

// The files a request names for writing: "output" (writeMetadata), "targetPath" (export) and
// "targetDirectory" (panorama).
function written(request) {
  if (!request || typeof request !== 'object') return undefined;
  const files = {};
  for (const key of ['output', 'targetPath', 'targetDirectory']) {
    if (typeof request[key] === 'string') files[key] = digest(request[key]);
  }
  return Object.keys(files).length ? files : undefined;
}

// Records one answer. `request` is the request object or its line; `answer` the answer line.
// `withFiles` is false where requests in flight share their outputs, so a file's contents depend on
// which request finished last; `files` names the written files where the request line cannot.
function recordAnswer(source, request, answer, { withFiles = true, files } = {}) {
  if (!target) return;
  let object = request;
  if (typeof request === 'string') {
    try { object = JSON.parse(request); } catch { object = undefined; }
  }
  const line = JSON.stringify({
    source,
    request: typeof request === 'string' ? request : JSON.stringify(request),
    answer,
    files: withFiles ? (files ? Object.fromEntries(Object.entries(files).map(([key, file]) => [key, digest(file)])) : written(object)) : undefined,
  });
  fs.appendFileSync(target, normalized(line) + '\n');
}

module.exports = { recordAnswer, recording: Boolean(target) };
