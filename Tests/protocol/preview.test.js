// "preview" of the three catalog forms, its failures and sizes, and "release".
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { DecodeService, catalog, temporaryFolder } = require('./helper');
const { chunk, signature, solidPNG } = require('../TestSupport/pngChunks');
const { zip } = require('../TestSupport/zipArchive');

function pngSize(base64) {
  const png = Buffer.from(base64, 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]);
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

const red = [220, 40, 40];
const blue = [40, 40, 220];
const directory = temporaryFolder('preview');

test('a catalog database answers its name, counts, ids and a contact sheet', async () => {
  const database = catalog(path.join(directory, 'Summer 2024.qlry'), {
    thumbnails: [['t1', solidPNG(40, 30, red)], ['t2', solidPNG(30, 40, blue)], ['t3', solidPNG(8, 8, red)]],
    sections: ['all-media', 'album'],
  });
  const service = new DecodeService();
  const answer = await service.request({ id: 'db', op: 'preview', path: database });
  const { pngBase64, ...rest } = answer;
  assert.deepEqual(rest, {
    id: 'db', name: 'Summer 2024', imageCount: 3, sectionCount: 1, thumbnails: 3, thumbIds: ['t1', 't2', 't3'],
    header: 'Summer 2024 \u2014 3 images, 1 section', width: 800, height: 600,
  });
  assert.deepEqual(pngSize(pngBase64), { width: 800, height: 600 });

  // Sizes follow the request, limited to 64 through 4096.
  for (const [request, expected] of [[{ width: 0, height: 10000 }, [800, 4096]], [{ width: 10 }, [64, 600]],
    [{ width: -5, height: 300 }, [800, 300]]]) {
    const sized = await service.request({ id: 'sized', op: 'preview', path: database, ...request });
    assert.deepEqual([sized.width, sized.height], expected);
    assert.deepEqual(pngSize(sized.pngBase64), { width: expected[0], height: expected[1] });
  }
  await service.close();
});

test('a bundle and a portable catalog answer the same way', async () => {
  const bundle = path.join(directory, 'Trip.quillory');
  fs.mkdirSync(path.join(bundle, 'Contents', 'Thumbnails', 'ab'), { recursive: true });
  fs.writeFileSync(path.join(bundle, 'Contents', 'manifest.json'), JSON.stringify({ imageCount: 1234, sections: [1, 2, 3, 4, 5] }));
  fs.writeFileSync(path.join(bundle, 'Contents', 'records.ndjson'), '{"thumbId":"abc"}\n{"thumbId":"missing"}\n');
  fs.writeFileSync(path.join(bundle, 'Contents', 'Thumbnails', 'ab', 'abc.webp'), solidPNG(16, 16, red));

  const emptyBundle = path.join(directory, 'Empty.quillory');
  fs.mkdirSync(path.join(emptyBundle, 'Contents'), { recursive: true });
  fs.writeFileSync(path.join(emptyBundle, 'Contents', 'manifest.json'), '{"name":"Nothing yet"}');

  const archive = path.join(directory, 'Portable.quilloryz');
  fs.writeFileSync(archive, zip([
    ['Trip.quillory/Contents/manifest.json', Buffer.from('{"name":"Portable trip","imageCount":2}')],
    ['Trip.quillory/Contents/records.ndjson', Buffer.from('{"thumbId":"x1"}\n{"thumbId":"x2"}\n')],
    ['Trip.quillory/Contents/Thumbnails/x1.webp', solidPNG(10, 10, blue)],
    ['Trip.quillory/Contents/Thumbnails/x2.webp', solidPNG(10, 10, red)],
  ]));

  const service = new DecodeService();
  const fromBundle = await service.request({ id: 'b', op: 'preview', path: bundle });
  assert.equal(fromBundle.name, 'Trip');
  assert.equal(fromBundle.header, 'Trip \u2014 1,234 images, 5 sections');
  assert.deepEqual(fromBundle.thumbIds, ['abc']);
  assert.equal(fromBundle.note, undefined);

  const empty = await service.request({ id: 'e', op: 'preview', path: emptyBundle });
  assert.equal(empty.thumbnails, 0);
  assert.deepEqual(empty.thumbIds, []);
  assert.equal(empty.note, "This catalog doesn't have any thumbnails yet.");
  assert.ok(empty.pngBase64);

  const fromArchive = await service.request({ id: 'z', op: 'preview', path: archive, width: 400, height: 300 });
  assert.equal(fromArchive.name, 'Portable trip');
  assert.deepEqual(fromArchive.thumbIds, ['x1', 'x2']);
  assert.deepEqual(pngSize(fromArchive.pngBase64), { width: 400, height: 300 });
  await service.close();
});

test('a catalog that cannot be read answers only its failure', async () => {
  const notes = path.join(directory, 'notes.txt');
  fs.writeFileSync(notes, 'just text');
  const noImages = path.join(directory, 'noimages.qlry');
  catalog(noImages, { imagesTable: false });
  const damaged = path.join(directory, 'damaged.quilloryz');
  fs.writeFileSync(damaged, Buffer.alloc(100, 7));
  const topLevel = path.join(directory, 'toplevel.quilloryz');
  fs.writeFileSync(topLevel, zip([['Contents/manifest.json', Buffer.from('{}')]]));
  const badManifest = path.join(directory, 'bad.quillory');
  fs.mkdirSync(path.join(badManifest, 'Contents'), { recursive: true });
  fs.writeFileSync(path.join(badManifest, 'Contents', 'manifest.json'), '[');

  const service = new DecodeService();
  for (const [file, error] of [
    [notes, "that isn't a Quillory catalog"],
    [path.join(directory, 'missing.qlry'), "that isn't a Quillory catalog"],
    [noImages, "the catalog couldn't be read; it may be open and changing, or damaged"],
    [damaged, "the archive's central directory is missing or damaged"],
    [topLevel, "that isn't a Quillory portable catalog"],
    [badManifest, "the catalog's manifest.json couldn't be read"],
  ]) {
    assert.deepEqual(await service.request({ id: 'f', op: 'preview', path: file }), { id: 'f', error }, file);
  }
  await service.close();
});

test('"release" answers released for a catalog whether or not it was open', async () => {
  const database = catalog(path.join(directory, 'release.qlry'), { thumbnails: [['t', solidPNG(4, 4, red)]] });
  const service = new DecodeService();
  for (const id of ['r1', 'r2']) {
    assert.deepEqual(await service.request({ id, op: 'release', catalogDb: database }), { id, released: true });
  }
  await service.close();
});
