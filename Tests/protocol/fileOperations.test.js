// The file operations driven through the real quillory-decode: "path", "canSwap", "swap",
// "ubiquity" and "copyAttributes", checked against the system's own tools.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { buildDir, serviceStarter, temporaryFolder } = require('./helper');

// The file system type of a folder as stat names it ("ext2/ext3" for ext2, ext3 and ext4).
function fileSystemOf(folder) {
  return execFileSync('stat', ['-f', '-c', '%T', folder]).toString().trim();
}

// A folder on ext4, from the temporary folder or the build folder, or null.
function ext4Folder() {
  for (const base of [os.tmpdir(), buildDir()]) {
    if (fs.existsSync(base) && fileSystemOf(base) === 'ext2/ext3') return fs.mkdtempSync(path.join(base, 'quillory-files-'));
  }
  return null;
}

const folder = temporaryFolder('files');
const at = (name) => path.join(folder, name);
const service = serviceStarter();

test('path finds a file by device and inode, follows a rename, and answers gone after deletion', async (t) => {
  const ext4 = ext4Folder();
  if (!ext4) return t.skip('no ext4 folder is reachable here (neither the temporary folder nor the build folder)');
  if (process.getuid() !== 0) return t.skip('looking files up by inode needs root');
  try {
    const first = path.join(ext4, 'first.txt');
    const second = path.join(ext4, 'second.txt');
    fs.writeFileSync(first, 'one');
    fs.writeFileSync(second, 'two');
    const a = fs.statSync(first);
    const b = fs.statSync(second);
    const quillory = service();
    const probe = await quillory.request({ id: 'p0', op: 'path', devices: [String(a.dev)], inodes: [String(a.ino)] });
    if (probe.reasons && probe.reasons[0] === 'that volume cannot look a file up by its inode') {
      return t.skip('this process may not open files by handle (CAP_DAC_READ_SEARCH), as in some containers');
    }
    assert.deepEqual(probe, { id: 'p0', paths: [first] });

    const renamed = path.join(ext4, 'renamed.txt');
    fs.renameSync(first, renamed);
    // A device with a plus sign or leading zeros is the same number.
    assert.deepEqual(await quillory.request({ id: 'p1', op: 'path', devices: [String(a.dev), `+00${b.dev}`],
      inodes: [String(a.ino), String(b.ino)] }), { id: 'p1', paths: [renamed, second] });

    fs.unlinkSync(renamed);
    assert.deepEqual(await quillory.request({ id: 'p2', op: 'path', devices: [String(a.dev), String(b.dev)],
      inodes: [String(a.ino), String(b.ino)] }), { id: 'p2', paths: [null, second], reasons: ['gone', null] });
  } finally {
    fs.rmSync(ext4, { recursive: true, force: true });
  }
});

test('path answers a reason for each pair it cannot resolve and an error for lists of different lengths', async () => {
  const quillory = service();
  const file = at('here.txt');
  fs.writeFileSync(file, 'x');
  const status = fs.statSync(file);
  const rows = [
    { device: '-1', inode: '5', reason: 'the device is not a number' },
    { device: '12abc', inode: '5', reason: 'the device is not a number' },
    { device: ' 12', inode: '5', reason: 'the device is not a number' },
    { device: '99999999999999999999', inode: '5', reason: 'the device is not a number' },
    { device: String(status.dev), inode: '0', reason: 'the inode is not a number' },
    { device: String(status.dev), inode: '-5', reason: 'the inode is not a number' },
    { device: String(status.dev), inode: '5x', reason: 'the inode is not a number' },
    { device: '0999999998', inode: '5', reason: 'no mounted volume has device 999999998' },
  ];
  const answer = await quillory.request({ id: 'r', op: 'path', devices: rows.map((row) => row.device),
    inodes: rows.map((row) => row.inode) });
  assert.deepEqual(answer, { id: 'r', paths: rows.map(() => null), reasons: rows.map((row) => row.reason) });

  assert.deepEqual(await quillory.request({ id: 'e', op: 'path', devices: [], inodes: [] }), { id: 'e', paths: [] });
  assert.deepEqual(await quillory.request({ id: 'l', op: 'path', devices: ['1', '2', '3'], inodes: ['1', '2'] }),
    { id: 'l', error: 'devices and inodes differ in length' });
  assert.deepEqual(await quillory.request({ id: 'n', op: 'path', devices: [1], inodes: ['1'] }),
    { id: 'n', error: 'malformed request' });

  // A volume whose files cannot be looked up by inode (tmpfs hands out no such handles).
  if (fs.existsSync('/dev/shm') && fileSystemOf('/dev/shm') === 'tmpfs') {
    const shm = fs.statSync('/dev/shm');
    assert.deepEqual(await quillory.request({ id: 't', op: 'path', devices: [String(shm.dev)], inodes: [String(shm.ino)] }),
      { id: 't', paths: [null], reasons: ['that volume cannot look a file up by its inode'] });
  }
});

