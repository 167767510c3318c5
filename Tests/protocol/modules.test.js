// The modules of quillory-decode: FFmpeg, tesseract, OpenCV and exiv2 are loaded only when a request
// needs them, and a module that cannot be loaded costs its own request's answer and nothing else.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DecodeService, buildDir } = require('./helper');

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-modules-'));
test.after(() => fs.rmSync(folder, { recursive: true, force: true }));
const at = (name) => path.join(folder, name);

const movie = at('movie.mp4');
const page = at('words.jpg');
const written = at('written.jpg');

test.before(() => {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=64x36:d=1:r=10', '-c:v', 'libx264',
    '-pix_fmt', 'yuv420p', movie], { stdio: 'ignore' });
  execFileSync('convert', ['-size', '240x80', 'xc:white', '-font', '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf',
    '-pointsize', '36', '-fill', 'black', '-annotate', '+10+55', 'HARBOUR', '-quality', '90', page]);
  execFileSync('exiv2', ['-M', 'set Exif.Image.Make Acme', page]);
});

// A copy of the program in a prefix of its own, with its modules as an install lays them out and
// `change` applied to that folder; the classifier's model too when asked.
function installed(name, change, { model = false } = {}) {
  const prefix = at(name);
  fs.mkdirSync(path.join(prefix, 'bin'), { recursive: true });
  fs.copyFileSync(path.join(buildDir(), 'bin', 'quillory-decode'), path.join(prefix, 'bin', 'quillory-decode'));
  fs.chmodSync(path.join(prefix, 'bin', 'quillory-decode'), 0o755);
  const modules = path.join(prefix, 'lib', 'quillory-decode');
  fs.cpSync(path.join(buildDir(), 'lib', 'quillory-decode'), modules, { recursive: true });
  change(modules);
  if (model) {
    const described = { labels: ['reddish', 'greenish'], weights: [[3, 0, 0], [0, 3, 0]] };
    execFileSync('/usr/bin/python3', [path.join(__dirname, '..', 'TestSupport', 'makeClassifier.py'),
      path.join(prefix, 'share', 'quillory', 'models'), JSON.stringify(described)]);
  }
  return prefix;
}

// Every service started here is closed after the file's tests, even when an assertion failed, so
// a failed test cannot hang the run.
const started = [];
test.after(async () => {
  for (const service of started) if (service.child.exitCode === null) await service.close();
});
function tracked(service) {
  started.push(service);
  return service;
}

function serviceIn(prefix) {
  const saved = process.env.QUILLORY_BUILD_DIR;
  process.env.QUILLORY_BUILD_DIR = prefix;
  try {
    return tracked(new DecodeService());
  } finally {
    if (saved === undefined) delete process.env.QUILLORY_BUILD_DIR; else process.env.QUILLORY_BUILD_DIR = saved;
  }
}

const mapped = (service) => fs.readFileSync(`/proc/${service.child.pid}/maps`, 'utf8');
const heavyLibraries = /lib(avformat|avcodec|swscale|tesseract|lept|opencv_\w+|exiv2)\.so/;

test('an idle service maps none of the heavy libraries; each is loaded by the first request that needs it',
  async () => {
    const service = tracked(new DecodeService());
    // Any answer means the service has started.
    assert.equal((await service.request({ id: 'r', op: 'release' })).error, 'malformed request');
    assert.equal(heavyLibraries.exec(mapped(service)), null);
    assert.doesNotMatch(mapped(service), /quillory-decode\/\w+/);

    const steps = [
      [{ id: 'm', op: 'decode', path: movie, maxPixel: 64, quality: 50, thumbnailOnly: true }, /\/media\.so\n/,
        /libavformat/],
      [{ id: 'x', op: 'decode', path: page, maxPixel: 64, quality: 50, thumbnailOnly: true }, /\/metadata\.so\n/,
        /libexiv2/],
      [{ id: 'a', op: 'analyze', paths: [page] }, /\/text-recognition\.so\n/, /libtesseract/],
    ];
    for (const [request, module, library] of steps) {
      const answer = await service.request(request);
      assert.equal(answer.error, undefined, JSON.stringify(answer));
      assert.match(mapped(service), module);
      assert.match(mapped(service), library);
    }
    // Without an installed model the classifier has nothing to run, and OpenCV stays out.
    assert.doesNotMatch(mapped(service), /libopencv_dnn|\/classifier\.so/);
    const ended = await service.close();
    assert.equal(ended.code, 0);
    assert.equal(ended.stderr, '');
  });

test('a program copied alone, without the folder of its modules, still opens the ones its build made', async () => {
  const prefix = at('alone');
  fs.mkdirSync(path.join(prefix, 'bin'), { recursive: true });
  fs.copyFileSync(path.join(buildDir(), 'bin', 'quillory-decode'), path.join(prefix, 'bin', 'quillory-decode'));
  fs.chmodSync(path.join(prefix, 'bin', 'quillory-decode'), 0o755);
  const service = serviceIn(prefix);
  const poster = await service.request({ id: 'm', op: 'decode', path: movie, maxPixel: 64, quality: 50,
    thumbnailOnly: true });
  assert.equal(poster.error, undefined, JSON.stringify(poster));
  const picture = await service.request({ id: 'x', op: 'decode', path: page, maxPixel: 64, quality: 50 });
  assert.equal(picture.error, undefined, JSON.stringify(picture));
  assert.match(mapped(service), /\/media\.so\n/);
  assert.match(mapped(service), /\/metadata\.so\n/);
  const ended = await service.close();
  assert.equal(ended.code, 0);
  assert.equal(ended.stderr, '');
});

