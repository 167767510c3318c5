# The ordinary material of the fallback's sizes table, made once into a folder: pictures of real
# colour (a gradient with a camera's grain) in the kinds only the system's thumbnailer reads, each
# written by ImageMagick where it writes the kind, else byte by byte here as the kind's own writers
# lay it out. Prints one line a file: its name, then what it is.
# Usage: material.py FOLDER [NAME...]   (only those files, when names are given)
import os
import struct
import subprocess
import sys
import zlib

import numpy as np

folder = sys.argv[1]
only = set(sys.argv[2:])
os.makedirs(folder, exist_ok=True)


def photo(width, height, channels=3, seed=1, rows=None):
    """A gradient with grain, as uint8 rows (all of them, or those of the range given)."""
    first, last = rows or (0, height)
    rng = np.random.default_rng(seed * 7919 + first)
    ys = np.arange(first, last, dtype=np.float32)[:, None]
    xs = np.arange(width, dtype=np.float32)[None, :]
    planes = [240 - 200 * xs / width + 0 * ys, 60 + 150 * ys / height + 0 * xs, 30 + 100 * (xs / width + ys / height)]
    if channels == 4:
        planes.append(np.full((last - first, width), 230.0, np.float32))
    grain = rng.normal(0, 8, (last - first, width, channels)).astype(np.float32)
    return np.clip(np.stack(planes[:channels], -1) + grain, 0, 255).astype(np.uint8)


def png(pixels):
    height, width, channels = pixels.shape
    raw = b"".join(b"\0" + pixels[y].tobytes() for y in range(height))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    colour = {3: 2, 4: 6}[channels]
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


# Apple icon families: planes run-length coded as icon editors code them (repeats of three or more,
# the rest as they are), masks of a byte a pixel, PNG entries.
def runLength(plane):
    out, at, n = bytearray(), 0, len(plane)
    def repeats(at):
        run = 1
        while at + run < n and run < 130 and plane[at + run] == plane[at]:
            run += 1
        return run
    while at < n:
        run = repeats(at)
        if run >= 3:
            out += bytes((run + 125, plane[at]))
            at += run
            continue
        start = at
        while at < n and at - start < 128 and repeats(at) < 3:
            at += 1
        out += bytes((at - start - 1,)) + bytes(plane[start:at])
    return bytes(out)


def colourEntry(side, seed, prefix=False):
    pixels = photo(side, side, 3, seed)
    planes = b"".join(runLength(pixels[..., channel].reshape(-1).tolist()) for channel in range(3))
    return (b"\0\0\0\0" if prefix else b"") + planes


def maskEntry(side):
    return b"\xff" * (side * side)


def family(entries):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


classic = {"is32": ("s8mk", 16), "il32": ("l8mk", 32), "ih32": ("h8mk", 48), "it32": ("t8mk", 128)}


def kinds(*names, masks=True, cut=None):
    entries = []
    for name in names:
        mask, side = classic[name]
        data = colourEntry(side, side, prefix=name == "it32")
        if cut and name in cut:
            data = data[:cut[name](len(data))]
        entries.append((name.encode(), data))
        if masks:
            entries.append((mask.encode(), maskEntry(side)))
    return entries


def pngEntry(kind, side, channels=4):
    return (kind.encode(), png(photo(side, side, channels, side)))