test('canSwap is true on ext4 and tmpfs and answers the system error for a missing path', async () => {
  const quillory = service();
  const folders = [os.tmpdir(), buildDir(), '/dev/shm'].filter((candidate) => fs.existsSync(candidate) &&
    ['ext2/ext3', 'tmpfs'].includes(fileSystemOf(candidate)));
  assert.ok(folders.length > 0, 'an ext4 or tmpfs folder to ask about');
  for (const candidate of folders) {
    assert.deepEqual(await quillory.request({ id: 'c', op: 'canSwap', path: candidate }), { id: 'c', canSwap: true }, candidate);
  }
  assert.deepEqual(await quillory.request({ id: 'm', op: 'canSwap', path: at('missing/file') }),
    { id: 'm', error: 'No such file or directory', errno: 2 });
});

// Mounts a file system of its own for one test, or answers why it cannot (not root, no mount).
function mounted(t, type, options) {
  const point = fs.mkdtempSync(path.join(folder, `${type}-`));
  try {
    execFileSync('mount', ['-t', type, '-o', options, type, point], { stdio: 'ignore' });
  } catch {
    return null;
  }
  t.after(() => execFileSync('umount', [point]));
  return point;
}

test('canSwap asks the volume: true on ramfs, where exchanging works, false on a read-only mount', async (t) => {
  const ram = mounted(t, 'ramfs', 'mode=755');
  const readOnly = mounted(t, 'tmpfs', 'ro,size=1m');
  if (!ram || !readOnly) return t.skip('mounting a file system takes root');
  const quillory = service();
  fs.writeFileSync(path.join(ram, 'a'), 'a');
  assert.deepEqual(await quillory.request({ id: 'r', op: 'canSwap', path: path.join(ram, 'a') }), { id: 'r', canSwap: true });
  assert.deepEqual(await quillory.request({ id: 'R', op: 'canSwap', path: ram }), { id: 'R', canSwap: true });
  assert.deepEqual(fs.readdirSync(ram), ['a']);
  assert.deepEqual(await quillory.request({ id: 'o', op: 'canSwap', path: readOnly }), { id: 'o', canSwap: false });
  // What canSwap says, swap does.
  fs.writeFileSync(path.join(ram, 'b'), 'b');
  assert.deepEqual(await quillory.request({ id: 's', op: 'swap', a: path.join(ram, 'a'), b: path.join(ram, 'b') }),
    { id: 's', swapped: true });
  assert.equal(fs.readFileSync(path.join(ram, 'a'), 'utf8'), 'b');
});

