// The soak of quillory-decode (run by scripts/soak): one long-running service fed a stream of
// requests over valid, truncated, bit-flipped and hostile files. Checks that every request whose
// envelope reads is answered exactly once and in order, that the service never dies, and that its
// resident memory stays under the bound. Prints the figures; exits 1 on any failure.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { recordAnswer } = require('../../Tests/TestSupport/answers');

const buildDir = process.env.QUILLORY_BUILD_DIR;
const program = path.join(buildDir, 'bin', 'quillory-decode');
const total = Number(process.env.QUILLORY_SOAK_REQUESTS || 10000);
const boundMB = Number(process.env.QUILLORY_SOAK_MAX_MB || 1536);
const window = 8;            // requests in flight at once
const answerDeadline = 180e3; // ms without any answer before the service counts as hung

// A small seeded generator, so a run can be repeated (QUILLORY_SOAK_SEED).
let state = Number(process.env.QUILLORY_SOAK_SEED || 28) >>> 0 || 1;
function random() {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state / 0x100000000;
}
const pick = (list) => list[Math.floor(random() * list.length)];

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillory-soak-'));
process.once('exit', () => process.env.QUILLORY_KEEP_FIXTURES || fs.rmSync(folder, { recursive: true, force: true }));
const at = (...parts) => path.join(folder, ...parts);
const outputs = at('out');
fs.mkdirSync(outputs);

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: folder, ...options });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${result.stderr}`);
  return result;
}

// CRC-32 of PNG chunks, for headers that must pass the libraries' own checks to reach the sizes.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xFFFFFFFF;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xFF] ^ (c >>> 8);
  return (c ^ 0xFFFFFFFF) >>> 0;
}
function pngChunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, crc]);
}
function be32(value) { const b = Buffer.alloc(4); b.writeUInt32BE(value >>> 0, 0); return b; }
function be16(value) { const b = Buffer.alloc(2); b.writeUInt16BE(value & 0xFFFF, 0); return b; }
function atom(type, ...bodies) {
  const body = Buffer.concat(bodies);
  return Buffer.concat([be32(body.length + 8), Buffer.from(type, 'latin1'), body]);
}

// A one-page PDF with a filled rectangle, its cross-reference table at the right offsets.
function minimalPDF() {
  const content = '0.2 0.4 0.8 rg 10 10 60 40 re f';
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 80 60] /Contents 4 0 R >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`];
  let text = '%PDF-1.4\n';
  const offsets = objects.map((body, index) => {
    const offset = text.length;
    text += `${index + 1} 0 obj\n${body}\nendobj\n`;
    return offset;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) text += `${String(offset).padStart(10, '0')} 00000 n \n`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(text, 'latin1');
}

// The corpus: [path, kind] with kind 'picture', 'movie', 'catalog', 'sidecar' or 'other'.
// Catalog databases as an attacker hands them over (a recursive view for "images", 200 MB blobs for
// "thumbnails", generated columns): each is answered within the reading's deadline. The one that
// takes the whole deadline comes up less often. And a catalog in its three forms whose every
// thumbnail is a 16000 × 16000 WebP of 42 bytes: its sheet answered within the thumbnails' budget.
function addHostileCatalogFixtures(corpus) {
  const { hostileCatalogs } = require('../../Tests/TestSupport/hostileCatalogs');
  const { hugeThumbnailCatalogs } = require('../../Tests/TestSupport/hugeThumbnails');
  const folderOfThem = at('hostile-catalogs');
  fs.mkdirSync(folderOfThem);
  for (const { kind, file } of hostileCatalogs(folderOfThem)) corpus.push([file, 'catalog', kind === 'slowImages' ? 0.05 : 1]);
  const { database, bundle, archive } = hugeThumbnailCatalogs(folderOfThem);
  for (const file of [database, bundle, archive]) corpus.push([file, 'catalog']);
}

