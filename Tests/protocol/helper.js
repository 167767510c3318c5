// Drives the built quillory-decode as the host does: writes request lines on its standard input and
// reads its answers by id from its standard output.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

function buildDir() {
  return process.env.QUILLORY_BUILD_DIR || path.resolve(__dirname, '..', '..', 'build');
}

function programPath(name = 'quillory-decode') {
  return path.join(buildDir(), 'bin', name);
}

class DecodeService {
  constructor(options = {}) {
    this.child = spawn(programPath(), [], { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    this.lines = [];          // every response line, raw, in arrival order
    this.stderr = '';
    this.waiting = new Map(); // id -> resolvers waiting for that id, oldest first
    this.unclaimed = new Map(); // id -> responses that arrived before anyone asked
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => { this.stderr += text; });
    readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => {
      this.lines.push(line);
      let response;
      try { response = JSON.parse(line); } catch { return; }
      const queue = this.waiting.get(response.id);
      if (queue && queue.length) queue.shift()(response);
      else this.unclaimed.set(response.id, [...(this.unclaimed.get(response.id) || []), response]);
    });
    this.exited = new Promise((resolve) => this.child.on('close', (code, signal) => resolve({ code, signal })));
  }

  // Writes one raw line (a line feed is added unless told otherwise).
  send(line, { newline = true } = {}) {
    this.child.stdin.write(newline ? line + '\n' : line);
  }

  // Sends one request object and resolves with the response carrying its id.
  request(request) {
    const answer = this.response(request.id);
    this.send(JSON.stringify(request));
    return answer;
  }

  response(id) {
    const early = this.unclaimed.get(id);
    if (early && early.length) return Promise.resolve(early.shift());
    return new Promise((resolve) => {
      this.waiting.set(id, [...(this.waiting.get(id) || []), resolve]);
    });
  }

  // Closes standard input and resolves when the program has ended.
  async close() {
    this.child.stdin.end();
    const status = await this.exited;
    return { ...status, lines: this.lines, stderr: this.stderr };
  }
}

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

// Runs the program once on the given input (text or bytes) and collects everything it wrote.
function runOnce(input) {
  return new Promise((resolve, reject) => {
    const child = spawn(programPath(), [], { stdio: ['pipe', 'pipe', 'pipe'] });
    const stdout = [];
    const stderr = [];
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      const out = Buffer.concat(stdout).toString('utf8');
      resolve({
        code,
        signal,
        stdout: out,
        lines: out.split('\n').filter((line) => line.length > 0),
        stderr: Buffer.concat(stderr).toString('utf8'),
      });
    });
    child.stdin.end(input);
  });
}

module.exports = { DecodeService, runOnce, buildDir, programPath, catalog, temporaryFolder };