icns = {
    "it32.icns": lambda: family(kinds("it32")),
    "ih32.icns": lambda: family(kinds("ih32")),
    "il32.icns": lambda: family(kinds("il32")),
    "is32.icns": lambda: family(kinds("is32")),
    "il32+it32.icns": lambda: family(kinds("il32", "it32")),
    "classic.icns": lambda: family(kinds("is32", "il32", "ih32", "it32")),
    "ic08.icns": lambda: family([pngEntry("ic08", 256)]),
    "ic09.icns": lambda: family([pngEntry("ic09", 512)]),
    "classic+ic08+ic09.icns": lambda: family(kinds("is32", "il32", "ih32", "it32") + [pngEntry("ic08", 256), pngEntry("ic09", 512)]),
    "classic+ic10.icns": lambda: family(kinds("is32", "il32", "ih32", "it32") + [pngEntry("ic10", 1024)]),
    # Kinds the thumbnailer does not draw.
    "ic07.icns": lambda: family([pngEntry("ic07", 128)]),
    "ic10.icns": lambda: family([pngEntry("ic10", 1024)]),
    "ic13+ic14.icns": lambda: family([pngEntry("ic13", 256), pngEntry("ic14", 512)]),
    "icp4+icp5+icp6.icns": lambda: family([pngEntry("icp4", 16), pngEntry("icp5", 32), pngEntry("icp6", 64)]),
    "it32-without-mask.icns": lambda: family(kinds("it32", masks=False)),
    "ICN#.icns": lambda: family([(b"ICN#", bytes(256))]),
    # Damaged: the 128-pixel colour cut within its last run, and cut in half, beside a whole 16.
    "is32+it32-cut-in-last-run.icns": lambda: family(kinds("is32", "it32", cut={"it32": lambda n: n - 1})),
    "is32+it32-cut-in-half.icns": lambda: family(kinds("is32", "it32", cut={"it32": lambda n: n // 2})),
}


# Icons and cursors: bitmap entries of each depth (a palette of the picture's own levels for 1, 4
# and 8 bits), their AND masks, a directory of their sizes, and a PNG entry where asked.
def bitmapEntry(side, depth, seed):
    pixels = photo(side, side, 4 if depth == 32 else 3, seed)[::-1]
    maskStride = ((side + 31) // 32) * 4
    if depth in (24, 32):
        channels = depth // 8
        stride = (side * channels + 3) & ~3
        rows = np.zeros((side, stride), np.uint8)
        rows[:, :side * channels] = pixels[..., [2, 1, 0, 3][:channels]].reshape(side, -1)
        palette = b""
    else:
        levels = 1 << depth
        grey = pixels.mean(-1)
        index = np.minimum((grey * levels / 256).astype(np.uint8), levels - 1)
        palette = b"".join(bytes((value, value, value, 0)) for value in (np.arange(levels) * 255 // (levels - 1)).tolist())
        packed = np.packbits(np.unpackbits(index[..., None], axis=-1)[..., 8 - depth:].reshape(side, -1), axis=1)
        stride = ((side * depth + 31) // 32) * 4
        rows = np.zeros((side, stride), np.uint8)
        rows[:, :packed.shape[1]] = packed
    header = struct.pack("<IiiHHIIiiII", 40, side, side * 2, 1, depth, 0, 0, 0, 0, 1 << depth if depth <= 8 else 0, 0)
    return header + palette + rows.tobytes() + bytes(maskStride * side)


def icon(entries, kind=1):
    """entries: (side, depth, data)"""
    offset = 6 + 16 * len(entries)
    directory = b""
    for side, depth, data in entries:
        colours = 1 << depth if depth <= 4 else 0
        planes, bits = (1, depth) if kind == 1 else (side // 2, side // 2)  # a cursor's hot spot
        directory += struct.pack("<BBBBHHII", side % 256, side % 256, colours, 0, planes, bits, len(data), offset)
        offset += len(data)
    return struct.pack("<HHH", 0, kind, len(entries)) + directory + b"".join(data for _, _, data in entries)


icons = {}
for depth in (1, 4, 8, 24, 32):
    for extension, kind in (("ico", 1), ("cur", 2)):
        icons[f"{depth}-bit-48.{extension}"] = lambda depth=depth, kind=kind: icon([(48, depth, bitmapEntry(48, depth, depth))], kind)
icons["16+32+48+256.ico"] = lambda: icon([(side, 32, bitmapEntry(side, 32, side)) for side in (16, 32, 48, 256)])
icons["8-bit-256+32-bit-32.ico"] = lambda: icon([(256, 8, bitmapEntry(256, 8, 1)), (32, 32, bitmapEntry(32, 32, 2))])
icons["48+png-256.ico"] = lambda: icon([(48, 32, bitmapEntry(48, 32, 48)), (256, 32, png(photo(256, 256, 4, 3)))])
icons["png-256.ico"] = lambda: icon([(256, 32, png(photo(256, 256, 4, 3)))])
icons["1001-entries.ico"] = lambda: (lambda data: struct.pack("<HHH", 0, 1, 1001) + b"".join(
    struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(data), 6 + 16 * 1001) for _ in range(1001)) + data)(bitmapEntry(16, 32, 16))


# BMP files of 1, 4, 8, 24 and 32 bits, written a band of rows at a time (bottom-up, 40-byte header).
def bmp(out, side, depth):
    width = height = side
    if depth >= 24:
        stride, palette = (width * depth // 8 + 3) & ~3, b""
    else:
        levels = 1 << depth
        stride = ((width * depth + 31) // 32) * 4
        palette = b"".join(bytes((value, value // 2 + 60, 255 - value, 0)) for value in (np.arange(levels) * 255 // (levels - 1)).tolist())
    start = 14 + 40 + len(palette)
    with open(out, "wb") as written:
        written.write(b"BM" + struct.pack("<IHHI", (start + stride * height) & 0xFFFFFFFF, 0, 0, start))
        written.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, depth, 0, stride * height, 2835, 2835,
                                  len(palette) // 4, 0) + palette)
        for last in range(height, 0, -512):
            first = max(0, last - 512)
            pixels = photo(width, height, 4 if depth == 32 else 3, 5, (first, last))[::-1]
            rows = np.zeros((last - first, stride), np.uint8)
            if depth >= 24:
                rows[:, :width * depth // 8] = pixels[..., [2, 1, 0, 3][:depth // 8]].reshape(last - first, -1)
            else:
                index = np.minimum((pixels[..., 0].astype(np.uint16) * (1 << depth) // 256).astype(np.uint8), (1 << depth) - 1)
                packed = np.packbits(np.unpackbits(index[..., None], axis=-1)[..., 8 - depth:].reshape(last - first, -1), axis=1)
                rows[:, :packed.shape[1]] = packed
            written.write(rows.tobytes())


bitmaps = {f"{depth}-bit-{side}.bmp": (side, depth) for depth in (1, 4, 8, 24, 32) for side in (2000, 4000, 8000, 12000)}
# And of 7000 and 9000 pixels, and run-length coded ones of 4 and 8 bits (ImageMagick's coding of the
# uncoded ones), of each size.
sides = (2000, 4000, 7000, 8000, 9000, 12000)
bitmaps.update({f"{depth}-bit-{side}.bmp": (side, depth) for depth in (4, 8, 24, 32) for side in (7000, 9000)})
runLengthBitmaps = {f"rle{depth}-{side}.bmp": (side, depth) for depth in (4, 8) for side in sides}
# Logo-like marks, of the kind a watermark is: flat colour shapes, strokes, lettering-like detail and
# a few smooth bands on a flat ground, as run-length coded 4 and 8-bit BMP files (where that coding
# pays: written here as encoders code runs), 24-bit ones, and 32-bit ones opaque and with the ground
# transparent (a header with an alpha mask). The grain bitmaps above stay as the worst case.
logoKinds = ("logo-rle4", "logo-rle8", "logo-24", "logo-32", "logo-32a")
logoBitmaps = {f"{kind}-{side}.bmp": (side, kind) for kind in logoKinds for side in sides}
# Targa files of 24 bits and X pixmaps of bands of each size, exported at full size.
largeTargas = {f"t2-24-{side}.tga": side for side in sides}
largePixmaps = {f"bands-{side}.xpm": side for side in sides}
# The photos marked: 1600 x 1200 and 6000 x 4000 JPEGs.
photos = {"photo-1600x1200.jpg": (1600, 1200), "photo-6000x4000.jpg": (6000, 4000)}


# Targa files of each image type, written by ImageMagick from a 640 x 480 photo, named with their
# extension and without; and the 4 x 3 one of red.
targaKinds = {
    "type1": "-colors 200 -type Palette", "type2-24": "-type TrueColor", "type2-32": "-alpha set -type TrueColorAlpha",
    "type3": "-colorspace gray -type Grayscale", "type9": "-colors 200 -type Palette -compress RLE",
    "type10": "-compress RLE", "type11": "-colorspace gray -type Grayscale -compress RLE",
}
targas = {}
for name, options in targaKinds.items():
    for extension in (".tga", ""):
        targas[f"{name}{extension}"] = options
targas["4x3-red"] = None


# Targa files of every depth of each image type, written here byte by byte from the 640 x 480 photo
# (ImageMagick writes no 15-bit Targa): true colour of 8 (a gray level a pixel, as some writers
# lay it out), 15, 16, 24 and 32 bits; colour indices of 8 bits through maps of 15, 16, 24 and 32
# bits, and of 16 bits through a map of 24; gray of 8 and 16 bits; each stored as it is and
# run-length coded, rows from the bottom up, named with their extension and without.
def targaPixels(pixels, bits):
    red, green, blue = (pixels[..., channel].astype(np.uint32) for channel in range(3))
    if bits in (15, 16):
        value = (red >> 3) << 10 | (green >> 3) << 5 | blue >> 3 | (0x8000 if bits == 16 else 0)
        return value.astype("<u2").tobytes()
    if bits == 8:
        return ((red + green + blue) // 3).astype(np.uint8).tobytes()
    channels = [blue, green, red] + ([np.full_like(red, 230)] if bits == 32 else [])
    return np.stack(channels, -1).astype(np.uint8).tobytes()


def targaRunLength(data, size):
    out, count = bytearray(), len(data) // size
    at = 0
    while at < count:
        run = 1
        while at + run < count and run < 128 and data[(at + run) * size:(at + run + 1) * size] == data[at * size:(at + 1) * size]:
            run += 1
        if run >= 2:
            out += bytes((0x80 | (run - 1),)) + data[at * size:(at + 1) * size]
            at += run
            continue
        start = at
        while at < count and at - start < 128 and not (at + 1 < count and data[at * size:(at + 1) * size] == data[(at + 1) * size:(at + 2) * size]):
            at += 1
        out += bytes((at - start - 1,)) + data[start * size:at * size]
    return bytes(out)


def targaFile(imageType, bits, mapBits=None, width=640, height=480):
    pixels = photo(width, height, 3, 9)[::-1]
    rle = imageType >= 9
    palette = b""
    if imageType in (1, 9):
        levels = 1 << bits if bits == 8 else 256
        index = (pixels.mean(-1) * levels / 256).astype(np.uint16 if bits == 16 else np.uint8)
        ramp = np.stack([np.arange(levels) * 255 // (levels - 1)] * 3, -1).astype(np.uint8)[None]
        palette = targaPixels(ramp, mapBits)
        data = index.astype("<u2" if bits == 16 else np.uint8).tobytes()
    elif imageType in (3, 11):
        gray = pixels.mean(-1).astype(np.uint8)
        data = gray.tobytes() if bits == 8 else np.stack([gray, np.full_like(gray, 255)], -1).tobytes()
    else:
        data = targaPixels(pixels, bits)
    if rle:
        data = targaRunLength(data, (bits + 7) // 8)
    mapped = imageType in (1, 9)
    header = struct.pack("<BBBHHBHHHHBB", 0, 1 if mapped else 0, imageType, 0, 256 if mapped else 0, mapBits or 0, 0, 0,
                         width, height, bits, 8 if bits == 32 or (bits == 16 and imageType in (3, 11)) else 1 if bits == 16 and imageType in (2, 10) else 0)
    return header + palette + data


targaDepths = {}
for imageType in (2, 10):
    for bits in (8, 15, 16, 24, 32):
        targaDepths[f"t{imageType}-{bits}"] = (imageType, bits, None)
for imageType in (1, 9):
    for mapBits in (15, 16, 24, 32):
        targaDepths[f"t{imageType}-8-map{mapBits}"] = (imageType, 8, mapBits)
    targaDepths[f"t{imageType}-16-map24"] = (imageType, 16, 24)
for imageType in (3, 11):
    for bits in (8, 16):
        targaDepths[f"t{imageType}-{bits}"] = (imageType, bits, None)
for name, kind in list(targaDepths.items()):
    del targaDepths[name]
    targaDepths[f"{name}.tga"] = kind
    targaDepths[name] = kind

# X pixmaps and X bitmaps: ImageMagick's, of the 640 x 480 photo (the pixmap in 256 colours, and with
# a transparent corner), and a pixmap of 10500 x 10500 in 256 colours of diagonal bands.
texts = {"photo.xpm": "-colors 256", "photo-transparent.xpm": "-colors 255 -alpha set -region 100x100 -alpha transparent",
         "photo.xbm": "-colorspace gray"}


def xpmBands(out, width, height):
    codes = [bytes((high, low)) for high in b"ABCDEFGHIJKLMNOP" for low in b"abcdefghijklmnop"]
    with open(out, "wb") as written:
        written.write(b'/* XPM */\nstatic char *bands[] = {\n"%d %d 256 2",\n' % (width, height))
        written.write(b"".join(b'"%s c #%02x%02x%02x",\n' % (codes[at], 240 - at * 210 // 255, 130, 30 + at * 210 // 255)
                               for at in range(256)))
        for band in range(0, height, 36):
            row = b'"' + b"".join(codes[(x // 36 + band // 36) % 256] for x in range(width)) + b'",\n'
            written.write(row * min(36, height - band))
        written.write(b"};\n")


def logoIndices(width, height, first, last, levels):
    """The logo's colour indices for rows first..last: 0 the ground, 1-5 shapes, strokes and
    lettering, the rest two smooth bands of (levels - 6) // 2 steps each."""
    u = (np.arange(width, dtype=np.float32) / width)[None, :]
    v = (np.arange(first, last, dtype=np.float32) / height)[:, None]
    index = np.zeros((last - first, width), np.uint8)
    ring = np.hypot((u - 0.3) * width / height, v - 0.35)
    index[ring < 0.2] = 1
    index[np.abs(ring - 0.21) < 0.006] = 2
    index[(u > 0.55) & (u < 0.9) & (v > 0.15) & (v < 0.45)] = 3
    index[(np.abs(u - v - 0.1) < 0.003) | (np.abs(u + v - 1.2) < 0.002)] = 4
    steps = (levels - 6) // 2
    for top, bottom, offset in ((0.6, 0.66, 6), (0.68, 0.71, 6 + steps)):
        band = (v >= top) & (v < bottom) & (u > 0.05) & (u < 0.95)
        index = np.where(band, (offset + np.minimum((u - 0.05) / 0.9 * steps, steps - 1)).astype(np.uint8), index)
    # Lettering: two lines of glyph cells, each a 5 x 7 pattern of its own with a gap after it.
    for top, cell in ((0.76, 0.03), (0.88, 0.008)):
        rows = (v - top) / (cell * 7 / 5 * width / height)
        columns = (u - 0.08) / cell
        inside = (rows >= 0) & (rows < 1) & (columns >= 0) & (u < 0.92)
        glyph = np.floor(columns).astype(np.int64)
        gx = np.floor((columns - glyph) * 6).astype(np.int64)
        gy = np.floor(rows * 7).astype(np.int64)
        bit = ((glyph * 2654435761 + gy * 40503 + gx * 9973) >> 7) % 3 != 0
        index[inside & (gx < 5) & bit] = 5
    return index


def logoPalette(levels):
    fixed = [(255, 255, 255), (28, 60, 140), (250, 250, 250), (235, 120, 30), (40, 40, 40), (70, 70, 80)]
    steps = (levels - 6) // 2
    first = [(20 + 200 * at // max(1, steps - 1), 90, 220 - 180 * at // max(1, steps - 1)) for at in range(steps)]
    second = [(230, 60 + 180 * at // max(1, steps - 1), 60) for at in range(steps)]
    colours = fixed + first + second
    return np.array(colours + [(0, 0, 0)] * (levels - len(colours)), np.uint8)


def runLengthRows(index, depth):
    """Rows of indices as run-length coded BMP rows: encoded runs of up to 255 pixels, an end of line
    after each row."""
    out = bytearray()
    for row in index:
        edges = np.flatnonzero(np.diff(row)) + 1
        starts = np.concatenate(([0], edges))
        ends = np.concatenate((edges, [len(row)]))
        for start, end, value in zip(starts.tolist(), ends.tolist(), row[starts].tolist()):
            byte = value if depth == 8 else value << 4 | value
            length = end - start
            while length > 0:
                out += bytes((min(255, length), byte))
                length -= 255
        out += b"\0\0"
    return bytes(out)


def logoBmp(out, side, kind):
    width = height = side
    depth = {"logo-rle4": 4, "logo-rle8": 8, "logo-24": 24}.get(kind, 32)
    levels = 16 if depth == 4 else 256
    palette = logoPalette(levels)
    alpha = kind == "logo-32a"
    headerSize = 108 if alpha else 40
    colours = b"" if depth >= 24 else b"".join(bytes((b, g, r, 0)) for r, g, b in palette.tolist())
    start = 14 + headerSize + len(colours)
    stride = (width * depth // 8 + 3) & ~3
    with open(out, "wb") as written:
        written.write(b"\0" * start)
        size = 0
        for last in range(height, 0, -512):
            first = max(0, last - 512)
            index = logoIndices(width, height, first, last, levels)[::-1]
            if depth <= 8:
                data = runLengthRows(index, depth)
            else:
                pixels = palette[index][..., ::-1]
                if depth == 32:
                    opacity = np.full(index.shape + (1,), 255, np.uint8)
                    if alpha:
                        opacity[index == 0] = 0
                        opacity[index >= 6] = 200
                    pixels = np.concatenate((pixels, opacity), -1)
                rows = np.zeros((last - first, stride), np.uint8)
                rows[:, :width * depth // 8] = pixels.reshape(last - first, -1)
                data = rows.tobytes()
            written.write(data)
            size += len(data)
        if depth <= 8:
            written.write(b"\0\1")
            size += 2
        compression = {4: 2, 8: 1}.get(depth, 3 if alpha else 0)
        header = struct.pack("<IiiHHIIiiII", headerSize, width, height, 1, depth, compression, size, 2835, 2835,
                             len(colours) // 4, 0)
        if alpha:
            header += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000) + b"sRGB" + bytes(48)
        written.seek(0)
        written.write(b"BM" + struct.pack("<IHHI", (start + size) & 0xFFFFFFFF, 0, 0, start) + header + colours)


def made(name, needed=False):
    path = os.path.join(folder, name)
    if (only and name not in only and not needed) or os.path.exists(path):
        return path
    part = path + ".part"
    if name in icns:
        open(part, "wb").write(icns[name]())
    elif name in icons:
        open(part, "wb").write(icons[name]())
    elif name in bitmaps:
        bmp(part, *bitmaps[name])
    elif name in targas:
        base = os.path.join(folder, "photo-640.png")
        if not os.path.exists(base):
            open(base, "wb").write(png(photo(640, 480, 3, 9)))
        if targas[name] is None:
            subprocess.run(["convert", "-size", "4x3", "xc:red", f"tga:{part}"], check=True)
        else:
            subprocess.run(["convert", base, *targas[name].split(), f"tga:{part}"], check=True)
    elif name in texts:
        base = os.path.join(folder, "photo-640.png")
        if not os.path.exists(base):
            open(base, "wb").write(png(photo(640, 480, 3, 9)))
        extension = name.rsplit(".", 1)[1]
        subprocess.run(["convert", base, *texts[name].split(), f"{extension}:{part}"], check=True)
    elif name == "bands-10500.xpm":
        xpmBands(part, 10500, 10500)
    elif name in targaDepths:
        open(part, "wb").write(targaFile(*targaDepths[name]))
    elif name in runLengthBitmaps:
        side, depth = runLengthBitmaps[name]
        subprocess.run(["convert", made(f"{depth}-bit-{side}.bmp", True), "-compress", "RLE", f"BMP3:{part}"], check=True)
    elif name in logoBitmaps:
        logoBmp(part, *logoBitmaps[name])
    elif name in largeTargas:
        side = largeTargas[name]
        with open(part, "wb") as written:
            written.write(struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, side, side, 24, 0))
            for last in range(side, 0, -512):
                first = max(0, last - 512)
                written.write(targaPixels(photo(side, side, 3, 5, (first, last))[::-1], 24))
    elif name in largePixmaps:
        xpmBands(part, largePixmaps[name], largePixmaps[name])
    elif name in photos:
        width, height = photos[name]
        raw = part + ".png"
        with open(raw, "wb") as written:
            written.write(png(photo(width, height, 3, 11)))
        subprocess.run(["convert", raw, "-quality", "90", f"jpg:{part}"], check=True)
        os.remove(raw)
    else:
        raise SystemExit(f"material: no file {name}")
    os.rename(part, path)
    return path


names = (list(icns) + list(icons) + list(targas) + list(targaDepths) + list(texts) + ["bands-10500.xpm"] + list(bitmaps)
         + list(runLengthBitmaps) + list(logoBitmaps) + list(largeTargas) + list(largePixmaps))
for name in names:
    if only and name not in only:
        continue
    print(made(name))
# The photos a table marks are made when named; they are no rows of their own.
for name in only:
    if name in photos:
        made(name)