// Files whose metadata writes were once costly: a 151-byte PNG whose iTXt chunk claims 2 GB, and a
// JPEG whose segment runs past the end of the file.
function addWriteFixtures(corpus) {
  const header = Buffer.concat([be32(1), be32(1), Buffer.from([8, 0, 0, 0, 0])]);
  const claimed = pngChunk('iTXt', Buffer.from('XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>'));
  claimed.writeUInt32BE(0x7FFFFFF0, 0);
  fs.writeFileSync(at('long-chunk.png'), Buffer.concat([Buffer.from('89504E470D0A1A0A', 'hex'), pngChunk('IHDR', header), claimed,
    pngChunk('IDAT', require('node:zlib').deflateSync(Buffer.from([0, 0x80]))), pngChunk('IEND', Buffer.alloc(0))]));
  fs.writeFileSync(at('long-segment.jpg'), Buffer.concat([Buffer.from('FFD8FFE1FFF0', 'hex'), Buffer.from('Exif\0\0'), Buffer.alloc(32)]));
  corpus.push([at('long-chunk.png'), 'picture'], [at('long-segment.jpg'), 'picture']);
}

function makeCorpus() {
  const valid = [];
  run('convert', ['-size', '96x64', 'gradient:red-blue', '-fill', 'white', '-draw', 'circle 40,30 50,30', 'base.png']);
  for (const extension of ['jpg', 'png', 'tif', 'gif', 'webp', 'bmp', 'jp2', 'pict']) {
    run('convert', ['base.png', `picture.${extension}`]);
    valid.push([at(`picture.${extension}`), 'picture']);
  }
  run('heif-enc', ['-q', '50', '-o', 'picture.heic', 'base.png']);
  valid.push([at('picture.heic'), 'picture']);
  fs.writeFileSync(at('document.pdf'), minimalPDF());
  valid.push([at('document.pdf'), 'picture']);
  fs.writeFileSync(at('drawing.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><circle cx="20" cy="15" r="10" fill="red"/></svg>');
  valid.push([at('drawing.svg'), 'picture']);
  for (const [codec, extension] of [['qtrle', 'mov'], ['mpeg4', 'mp4']]) {
    run('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=4', '-frames:v', '4', '-c:v', codec, `movie.${extension}`]);
    valid.push([at(`movie.${extension}`), 'movie']);
  }
  run('exiftool', ['-q', '-q', '-o', 'picture.xmp', '-XMP:Title=Soak', '-XMP:Subject=one', '-XMP:Subject=two', 'base.png']);
  valid.push([at('picture.xmp'), 'sidecar']);
  // A catalog database and a bundle.
  const { catalog } = require('../../Tests/TestSupport/fixtures');
  const thumbnail = fs.readFileSync(at('picture.jpg'));
  catalog(at('catalog.qlry'), { thumbnails: [['a', thumbnail], ['b', thumbnail]], sections: ['album'] });
  valid.push([at('catalog.qlry'), 'catalog']);
  const bundle = at('Trip.quillory');
  fs.mkdirSync(path.join(bundle, 'Contents', 'Thumbnails'), { recursive: true });
  fs.writeFileSync(path.join(bundle, 'Contents', 'manifest.json'), '{"name":"Trip","imageCount":2,"sections":[1]}');
  fs.writeFileSync(path.join(bundle, 'Contents', 'records.ndjson'), '{"kind":"image","thumbId":"a"}\n{"kind":"image","thumbId":"b"}\n');
  fs.writeFileSync(path.join(bundle, 'Contents', 'Thumbnails', 'a.jpg'), thumbnail);
  valid.push([bundle, 'catalog']);

  const corpus = [...valid];
  // Truncated and bit-flipped copies of every valid file.
  for (const [file, kind] of valid) {
    if (fs.statSync(file).isDirectory()) continue;
    const bytes = fs.readFileSync(file);
    const name = path.basename(file);
    for (const fraction of [0.1, 0.5, 0.9]) {
      const cut = at(`cut${fraction}-${name}`);
      fs.writeFileSync(cut, bytes.subarray(0, Math.floor(bytes.length * fraction)));
      corpus.push([cut, kind]);
    }
    for (const flips of [1, 8, 64]) {
      for (let copy = 0; copy < 2; copy++) {
        const flipped = Buffer.from(bytes);
        for (let i = 0; i < flips; i++) flipped[Math.floor(random() * flipped.length)] ^= 1 << Math.floor(random() * 8);
        const file2 = at(`flip${flips}-${copy}-${name}`);
        fs.writeFileSync(file2, flipped);
        corpus.push([file2, kind]);
      }
    }
  }

  // Hostile files: sizes that claim far more than the file holds, things that are not regular
  // files, links out of a bundle, files too large to read.
  const hostile = (name, bytes, kind = 'picture') => { fs.writeFileSync(at(name), bytes); corpus.push([at(name), kind]); };
  const ihdr = Buffer.concat([be32(0x7FFFFFFF), be32(0x7FFFFFFF), Buffer.from([8, 6, 0, 0, 0])]);
  hostile('huge.png', Buffer.concat([Buffer.from('89504E470D0A1A0A', 'hex'), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', Buffer.from('789c6300000000010001', 'hex')), pngChunk('IEND', Buffer.alloc(0))]));
  hostile('huge.jpg', Buffer.concat([Buffer.from('FFD8FFC0001108FFDCFFDC03012200021101031101', 'hex'),
    Buffer.from('FFDA000C03010002110311003F00', 'hex'), Buffer.alloc(64, 0x55), Buffer.from('FFD9', 'hex')]));
  hostile('huge.gif', Buffer.concat([Buffer.from('GIF89a'), be16(0xFFFF).reverse(), be16(0xFFFF).reverse(), Buffer.from([0x80, 0, 0]),
    Buffer.alloc(6), Buffer.from([0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 2, 2, 0x4C, 0x01, 0, 0x3B])]));
  hostile('huge.bmp', Buffer.concat([Buffer.from('BM'), Buffer.alloc(8), be32(54).reverse(), be32(40).reverse(),
    be32(0x7FFFFFFF).reverse(), be32(0x7FFFFFFF).reverse(), Buffer.from([1, 0, 24, 0]), Buffer.alloc(24)]));
  // A picture whose frame is the largest there is, with a pixel map of that size.
  hostile('huge.pict', Buffer.concat([Buffer.alloc(512), be16(0), be16(0), be16(0), be16(0x7FFF), be16(0x7FFF),
    Buffer.from('001102FF0C00FFFE0000004800000048000000000000' + '7FFF7FFF00000000', 'hex'),
    Buffer.from('009A', 'hex'), be32(0xFF), be16(0xFFFF | 0x8000), Buffer.alloc(8, 0x7F), Buffer.alloc(40, 0x20), Buffer.from('00FF', 'hex')]));
  // A movie whose sample table claims two thousand million samples.
  const stsz = atom('stsz', be32(0), be32(0), be32(0x7FFFFFFF));
  const stsd = atom('stsd', be32(0), be32(1), atom('rle ', Buffer.alloc(6), be16(1), Buffer.alloc(16), be16(0x7FFF), be16(0x7FFF), Buffer.alloc(50)));
  const trak = atom('trak', atom('tkhd', Buffer.alloc(84)), atom('mdia', atom('hdlr', Buffer.alloc(8), Buffer.from('vide'), Buffer.alloc(12)),
    atom('minf', atom('stbl', stsd, stsz, atom('stco', be32(0), be32(0x7FFFFFFF))))));
  hostile('huge.mov', Buffer.concat([atom('ftyp', Buffer.from('qt  '), be32(0)), atom('moov', atom('mvhd', Buffer.alloc(100)), trak)]), 'movie');
  hostile('empty.jpg', Buffer.alloc(0));
  hostile('zeros.heic', Buffer.alloc(4096));
  // A sidecar and a picture larger than anything is read whole (sparse: no disk is used).
  for (const [name, size, kind] of [['big.xmp', 40 << 20, 'sidecar'], ['big.jpg', 3 * 2 ** 30, 'picture'], ['big.mov', 3 * 2 ** 30, 'movie']]) {
    fs.writeFileSync(at(name), Buffer.from('FFD8FFE0', 'hex'));
    fs.truncateSync(at(name), size);
    corpus.push([at(name), kind, 0.05]);
  }
  run('mkfifo', ['fifo.jpg']);
  corpus.push([at('fifo.jpg'), 'picture']);
  fs.mkdirSync(at('folder.jpg'));
  corpus.push([at('folder.jpg'), 'picture']);
  for (const device of ['/dev/zero', '/dev/null', '/dev/urandom']) corpus.push([device, 'picture']);
  fs.symlinkSync('/dev/zero', at('zero-link.png'));
  corpus.push([at('zero-link.png'), 'picture']);
  fs.symlinkSync(at('fifo.jpg'), at('fifo-link.mov'));
  corpus.push([at('fifo-link.mov'), 'movie']);
  corpus.push([at('missing.jpg'), 'picture'], ['relative.jpg', 'picture'], [at('nul\u0000.jpg'), 'picture']);
  // Bundles whose thumbnails lead out of them: a linked folder, a linked file, ids that climb.
  const outward = at('Outward.quillory');
  fs.mkdirSync(path.join(outward, 'Contents'), { recursive: true });
  fs.writeFileSync(path.join(outward, 'Contents', 'manifest.json'), '{"name":"Out","imageCount":3,"sections":[]}');
  fs.writeFileSync(path.join(outward, 'Contents', 'records.ndjson'),
    '{"kind":"image","thumbId":"../../../../etc/passwd"}\n{"kind":"image","thumbId":"passwd"}\n{"kind":"image","thumbId":"fifo"}\n');
  fs.symlinkSync('/etc', path.join(outward, 'Contents', 'Thumbnails'));
  corpus.push([outward, 'catalog']);
  const linked = at('Linked.quillory');
  fs.mkdirSync(path.join(linked, 'Contents', 'Thumbnails'), { recursive: true });
  fs.symlinkSync('/etc/hostname', path.join(linked, 'Contents', 'manifest.json'));
  fs.symlinkSync(at('fifo.jpg'), path.join(linked, 'Contents', 'records.ndjson'));
  corpus.push([linked, 'catalog']);
  // A catalog archive whose one entry claims 4 GB.
  const name = Buffer.from('Z.quillory/Contents/manifest.json');
  const local = Buffer.concat([be32(0x04034b50).reverse(), Buffer.from([20, 0, 0, 0, 8, 0]), Buffer.alloc(8), be32(16).reverse(),
    be32(0xFFFFFFFE).reverse(), Buffer.from([name.length, 0, 0, 0]), name, Buffer.alloc(16, 0xAA)]);
  const central = Buffer.concat([be32(0x02014b50).reverse(), Buffer.from([20, 0, 20, 0, 0, 0, 8, 0]), Buffer.alloc(8), be32(16).reverse(),
    be32(0xFFFFFFFE).reverse(), Buffer.from([name.length, 0]), Buffer.alloc(12), be32(0).reverse(), name]);
  const end = Buffer.concat([be32(0x06054b50).reverse(), Buffer.alloc(4), Buffer.from([1, 0, 1, 0]), be32(central.length).reverse(),
    be32(local.length).reverse(), Buffer.alloc(2)]);
  hostile('bomb.quilloryz', Buffer.concat([local, central, end]), 'catalog');
  addGoProFixtures(corpus);
  addPictFixFixtures(corpus);
  addPictureBudgetFixtures(corpus);
  addOutsizedFixtures(corpus);
  addHostileCatalogFixtures(corpus);
  addWriteFixtures(corpus);
  addFuzzFindingFixtures(corpus);
  return corpus;
}

// Dual-lens movies (two strip tracks, one strip track, and a cut copy), asked for under their
// projection with leveling rows; a QuickTime VR movie whose scene track has 1,048,576 samples.
function addGoProFixtures(corpus) {
  let graph = '[0:v]v360=e:eac:w=96:h=64,split=2[s0][s1];';
  for (const s of [0, 1]) {
    graph += `[s${s}]split=3[a${s}][b${s}][c${s}];[a${s}]crop=32:32:0:${32 * s}[A${s}];[b${s}]crop=36:32:32:${32 * s}[B${s}];`;
    graph += `[c${s}]crop=32:32:64:${32 * s}[C${s}];[A${s}][B${s}][C${s}]hstack=3[strip${s}]${s === 0 ? ';' : ''}`;
  }
  run('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=128x64:rate=4', '-frames:v', '4',
    '-filter_complex', graph, '-map', '[strip0]', '-map', '[strip1]', '-c:v', 'png', 'gopro.mov']);
  run('ffmpeg', ['-loglevel', 'error', '-i', 'gopro.mov', '-map', '0:0', '-c', 'copy', 'gopro-one.mov']);
  const bytes = fs.readFileSync(at('gopro.mov'));
  fs.writeFileSync(at('gopro-cut.mov'), bytes.subarray(0, Math.floor(bytes.length * 0.6)));
  for (const name of ['gopro.mov', 'gopro-one.mov', 'gopro-cut.mov']) corpus.push([at(name), 'gopro']);
  const maker = path.join(buildDir, 'tests', 'make-qtvr-movie');
  if (!fs.existsSync(maker)) return;
  run(maker, ['long-scene', at('long-scene.mov')]);
  corpus.push([at('long-scene.mov'), 'movie']);
}

// QuickDraw pictures of one colour, of direct pixels beside a colour table, and of QuickTime "raw "
// and "rle " images at depths whose rows or tables were once misread.
function addPictFixFixtures(corpus) {
  const { picture, flatDirectBits, bitsWithTable, quickTimeImage } = require('../../Tests/TestSupport/pictFixtures');
  const bytes = (count, step) => Buffer.from(Array.from({ length: count }, (_, i) => (i * step) & 0xFF));
  const table = [[255, 0, 0], [0, 255, 0]];
  const pictures = {
    'one-colour.pict': picture(200, 144, [flatDirectBits(200, 144, [2, 2, 2])]),
    'table24.pict': picture(10, 12, [bitsWithTable(10, 12, 24, bytes(360, 13), table)]),
    'table32.pict': picture(10, 12, [bitsWithTable(10, 12, 32, bytes(480, 7), table)]),
    'rle32-clut8.pict': picture(2, 1, [quickTimeImage('rle ', 2, 1, 32, Buffer.from([0, 0, 0, 0, 0, 0, 1, 1, 10, 20, 30, 40, 0xFF, 0, 0]), 8)]),
    'raw24.pict': picture(160, 159, [quickTimeImage('raw ', 160, 159, 24, bytes(160 * 159 * 3, 7))]),
    'raw16.pict': picture(37, 23, [quickTimeImage('raw ', 37, 23, 16, bytes(37 * 23 * 2, 5))]),
    // Painted in one colour, then cut before its end opcode.
    'one-colour-cut.pict': picture(64, 48, [flatDirectBits(64, 48, [200, 30, 60])]).subarray(0, -2),
  };
  for (const [name, content] of Object.entries(pictures)) {
    fs.writeFileSync(at(name), content);
    corpus.push([at(name), 'picture']);
  }
  // 8-bit pictures from netpbm and ImageMagick whose rows of 201 to 250 bytes carry a word of length.
  for (const width of [205, 240, 250]) {
    run('convert', ['-size', `${width}x180`, 'gradient:red-blue', '-depth', '8', `rows${width}.ppm`]);
    fs.writeFileSync(at(`netpbm${width}.pict`), run('ppmtopict', [`rows${width}.ppm`]).stdout);
    run('convert', [`rows${width}.ppm`, '-type', 'Palette', `PICT:imagemagick${width}.pict`]);
    corpus.push([at(`netpbm${width}.pict`), 'picture'], [at(`imagemagick${width}.pict`), 'picture']);
  }
}

// QuickDraw pictures that cost more to draw than their bytes suggest: QuickTime images far larger
// than their description, thousands of full-frame fills, dozens of 4000 × 4000 images, and legacy
// catalogs of such thumbnails. Each takes seconds, so they come up less often.
function addPictureBudgetFixtures(corpus) {
  const { versionTwoPicture, quickTimeOpcode, fullFrameFill, bitmapRows } = require('../../Tests/TestSupport/quickTimePicture');
  const { legacyCatalog } = require('../../Tests/TestSupport/legacyCatalog');
  const pictures = [];
  const add = (name, bytes) => { fs.writeFileSync(at(name), bytes); pictures.push(bytes); corpus.push([at(name), 'picture', 0.2]); };
  for (const [name, codec, args] of [['huge-qt.png', 'png ', ['20000', '20000']], ['huge-qt.jpg', 'jpeg', ['16000', '8000', '--bands', '3']],
    ['huge-qt.tif', 'tiff', ['8000', '8000', '--bands', '4']]]) {
    run('vips', ['black', name.endsWith('.tif') ? `${name}[compression=deflate]` : name, ...args]);
    add(`${name}.pict`, versionTwoPicture(64, 48, [quickTimeOpcode(codec, 64, 48, fs.readFileSync(at(name)))]));
  }
  add('fills.pict', versionTwoPicture(8192, 8192, Array.from({ length: 10000 }, (_, i) => fullFrameFill(8192, 8192, [i * 7919, i * 104729, i]))));
  for (const count of [32, 64]) {
    add(`wrle${count}.pict`, versionTwoPicture(640, 480, Array.from({ length: count }, () => quickTimeOpcode('WRLE', 4000, 4000, bitmapRows(250), { depth: 8 }))));
  }
  // One polygon of 16,381 crossing edges, painted and framed with a wide pen, cut by the clock.
  const { starPolygon } = require('../../Tests/TestSupport/quickTimePicture');
  add('star-paint.pict', versionTwoPicture(8192, 8192, [starPolygon(8192)]));
  add('star-frame.pict', versionTwoPicture(8192, 8192, [starPolygon(8192, { verb: 'frame', pen: 200 })]));
  // Regions of more rectangles than a picture may hold, read on the picture's clock.
  const { spanRegionsPicture, wideRegionsPicture } = require('../../Tests/TestSupport/regionPicture');
  for (const [name, make] of [['span-regions.pict', spanRegionsPicture], ['wide-regions.pict', wideRegionsPicture]]) {
    fs.writeFileSync(at(name), make());
    corpus.push([at(name), 'picture', 0.2]);
  }
  const resource = (bytes) => bytes.subarray(512);
  legacyCatalog(at('Costly.ivc'), { items: Array.from({ length: 24 }, (_, i) => [i + 1, resource(pictures[4])]) });
  legacyCatalog(at('Bomb.ivc'), { items: [[1, resource(pictures[0])], [2, resource(pictures[3])]] });
  corpus.push([at('Costly.ivc'), 'catalog', 0.2], [at('Bomb.ivc'), 'catalog', 0.2]);
}

// Small files that describe huge pictures: movies in old QuickTime codecs whose track claims
// 8000 × 8000, movies whose frames a request may not hold, a photo-sphere PNG whose rows inflate to 800 MB and an interlaced one of 2 GB
// (written ahead by prepareOutsized), a GIF whose frame takes a gigabyte, and, as root, the kernel
// log read empty, whose reads would wait for ever.
const outsized = require('../../Tests/TestSupport/outsizedFixtures');
function addOutsizedFixtures(corpus) {
  for (const codec of ['qtrle', 'cinepak']) corpus.push([outsized.claimingMovie(at(`claims-${codec}.mov`), codec, 8000), 'movie']);
  // Movies whose decoder would keep more reference frames than a request may hold, whose rows are
  // padded past the frame cap, and whose one frame buffer is larger than any allocated.
  corpus.push([outsized.referencesMovie(at('references.mp4')), 'movie', 0.2]);
  corpus.push([outsized.flatPNGMovie(at('padded.mov')), 'movie', 0.2]);
  corpus.push([outsized.flatPNGMovie(at('packed.mov'), 8192, 7149, 'rgba64be'), 'movie', 0.2]);
  corpus.push([at('deep-sphere.png'), 'picture', 0.2], [at('interlaced-sphere.png'), 'picture', 0.2]);
  corpus.push([outsized.frameGIF(at('frame.gif'), 16000), 'picture', 0.2]);
  if (process.getuid?.() === 0 && fs.existsSync('/proc/kmsg')) {
    const descriptor = fs.openSync('/proc/kmsg', fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    try { while (fs.readSync(descriptor, Buffer.alloc(65536)) > 0); } catch { /* read empty */ } finally { fs.closeSync(descriptor); }
    corpus.push(['/proc/kmsg', 'picture']);
  }
  // Kernel files any user may name, refused before they are read, as pictures and as a sidecar.
  corpus.push(['/proc/self/status', 'picture', 0.2], ['/sys/devices/system/cpu/online', 'picture', 0.2]);
  corpus.push(['/proc/self/status', 'sidecar', 0.2]);
}
const prepareOutsized = async () => {
  await outsized.spherePNG(at('deep-sphere.png'), 16384, 8192, 16);
  await outsized.bandedPNG(at('interlaced-sphere.png'), { width: 20000, height: 10000, depth: 16, channels: 4, interlaced: true, sphere: true });
};

// Inputs the fuzzers found: a TIFF header whose directory has no room for one entry.
function addFuzzFindingFixtures(corpus) {
  fs.writeFileSync(at('short-directory.tif'), Buffer.from('II*\u0000\u0008\u0000\u0000\u0000WIE', 'latin1'));
  corpus.push([at('short-directory.tif'), 'picture']);
}

// One request line for a file, and whether its envelope reads (so that an answer is owed).
let serial = 0;
function requestFor([file, kind]) {
  const id = `s${serial++}`;
  const roll = random();
  // One line in forty is broken: an envelope that does not read, or a record that does not.
  if (roll < 0.0125) return { id: null, line: pick(['{"id":', 'not json', `{"id":${serial},"op":"decode"}`, '[1,2,3]', '{"op":"decode"}']) };
  if (roll < 0.025) return { id, line: JSON.stringify(pick([{ id, op: 'decode' }, { id, op: 'export', sourcePath: 7 }, { id, op: 'unknown' }, { id, op: 'writeMetadata', path: file, set: 'x' }])) };
  const extension = path.extname(file) || '.jpg';
  const target = path.join(outputs, `${serial % 16}${extension}`);
  let request;
  if (kind === 'catalog') {
    request = pick([{ op: 'preview', path: file }, { op: 'release', catalogDb: file }, { op: 'decode', path: file, maxPixel: 128, quality: 70 }]);
  } else if (kind === 'gopro') {
    const projection = { Projection: 'eac-gopro', Leveling: [[0, pick([0, 30, -60]), 10], [1, 20, -170]] };
    request = pick([{ op: 'decode', path: file, maxPixel: pick([64, 256]), quality: 70, projection },
      { op: 'export', sourcePath: file, targetPath: path.join(outputs, `g${serial % 4}.jpg`), format: 'jpeg', quality: 80, projection }]);
  } else if (kind === 'sidecar') {
    request = { op: 'decode', path: at('picture.jpg'), maxPixel: 128, quality: 70, sidecar: file };
  } else {
    const r = random();
    if (r < 0.55) request = { op: 'decode', path: file, maxPixel: pick([64, 256, 1024]), quality: 70, thumbnailOnly: random() < 0.3 };
    else if (r < 0.65) request = { op: 'decode', path: file, maxPixel: 128, quality: 70, factsOnly: true };
    else if (r < 0.8) request = { op: 'export', sourcePath: file, targetPath: path.join(outputs, `e${serial % 8}.jpg`), format: 'jpeg', quality: 80, maxWidth: 64, maxHeight: 0 };
    else if (r < 0.87) request = { op: 'writeMetadata', path: file, output: target, set: { 'xmp:Title': 'soak', 'xmp:Rating': 2 } };
    // Values at and past the bounds of their keys: those past them are refused.
    else if (r < 0.92) request = { op: 'writeMetadata', path: file, output: target, set: pick([{ '{TIFF}.Orientation': pick([0, 1, 8, 9]) },
      { '{IPTC}.StarRating': pick([-2, -1, 0, 2.5, 5, 7, 2 ** 64]) }, { '{GPS}.Latitude': pick([90, 90.5]), '{GPS}.LatitudeRef': pick(['N', 'X']) },
      { '{Exif}.OffsetTime': pick(['+02:00', 'banana']), '{Exif}.DateTimeOriginal': pick(['2024:02:29 23:59:59', 'yesterday']) }]) };
    else request = { op: 'canSwap', path: file };
  }
  return { id, line: JSON.stringify({ id, ...request }) };
}

class Service {
  constructor() {
    this.child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => { this.stderr = (this.stderr + text).slice(-4000); });
    this.child.stdin.on('error', () => {});
    this.peakKB = 0;
    this.sampler = setInterval(() => this.sample(), 50);
    this.exited = new Promise((resolve) => this.child.on('close', (code, signal) => { clearInterval(this.sampler); resolve({ code, signal }); }));
  }
  sample() {
    try {
      const status = fs.readFileSync(`/proc/${this.child.pid}/status`, 'utf8');
      for (const key of ['VmRSS', 'VmHWM']) {
        const match = status.match(new RegExp(`${key}:\\s+(\\d+)`));
        if (!match) continue;
        const kb = Number(match[1]);
        if (kb > boundMB * 1024 && kb > this.peakKB && this.onOverBound) this.onOverBound(kb);
        this.peakKB = Math.max(this.peakKB, kb);
      }
    } catch { /* ended */ }
  }
}

// A file of the corpus, each weighed by its third field (1 when absent): the sparse giants take
// a request's whole deadline, so they come up less often.
function pickFile(corpus) {
  const total = corpus.reduce((sum, entry) => sum + (entry[2] ?? 1), 0);
  let roll = random() * total;
  for (const entry of corpus) {
    roll -= entry[2] ?? 1;
    if (roll <= 0) return entry;
  }
  return corpus[corpus.length - 1];
}

async function main() {
  const started = Date.now();
  await prepareOutsized();
  const corpus = makeCorpus();
  const figures = { sent: 0, owed: 0, answered: 0, outOfOrder: 0, extra: 0, crashes: 0, hangs: 0, peakMB: 0, overBound: 0 };
  let service = new Service();
  let expected = [];          // ids owed an answer, in request order
  const lines = new Map();    // id -> its request line, while owed
  let lastAnswer = Date.now();
  let wake = null;
  const attach = (current) => {
    current.onOverBound = (kb) => current.reported !== expected[0] && (current.reported = expected[0]) && console.error(`soak: resident memory ${(kb / 1024).toFixed(0)} MB while owed ${expected.slice(0, 2).map((id) => lines.get(id)).join(' ; ')}`);
    readline.createInterface({ input: current.child.stdout, crlfDelay: Infinity }).on('line', (line) => {
      lastAnswer = Date.now();
      let id;
      try { id = JSON.parse(line).id; } catch { id = undefined; }
      recordAnswer('soak', lines.get(id) ?? null, line, { withFiles: false });
      lines.delete(id);
      if (expected.length && expected[0] === id) {
        expected.shift();
        figures.answered++;
      } else if (expected.includes(id)) {
        figures.outOfOrder++;
        console.error(`soak: ${id} answered before ${expected[0]}`);
        expected.splice(expected.indexOf(id), 1);
        figures.answered++;
      } else {
        figures.extra++;
        console.error(`soak: an answer nobody owed: ${line.slice(0, 200)}`);
      }
      if (wake) wake();
    });
  };
  attach(service);
  const watch = (current) => current.exited.then(({ code, signal }) => {
    if (current.closing) return;
    figures.crashes++;
    console.error(`soak: the service ended (code ${code}, signal ${signal}) with ${expected.length} answers owed; last request ${current.lastLine}\n${current.stderr}`);
    current.dead = true;
    if (wake) wake();
  });
  watch(service);

  while (figures.sent < total) {
    if (service.dead) {
      expected = [];
      figures.peakMB = Math.max(figures.peakMB, service.peakKB / 1024);
      service = new Service();
      attach(service);
      watch(service);
    }
    if (expected.length >= window) {
      await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 1000); });
      wake = null;
      if (Date.now() - lastAnswer > answerDeadline) {
        figures.hangs++;
        console.error(`soak: no answer for ${answerDeadline / 1000} s; owed ${expected.slice(0, 4).join(', ')}; last request ${service.lastLine}`);
        service.child.kill('SIGKILL');
        lastAnswer = Date.now();
      }
      continue;
    }
    const { id, line } = requestFor(pickFile(corpus));
    if (id) lines.set(id, line);
    figures.sent++;
    if (id) { expected.push(id); figures.owed++; }
    service.lastLine = line;
    service.child.stdin.write(line + '\n');
    if (figures.sent % 250 === 0) console.error(`soak: ${figures.sent} sent, ${figures.answered} answered, peak ${(service.peakKB / 1024).toFixed(0)} MB`);
  }
  service.sample();
  service.closing = true;
  service.child.stdin.end();
  const ended = await Promise.race([service.exited, new Promise((resolve) => setTimeout(() => resolve(null), answerDeadline))]);
  if (!ended) { figures.hangs++; service.child.kill('SIGKILL'); }
  figures.peakMB = Math.max(figures.peakMB, service.peakKB / 1024);
  figures.unanswered = expected.length;
  figures.overBound = figures.peakMB > boundMB ? 1 : 0;
  const seconds = ((Date.now() - started) / 1000).toFixed(0);
  console.log(`soak: ${figures.sent} requests sent over ${corpus.length} files, ${figures.owed} owed an answer, ${figures.answered} answered` +
    ` (${figures.unanswered} unanswered, ${figures.outOfOrder} out of order, ${figures.extra} unowed), ${figures.crashes} crashes,` +
    ` ${figures.hangs} hangs, peak resident memory ${figures.peakMB.toFixed(0)} MB (bound ${boundMB} MB), ${seconds} s`);
  const failed = figures.unanswered || figures.outOfOrder || figures.extra || figures.crashes || figures.hangs || figures.overBound;
  process.exitCode = failed ? 1 : 0;
}

main().catch((error) => { console.error(error); process.exitCode = 1; });
