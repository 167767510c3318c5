// The request loop: which lines are answered, in what order, and what reaches standard error.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { runOnce, DecodeService, temporaryFolder } = require('./helper');
const { solidPNG } = require('../TestSupport/pngChunks');

const unparseable = 'quillory-decode: unparseable request line\n';

test('lines and their answers', async (t) => {
  const rows = [
    { name: 'empty lines are skipped', input: '\n\n{"id":"1"}\n\n', lines: ['{"id":"1","error":"malformed request","usedFallback":false}'], errors: 0 },
    { name: 'a line of spaces is unparseable', input: '   \n', lines: [], errors: 1 },
    { name: 'no op means decode', input: '{"id":"7"}\n', lines: ['{"id":"7","error":"malformed request","usedFallback":false}'], errors: 0 },
    { name: 'a null op means decode', input: '{"id":"7","op":null}\n', lines: ['{"id":"7","error":"malformed request","usedFallback":false}'], errors: 0 },
    { name: 'a numeric id is unparseable', input: '{"id":7,"op":"decode"}\n', lines: [], errors: 1 },
    { name: 'a missing id is unparseable', input: '{"op":"print"}\n', lines: [], errors: 1 },
    { name: 'an op that is a number is unparseable', input: '{"id":"1","op":2}\n', lines: [], errors: 1 },
    { name: 'a carriage return before the line feed', input: '{"id":"c"}\r\n', lines: ['{"id":"c","error":"malformed request","usedFallback":false}'], errors: 0 },
    { name: 'the last line needs no line feed', input: '{"id":"a"}\n{"id":"b"}', lines: ['{"id":"a","error":"malformed request","usedFallback":false}', '{"id":"b","error":"malformed request","usedFallback":false}'], errors: 0 },
    { name: 'closed at once', input: '', lines: [], errors: 0 },
    { name: 'bytes that are not UTF-8', input: Buffer.from([0x7b, 0x22, 0x69, 0x64, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d, 0x0a]), lines: [], errors: 1 },
    { name: 'an escaped slash and unicode in the id come back', input: '{"id":"a\\/b \\u00e9\\ud83d\\ude00"}\n', lines: ['{"id":"a\\/b é😀","error":"malformed request","usedFallback":false}'], errors: 0 },
    // Half of a surrogate pair is no text: the record does not read, but the id does.
    { name: 'a lone high surrogate in a field', input: '{"id":"s","op":"release","catalogDb":"/a\\ud800b"}\n', lines: ['{"id":"s","error":"malformed request"}'], errors: 0 },
    { name: 'a lone low surrogate in a decode path', input: '{"id":"d","path":"/x\\udc00","maxPixel":64,"quality":80}\n', lines: ['{"id":"d","error":"malformed request","usedFallback":false}'], errors: 0 },
    { name: 'two high surrogates in a row', input: '{"caption":"\\uD83D\\uD83D","id":"h","op":"print"}\n', lines: ['{"id":"h","error":"malformed request"}'], errors: 0 },
    { name: 'a lone surrogate in a key', input: '{"id":"k","\\ud800":1}\n', lines: ['{"id":"k","error":"malformed request","usedFallback":false}'], errors: 0 },
    { name: 'a lone surrogate in the id', input: '{"id":"a\\ud800","op":"release","catalogDb":"/a"}\n', lines: [], errors: 1 },
    { name: 'a lone surrogate in the op', input: '{"id":"o","op":"release\\udfff","catalogDb":"/a"}\n', lines: [], errors: 1 },
    { name: 'a lone surrogate in a line that is no JSON', input: '{"id":"j","x":"\\ud800",}\n', lines: [], errors: 1 },
    { name: 'an escaped backslash before u is no escape', input: '{"id":"b","op":"release","catalogDb":"\\\\ud800"}\n', lines: ['{"id":"b","released":true}'], errors: 0 },
    { name: 'case counts in keys', input: '{"id":"k","path":"/x","maxpixel":512,"quality":80}\n', lines: ['{"id":"k","error":"malformed request","usedFallback":false}'], errors: 0 },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const result = await runOnce(row.input);
      assert.equal(result.code, 0);
      assert.deepEqual(result.lines, row.lines);
      assert.equal(result.stderr, unparseable.repeat(row.errors));
    });
  }
});

test('a mixed stream gets one answer per readable envelope, in request order', async () => {
  const kinds = [
    (i) => ({ line: JSON.stringify({ id: `r${i}`, op: 'release', catalogDb: `/tmp/none-${i}.db` }), answer: { id: `r${i}`, released: true } }),
    (i) => ({ line: JSON.stringify({ id: `m${i}`, op: 'release' }), answer: { id: `m${i}`, error: 'malformed request' } }),
    (i) => ({ line: JSON.stringify({ id: `u${i}`, op: 'Release' }), answer: { id: `u${i}`, error: 'unknown op Release', usedFallback: false } }),
    (i) => ({ line: `{"id":"x${i}",`, answer: null }),
    (i) => ({ line: JSON.stringify({ id: `d${i}`, path: '/nowhere', maxPixel: 512.5, quality: 80 }), answer: { id: `d${i}`, error: 'malformed request', usedFallback: false } }),
  ];
  const requests = [];
  for (let i = 0; i < 400; i++) requests.push(kinds[(i * 7) % kinds.length](i));
  const result = await runOnce(requests.map((r) => r.line).join('\n') + '\n');
  assert.equal(result.code, 0);
  const expected = requests.filter((r) => r.answer).map((r) => r.answer);
  assert.deepEqual(result.lines.map((line) => JSON.parse(line)), expected);
  assert.equal(result.stderr, unparseable.repeat(requests.length - expected.length));
});

