// The folder the protocol reference's examples name "/photos/": the few files its request lines
// read, made at test time, so that each example answers as it would on a library of real files.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { buildDir } = require('../TestSupport/programs');
const { picture, flatDirectBits } = require('../TestSupport/pictFixtures');

// The recipes of the reference's Catalogs section, in order: each fenced block's language ("sql" or
// "sh") and text.
function catalogRecipes() {
  const reference = fs.readFileSync(path.resolve(__dirname, '..', '..', 'docs', 'protocol.md'), 'utf8');
  const section = reference.slice(reference.indexOf('\n## Catalogs\n'));
  return [...section.matchAll(/^```(sql|sh)\n([\s\S]*?)^```$/gm)].map(([, language, text]) => ({ language, text }));
}

// Runs the recipes in a folder that stands for "/photos": the SQL one through the sqlite3 shell into
// Holiday.qlry, the shell ones with bash.
function runCatalogRecipes(folder) {
  for (const { language, text } of catalogRecipes()) {
    const script = text.split('/photos').join(folder);
    if (language === 'sql') execFileSync('sqlite3', [path.join(folder, 'Holiday.qlry')], { input: script });
    else execFileSync('bash', ['-euo', 'pipefail'], { input: script, cwd: folder });
  }
}

// Writes the example files into `folder` and returns it:
//   a.jpg, b.jpg       photographs (640 x 480 and 320 x 240), a.jpg with a capture date and camera
//   drawing.pict       a 240 x 180 QuickDraw picture of one colour
//   notes.txt          plain text
//   hall.mov           a QuickTime VR cylinder panorama
//   Holiday.qlry       a catalog database holding the thumbnails "t1" and "t2", made by the
//                      reference's own recipe (with its bundle and portable archive beside it)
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
  runCatalogRecipes(folder);
  fs.mkdirSync(at('hall-views'), { recursive: true });
  return folder;
}

module.exports = { makePhotos, catalogRecipes, runCatalogRecipes };
