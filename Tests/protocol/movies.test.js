// The "decode" operation on movies, driven through the running service: facts, poster frames,
// blank frames, PQ and HLG tone mapping, stereo eyes, refusals. Every movie is made here by
// ffmpeg's encoders, a few frames at a small size.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DecodeService, webpSize } = require('./helper');

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-movies-'));
test.after(() => fs.rmSync(folder, { recursive: true, force: true }));

function at(name) {
  return path.join(folder, name);
}

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: 'ignore' });
}

const pattern = (size, seconds) => ['-f', 'lavfi', '-i', `testsrc2=s=${size}:d=${seconds}:r=10`];
const x265 = (extra = '') => ['-c:v', 'libx265', '-x265-params', `log-level=error${extra}`, '-tag:v', 'hvc1'];
// The pattern turned into a real PQ or HLG signal, its white at 203 cd/m².
const hdrSignal = (transfer) => ['-vf', `zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=${transfer}:m=bt2020nc:p=bt2020:` +
  'r=tv:npl=203,format=yuv420p10le', '-color_primaries', 'bt2020', '-color_trc', transfer, '-colorspace', 'bt2020nc'];

// Each fixture: its file name and how ffmpeg makes it.
const fixtures = {
  'camera.mov': [...pattern('64x36', 1), '-f', 'lavfi', '-i', 'sine=d=1', '-c:v', 'libx264', '-c:a', 'aac', '-ac', '2',
    '-movflags', 'use_metadata_tags', '-metadata', 'com.apple.quicktime.creationdate=2023-06-01T12:00:00-0800',
    '-metadata', 'com.apple.quicktime.make=Acme', '-metadata', 'com.apple.quicktime.model=Acme Z9',
    '-metadata', 'com.apple.quicktime.content.identifier=ABC-123'],
  'h264.mp4': [...pattern('64x36', 2), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-metadata',
    'creation_time=2023-06-01T12:00:00Z'],
  'hevc.mp4': [...pattern('64x36', 1), ...x265(), '-pix_fmt', 'yuv420p'],
  'pq.mp4': [...pattern('64x36', 1), ...hdrSignal('smpte2084'),
    ...x265(':max-cll=1000,400:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(6000000,1)')],
  'hlg.mov': [...pattern('64x36', 1), ...hdrSignal('arib-std-b67'), ...x265()],
  'prores.mov': [...pattern('64x36', 1), '-c:v', 'prores_ks', '-profile:v', '2'],
  'vp9.mp4': [...pattern('64x36', 1), '-c:v', 'libvpx-vp9', '-deadline', 'realtime'],
  'mpeg1.mpg': ['-f', 'lavfi', '-i', 'testsrc2=s=64x36:d=1:r=25', '-c:v', 'mpeg1video', '-f', 'mpeg'],
  'mpeg2.mpg': ['-f', 'lavfi', '-i', 'testsrc2=s=64x36:d=1:r=25', '-c:v', 'mpeg2video', '-f', 'vob'],
  'startsBlack.mov': ['-f', 'lavfi', '-i', 'color=black:s=64x36:d=1:r=10[a];testsrc2=s=64x36:d=2:r=10[b];[a][b]concat',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p'],
  'black.mp4': ['-f', 'lavfi', '-i', 'color=black:s=64x36:d=2:r=10', '-c:v', 'libx264', '-pix_fmt', 'yuv420p'],
  // Left eye the pattern, right eye plain blue.
  'stereo.mp4': ['-f', 'lavfi', '-i', 'testsrc2=s=64x64:d=1:r=10[l];color=blue:s=64x64:d=1:r=10[r];[l][r]hstack',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p'],
};

test.before(() => {
  for (const [name, args] of Object.entries(fixtures)) ffmpeg(...args, at(name));
  // A phone movie stored on its side: its track says to turn it a quarter clockwise.
  ffmpeg('-i', at('h264.mp4'), '-c', 'copy', '-metadata:s:v:0', 'rotate=90', at('rotated.mov'));
  withDolbyVisionBox(at('hevc.mp4'), at('dolbyVision.mp4'));
  ffmpeg('-f', 'lavfi', '-i', 'sine=d=1', '-c:a', 'aac', at('audio.mp4'));
});

// The movie with a Dolby Vision configuration box added to its first sample description (profile 5:
// no compatible base layer). Its frames carry no reshaping unit. The movie header must follow the
// media data, so that growing it moves no sample.
function withDolbyVisionBox(source, target) {
  const bytes = fs.readFileSync(source);
  const path = ['moov', 'trak', 'mdia', 'minf', 'stbl', 'stsd', 'hvc1'];
  const sizes = [];
  let begin = 0;
  let end = bytes.length;
  for (const type of path) {
    let at = begin;
    let found = null;
    while (at + 8 <= end) {
      const size = bytes.readUInt32BE(at);
      if (bytes.toString('latin1', at + 4, at + 8) === type) { found = { at, size }; break; }
      at += size;
    }
    assert.ok(found, `no ${type}`);
    sizes.push(found.at);
    begin = found.at + 8 + (type === 'stsd' ? 8 : type === 'hvc1' ? 78 : 0);
    end = found.at + found.size;
  }
  const dvcC = Buffer.alloc(8 + 24);
  dvcC.writeUInt32BE(dvcC.length, 0);
  dvcC.write('dvcC', 4, 'latin1');
  dvcC[8] = 1;                 // version 1.0
  dvcC[10] = (5 << 1);         // profile 5
  dvcC[11] = (6 << 3) | 0b101; // level 6, an RPU and a base layer
  dvcC[12] = 0 << 4;           // compatibility 0
  const out = Buffer.concat([bytes.subarray(0, end), dvcC, bytes.subarray(end)]);
  for (const at of sizes) out.writeUInt32BE(out.readUInt32BE(at) + dvcC.length, at);
  fs.writeFileSync(target, out);
}

function decode(id, name, extra = {}) {
  return { id, op: 'decode', path: at(name), maxPixel: 128, quality: 90, thumbnailOnly: true, ...extra };
}

// Measures of a poster through ImageMagick: gray mean and deviation, the share of pixels at white,
// and the mean of each channel, all 0 to 1.
function measure(base64, name) {
  const file = at(`${name}.webp`);
  fs.writeFileSync(file, Buffer.from(base64, 'base64'));
  const format = '%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]';
  const [red, green, blue] = execFileSync('convert', [file, '-format', format, 'info:']).toString().split(' ').map(Number);
  const [mean, deviation] = execFileSync('convert', [file, '-colorspace', 'gray', '-format',
    '%[fx:mean] %[fx:standard_deviation]', 'info:']).toString().split(' ').map(Number);
  const white = Number(execFileSync('convert', [file, '-colorspace', 'gray', '-threshold', '99%', '-format',
    '%[fx:mean]', 'info:']).toString());
  return { mean, deviation, white, red, green, blue };
}

test('facts of each kind of movie', async () => {
  const service = new DecodeService();
  const rows = [
    ['camera.mov', 'MOV', { VideoCodec: 'H.264', VideoCodecTag: 'avc1', AudioCodec: 'AAC', AudioChannels: 2,
      AudioChannelMask: 3, AudioSampleRate: 44100, ContentIdentifier: 'ABC-123', DynamicRange: 'SDR',
      DateSource: 'container', FrameRate: 10, Duration: 1 }],
    ['h264.mp4', 'MP4', { VideoCodec: 'H.264', VideoCodecTag: 'avc1', DynamicRange: 'SDR', DateSource: 'container',
      Duration: 2 }],
    ['hevc.mp4', 'MP4', { VideoCodec: 'HEVC', VideoCodecTag: 'hvc1', DynamicRange: 'SDR' }],
    ['pq.mp4', 'MP4', { VideoCodec: 'HEVC', Transfer: 'PQ', Primaries: 'BT.2020', MaxCLL: 1000, MasteringPeak: 600,
      DynamicRange: 'HDR' }],
    ['hlg.mov', 'MOV', { VideoCodec: 'HEVC', Transfer: 'HLG', Primaries: 'BT.2020', DynamicRange: 'HDR' }],
    ['prores.mov', 'MOV', { VideoCodec: 'ProRes', VideoCodecTag: 'apcn', DynamicRange: 'SDR' }],
    ['vp9.mp4', 'MP4', { VideoCodec: 'VP9', VideoCodecTag: 'vp09' }],
    ['mpeg2.mpg', 'MPEG', { VideoCodec: 'MPEG-2', VideoCodecTag: 'mp2v' }],
  ];
  for (const [name, format, video] of rows) {
    const answer = await service.request(decode(name, name, { factsOnly: true }));
    assert.equal(answer.error, undefined, name);
    assert.equal(answer.webpBase64, undefined, `${name}: facts only draw no picture`);
    assert.equal(answer.summary.format, format, name);
    assert.deepEqual([answer.summary.width, answer.summary.height], name === 'mpeg2.mpg' ? [64, 36] :
      [answer.exif.PixelWidth, answer.exif.PixelHeight], name);
    for (const [key, value] of Object.entries(video)) assert.deepEqual(answer.exif['{Video}'][key], value, `${name} ${key}`);
  }
  const camera = await service.request(decode('camera', 'camera.mov', { factsOnly: true }));
  assert.deepEqual(camera.exif['{Exif}'], { DateTimeOriginal: '2023:06:01 12:00:00', OffsetTimeOriginal: '-08:00' });
  assert.deepEqual(camera.exif['{TIFF}'], { Make: 'Acme', Model: 'Acme Z9' });
  assert.equal(camera.summary.captureDate, Date.UTC(2023, 5, 1, 20) / 1000);
  const plain = await service.request(decode('plain', 'h264.mp4', { factsOnly: true }));
  assert.deepEqual(plain.exif['{Exif}'], { DateTimeOriginal: '2023:06:01 12:00:00', OffsetTimeOriginal: '+00:00' });
  assert.equal(plain.exif['{Video}'].AudioCodec, undefined);
  assert.equal((await service.close()).stderr, '');
});

test('a phone movie stored on its side is described and drawn upright', async () => {
  const service = new DecodeService();
  const facts = await service.request(decode('facts', 'rotated.mov', { factsOnly: true }));
  assert.deepEqual([facts.exif.PixelWidth, facts.exif.PixelHeight], [36, 64]);
  const poster = await service.request(decode('poster', 'rotated.mov'));
  assert.deepEqual(webpSize(poster.webpBase64), [36, 64]);
  await service.close();
});

test('posters: a later frame for a movie that starts black, the least flat frame of a black one', async () => {
  const service = new DecodeService();
  const later = await service.request(decode('later', 'startsBlack.mov'));
  assert.equal(later.error, undefined);
  assert.equal(later.frameBlank, undefined);
  assert.ok(measure(later.webpBase64, 'later').deviation > 0.1, 'the poster shows the pattern');

  const black = await service.request(decode('black', 'black.mp4'));
  assert.equal(black.error, undefined);
  assert.equal(black.frameBlank, true);
  assert.deepEqual(webpSize(black.webpBase64), [64, 36]);

  // A requested time is drawn even when blank, and said to be.
  const asked = await service.request(decode('asked', 'startsBlack.mov', { seconds: 0.5 }));
  assert.equal(asked.frameBlank, true);
  const shown = await service.request(decode('shown', 'startsBlack.mov', { seconds: 2 }));
  assert.equal(shown.frameBlank, undefined);
  await service.close();
});

test('PQ and HLG posters come out in standard range, neither clipped nor flat', async () => {
  const service = new DecodeService();
  const standard = measure((await service.request(decode('sdr', 'hevc.mp4'))).webpBase64, 'sdr');
  for (const name of ['pq.mp4', 'hlg.mov']) {
    const answer = await service.request(decode(name, name));
    assert.equal(answer.error, undefined, name);
    assert.deepEqual(webpSize(answer.webpBase64), [64, 36], name);
    const poster = measure(answer.webpBase64, name);
    assert.ok(poster.deviation > 0.08, `${name} is not flat: ${poster.deviation}`);
    assert.ok(poster.white <= standard.white + 0.02, `${name} is not clipped: ${poster.white}`);
    assert.ok(poster.mean > 0.3 * standard.mean && poster.mean < 1.2 * standard.mean, `${name} mean ${poster.mean}`);
  }
  await service.close();
});

test('a side-by-side stereo movie shows its left eye', async () => {
  const service = new DecodeService();
  const stereo = { layout: 'side-by-side', leftFirst: true };
  const poster = await service.request(decode('eye', 'stereo.mp4', { stereo }));
  assert.equal(poster.error, undefined);
  assert.deepEqual(webpSize(poster.webpBase64), [64, 64]);
  assert.equal(poster.exif['{Stereo}'].Kind, 'frame-packed');
  assert.deepEqual([poster.exif.PixelWidth, poster.exif['{Stereo}'].FullWidth], [64, 128]);
  const left = measure(poster.webpBase64, 'left');
  assert.ok(left.blue < 0.8, 'the blue right eye is not shown');
  const right = await service.request(decode('right', 'stereo.mp4', { stereo: { ...stereo, leftFirst: false } }));
  assert.ok(measure(right.webpBase64, 'right').blue > 0.8, 'with the right eye first, the left eye is the blue half');
  const facts = await service.request(decode('facts', 'stereo.mp4', { stereo, factsOnly: true }));
  assert.deepEqual([facts.summary.width, facts.summary.height], [64, 64]);
  await service.close();
});

test('refusals: MPEG-1, no video track, a FIFO, a missing file, a damaged file', async () => {
  const fifo = at('stalled.mov');
  execFileSync('mkfifo', [fifo]);
  fs.writeFileSync(at('garbage.mp4'), Buffer.alloc(4096, 0x5a));
  const service = new DecodeService();
  const rows = [
    ['mpeg1.mpg', 'MPEG-1 video is not supported yet'],
    ['audio.mp4', 'the file has no video track this computer can read'],
    ['stalled.mov', 'the video could not be opened: not a regular file'],
    ['missing.mov', 'the video could not be opened: No such file or directory'],
    ['garbage.mp4', /^the video could not be opened: /],
  ];
  for (const [name, error] of rows) {
    const started = Date.now();
    const answer = await service.request(decode(name, name));
    assert.match(answer.error, error instanceof RegExp ? error : new RegExp(`^${error.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`), name);
    assert.equal(answer.webpBase64, undefined, name);
    assert.ok(Date.now() - started < 5000, `${name} is answered at once`);
  }
  // The service goes on answering.
  assert.equal((await service.request(decode('after', 'h264.mp4'))).error, undefined);
  assert.equal((await service.close()).stderr, '');
});

test('movies are signed by their poster frame, with its blank verdict', async () => {
  const service = new DecodeService();
  const answer = await service.request({ id: 's', op: 'signature', paths: [at('h264.mp4'), at('black.mp4'), at('mpeg1.mpg')] });
  const [pattern, black, refused] = answer.signatures.map((s) => (s === null ? null : Buffer.from(s, 'base64')));
  assert.equal(pattern.length, 400);
  assert.ok(Math.max(...pattern) - Math.min(...pattern) > 50, 'the pattern shows in its signature');
  assert.deepEqual([...new Set(black)], [0]);
  assert.equal(refused, null);
  assert.deepEqual(answer.blanks, [false, true, false]);
  await service.close();
});

test('movie exports write the poster frame and say when it looked blank', async () => {
  const service = new DecodeService();
  const rows = [
    ['black.mp4', { maxWidth: 32 }, [32, 18], true],
    ['h264.mp4', {}, [64, 36], undefined],
    ['stereo.mp4', { stereo: { layout: 'side-by-side', leftFirst: true } }, [64, 64], undefined],
  ];
  for (const [name, extra, size, blank] of rows) {
    const target = at(`${name}.png`);
    const answer = await service.request({ id: name, op: 'export', sourcePath: at(name), targetPath: target, format: 'png',
      quality: 80, ...extra });
    assert.equal(answer.error, undefined, name);
    assert.deepEqual([answer.width, answer.height], size, name);
    assert.equal(answer.frameBlank, blank, name);
    assert.equal(fs.statSync(target).size, answer.bytes, name);
  }
  const refused = await service.request({ id: 'mpeg1', op: 'export', sourcePath: at('mpeg1.mpg'),
    targetPath: at('mpeg1.png'), format: 'png', quality: 80 });
  assert.equal(refused.error, 'MPEG-1 video is not supported yet');
  assert.equal(fs.existsSync(at('mpeg1.png')), false);
  await service.close();
});

test('a Dolby Vision movie without a compatible base layer is composed, never shown as its base layer', async () => {
  const service = new DecodeService();
  const facts = await service.request(decode('facts', 'dolbyVision.mp4', { factsOnly: true }));
  assert.equal(facts.error, undefined);
  assert.deepEqual([facts.exif['{Video}'].DolbyVisionProfile, facts.exif['{Video}'].DolbyVisionCompatibility,
    facts.exif['{Video}'].DynamicRange], [5, 0, 'HDR']);
  // Its frames carry no reshaping unit: no picture rather than the base layer's colours.
  const poster = await service.request(decode('poster', 'dolbyVision.mp4'));
  assert.equal(poster.error, 'no frame of the video could be drawn: the Dolby Vision frame was never shown');
  assert.equal(poster.webpBase64, undefined);
  await service.close();
});
