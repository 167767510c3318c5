// QuickDraw pictures of many regions, written opcode by opcode: a region record is a size word, its
// bounding box and its scan lines (a vertical coordinate, pairs of horizontal ones where the region
// starts and stops inverting, 0x7FFF), ended by 0x7FFF. A few bytes of scan lines can name a box of
// any size.
'use strict';

const { versionTwoPicture } = require('./quickTimePicture');

const be16 = (value) => { const b = Buffer.alloc(2); b.writeUInt16BE(value & 0xffff, 0); return b; };
const rect = (top, left, bottom, right) => Buffer.concat([be16(top), be16(left), be16(bottom), be16(right)]);

// `lines` as [vertical, [h1, h2, h1, h2, …]]: each pair inverts the columns h1 … h2 from that line down.
function regionRecord([top, left, bottom, right], lines) {
  const words = [];
  for (const [vertical, pairs] of lines) words.push(vertical, ...pairs, 0x7fff);
  words.push(0x7fff);
  const data = Buffer.concat(words.map(be16));
  return Buffer.concat([be16(10 + data.length), rect(top, left, bottom, right), data]);
}

// The region opcodes: clipRgn (0x0001), and paint (0x81), invert (0x83), frame (0x80) of a region.
const clipRegion = (box, lines) => Buffer.concat([be16(0x0001), regionRecord(box, lines)]);
const paintRegion = (box, lines) => Buffer.concat([be16(0x0081), regionRecord(box, lines)]);

// RGBFgColor.
const foreground = ([red, green, blue]) => Buffer.concat([be16(0x001a), be16(red), be16(green), be16(blue)]);
// paintRect.
const paintRect = (top, left, bottom, right) => Buffer.concat([be16(0x0031), rect(top, left, bottom, right)]);

// A square frame of a box `side` wide whose ring is `ring` wide: two scan lines open and shrink it,
// two close it.
function ringLines(top, left, side, ring) {
  const bottom = top + side, right = left + side;
  return [
    [top, [left, right]],
    [top + ring, [left + ring, right - ring]],
    [bottom - ring, [left + ring, right - ring]],
    [bottom, [left, right]],
  ];
}

// The last opcodes of both pictures: a red ring 1/20 of the frame wide, clipped to a region, around
// the frame's bottom-right quarter. A picture whose drawing stopped before its end lacks it.
function redMarker(frame) {
  const half = frame / 2;
  return [clipRegion([half, half, frame, frame], ringLines(half, half, half, frame / 20)), foreground([0xffff, 0, 0]),
    paintRect(0, 0, frame, frame)];
}

// `count` clip regions, each a ring of a `side` × `side` box, each followed by a fill of the whole
// frame in a colour of its own: what shows is the last ring over the others (and the red marker).
function largeClipRegionsPicture(count, side = 4000, frame = 4000) {
  const opcodes = [];
  for (let i = 0; i < count; i++) {
    const ring = 50 + (i % 40) * 20;
    opcodes.push(clipRegion([0, 0, side, side], ringLines(0, 0, side, ring)));
    opcodes.push(foreground([(i * 7919) & 0xffff, (i * 104729) & 0xffff, (i * 613) & 0xffff]), paintRect(0, 0, frame, frame));
  }
  return versionTwoPicture(frame, frame, [...opcodes, ...redMarker(frame)]);
}

// `count` small clip regions, rings of `side` × `side` boxes spread over a `frame` × `frame`
// picture, each with a fill of the frame in black (and the red marker last).
function smallClipRegionsPicture(count, side = 150, frame = 2000) {
  const opcodes = [];
  for (let i = 0; i < count; i++) {
    const top = (i * 37) % (frame - side), left = (i * 53) % (frame - side);
    opcodes.push(clipRegion([top, left, top + side, left + side], ringLines(top, left, side, 5 + (i % 8))));
    opcodes.push(paintRect(0, 0, frame, frame));
  }
  return versionTwoPicture(frame, frame, [...opcodes, ...redMarker(frame)]);
}

// A repeatable stream of numbers below `limit`, so a picture built twice is the same picture.
function numbers(seed) {
  let state = seed >>> 0;
  return (limit) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state % limit;
  };
}

// An 800 × 600 picture of `count` paint-region opcodes, each a 32000 × 32000 box whose `lines`
// scan lines each invert one span of random columns: a few bytes a line, and more rectangles the
// further down the region the lines go (6.4 MB for 100 regions).
function spanRegionsPicture(count = 100, lines = 8000) {
  const next = numbers(1);
  const opcodes = [];
  for (let i = 0; i < count; i++) {
    const scan = [];
    for (let line = 0; line < lines; line++) {
      const a = next(32001), b = next(32001);
      scan.push([line * 4, [Math.min(a, b), Math.max(a, b)]]);
    }
    opcodes.push(paintRegion([0, 0, 32000, 32000], scan));
  }
  return versionTwoPicture(800, 600, opcodes);
}

// `count` invert-region opcodes (0x83) of the whole box of 16-bit coordinates, each of `lines`
// scan lines of `points` sorted random inversion points (18.8 MB for 300 regions).
function wideRegionsPicture(count = 300, lines = 40, points = 780) {
  const next = numbers(2);
  const opcodes = [];
  for (let i = 0; i < count; i++) {
    const scan = [];
    for (let line = 0; line < lines; line++) {
      const marks = Array.from({ length: points }, () => next(65535) - 32768).sort((a, b) => a - b);
      scan.push([-32768 + line * 1600, marks]);
    }
    opcodes.push(Buffer.concat([be16(0x0083), regionRecord([-32768, -32768, 32767, 32767], scan)]));
  }
  return versionTwoPicture(800, 600, opcodes);
}

module.exports = { spanRegionsPicture, wideRegionsPicture, regionRecord, clipRegion, paintRegion, foreground, paintRect, ringLines, largeClipRegionsPicture, smallClipRegionsPicture };