test('no bytes on standard input cost a later request its answer', async () => {
  const noise = [];
  for (let i = 0; i < 200; i++) {
    const bytes = crypto.randomBytes(1 + (i % 300));
    noise.push(Buffer.from(bytes.toString('binary').replace(/\n/g, ' '), 'binary'));
  }
  noise.push(Buffer.from('{"id":"deep","x":' + '['.repeat(100000) + ']'.repeat(100000) + '}'));
  noise.push(Buffer.from('{"id":"big","op":"release","catalogDb":"' + 'a'.repeat(1 << 20) + '"}'));
  const input = Buffer.concat([...noise.flatMap((b) => [b, Buffer.from('\n')]), Buffer.from('{"id":"after","op":"release","catalogDb":"/x"}\n')]);
  const result = await runOnce(input);
  assert.equal(result.code, 0);
  assert.deepEqual(JSON.parse(result.lines.at(-1)), { id: 'after', released: true });
  for (const line of result.stderr.split('\n').filter(Boolean)) assert.equal(line + '\n', unparseable);
});

test('a long-running service answers requests by id as they come', async () => {
  const service = new DecodeService();
  const first = await service.request({ id: 'one', op: 'release', catalogDb: '/a' });
  assert.deepEqual(first, { id: 'one', released: true });
  const second = await service.request({ id: 'two', op: 'canSwap' });
  assert.deepEqual(second, { id: 'two', error: 'malformed request' });
  const { code, stderr } = await service.close();
  assert.equal(code, 0);
  assert.equal(stderr, '');
});

// JSON allows numbers of any size; a JavaScript host reads those beyond 64 bits as doubles and
// those beyond the double range as infinities, and JSON.stringify writes every number from 2^64 to
// 1e21 as a long integer. Each line is answered for its id, as the line of the same meaning is.
test('numbers beyond 64 bits are answered by the field rules, in known fields and unknown members', async () => {
  const folder = temporaryFolder('wide-numbers');
  const picture = path.join(folder, 'flat.png');
  fs.writeFileSync(picture, solidPNG(32, 24, [200, 40, 10]));
  const twoTo64 = JSON.stringify(2 ** 64);
  const sixtyDigits = '123456789012345678901234567890123456789012345678901234567890';
  const decode = (members) => `{"id":"ID","path":${JSON.stringify(picture)},"maxPixel":64,"quality":80${members}}`;
  const rows = [
    // Unknown members, at any depth.
    { line: `{"id":"ID","op":"canSwap","path":${JSON.stringify(folder)},"x":${twoTo64}}`,
      sameAs: `{"id":"ID","op":"canSwap","path":${JSON.stringify(folder)}}` },
    ...['1e309', '-1e400', sixtyDigits, `[{"y":-${sixtyDigits}},1e309]`].map((number) => (
      { line: `{"id":"ID","op":"release","x":${number},"catalogDb":"/none"}`, sameAs: '{"id":"ID","op":"release","catalogDb":"/none"}' })),
    { line: decode(`,"rating":${twoTo64},"extra":{"deep":[-1e400]}`), sameAs: decode('') },
    // Known fields take their own rules: out of range for an integer or a float, a double as any
    // other, an infinity where a field drops what is not finite.
    ...[[twoTo64, '9223372036854775808'], ['1e309', '1e300'], ['-1e400', '-1e300'], [sixtyDigits, '1e59']].map(([number, same]) => (
      { line: decode('').replace('"maxPixel":64', `"maxPixel":${number}`), sameAs: decode('').replace('"maxPixel":64', `"maxPixel":${same}`) })),
    ...[['1e309', '1e39'], ['-1e400', '-1e39'], [twoTo64, '1.8446744073709552e19']].map(([number, same]) => (
      { line: decode('').replace('"quality":80', `"quality":${number}`), sameAs: decode('').replace('"quality":80', `"quality":${same}`) })),
    { line: decode(',"crop":{"x":1e309,"y":0,"width":0.5,"height":0.5}'), sameAs: decode(',"crop":null') },
    { line: decode(',"seconds":-1e400'), sameAs: decode('') },
  ];
  const lines = rows.flatMap((row, index) => [row.line.replace('"ID"', `"w${index}"`), row.sameAs.replace('"ID"', `"s${index}"`)]);
  const result = await runOnce(lines.join('\n') + '\n');
  assert.equal(result.code, 0);
  assert.equal(result.stderr, '');
  const answers = new Map(result.lines.map((line) => JSON.parse(line)).map((answer) => [answer.id, answer]));
  for (const [index, row] of rows.entries()) {
    const answer = answers.get(`w${index}`);
    assert.ok(answer, `no answer to ${row.line}`);
    assert.deepEqual({ ...answer, id: 'ID' }, { ...answers.get(`s${index}`), id: 'ID' }, row.line);
  }
});
