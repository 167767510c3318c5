// Drives the built quillory-decode as the host does: writes request lines on its standard input and
// reads its answers by id from its standard output.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const readline = require('node:readline');

const { buildDir, programPath: builtProgram } = require('../TestSupport/programs');
const { catalog, temporaryFolder } = require('../TestSupport/fixtures');
const { recordAnswer, recording } = require('../TestSupport/answers');
const path = require('node:path');

function programPath(name = 'quillory-decode') {
  return builtProgram(name);
}

// Every service still running; under the test runner they are closed after the file's last test,
// so a test whose assertion failed before its close() cannot keep the file's process alive.
const running = new Set();
if (process.env.NODE_TEST_CONTEXT) {
  require('node:test').after(async () => {
    for (const service of running) if (service.child.exitCode === null) await service.close();
  });
}

class DecodeService {
  // options.launcher: a command and its arguments that start the program (given last) in its own
  // process, as `unshare` does; the others are spawn()'s.
  constructor({ launcher = [], ...options } = {}) {
    const [command, ...args] = [...launcher, programPath()];
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    running.add(this);
    this.child.on('close', () => running.delete(this));
    this.lines = [];          // every response line, raw, in arrival order
    this.stderr = '';
    this.waiting = new Map(); // id -> { resolve, reject } waiting for that id, oldest first
    this.unclaimed = new Map(); // id -> responses that arrived before anyone asked
    this.sent = new Map();      // id -> request lines sent and not yet answered, when answers are recorded
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => { this.stderr += text; });
    readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => {
      this.lines.push(line);
      let response;
      try { response = JSON.parse(line); } catch { return; }
      if (recording) {
        const pending = this.sent.get(response.id);
        recordAnswer(path.basename(process.argv[1] || 'protocol'), pending && pending.length ? pending.shift() : null, line);
      }
      const queue = this.waiting.get(response.id);
      if (queue && queue.length) queue.shift().resolve(response);
      else this.unclaimed.set(response.id, [...(this.unclaimed.get(response.id) || []), response]);
    });
    this.ended = null;
    this.exited = new Promise((resolve) => this.child.on('close', (code, signal) => {
      // A service that ends owes nothing more: whoever still waits fails now instead of hanging the
      // whole test file.
      this.ended = { code, signal };
      for (const [id, queue] of this.waiting) for (const { reject } of queue) reject(this.endedError(id));
      this.waiting.clear();
      resolve({ code, signal });
    }));
  }

  endedError(id) {
    const { code, signal } = this.ended;
    return new Error(`quillory-decode ended (code ${code}, signal ${signal}) before answering ${JSON.stringify(id)}` +
      (this.stderr ? `; standard error: ${this.stderr.slice(-2000)}` : ''));
  }

  // Writes one raw line (a line feed is added unless told otherwise).
  send(line, { newline = true } = {}) {
    if (recording) {
      let id;
      try { id = JSON.parse(line).id; } catch { id = undefined; }
      if (id !== undefined) this.sent.set(id, [...(this.sent.get(id) || []), line]);
    }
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
    if (this.ended) return Promise.reject(this.endedError(id));
    return new Promise((resolve, reject) => {
      this.waiting.set(id, [...(this.waiting.get(id) || []), { resolve, reject }]);
    });
  }

  // Closes standard input and resolves when the program has ended.
  async close() {
    this.child.stdin.end();
    const status = await this.exited;
    return { ...status, lines: this.lines, stderr: this.stderr };
  }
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

// Starts services for one test file and closes every one still running after the file's tests, even
// when an assertion failed, so a failed test cannot hang the run.
function serviceStarter() {
  const started = [];
  require('node:test').after(async () => {
    for (const service of started) if (service.child.exitCode === null) await service.close();
  });
  return () => {
    const service = new DecodeService();
    started.push(service);
    return service;
  };
}

