// quillory-launch: the program it becomes leads a session of its own in the same process; the
// session leader answers for a process; usage and failures end with their lines and statuses.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { temporaryFolder } = require('../TestSupport/fixtures');
const { programPath } = require('../TestSupport/programs');

const program = programPath('quillory-launch');
const usage = 'quillory-launch: usage: quillory-launch <program> [arguments\u2026] | --responsible-pid <pid>\n';

function launch(args, options = {}) {
  const result = spawnSync(program, args, { encoding: 'utf8', timeout: 20000, input: '', ...options });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr, pid: result.pid };
}

test('the program keeps the process and leads its own session', () => {
  const { status, stdout, stderr, pid } = launch(['/bin/sh', '-c', 'echo $$; ps -o sid= -p $$']);
  assert.equal(status, 0, stderr);
  const [shell, session] = stdout.split('\n').map((line) => line.trim());
  assert.equal(Number(shell), pid, 'the shell runs in the process that was started');
  assert.equal(session, shell, 'the shell leads its session');
  const ours = spawnSync('ps', ['-o', 'sid=', '-p', String(process.pid)], { encoding: 'utf8' }).stdout.trim();
  assert.notEqual(session, ours, 'not the session of the process that started it');
});

test('arguments, environment and exit status pass through unchanged', () => {
  const { status, stdout, stderr } = launch(
    ['/bin/sh', '-c', 'tr "\\0" "|" < /proc/$$/cmdline; echo "$QUILLORY_PROBE"; exit 7', '-x', 'a b', ''],
    { env: { ...process.env, QUILLORY_PROBE: 'kept' } });
  assert.equal(stderr, '');
  assert.equal(status, 7);
  assert.equal(stdout, '/bin/sh|-c|tr "\\0" "|" < /proc/$$/cmdline; echo "$QUILLORY_PROBE"; exit 7|-x|a b||kept\n');
});

test('bad command lines give the usage line and status 64', () => {
  for (const args of [[], ['-x'], ['--help', '/bin/true'], ['--responsible-pid'], ['--responsible-pid', '1', '2']]) {
    const { status, stdout, stderr } = launch(args);
    assert.deepEqual({ status, stdout, stderr }, { status: 64, stdout: '', stderr: usage }, args.join(' '));
  }
});

test('a program that cannot start gives status 127 and the reason', () => {
  // A bare name is not looked for in PATH.
  const folder = temporaryFolder('launch');
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'not a program');
  for (const [name, reason] of [['/nonexistent/program', 'No such file or directory'], ['sh', 'No such file or directory'],
    [path.join(folder, 'notes.txt'), 'Permission denied']]) {
    const { status, stdout, stderr } = launch([name], { cwd: folder });
    assert.deepEqual({ status, stdout, stderr }, { status: 127, stdout: '', stderr: `quillory-launch: couldn't start ${name}: ${reason}\n` });
  }
});

test('--responsible-pid answers the leader of the process\'s session', async () => {
  // A program started in a session of its own answers for itself...
  const leader = spawn('/bin/sleep', ['30'], { detached: true, stdio: 'ignore' });
  try {
    const { status, stdout, stderr } = launch(['--responsible-pid', String(leader.pid)]);
    assert.deepEqual({ status, stdout, stderr }, { status: 0, stdout: `${leader.pid}\n`, stderr: '' });
    assert.equal(launch(['--responsible-pid', `+00${leader.pid}`]).stdout, `${leader.pid}\n`);
  } finally {
    leader.kill();
  }
  // ...and so does a program started through quillory-launch.
  const launched = launch(['/bin/sh', '-c', `echo $$; ${program} --responsible-pid $$`]);
  const [shell, responsible] = launched.stdout.trim().split('\n');
  assert.equal(responsible, shell);

  for (const [value, message] of [
    ['abc', "can't read the responsible process"],
    ['', "can't read the responsible process"],
    ['2147483648', "can't read the responsible process"],
    ['+-1', "can't read the responsible process"],
    ['12 ', "can't read the responsible process"],
    ['-5', "can't read the responsible process of -5"],
    ['0', "can't read the responsible process of 0"],
    ['2147483647', "can't read the responsible process of 2147483647"],
  ]) {
    const { status, stdout, stderr } = launch(['--responsible-pid', value]);
    assert.deepEqual({ status, stdout, stderr }, { status: 1, stdout: '', stderr: `quillory-launch: ${message}\n` }, value);
  }
});
