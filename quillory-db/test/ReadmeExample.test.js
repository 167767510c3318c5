'use strict';
// The README's quillory-db example, taken from the README as it stands and run with node from the
// repository's root, as a reader would paste it: it must end cleanly and print what its comments say.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// Under a sanitizer build, reruns this file with the runtime preloaded, which the example inherits.
require('./support');

const root = path.resolve(__dirname, '..', '..');

// The one ```js block of the README's quillory-db section.
function example() {
    const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
    const section = readme.split(/^## /m).find((part) => part.startsWith('quillory-db\n'));
    assert.ok(section, 'the README has no "quillory-db" section');
    const blocks = [...section.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1]);
    assert.equal(blocks.length, 1, 'the quillory-db section holds one js block');
    return blocks[0];
}

test('the README example runs from the repository root and prints what its comments say', () => {
    const code = example();
    const expected = code.split('\n')
        .filter((line) => line.startsWith('console.log('))
        .map((line) => {
            const comment = line.match(/; \/\/ (.*)$/);
            assert.ok(comment, `no printed value written after ${line}`);
            return comment[1];
        });
    assert.ok(expected.length >= 5);
    const run = spawnSync(process.execPath, ['-'], { cwd: root, input: code, encoding: 'utf8', timeout: 60000 });
    assert.equal(run.stderr, '');
    assert.equal(run.status, 0);
    assert.deepEqual(run.stdout.trimEnd().split('\n'), expected);
});
