// The protocol reference (docs/protocol.md) and the README's protocol examples, against the built
// service: every request line they show is read as a request (none answers "malformed request"
// unless the answer shown says so), every answer shown is the answer given, and every operation of
// the dispatch table has its section and a request line. So the reference cannot drift from the
// records it documents.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder } = require('./helper');
const { makePhotos } = require('./referencePhotos');

const root = path.resolve(__dirname, '..', '..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');
const startService = serviceStarter();

// The examples of a Markdown text: every line of a code block that is a request ('{"id"…', with or
// without a leading "-> "), each with the answer shown on the "<- " line after it, if any.
function examples(markdown) {
  const found = [];
  let fenced = false;
  for (const raw of markdown.split('\n')) {
    if (/^\s*```/.test(raw)) { fenced = !fenced; continue; }
    if (!fenced && !/^ {4}/.test(raw)) continue;
    const line = raw.trim();
    const request = line.replace(/^-> /, '');
    if (request.startsWith('{"id"')) found.push({ request, shown: null });
    else if (line.startsWith('<- ') && found.length && found.at(-1).shown === null) found.at(-1).shown = line.slice(3);
  }
  return found;
}

// An answer as shown, read as JSON: a bare "…" stands for a value, the rest of a list or the rest of
// an object's members.
function shownAnswer(text) {
  const json = text
    .replace(/\{…\}/g, '{"…":true}').replace(/,…\}/g, ',"…":true}')
    .replace(/\[…\]/g, '["…"]').replace(/,…\]/g, ',"…"]')
    .replace(/:…(?=[,}])/g, ':"…"');
  return JSON.parse(json);
}

// Whether the answer given matches the answer shown, "…" standing for what was left out; the
// differences, by where they are.
function differences(shown, given, at = '') {
  if (shown === '…') return [];
  if (typeof shown === 'string' && shown.includes('…')) {
    const [head, tail] = shown.split('…');
    return typeof given === 'string' && given.startsWith(head) && given.endsWith(tail) ? [] : [`${at}: ${JSON.stringify(given)}`];
  }
  if (Array.isArray(shown)) {
    if (!Array.isArray(given)) return [`${at}: not a list`];
    const open = shown.at(-1) === '…';
    const items = open ? shown.slice(0, -1) : shown;
    if (open ? given.length < items.length : given.length !== items.length) return [`${at}: ${given.length} items`];
    return items.flatMap((item, index) => differences(item, given[index], `${at}[${index}]`));
  }
  if (shown !== null && typeof shown === 'object') {
    if (given === null || typeof given !== 'object' || Array.isArray(given)) return [`${at}: not an object`];
    const keys = Object.keys(shown).filter((key) => key !== '…');
    const extra = '…' in shown ? [] : Object.keys(given).filter((key) => !(key in shown)).map((key) => `${at}.${key}: not shown`);
    return [...extra, ...keys.flatMap((key) => (key in given ? differences(shown[key], given[key], `${at}.${key}`) : [`${at}.${key}: missing`]))];
  }
  return shown === given ? [] : [`${at}: ${JSON.stringify(given)}`];
}

// Sends the examples in order to one service over a fresh example folder: "/photos/" in a request
// names that folder, and the folder's path in an answer reads "/photos" again.
async function check(examplesFound, name) {
  const folder = makePhotos(path.join(temporaryFolder(name), 'photos'));
  const service = startService();
  const fromFolder = (key, value) => (typeof value === 'string' ? value.split(folder).join('/photos') : value);
  for (const { request, shown } of examplesFound) {
    const line = request.split('/photos/').join(`${folder}/`);
    const { id } = JSON.parse(line);
    const answer = service.response(id);
    service.send(line);
    const given = JSON.parse(JSON.stringify(await answer), fromFolder);
    const expected = shown === null ? null : shownAnswer(shown);
    const malformedShown = expected !== null && expected.error === 'malformed request';
    assert.equal(given.error === 'malformed request', malformedShown,
      `${request}\n  answered ${JSON.stringify(given)}`);
    if (expected !== null) assert.deepEqual(differences(expected, given), [], `${request}\n  answered ${JSON.stringify(given)}`);
  }
}

test('every request line of the protocol reference is read, and answers as shown', async () => {
  const found = examples(read('docs/protocol.md'));
  assert.ok(found.length >= 15, `only ${found.length} request lines found`);
  await check(found, 'reference');
});

test('the README links the reference, and its own protocol examples answer as written', async () => {
  const readme = read('README.md');
  assert.match(readme, /\]\(docs\/protocol\.md\)/);
  const found = examples(readme);
  assert.ok(found.some(({ shown }) => shown !== null), 'the README shows no answered example');
  await check(found, 'readme');
});

test('every operation of the dispatch table has its section and a request line in the reference', () => {
  const dispatch = read('Sources/quillory-decode/Dispatch.cpp');
  const operations = [...dispatch.matchAll(/Operation\{"(\w+)"/g)].map((match) => match[1]);
  assert.ok(operations.length >= 15, `the dispatch table reads as ${operations.join(', ')}`);
  const reference = read('docs/protocol.md');
  const sent = new Set(examples(reference).map(({ request }) => JSON.parse(request).op));
  for (const op of operations) {
    assert.match(reference, new RegExp(`^## ${op}$`, 'm'), `no section for "${op}"`);
    assert.ok(sent.has(op), `no request line with "op":"${op}"`);
  }
});

