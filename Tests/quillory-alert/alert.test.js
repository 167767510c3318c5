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
