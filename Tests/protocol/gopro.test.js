// Dual-lens 360-degree movies ("eac-gopro": two video tracks, each a strip of three faces of an
// equi-angular cube map) through the running service: the poster is posed by the camera's leveling
// rows at the frame's time, a movie with only one strip track is refused before any frame is
// grabbed, and "export" writes the 4N x 2N equirectangular picture. The movies are made with ffmpeg
// from an equirectangular card.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { serviceStarter, temporaryFolder } = require('./helper');

const folder = temporaryFolder('gopro');
const at = (name) => path.join(folder, name);
const startService = serviceStarter();

// The card: four quarters of longitude, each darker towards the south pole, so that both a
// turn about the vertical and a tilt show in the picture.
const quarters = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0]];

test.before(() => {
  const draw = ['-size', '256x128', 'xc:black'];
  quarters.forEach(([r, g, b], q) => {
    for (let band = 0; band < 4; band++) {
      const k = 1 - band * 0.2;
      draw.push('-fill', `rgb(${Math.round(r * k)},${Math.round(g * k)},${Math.round(b * k)})`,
        '-draw', `rectangle ${q * 64},${band * 32} ${q * 64 + 63},${band * 32 + 31}`);
    }
  });
  execFileSync('convert', [...draw, at('card.png')]);
  // Each strip's side faces are stored as two overlapping halves (36 of 64 columns, scaled to 34).
  let graph = '[0:v]v360=e:eac:w=192:h=128,split=2[s0][s1];';
  for (const strip of [0, 1]) {
    const y = 64 * strip;
    graph += `[s${strip}]split=5[a${strip}][b${strip}][c${strip}][d${strip}][e${strip}];`;
    graph += `[a${strip}]crop=36:64:0:${y},scale=34:64[A${strip}];[b${strip}]crop=36:64:28:${y},scale=34:64[B${strip}];`;
    graph += `[c${strip}]crop=64:64:64:${y}[C${strip}];`;
    graph += `[d${strip}]crop=36:64:128:${y},scale=34:64[D${strip}];[e${strip}]crop=36:64:156:${y},scale=34:64[E${strip}];`;
    graph += `[A${strip}][B${strip}][C${strip}][D${strip}][E${strip}]hstack=5[strip${strip}]${strip === 0 ? ';' : ''}`;
  }
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-loop', '1', '-framerate', '4', '-t', '0.5', '-i', at('card.png'),
    '-filter_complex', graph, '-map', '[strip0]', '-map', '[strip1]', '-c:v', 'png', at('gopro.mov')]);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', at('gopro.mov'), '-map', '0:0', '-c', 'copy', at('single.mov')]);
});

const decode = (id, file, projection, extra = {}) =>
  ({ id, op: 'decode', path: at(file), maxPixel: 160, quality: 90, thumbnailOnly: true, projection, ...extra });

function rgbPixel(file, x, y) {
  return [...execFileSync('convert', [file, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'rgb:-'])];
}

test('the poster is posed by the leveling rows at the frame\'s time, as PosePitch and PoseRoll pose it', async () => {
  const service = startService();
  const poster = async (id, projection, seconds) => {
    const answer = await service.request(decode(id, 'gopro.mov', { Projection: 'eac-gopro', ...projection }, { seconds }));
    assert.equal(answer.error, undefined, id);
    return answer.webpBase64;
  };
  const unposed = await poster('plain', {}, 0);
  // [name, Leveling ([time, pitch, roll] rows), requested time (frames at 0 and 0.25), the same pose].
  const cases = [
    ['pitch 45 throughout', [[0, 45, 0], [100, 45, 0]], 0, { PosePitch: 45 }],
    ['before the first row', [[0.1, -30, 0], [100, 45, 0]], 0, { PosePitch: -30 }],
    ['after the last row', [[0, 45, 0], [0.2, -30, 0]], 0.25, { PosePitch: -30 }],
    ['halfway between rows', [[0, 0, 0], [0.5, 60, 0]], 0.25, { PosePitch: 30 }],
    ['roll the short way round', [[0, 0, 170], [0.5, 0, -170]], 0.25, { PoseRoll: 180 }],
    ['rows of two numbers left out', [[0, 20], [0, 10, 25]], 0, { PosePitch: 10, PoseRoll: 25 }],
    ['rows replace the request\'s own pose', [[0, 45, 0]], 0, { PosePitch: 45 }, { PosePitch: -20, PoseRoll: 5 }],
  ];
  for (const [name, Leveling, seconds, pose, own = {}] of cases) {
    const leveled = await poster(`${name} leveled`, { ...own, Leveling }, seconds);
    assert.equal(leveled, await poster(`${name} posed`, pose, seconds), name);
    assert.notEqual(leveled, unposed, name);
  }
  await service.close();
});

