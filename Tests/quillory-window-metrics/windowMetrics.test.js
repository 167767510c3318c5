// quillory-window-metrics: the shape it prints without a display, and plausible frames of the title
// bar and its buttons under Xvfb with a window manager.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { programPath } = require('../TestSupport/programs');
const { startDisplay } = require('../TestSupport/display');

const program = programPath('quillory-window-metrics');

function measure(env) {
  const result = spawnSync(program, [], { env, encoding: 'utf8', timeout: 60000, input: '' });
  assert.equal(result.status, 0);
  assert.equal(result.stderr, '');
  assert.match(result.stdout, /^[^\n]+\n$/, 'exactly one line');
  return result.stdout.slice(0, -1);
}

// The line as the writer must give it: keys sorted at every level, "/" escaped, no spaces.
function canonical(value) {
  const sorted = (item) => (item && typeof item === 'object' && !Array.isArray(item)
    ? Object.fromEntries(Object.keys(item).sort().map((key) => [key, sorted(item[key])])) : item);
  return JSON.stringify(sorted(value)).replace(/\//g, '\\/');
}

function prettyName() {
  const release = fs.readFileSync(fs.existsSync('/etc/os-release') ? '/etc/os-release' : '/usr/lib/os-release', 'utf8');
  return release.match(/^PRETTY_NAME=(["']?)(.*)\1$/m)[2];
}

test('without a display: no buttons and a title bar of 0', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const line = measure(env);
  const empty = { buttons: {}, titleBar: 0 };
  assert.deepEqual(JSON.parse(line), { hidden: empty, macOS: prettyName(), standard: empty });
  assert.equal(line, canonical(JSON.parse(line)));
});

test('under a window manager: the title bar and its three buttons', { timeout: 60000 }, async (t) => {
  const screen = await startDisplay({ windowManager: true });
  t.after(() => screen.stop());
  const line = measure(screen.env);
  const metrics = JSON.parse(line);
  assert.equal(line, canonical(metrics));
  assert.equal(metrics.macOS, prettyName());
  for (const kind of ['standard', 'hidden']) {
    const { titleBar, buttons } = metrics[kind];
    assert.ok(titleBar >= 16 && titleBar <= 120, `${kind} title bar ${titleBar}`);
    assert.deepEqual(Object.keys(buttons), ['close', 'minimize', 'zoom'], kind);
    const frames = Object.values(buttons);
    for (const [name, { x, y, width, height }] of Object.entries(buttons)) {
      // Each button lies inside the title bar of an 800-pixel-wide window, and has a size.
      assert.ok(width >= 8 && height >= 8, `${kind} ${name} size`);
      assert.ok(x >= 0 && x + width <= 800 + 2 * titleBar, `${kind} ${name} x ${x}`);
      assert.ok(y >= 0 && y + height <= titleBar, `${kind} ${name} y ${y}`);
    }
    // Side by side, never over one another.
    const sorted = [...frames].sort((a, b) => a.x - b.x);
    for (let i = 1; i < sorted.length; i++) assert.ok(sorted[i].x >= sorted[i - 1].x + sorted[i - 1].width, kind);
  }
});
