// A private X display for the tests of the GUI helpers: Xvfb on a display number it picks itself
// (free of any other display on the machine), optionally with openbox as the window manager.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const startLimit = 20000;

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', () => resolve());
  });
}

// Ends a child we started, by its own id, and waits for it.
async function stop(child) {
  if (!child) return;
  const gone = exited(child);
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(timer);
}

function within(promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not start within ${startLimit / 1000} s`)), startLimit);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Starts the display (and the window manager when asked) and resolves with its name, the
// environment that reaches it, and stop().
async function startDisplay({ windowManager = false } = {}) {
  // Xvfb writes the number of the display it took on descriptor 3 once it accepts clients.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let manager = null;
  try {
    const number = await within(new Promise((resolve, reject) => {
      let text = '';
      xvfb.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(text.trim());
      });
      xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with status ${code}`)));
      xvfb.once('error', reject);
    }), 'Xvfb');
    const display = `:${number}`;
    const env = { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1' };
    delete env.WAYLAND_DISPLAY;

    if (windowManager) {
      // openbox runs its start-up command once it manages the screen.
      const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-display-'));
      const ready = path.join(folder, 'ready');
      manager = spawn('openbox', ['--sm-disable', '--startup', `touch ${ready}`], { env, stdio: 'ignore' });
      await within(new Promise((resolve, reject) => {
        const poll = setInterval(() => {
          if (fs.existsSync(ready)) {
            clearInterval(poll);
            resolve();
          }
        }, 50);
        manager.once('exit', (code) => {
          clearInterval(poll);
          reject(new Error(`openbox ended with status ${code}`));
        });
      }), 'openbox');
      fs.rmSync(folder, { recursive: true, force: true });
    }
    return {
      display,
      env,
      async stop() {
        await stop(manager);
        await stop(xvfb);
      },
    };
  } catch (error) {
    await stop(manager);
    await stop(xvfb);
    throw error;
  }
}

// Runs xdotool on the display and gives its standard output; fails the test when it fails.
function xdotool(env, ...args) {
  const result = spawnSync('xdotool', args, { env, encoding: 'utf8', timeout: 20000 });
  if (result.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${result.stderr || result.error}`);
  return result.stdout.trim();
}

module.exports = { startDisplay, xdotool };
