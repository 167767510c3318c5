// QuickDraw pictures of many clip regions through the running service, built as the costly ones
// were: a hundred regions whose 4000 × 4000 boxes take a few bytes each, and 20,000 small ones in
// a picture of a megabyte. A region costs what its scan lines describe, not its box: each picture
// is drawn to its end (its last opcodes, a red ring, show), within a few seconds of processor time
// and under 100 MB of peak resident memory (the kernel's high-water mark of a service that decoded
// that picture alone). Processor time is what a machine to itself would take on the clock; the
// clock is held to a looser bound, since the tests share the machine with others.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder, peakResidentMegabytes, timed } = require('./helper');
const { largeClipRegionsPicture, smallClipRegionsPicture, spanRegionsPicture, wideRegionsPicture } = require('../TestSupport/regionPicture');

const folder = temporaryFolder('regions');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();

const processorLimit = 5;
const clockLimit = 30;
// A sanitizer build pads every allocation and keeps freed memory in quarantine.
const peakMegabytes = process.env.ASAN_OPTIONS ? 400 : 100;

const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString());
function processorSeconds(service) {
  const fields = fs.readFileSync(`/proc/${service.child.pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / clockTicks;
}

// Red, green and blue of a pixel of a WebP answer.
function webpPixel(base64, x, y) {
  const file = at('answer.webp');
  fs.writeFileSync(file, Buffer.from(base64, 'base64'));
  return execFileSync('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:'])
    .toString().split(',').map(Number);
}

function smallPicture() {
  const file = at('small.pict');
  if (!fs.existsSync(file)) fs.writeFileSync(file, smallClipRegionsPicture(1, 150, 400));
  return file;
}

test('pictures of many clip regions are drawn to their end in little time and memory', async () => {
  const rows = [
    // name, the picture, its size in bytes at most
    ['100 clip regions of 4000 × 4000 boxes', largeClipRegionsPicture(100), 8000],
    ['20,000 small clip regions', smallClipRegionsPicture(20000), 1200000],
  ];
  for (const [name, bytes, size] of rows) {
    const file = at(`${name.replace(/[^a-z0-9]+/gi, '-')}.pict`);
    fs.writeFileSync(file, bytes);
    assert.ok(bytes.length - 512 < size, `${name}: ${bytes.length} bytes`);
    const service = startService();
    // A first small picture loads what every decode needs, so the figures below are the picture's own.
    const warm = await service.request({ id: 'warm', op: 'decode', path: smallPicture(), maxPixel: 64, quality: 80, thumbnailOnly: true });
    assert.ok(warm.webpBase64);
    const before = processorSeconds(service);
    const { answer, seconds } = await timed(service, { id: 'decode', op: 'decode', path: file, maxPixel: 512, quality: 90, thumbnailOnly: true });
    const spent = processorSeconds(service) - before;
    const peak = peakResidentMegabytes(service);
    await service.close();
    console.log(`${name}: ${spent.toFixed(2)} s of processor time, ${seconds.toFixed(2)} s on the clock, peak ${peak.toFixed(0)} MB`);
    assert.equal(answer.error, undefined, `${name}: ${answer.error}`);
    assert.deepEqual(answer.summary.format, 'PICT');
    // The red ring is the last thing drawn, around the bottom-right quarter; inside it the picture
    // shows what was there before.
    const [red, green, blue] = webpPixel(answer.webpBase64, 268, 268);
    assert.ok(red > 200 && green < 60 && blue < 60, `${name}: the last opcodes drew ${[red, green, blue]}`);
    assert.notDeepEqual(webpPixel(answer.webpBase64, 384, 384).map((value) => value > 200), [true, false, false], name);
    assert.ok(spent < processorLimit, `${name}: ${spent.toFixed(2)} s of processor time`);
    assert.ok(seconds < clockLimit, `${name}: ${seconds.toFixed(2)} s`);
    assert.ok(peak < peakMegabytes, `${name}: peak ${peak.toFixed(0)} MB`);
  }
});

// Regions whose scan lines name more rectangles than a picture may hold, built as the attacks were:
// 100 paint-region opcodes of 8000 lines each inverting one random span of a 32000 × 32000 box
// (6.4 MB, once 75 s), and 300 invert-region opcodes of 40 lines of 780 inversion points across
// the whole 16-bit box (18.8 MB, once 10-16 s and 607 MB). Reading them runs on the picture's one
// clock: the picture ends where its time ran out, having drawn nothing, and the request answers
// within about 2 s of processor time. The service then answers the next request.
test('regions of too many rectangles are read on the picture\'s clock', async () => {
  // A sanitizer build gives a picture three times the time (three seconds).
  const answerLimit = process.env.ASAN_OPTIONS ? 5 : 2.5;
  // How many regions are read before the clock runs out, and so what their rectangles hold, grows
  // with the speed of the processor (one machine holds 290 MB of them at the end of its second,
  // a faster one 340 MB); what bounds them on every machine is what a picture's decoded rows and
  // rectangles may take together (512 MB), beside the file read whole and the service itself.
  const regionPeak = process.env.ASAN_OPTIONS ? 1024 : 600;
  const rows = [
    ['100 regions of random spans', 'spans.pict', spanRegionsPicture],
    ['300 regions of wide rows', 'wide.pict', wideRegionsPicture],
  ];
  for (const [name, fileName, make] of rows) {
    const file = at(fileName);
    if (!fs.existsSync(file)) fs.writeFileSync(file, make());
    const service = startService();
    const warm = await service.request({ id: 'warm', op: 'decode', path: smallPicture(), maxPixel: 64, quality: 80, thumbnailOnly: true });
    assert.ok(warm.webpBase64);
    const before = processorSeconds(service);
    const { answer, seconds } = await timed(service, { id: 'decode', op: 'decode', path: file, maxPixel: 64, quality: 80, thumbnailOnly: true });
    const spent = processorSeconds(service) - before;
    const next = await service.request({ id: 'next', op: 'decode', path: smallPicture(), maxPixel: 64, quality: 80, thumbnailOnly: true });
    const peak = peakResidentMegabytes(service);
    await service.close();
    console.log(`${name}: ${spent.toFixed(2)} s of processor time, ${seconds.toFixed(2)} s on the clock, peak ${peak.toFixed(0)} MB`);
    assert.equal(answer.error, 'the picture could not be read to its end and drew nothing before it stopped', name);
    assert.ok(next.webpBase64, `${name}: the next request`);
    assert.ok(spent < answerLimit, `${name}: ${spent.toFixed(2)} s of processor time`);
    assert.ok(seconds < clockLimit, `${name}: ${seconds.toFixed(2)} s`);
    assert.ok(peak < regionPeak, `${name}: peak ${peak.toFixed(0)} MB`);
  }
});