test('every field a record reads and every member an answer writes is named in the reference', () => {
  const folder = path.join(root, 'Sources', 'quillory-decode', 'Protocol');
  const sources = fs.readdirSync(folder).filter((name) => name.endsWith('Records.cpp'))
    .map((name) => fs.readFileSync(path.join(folder, name), 'utf8')).join('\n');
  const reference = read('docs/protocol.md');
  const kinds = [
    { what: 'request fields', pattern: /(?:required|optional|member|takeIfTyped\(fields,)\s*\(?\s*"(\w+)"/g, least: 60 },
    { what: 'answer members', pattern: /writer\.field\("(\w+)"/g, least: 50 },
  ];
  for (const { what, pattern, least } of kinds) {
    const keys = new Set([...sources.matchAll(pattern)].map((match) => match[1]));
    assert.ok(keys.size >= least, `only ${keys.size} ${what} found in the records`);
    assert.deepEqual([...keys].filter((key) => !reference.includes(`"${key}"`)), [], `${what} the reference does not name`);
  }
});

test('an example that differs from its answer is caught', () => {
  // The matcher itself, on the shapes the reference uses.
  const cases = [
    { shown: '{"a":1,"b":"UklGR…"}', given: { a: 1, b: 'UklGRxyz' }, differs: false },
    { shown: '{"a":1,…}', given: { a: 1, c: 2 }, differs: false },
    { shown: '{"a":1}', given: { a: 1, c: 2 }, differs: true },
    { shown: '{"a":[1,…]}', given: { a: [1, 2, 3] }, differs: false },
    { shown: '{"a":[2,…]}', given: { a: [1, 2] }, differs: true },
    { shown: '{"a":…,"b":2}', given: { a: [9], b: 2 }, differs: false },
    { shown: '{"a":"x…"}', given: { a: 'yx' }, differs: true },
    { shown: '{"a":[1]}', given: { a: [1, 2] }, differs: true },
  ];
  for (const { shown, given, differs } of cases)
    assert.equal(differences(shownAnswer(shown), given).length > 0, differs, shown);
});

// The keys of the writeMetadata table, each row's keys with the row's example value.
function metadataKeys(reference) {
  const start = reference.indexOf('\n| keys | value | example |');
  const rows = reference.slice(start).split('\n').slice(3).filter((line) => line.startsWith('| "{'));
  return rows.flatMap((row) => {
    const cells = row.split(' | ');
    const example = JSON.parse(/`(.*)`/.exec(cells.at(-1))[1]);
    return [...cells[0].matchAll(/"(\{\w+\}\.[^"]+)"/g)].map(([, key]) => [key, example]);
  });
}

test('the writeMetadata table names every key the writer places, and each example writes and reads back', async () => {
  const keys = metadataKeys(read('docs/protocol.md'));
  const placed = [...read('Sources/Platform/Metadata/PropertyKeys.cpp').matchAll(/Property\{"(\{\w+\})", "([^"]+)"/g)]
    .map(([, group, name]) => `${group}.${name}`);
  assert.ok(placed.length >= 50, `only ${placed.length} keys found in the writer's table`);
  assert.deepEqual(keys.map(([key]) => key).sort(), [...placed].sort());

  const folder = makePhotos(path.join(temporaryFolder('metadata-keys'), 'photos'));
  const service = startService();
  const set = Object.fromEntries(keys);
  assert.deepEqual(await service.request({ id: 'keys', op: 'writeMetadata', path: path.join(folder, 'a.jpg'), output: path.join(folder, 'keys.jpg'), set }),
    { id: 'keys', written: true });
  // What the table says a key cannot hold, refused.
  const refused = [
    ['{GPS}.Latitude', -43.2965, 'could not set {GPS}.Latitude'],
    ['{GPS}.Latitude', '43.2965', '{GPS}.Latitude did not read back'],
    ['{GPS}.TimeStamp', '24:00:00', 'could not set {GPS}.TimeStamp'],
    ['{Exif}.FNumber', 2.8, 'could not set {Exif}.FNumber'],
  ];
  for (const [key, value, error] of refused) {
    const answer = await service.request({ id: key, op: 'writeMetadata', path: path.join(folder, 'a.jpg'), output: path.join(folder, 'refused.jpg'), set: { [key]: value } });
    assert.equal(answer.error, error, `${key}: ${JSON.stringify(value)}`);
  }
});