// The service's peak resident memory so far, in megabytes: the kernel's high-water mark (VmHWM).
function peakResidentMegabytes(service) {
  const status = require('node:fs').readFileSync(`/proc/${service.child.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

// Sends one request and answers its response with the seconds it took.
async function timed(service, request) {
  const start = process.hrtime.bigint();
  const answer = await service.request(request);
  return { answer, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

// The processor time the service has used so far (user and system, every thread), in seconds.
function processorSeconds(service) {
  const fields = require('node:fs').readFileSync(`/proc/${service.child.pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / clockTicks();
}
let ticks;
function clockTicks() {
  ticks ??= Number(require('node:child_process').execFileSync('getconf', ['CLK_TCK']).toString());
  return ticks;
}

// Sends one request and answers its response with the seconds it took on the clock and the
// processor time the service spent on it.
async function measured(service, request) {
  const before = processorSeconds(service);
  const { answer, seconds } = await timed(service, request);
  return { answer, seconds, processorSeconds: processorSeconds(service) - before };
}

// Every process beneath the service that the request's memory counts: its picture and document
// workers, the system thumbnailers it or a worker runs and whatever those start in turn, but not the
// watchers of its temporary folders (a shell named "...-watcher" that only waits to remove a folder
// once its process has died, and whatever that shell starts), nor a child not yet started as a
// program of its own (its command line still the service's: its pages are the service's, shared
// until it starts). A child already gone, or a zombie, still counts, so that one left behind is seen.
function workers(service) {
  const fs = require('node:fs');
  const found = [];
  const childrenOf = (pid) => {
    const children = [];
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      return children;  // ended meanwhile
    }
    for (const task of tasks) {
      try {
        children.push(...fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean));
      } catch {
        // the thread ended meanwhile
      }
    }
    return children;
  };
  const commandLine = (pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      return '';  // ended meanwhile
    }
  };
  const own = commandLine(service.child.pid);
  const left = (command) => {
    const [program, option, , name] = command.split('\0');
    return (program === '/bin/sh' && option === '-c' && /^quillory-[a-z]+-watcher$/.test(name ?? '')) || (command !== '' && command === own);
  };
  for (let pending = childrenOf(service.child.pid); pending.length > 0;) {
    const pid = pending.pop();
    if (left(commandLine(pid))) continue;
    found.push(pid);
    pending.push(...childrenOf(pid));
  }
  return found;
}

// A process's resident memory now (statm's second field, 4096-byte pages), in megabytes.
function residentMegabytes(pid) {
  try {
    return Number(require('node:fs').readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]) * 4096 / (1 << 20);
  } catch {
    return 0;  // ended meanwhile
  }
}

// A process's peak resident memory (its high-water mark, VmHWM), in megabytes.
function peakMegabytes(pid) {
  try {
    const status = require('node:fs').readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
  } catch {
    return 0;  // ended meanwhile
  }
}

// The largest peak resident memory of the service's workers, in megabytes. A worker stays until the
// service ends; timedTogether sets its high-water mark back before each request.
function workersPeakMegabytes(service) {
  return Math.max(0, ...workers(service).map(peakMegabytes));
}

// A request timed, with the most the service and its workers held at once while it ran (looked at
// every 2 ms), in megabytes: the request's memory is theirs together. And the most a worker took on
// for it (`workerMegabytes`): each worker's high-water mark is set back to what it holds before the
// request is sent (its clear_refs), so that one a request before left high says nothing of this one.
async function timedTogether(service, request) {
  const fs = require('node:fs');
  const before = new Map();
  for (const pid of workers(service)) {
    try {
      fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
      before.set(pid, residentMegabytes(pid));
    } catch {
      // ended meanwhile
    }
  }
  let together = 0;
  const look = () => {
    together = Math.max(together, workers(service).reduce((sum, pid) => sum + residentMegabytes(pid), residentMegabytes(service.child.pid)));
  };
  const watch = setInterval(look, 2);
  try {
    const answered = await timed(service, request);
    look();
    const workerMegabytes = Math.max(0, ...workers(service).map((pid) => peakMegabytes(pid) - (before.get(pid) ?? 0)));
    return { ...answered, together, workerMegabytes };
  } finally {
    clearInterval(watch);
  }
}

// The canvas size of a WebP picture given in Base64, from its first chunk.
function webpSize(base64) {
  const assert = require('node:assert/strict');
  const bytes = Buffer.from(base64, 'base64');
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.toString('latin1', 8, 12), 'WEBP');
  const chunk = bytes.toString('latin1', 12, 16);
  if (chunk === 'VP8X') return [1 + bytes.readUIntLE(24, 3), 1 + bytes.readUIntLE(27, 3)];
  if (chunk === 'VP8L') {
    const bits = bytes.readUInt32LE(21);
    return [1 + (bits & 0x3fff), 1 + ((bits >>> 14) & 0x3fff)];
  }
  assert.equal(chunk, 'VP8 ');
  return [bytes.readUInt16LE(26) & 0x3fff, bytes.readUInt16LE(28) & 0x3fff];
}

module.exports = {
  DecodeService, runOnce, buildDir, programPath, catalog, temporaryFolder, serviceStarter, peakResidentMegabytes, timed,
  processorSeconds, measured, residentMegabytes, workers, workersPeakMegabytes, timedTogether, webpSize,
};