test('swap exchanges two files atomically: a reader in a loop never finds one missing', async () => {
  const a = at('swap-a');
  const b = at('swap-b');
  fs.writeFileSync(a, 'A');
  fs.writeFileSync(b, 'B');
  const script = `
    const fs = require('node:fs');
    const [a, b, until] = process.argv.slice(1);
    let reads = 0, missing = 0, other = 0;
    while (!fs.existsSync(until)) {
      for (const file of [a, b]) {
        try { const text = fs.readFileSync(file, 'utf8'); if (text !== 'A' && text !== 'B') other++; }
        catch { missing++; }
        reads++;
      }
    }
    process.stdout.write(JSON.stringify({ reads, missing, other }));`;
  const done = at('swap-done');
  const reader = spawn(process.execPath, ['-e', script, a, b, done], { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  reader.stdout.on('data', (chunk) => { output += chunk; });
  const finished = new Promise((resolve) => reader.on('close', resolve));

  const quillory = service();
  for (let i = 0; i < 400; ++i) {
    assert.deepEqual(await quillory.request({ id: `s${i}`, op: 'swap', a, b }), { id: `s${i}`, swapped: true });
  }
  fs.writeFileSync(done, '');
  await finished;
  const seen = JSON.parse(output);
  assert.ok(seen.reads > 0);
  assert.equal(seen.missing, 0);
  assert.equal(seen.other, 0);
  // An even number of swaps puts each file back.
  assert.equal(fs.readFileSync(a, 'utf8'), 'A');
});

test('ubiquity answers that no file is a cloud item', async () => {
  const quillory = service();
  const file = at('local.txt');
  fs.writeFileSync(file, 'x');
  assert.deepEqual(await quillory.request({ id: 'u', op: 'ubiquity', path: file, download: true }), { id: 'u', ubiquitous: false });
  assert.deepEqual(await quillory.request({ id: 'g', op: 'ubiquity', path: at('gone') }), { id: 'g', ubiquitous: false });
  // The answer never carries "error", not even for a path no file can have.
  assert.deepEqual(await quillory.request({ id: 'n', op: 'ubiquity', path: `${file}\u0000.txt`, download: true }), { id: 'n', ubiquitous: false });
});

// What getfacl, getfattr and stat say of a file, without its name.
function attributes(file) {
  const acl = execFileSync('getfacl', ['--omit-header', '--absolute-names', file]).toString();
  const xattrs = execFileSync('getfattr', ['--dump', '--absolute-names', '--match=-', file]).toString()
    .split('\n').filter((line) => line && !line.startsWith('# file:')).sort();
  const stat = execFileSync('stat', ['-c', '%a %u %g %X %Y', file]).toString().trim();
  return { acl, xattrs, stat };
}

test('copyAttributes copies mode, ACL, extended attributes and times', async () => {
  const from = at('attributes-from');
  const to = at('attributes-to');
  fs.writeFileSync(from, 'source');
  fs.writeFileSync(to, 'target');
  fs.chmodSync(from, 0o640);
  execFileSync('setfacl', ['-m', 'u:nobody:rw,g:daemon:r', from]);
  execFileSync('setfattr', ['-n', 'user.quillory.note', '-v', 'kept', from]);
  execFileSync('setfattr', ['-n', 'user.quillory.empty', from]);
  execFileSync('touch', ['-a', '-d', '2001-02-03 04:05:06', from]);
  execFileSync('touch', ['-m', '-d', '2002-03-04 05:06:07', from]);
  // A named entry the target had before does not survive.
  execFileSync('setfacl', ['-m', 'u:daemon:rwx', to]);
  fs.chmodSync(to, 0o600);

  const before = attributes(from);
  const quillory = service();
  assert.deepEqual(await quillory.request({ id: 'c', op: 'copyAttributes', from, to }), { id: 'c', copied: true });
  assert.deepEqual(attributes(to), before);
  assert.equal(fs.readFileSync(to, 'utf8'), 'target');

  assert.deepEqual(await quillory.request({ id: 'm', op: 'copyAttributes', from: at('none'), to }),
    { id: 'm', error: 'No such file or directory' });
  assert.deepEqual(await quillory.request({ id: 't', op: 'copyAttributes', from, to: at('none') }),
    { id: 't', error: 'No such file or directory' });
  assert.deepEqual(await quillory.request({ id: 'x', op: 'copyAttributes', from }), { id: 'x', error: 'malformed request' });
});

test('copyAttributes leaves behind what only privilege grants: set-ID bits, security and trusted attributes', async (t) => {
  if (process.getuid() !== 0) return t.skip('trusted attributes are set by root only');
  const from = at('privileged-from');
  const to = at('privileged-to');
  fs.writeFileSync(from, 'source');
  fs.writeFileSync(to, 'target');
  fs.chmodSync(from, 0o6755);
  execFileSync('setfattr', ['-n', 'user.quillory.note', '-v', 'kept', from]);
  execFileSync('setfattr', ['-n', 'security.quillory', '-v', 'label', from]);
  execFileSync('setfattr', ['-n', 'trusted.quillory', '-v', 'power', from]);
  const quillory = service();
  assert.deepEqual(await quillory.request({ id: 'p', op: 'copyAttributes', from, to }), { id: 'p', copied: true });
  assert.equal(fs.statSync(to).mode & 0o7777, 0o755);
  assert.deepEqual(attributes(to).xattrs, ['user.quillory.note="kept"']);
});

// Names two names exchanged in a loop by a second process until `stop()`; resolves with the count.
function exchanging(a, b) {
  const until = `${a}.stop`;
  const child = spawn('/usr/bin/python3', [path.join(__dirname, '..', 'TestSupport', 'exchangeNames.py'), a, b, until],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  const finished = new Promise((resolve) => child.on('close', (code) => resolve({ code, count: Number(output) })));
  return { stop: () => { fs.writeFileSync(until, ''); return finished; } };
}

// A source that differs in every attribute a copy carries from the file a planted link leads to:
// that one is 0600 and, when the test may give files away, another user's.
function plantedPair(name) {
  const from = at(`${name}-from`);
  const guarded = at(`${name}-guarded`);
  fs.writeFileSync(from, 'source');
  fs.writeFileSync(guarded, 'secret');
  fs.chmodSync(from, 0o666);
  fs.chmodSync(guarded, 0o600);
  execFileSync('setfattr', ['-n', 'user.quillory.planted', '-v', 'yes', from]);
  execFileSync('touch', ['-d', '2001-02-03 04:05:06', from]);
  execFileSync('touch', ['-d', '2009-10-11 12:13:14', guarded]);
  if (process.getuid() === 0) {
    fs.chownSync(from, 1234, 1234);
    fs.chownSync(guarded, 4321, 4321);
  }
  return { from, guarded };
}

test('copyAttributes refuses a link at "to" with the system\'s error and leaves the file it leads to as it was', async () => {
  const { from, guarded } = plantedPair('planted');
  const to = at('planted-to');
  fs.symlinkSync(guarded, to);
  const before = attributes(guarded);
  const quillory = service();
  assert.deepEqual(await quillory.request({ id: 'l', op: 'copyAttributes', from, to }),
    { id: 'l', error: 'Too many levels of symbolic links' });
  assert.deepEqual(attributes(guarded), before);
  assert.equal(fs.readFileSync(guarded, 'utf8'), 'secret');
  assert.ok(fs.lstatSync(to).isSymbolicLink());

  // A link at "from" is read through, as cp reads a source.
  const linkedFrom = at('planted-linked-from');
  const plain = at('planted-plain');
  fs.symlinkSync(from, linkedFrom);
  fs.writeFileSync(plain, 'plain');
  assert.deepEqual(await quillory.request({ id: 'f', op: 'copyAttributes', from: linkedFrom, to: plain }), { id: 'f', copied: true });
  assert.equal(fs.statSync(plain).mode & 0o7777, 0o666);
});

test('copyAttributes never writes through a link exchanged in for "to" while requests run', async () => {
  const { from, guarded } = plantedPair('exchanged');
  const to = at('exchanged-to');
  const planted = at('exchanged-link');
  fs.writeFileSync(to, 'target');
  fs.symlinkSync(guarded, planted);
  const before = attributes(guarded);
  const quillory = service();
  const exchanger = exchanging(to, planted);
  const answers = { copied: 0, refused: 0 };
  for (let i = 0; i < 300; ++i) {
    const answer = await quillory.request({ id: `e${i}`, op: 'copyAttributes', from, to });
    if (answer.copied) answers.copied++;
    else {
      assert.deepEqual(answer, { id: `e${i}`, error: 'Too many levels of symbolic links' });
      answers.refused++;
    }
  }
  const { code, count } = await exchanger.stop();
  assert.equal(code, 0);
  assert.ok(count > 0);
  assert.deepEqual(attributes(guarded), before, JSON.stringify(answers));
  assert.equal(fs.readFileSync(guarded, 'utf8'), 'secret');
});

// The mode, owner, times (the change time too, which any attribute set moves) and extended
// attributes of whatever a path names, without opening it.
function untouchedLook(file) {
  const status = fs.lstatSync(file, { bigint: true });
  const xattrs = execFileSync('getfattr', ['--dump', '--absolute-names', '--no-dereference', '--match=-', file]).toString();
  return { mode: status.mode, uid: status.uid, gid: status.gid, atime: status.atimeNs, mtime: status.mtimeNs,
    ctime: status.ctimeNs, xattrs };
}

test('copyAttributes refuses anything but a regular file at "to" and leaves it as it was', async (t) => {
  const { from } = plantedPair('kinds');
  const makers = [
    { name: 'a folder', make: (to) => fs.mkdirSync(to, { mode: 0o755 }) },
    { name: 'a FIFO', make: (to) => execFileSync('mkfifo', ['-m', '644', to]) },
    // A copy of /dev/null, as the host's user could be handed one.
    { name: 'a device node', make: (to) => execFileSync('mknod', ['-m', '666', to, 'c', '1', '3'], { stdio: 'pipe' }) },
  ];
  const quillory = service();
  for (const [index, maker] of makers.entries()) {
    const to = at(`kinds-to-${index}`);
    try {
      maker.make(to);
    } catch (error) {
      t.diagnostic(`${maker.name} skipped: it cannot be made here (${String(error.stderr || error.message).trim()})`);
      continue;
    }
    const before = untouchedLook(to);
    assert.deepEqual(await quillory.request({ id: `k${index}`, op: 'copyAttributes', from, to }),
      { id: `k${index}`, error: 'not a regular file' }, maker.name);
    assert.deepEqual(untouchedLook(to), before, maker.name);
  }
});
