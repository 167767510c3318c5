// quillory-alert: its dry-run description, its failures, and the dialog answered, denied and
// withdrawn under Xvfb, driven with xdotool as a user would drive it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { programPath } = require('../TestSupport/programs');
const { startDisplay, xdotool } = require('../TestSupport/display');

const program = programPath('quillory-alert');
const noDisplay = { ...process.env, NO_AT_BRIDGE: '1' };
delete noDisplay.DISPLAY;
delete noDisplay.WAYLAND_DISPLAY;

// Starts the alert; `input` is written to standard input, which stays open unless `end` is set.
function startAlert({ args = [], input = '', end = true, env = noDisplay } = {}) {
  const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (text) => { stdout += text; });
  child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
  const done = new Promise((resolve) => child.on('close', (code) => resolve({ code, stdout, stderr })));
  child.stdin.on('error', () => {});
  if (end) child.stdin.end(input);
  else child.stdin.write(input);
  return { child, done };
}

const question = (fields = {}) => JSON.stringify({ header: 'Move to trash?', message: 'The picture goes to the trash.',
  allow: 'Move', deny: 'Keep', ...fields });

test('a dry run prints the alert description with sorted keys and slashes as they are', async () => {
  for (const [fields, expected] of [
    [{ checkbox: '', icon: '/usr/share/icons/trash can.png', message: '' },
      '{"AlertHeader":"Move to trash?","AlternateButtonTitle":"Move","CheckBoxTitles":[""],"DefaultButtonTitle":"Keep","IconURL":"/usr/share/icons/trash can.png"}'],
    [{ header: 'Quote " back\\slash\ttab \u0001 caf\u00e9 \u2014', checkbox: null, icon: null, extra: [1] },
      '{"AlertHeader":"Quote \\" back\\\\slash\\ttab \\u0001 caf\u00e9 \u2014","AlertMessage":"The picture goes to the trash.","AlternateButtonTitle":"Move","DefaultButtonTitle":"Keep"}'],
  ]) {
    // "--dry-run" counts at any position; the other arguments are ignored.
    const { code, stdout, stderr } = await startAlert({ args: ['x', '--dry-run'], input: question(fields) + '\r\n' }).done;
    assert.deepEqual({ code, stdout, stderr }, { code: 0, stdout: expected + '\n', stderr: '' });
  }
});

