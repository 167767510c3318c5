// The folder the protocol reference's examples name "/photos/": the few files its request lines
// read, made at test time, so that each example answers as it would on a library of real files.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { buildDir } = require('../TestSupport/programs');
const { catalog } = require('../TestSupport/fixtures');
const { picture, flatDirectBits } = require('../TestSupport/pictFixtures');
const { solidPNG } = require('../TestSupport/pngChunks');

// Writes the example files into `folder` and returns it:
//   a.jpg, b.jpg       photographs (640 x 480 and 320 x 240), a.jpg with a capture date and camera
//   drawing.pict       a 240 x 180 QuickDraw picture of one colour
//   notes.txt          plain text
//   hall.mov           a QuickTime VR cylinder panorama
//   Holiday.qlry       a catalog database holding the thumbnails "t1" and "t2"
//   hall-views/        an empty folder for the panorama's pictures
function makePhotos(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const at = (name) => path.join(folder, name);
  execFileSync('convert', ['-size', '640x480', 'gradient:orange-navy', '-quality', '90', at('a.jpg')]);
  execFileSync('exiv2', ['-M', 'set Exif.Photo.DateTimeOriginal 2024:07:14 10:30:00',
    '-M', 'set Exif.Image.Make Quillory', '-M', 'set Exif.Image.Model Example', at('a.jpg')]);
  execFileSync('convert', ['-size', '320x240', 'gradient:white-forestgreen', '-quality', '90', at('b.jpg')]);
  fs.writeFileSync(at('drawing.pict'), picture(240, 180, [flatDirectBits(240, 180, [200, 60, 40])]));
  fs.writeFileSync(at('notes.txt'), 'not a picture\n');
  execFileSync(path.join(buildDir(), 'tests', 'make-qtvr-movie'), ['cylinder', at('hall.mov')]);
  catalog(at('Holiday.qlry'), {
    thumbnails: [['t1', solidPNG(160, 120, [40, 90, 200])], ['t2', solidPNG(120, 160, [220, 180, 40])]],
    sections: ['all-media'],
  });
  fs.mkdirSync(at('hall-views'), { recursive: true });
  return folder;
}

module.exports = { makePhotos };