test('a module that cannot be loaded answers its own request with the reason, and the service goes on',
  { timeout: 120000 }, async () => {
    // Each row breaks one module one way; `ask` is the request of its road and `check` its answer.
    const missing = (name) => (modules) => fs.rmSync(path.join(modules, `${name}.so`));
    const garbage = (name) => (modules) => fs.writeFileSync(path.join(modules, `${name}.so`), 'not a module\n');
    // A real shared object that is no module of ours: it lacks the table.
    const foreign = (name) => (modules) => fs.copyFileSync('/usr/lib/x86_64-linux-gnu/libz.so.1',
      path.join(modules, `${name}.so`));
    // A half-written install: the file ends before the segments its headers name. Mapped as it is,
    // the first touch of the missing part would raise SIGBUS inside the loader.
    const cut = (name) => (modules) => {
      const file = path.join(modules, `${name}.so`);
      fs.truncateSync(file, Math.floor(fs.statSync(file).size / 2));
    };
    // Another module's table under this module's name.
    const swapped = (name, other) => (modules) => fs.copyFileSync(path.join(modules, `${other}.so`),
      path.join(modules, `${name}.so`));
    const moviePoster = { op: 'decode', path: movie, maxPixel: 64, quality: 50, thumbnailOnly: true };
    const rows = [
      { name: 'media missing', change: missing('media'), ask: moviePoster,
        check: (answer) => {
          assert.match(answer.error, /^the video could not be opened: the media module could not be loaded: .*media\.so: cannot open shared object file/);
          assert.equal(answer.usedFallback, false);
          assert.equal(answer.webpBase64, undefined);
        } },
      { name: 'media cut short', change: cut('media'), ask: moviePoster,
        check: (answer) => {
          assert.match(answer.error, /^the video could not be opened: the media module could not be loaded: .*media\.so is cut short: its program header \d+ names \d+ bytes at offset \d+, past the file's end at \d+$/);
          assert.equal(answer.usedFallback, false);
          assert.equal(answer.webpBase64, undefined);
        } },
      { name: 'media not an object file', change: garbage('media'), ask: moviePoster,
        check: (answer) => assert.match(answer.error, /^the video could not be opened: the media module could not be loaded: .*media\.so: /) },
      { name: 'text recognition without its table', change: foreign('text-recognition'),
        ask: { op: 'analyze', paths: [page] },
        check: (answer) => {
          const [item] = answer.analyses;
          assert.equal(item.error, undefined);
          assert.match(item.keywordsReason, /^Vision refused text recognition: the text recognizer could not start: the text-recognition module could not be loaded: .*text-recognition\.so has no quillory_module_entries/);
          assert.deepEqual(item.keywords.text, []);
          assert.ok(item.featurePrint);
        } },
      { name: 'classifier from another module', change: swapped('classifier', 'media'), model: true,
        ask: { op: 'analyze', paths: [page] },
        check: (answer) => {
          const [item] = answer.analyses;
          assert.match(item.keywordsReason, /^Vision refused image classification: the classifier model could not be loaded: the classifier module could not be loaded: .*classifier\.so is from another build/);
          assert.deepEqual(item.keywords.labels, []);
          assert.deepEqual(item.keywords.text, ['text', 'harbour']);
        } },
      { name: 'metadata cut short', change: cut('metadata'), noMetadata: true,
        ask: { op: 'writeMetadata', path: page, output: written, set: { '{IPTC}.Keywords': ['harbour'] } },
        check: (answer) => {
          assert.match(answer.error, /^the metadata module could not be loaded: .*metadata\.so is cut short: its program header \d+ names \d+ bytes at offset \d+, past the file's end at \d+$/);
          assert.equal(answer.written, undefined);
          assert.equal(fs.existsSync(written), false);
        } },
      { name: 'metadata missing', change: missing('metadata'), noMetadata: true,
        ask: { op: 'writeMetadata', path: page, output: written, set: { '{IPTC}.Keywords': ['harbour'] } },
        check: (answer) => {
          assert.match(answer.error, /^the metadata module could not be loaded: .*metadata\.so: cannot open shared object file/);
          assert.equal(answer.written, undefined);
          assert.equal(fs.existsSync(written), false);
        } },
    ];
    for (const [index, row] of rows.entries()) {
      const service = serviceIn(installed(`prefix${index}`, row.change, row));
      const answer = await service.request({ id: `broken${index}`, ...row.ask });
      try {
        row.check(answer);
      } catch (error) {
        error.message = `${row.name}: ${error.message}`;
        throw error;
      }
      // The same road fails the same way again, and a picture still decodes.
      const again = await service.request({ id: `again${index}`, ...row.ask });
      assert.deepEqual({ ...again, id: answer.id }, answer, row.name);
      const next = await service.request({ id: `next${index}`, op: 'decode', path: page, maxPixel: 64, quality: 50,
        thumbnailOnly: true });
      assert.equal(next.error, undefined, row.name);
      assert.deepEqual(next.summary, row.noMetadata
        ? { width: 240, height: 80, format: 'JPEG' } : { width: 240, height: 80, format: 'JPEG', camera: 'Acme' }, row.name);
      const ended = await service.close();
      assert.equal(ended.code, 0, row.name);
      assert.equal(ended.stderr, '', row.name);
    }
  });