test('a question that cannot be read fails with one line and status 1', async () => {
  for (const [input, line] of [
    ['', /^quillory-alert: expected one JSON line on stdin\n$/],
    ['\n', /^quillory-alert: the question is not valid JSON: .+\n$/],
    ['[1]\n', /^quillory-alert: the question is not a JSON object\n$/],
    [JSON.stringify({ header: 'h', message: 'm', allow: 'a' }) + '\n', /^quillory-alert: the question has no "deny"\n$/],
    [question({ header: 7 }) + '\n', /^quillory-alert: the question's "header" is not a text\n$/],
    [question({ icon: 7 }) + '\n', /^quillory-alert: the question's "icon" is not a text\n$/],
  ]) {
    const { code, stdout, stderr } = await startAlert({ args: ['--dry-run'], input }).done;
    assert.equal(code, 1, input);
    assert.equal(stdout, '');
    assert.match(stderr, line);
  }
});

test('a question whose input has already ended is withdrawn without a dialog', async () => {
  for (const input of [question(), question() + '\nmore\n']) {
    const { code, stdout, stderr } = await startAlert({ input }).done;
    assert.deepEqual({ code, stdout, stderr }, { code: 0, stdout: '{"answer":"withdraw","checked":false}\n', stderr: '' });
  }
});

test('without a display the alert fails and names what failed', async () => {
  const alert = startAlert({ input: question() + '\n', end: false });
  const { code, stdout, stderr } = await alert.done;
  assert.deepEqual({ code, stdout, stderr }, { code: 1, stdout: '', stderr: 'quillory-alert: gtk_init_check failed (no display)\n' });
});

test('under a display the user answers, or the host withdraws the question', { timeout: 120000 }, async (t) => {
  const screen = await startDisplay({ windowManager: true });
  t.after(() => screen.stop());

  // Shows the alert titled `header`, waits for its window, brings it forward, then acts.
  async function ask(header, act) {
    const alert = startAlert({ input: question({ header, checkbox: 'Always do this' }) + '\n', end: false, env: screen.env });
    const window = xdotool(screen.env, 'search', '--sync', '--name', `^${header}$`).split('\n')[0];
    xdotool(screen.env, 'windowactivate', '--sync', window);
    act(alert);
    return alert.done;
  }

  // The keyboard path: focus starts on the default button ("deny"); Shift+Tab leads to "allow",
  // then to the check box.
  const allowed = await ask('Allow checked', () => xdotool(screen.env, 'key', '--delay', '100', 'shift+Tab', 'shift+Tab', 'space', 'Tab', 'Return'));
  assert.deepEqual(allowed, { code: 0, stdout: '{"answer":"allow","checked":true}\n', stderr: '' });

  const allowedPlain = await ask('Allow unchecked', () => xdotool(screen.env, 'key', '--delay', '100', 'shift+Tab', 'Return'));
  assert.deepEqual(allowedPlain, { code: 0, stdout: '{"answer":"allow","checked":false}\n', stderr: '' });

  // "deny" never reports the check box, even when it is checked.
  const denied = await ask('Deny checked', () => xdotool(screen.env, 'key', '--delay', '100', 'shift+Tab', 'shift+Tab', 'space', 'Tab', 'Tab', 'Return'));
  assert.deepEqual(denied, { code: 0, stdout: '{"answer":"deny","checked":false}\n', stderr: '' });

  const deniedByDefault = await ask('Deny by default', () => xdotool(screen.env, 'key', 'Return'));
  assert.deepEqual(deniedByDefault, { code: 0, stdout: '{"answer":"deny","checked":false}\n', stderr: '' });

  // Closing the window is not an answer; closing standard input withdraws the question.
  const withdrawn = await ask('Withdrawn', (alert) => {
    xdotool(screen.env, 'key', 'Escape');
    xdotool(screen.env, 'key', 'alt+F4');
    alert.child.stdin.end();
  });
  assert.deepEqual(withdrawn, { code: 0, stdout: '{"answer":"withdraw","checked":false}\n', stderr: '' });
});

// A PNG that claims 20000 x 20000 pixels in a few tens of kilobytes: one-bit gray, every row blank.
function hugeBlankPNG(side) {
  const { chunk, signature } = require('../TestSupport/pngChunks');
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header.set([1, 0, 0, 0, 0], 8);
  const rows = Buffer.alloc((1 + Math.ceil(side / 8)) * side);
  return Buffer.concat([signature, chunk('IHDR', header), chunk('IDAT', require('node:zlib').deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

test('the icon is read as a small regular file at icon size, and closing standard input withdraws at any moment', { timeout: 180000 }, async (t) => {
  const fs = require('node:fs');
  const { execFileSync } = require('node:child_process');
  const { temporaryFolder } = require('../TestSupport/fixtures');
  const folder = temporaryFolder('alert-icons');
  const fifo = path.join(folder, 'icon.png');
  execFileSync('mkfifo', [fifo]);
  const huge = path.join(folder, 'huge.png');
  fs.writeFileSync(huge, hugeBlankPNG(20000));
  const screen = await startDisplay();
  t.after(() => screen.stop());

  // Under time(1), which reports the alert's peak resident size on its last line of standard error.
  function alertWithIcon(header, icon) {
    const child = spawn('/usr/bin/time', ['-f', '%M', program], { env: screen.env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (text) => { stdout += text; });
    child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
    child.stdin.write(question({ header, icon }) + '\n');
    const done = new Promise((resolve) => child.on('close', (code) => resolve({ code, stdout,
      stderr: stderr.split('\n').slice(0, -2).join('\n'), peakMegabytes: Number(stderr.trim().split('\n').at(-1)) / 1024 })));
    return { child, done };
  }
  const withdrawn = { code: 0, stdout: '{"answer":"withdraw","checked":false}\n', stderr: '' };

  // Shown with the system's icon in place of a FIFO (never opened for a read that would wait), and
  // with the huge picture decoded at 64 pixels: both withdrawn once the window is up.
  for (const [header, icon] of [['FIFO icon', fifo], ['Huge icon', huge]]) {
    const alert = alertWithIcon(header, icon);
    xdotool(screen.env, 'search', '--sync', '--name', `^${header}$`);
    alert.child.stdin.end();
    const { peakMegabytes, ...answer } = await alert.done;
    assert.deepEqual(answer, withdrawn, header);
    assert.ok(peakMegabytes < 200, `${header}: ${peakMegabytes} MB`);
  }

  // An ordinary picture is the icon, drawn at 64 pixels: the window shows its red.
  const red = path.join(folder, 'red.png');
  execFileSync('convert', ['-size', '300x200', 'xc:rgb(255,0,0)', red]);
  const shown = alertWithIcon('Red icon', red);
  const window = xdotool(screen.env, 'search', '--sync', '--name', '^Red icon$').split('\n')[0];
  const shot = execFileSync('import', ['-window', window, 'png:-'], { env: screen.env });
  const redShare = Number(execFileSync('convert', ['png:-', '-fill', 'black', '+opaque', 'rgb(255,0,0)', '-fill', 'white', '-opaque', 'rgb(255,0,0)',
    '-colorspace', 'gray', '-format', '%[fx:mean*w*h]', 'info:'], { input: shot }).toString());
  shown.child.stdin.end();
  assert.deepEqual((({ peakMegabytes, ...answer }) => answer)(await shown.done), withdrawn);
  // 64 x 43 pixels, give or take the edges.
  assert.ok(redShare > 2000 && redShare < 3500, `red pixels: ${redShare}`);

  // Withdrawn before the window exists, while the icon is still being read.
  const early = alertWithIcon('Early', huge);
  setTimeout(() => early.child.stdin.end(), 100);
  const { peakMegabytes, ...answer } = await early.done;
  assert.deepEqual(answer, withdrawn);
});
