// XMP sidecars on the decode road: their fields merged over the picture's own, their marks in the
// answer, and every unreadable sidecar reported beside a picture that still decodes.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { DecodeService, temporaryFolder } = require('./helper');

const folder = temporaryFolder('sidecar');
// Services still running when a test fails are stopped, so the run can end.
const running = [];
test.after(() => {
  for (const service of running) service.child.kill('SIGKILL');
});

function startService() {
  const service = new DecodeService();
  running.push(service);
  return service;
}

function file(name) {
  return path.join(folder, name);
}

function peer(program, ...args) {
  execFileSync(program, args, { stdio: 'ignore' });
}

// A JPEG whose own metadata the sidecar is to override: a capture time with its zone, and a city.
function picture(name) {
  const target = file(name);
  peer('convert', '-size', '60x40', 'gradient:red-blue', target);
  peer('exiv2', '-M', 'set Exif.Photo.DateTimeOriginal 2020:01:01 00:00:00', '-M',
    'set Exif.Photo.OffsetTimeOriginal -05:00', '-M', 'set Iptc.Application2.City Oslo', target);
  return target;
}

// A sidecar as a photo tool writes it.
function sidecar(name, ...assignments) {
  const target = file(name);
  peer('exiftool', '-q', '-o', target, ...assignments);
  return target;
}

function decodeRequest(id, pictureFile, sidecarPath) {
  return { id, op: 'decode', path: pictureFile, maxPixel: 256, quality: 80, thumbnailOnly: true, sidecar: sidecarPath };
}

test('a sidecar written by a photo tool is merged over the picture and its marks come back', async () => {
  const service = startService();
  const xmp = sidecar('harbour.xmp', '-XMP-dc:Description=Evening at the harbour', '-XMP-dc:Subject=harbour',
    '-XMP-dc:Subject=boats', '-XMP-xmp:Rating=4', '-XMP-xmp:Label=Red',
    '-XMP-photoshop:DateCreated=2021:07:04 18:30:15+02:00', '-XMP-exif:GPSLatitude=48.8566 N',
    '-XMP-exif:GPSLongitude=2.3522 E');
  const answer = await service.request(decodeRequest('merged', picture('harbour.jpg'), xmp));
  await service.close();

  assert.equal(answer.error, undefined);
  assert.ok(answer.webpBase64);
  assert.deepEqual(answer.sidecar, { read: true });
  assert.deepEqual(answer.sidecarMarks, { rating: 4, label: 'Red' });
  const iptc = answer.exif['{IPTC}'];
  assert.equal(iptc['Caption/Abstract'], 'Evening at the harbour');
  assert.deepEqual(iptc.Keywords, ['harbour', 'boats']);
  assert.equal(iptc.City, 'Oslo');
  assert.equal(answer.exif['{Exif}'].DateTimeOriginal, '2021:07:04 18:30:15');
  assert.equal(answer.exif['{Exif}'].OffsetTimeOriginal, '+02:00');
  assert.equal(answer.summary.captureDate, Date.UTC(2021, 6, 4, 16, 30, 15) / 1000);
  const gps = answer.exif['{GPS}'];
  assert.ok(Math.abs(gps.Latitude - 48.8566) < 1e-4);
  assert.equal(gps.LatitudeRef, 'N');
  assert.ok(Math.abs(gps.Longitude - 2.3522) < 1e-4);
  assert.equal(gps.LongitudeRef, 'E');
});

test('an unreadable or oversized sidecar is reported while the picture still decodes', async () => {
  const pictureFile = picture('plain.jpg');
  const oversized = file('oversized.xmp');
  fs.writeFileSync(oversized, '');
  fs.truncateSync(oversized, 32 * 1024 * 1024 + 1);
  fs.writeFileSync(file('notes.xmp'), 'not metadata at all\n');
  fs.writeFileSync(file('entity.xmp'), '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>' +
    '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">' +
    '<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>&e;</dc:title></rdf:Description>' +
    '</rdf:RDF></x:xmpmeta>');
  fs.mkdirSync(file('folder.xmp'));
  const cases = [
    ['missing', file('missing.xmp'), 'the sidecar could not be read: No such file or directory'],
    ['relative', 'harbour.xmp', 'the sidecar path is not absolute'],
    ['directory', file('folder.xmp'), 'the sidecar is not a regular file'],
    ['oversized', oversized, 'the sidecar is larger than 32 MB'],
    ['not XMP', file('notes.xmp'), 'the sidecar is not readable XMP'],
    ['external entity', file('entity.xmp'), 'the sidecar is not readable XMP'],
  ];
  const service = startService();
  for (const [id, sidecarPath, message] of cases) {
    const answer = await service.request(decodeRequest(id, pictureFile, sidecarPath));
    assert.deepEqual(answer.sidecar, { error: message }, id);
    assert.equal(answer.error, undefined, id);
    assert.ok(answer.webpBase64, id);
    assert.equal(answer.sidecarMarks, undefined, id);
    assert.equal(answer.exif['{IPTC}'].City, 'Oslo', id);
  }
  await service.close();
});

test('a rejected picture is marked, and a sidecar without marks adds none', async () => {
  const service = startService();
  const pictureFile = picture('marks.jpg');
  const rejected = await service.request(decodeRequest('reject', pictureFile,
    sidecar('reject.xmp', '-XMP-xmp:Rating=-1', '-XMP-dc:Title=Blurred')));
  assert.deepEqual(rejected.sidecarMarks, { reject: true });
  assert.equal(rejected.exif['{IPTC}'].ObjectName, 'Blurred');
  const unmarked = await service.request(decodeRequest('unmarked', pictureFile,
    sidecar('unmarked.xmp', '-XMP-dc:Title=Quiet')));
  assert.deepEqual(unmarked.sidecar, { read: true });
  assert.equal(unmarked.sidecarMarks, undefined);
  await service.close();
});