test('a movie of one strip track is refused before any frame, and the service goes on', async () => {
  const service = startService();
  const noTrack = 'the file has no video track this computer can read';
  for (const seconds of [undefined, 0]) {
    const answer = await service.request(decode(`single ${seconds}`, 'single.mov', { Projection: 'eac-gopro' }, { seconds }));
    assert.deepEqual([answer.error, answer.webpBase64], [noTrack, undefined]);
  }
  const exported = await service.request({ id: 'e', op: 'export', sourcePath: at('single.mov'), targetPath: at('single.png'),
    format: 'PNG', quality: 90, projection: { Projection: 'eac-gopro' } });
  assert.deepEqual(exported, { id: 'e', error: noTrack });
  assert.equal(fs.existsSync(at('single.png')), false);
  // Without the projection it is an ordinary movie.
  const plain = await service.request(decode('plain', 'single.mov', undefined));
  assert.equal(plain.error, undefined);
  assert.ok(plain.webpBase64.length > 0);
  const { code, stderr } = await service.close();
  assert.equal(code, 0);
  assert.equal(stderr, '');
});

test('export writes the stacked strips as a 4N x 2N equirectangular picture, levelled at the frame\'s time', async () => {
  const service = startService();
  const exportAs = (id, projection, extra = {}) => service.request({ id, op: 'export', sourcePath: at('gopro.mov'),
    targetPath: at(`${id}.png`), format: 'PNG', quality: 90, projection: { Projection: 'eac-gopro', ...projection }, ...extra });
  const flat = await exportAs('flat', {});
  assert.deepEqual(flat, { id: 'flat', width: 256, height: 128, format: 'PNG', bytes: fs.statSync(at('flat.png')).size });
  // Each quarter of longitude is back in place, away from the faces' seams.
  quarters.forEach((colour, q) => {
    for (const [y, k] of [[48, 0.8], [80, 0.6]]) {
      const got = rgbPixel(at('flat.png'), q * 64 + 20, y);
      assert.ok(got.every((value, c) => Math.abs(value - colour[c] * k) < 24), `quarter ${q} at row ${y}: ${got}`);
    }
  });
  // The pose applies to the pixels: leveling rows as the same PosePitch, both unlike the level frame.
  await exportAs('leveled', { Leveling: [[0, 45, 0], [100, 45, 0]] });
  await exportAs('pitched', { PosePitch: 45 });
  const bytes = (name) => fs.readFileSync(at(`${name}.png`));
  assert.ok(bytes('leveled').equals(bytes('pitched')));
  assert.ok(!bytes('leveled').equals(bytes('flat')));
  // Bounds apply to the equirectangular picture.
  const small = await exportAs('small', {}, { maxWidth: 128 });
  assert.deepEqual([small.error, small.width, small.height], [undefined, 128, 64]);
  // A movie that is not two strips says so.
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=64x36:d=0.5:r=4', '-c:v', 'png', at('plain.mov')]);
  const plain = await service.request({ id: 'p', op: 'export', sourcePath: at('plain.mov'), targetPath: at('plain.png'),
    format: 'PNG', quality: 90, projection: { Projection: 'eac-gopro' } });
  assert.deepEqual(plain, { id: 'p', error: "no frame of the video could be drawn: the movie isn't a GoPro MAX's two strips" });
  await service.close();
});
