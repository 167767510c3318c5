# The fallback's sizes table: each file of material.py asked of each build (a fresh service a file,
# its own empty thumbnail cache) as "decode" at 1024 and as an export to PNG at full size, beside
# what gdk-pixbuf's own loaders draw of it (the black box the thumbnailer runs) and what
# gdk-pixbuf-thumbnailer draws at 1024 held to the service's bound of it. See ../fallback-sizes.
# Usage: table.py FOLDER PROGRAM...
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

folder, programs = sys.argv[1], sys.argv[2:]
labels = ["first", "second", "third"] if len(programs) == 3 else ["before", "after"]
only = os.environ.get("FALLBACK_ONLY", "").split()
here = os.path.dirname(os.path.abspath(__file__))
files = subprocess.run(["/usr/bin/python3", os.path.join(here, "material.py"), folder, *only],
                       check=True, capture_output=True, text=True).stdout.split()
# The bitmaps of 8000 and 12000 pixels are exported at full size only when asked.
exportAll = os.environ.get("FALLBACK_EXPORT_ALL") == "1"


def loaders(path):
    """What gdk-pixbuf's own loaders draw of the file: 'W x H' (with alpha: '+a'), or 'not drawn'."""
    code = ("import sys, gi\ngi.require_version('GdkPixbuf', '2.0')\nfrom gi.repository import GdkPixbuf\n"
            "try:\n    p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])\n"
            "    print(f'{p.get_width()} x {p.get_height()}' + (' +a' if p.get_has_alpha() else ''))\n"
            "except Exception:\n    print('not drawn')\n")
    return subprocess.run(["/usr/bin/python3", "-c", code, path], capture_output=True, text=True).stdout.strip()


def pngSize(path):
    with open(path, "rb") as file:
        head = file.read(24)
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def thumbnailer(path):
    """What gdk-pixbuf-thumbnailer draws at 1024 within 512 MiB of address space: its size, or 'fails'."""
    scratch = tempfile.mkdtemp(prefix="fallback-sizes.")
    out = os.path.join(scratch, "out.png")
    environment = dict(os.environ, MALLOC_ARENA_MAX="2", TMPDIR=scratch)
    ran = subprocess.run(["prlimit", f"--as={512 << 20}", "gdk-pixbuf-thumbnailer", "-s", "1024", path, out],
                         capture_output=True, env=environment)
    said = "%d x %d" % pngSize(out) if ran.returncode == 0 and os.path.exists(out) else "fails"
    shutil.rmtree(scratch, ignore_errors=True)
    return said


def webpSize(data):
    if data[12:16] == b"VP8X":
        return 1 + int.from_bytes(data[24:27], "little"), 1 + int.from_bytes(data[27:30], "little")
    if data[12:16] == b"VP8L":
        bits = int.from_bytes(data[21:25], "little")
        return 1 + (bits & 0x3FFF), 1 + (bits >> 14 & 0x3FFF)
    return int.from_bytes(data[26:28], "little") & 0x3FFF, int.from_bytes(data[28:30], "little") & 0x3FFF


def ask(program, path, export):
    """A fresh service's answers: the decode's (summary, thumbnail) and the export's (size, sha256)."""
    import base64
    cache = tempfile.mkdtemp(prefix="fallback-sizes-cache.")
    target = os.path.join(cache, "exported.png")
    service = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, XDG_CACHE_HOME=cache))
    answers = {}
    requests = [{"id": "decode", "op": "decode", "path": path, "maxPixel": 1024, "quality": 80}]
    if export:
        requests.append({"id": "export", "op": "export", "sourcePath": path, "targetPath": target, "format": "png", "quality": 80})
    started = time.process_time()
    for request in requests:
        service.stdin.write((json.dumps(request) + "\n").encode())
        service.stdin.flush()
        line = service.stdout.readline()
        answers[request["id"]] = json.loads(line) if line else {"error": "no answer"}
    service.stdin.close()
    service.wait()
    decoded = answers["decode"]
    if decoded.get("error"):
        decode = None, None, decoded["error"]
    else:
        size = webpSize(base64.b64decode(decoded.get("webpBase64") or ""))
        decode = (decoded["summary"]["width"], decoded["summary"]["height"]), size, None
    exported = None
    if export:
        answer = answers["export"]
        if answer.get("error"):
            exported = None, None, answer["error"]
        else:
            sha = hashlib.sha256(open(target, "rb").read()).hexdigest()
            exported = (answer["width"], answer["height"]), sha, None
    shutil.rmtree(cache, ignore_errors=True)
    return decode, exported


def short(error):
    return {"file could not be read as an image": "unreadable",
            "the picture is too large to decode within the memory a request may hold": "too large"}.get(error, error[:30])


def drawnAs(natural, thumbnail):
    """The thumbnail is the picture brought down: no larger, of its proportions (to a pixel)."""
    (width, height), (drawnWidth, drawnHeight) = natural, thumbnail
    if width < height:
        width, height, drawnWidth, drawnHeight = height, width, drawnHeight, drawnWidth
    return 0 < drawnWidth <= width and abs(drawnHeight * width - height * drawnWidth) <= width


columns = "%-34s %-24s %-11s" % ("file", "loaders draw", "thumbnailer")
for label in labels[:len(programs)]:
    columns += " %-44s %-22s" % (f"{label}: decode at 1024", "export (sha8)")
print(columns + " verdict of the last; bytes")
for path in files:
    name = os.path.basename(path)
    drawn = loaders(path)
    natural = None
    if not drawn.startswith("not drawn"):
        width, height = drawn.split(" +")[0].split(" x ")
        natural = int(width), int(height)
    export = exportAll or not (name.endswith(".bmp") and int(name.rsplit("-", 1)[1][:-4]) >= 8000)
    row = "%-34s %-24s %-11s" % (name, drawn, thumbnailer(path))
    results = []
    for program in programs:
        decode, exported = ask(program, path, export)
        results.append((decode, exported))
        summary, thumbnail, error = decode
        said = short(error) if error else f"{summary[0]} x {summary[1]}, thumbnail {thumbnail[0]} x {thumbnail[1]}"
        wrote = "-" if exported is None else short(exported[2]) if exported[2] else f"{exported[0][0]} x {exported[0][1]} {exported[1][:8]}"
        row += " %-44s %-22s" % (said, wrote)
    # The last build's answers against what the loaders draw: the summary and the export at the
    # picture's size, the thumbnail that picture brought down; an error where nothing is drawn
    # (or where the picture is too large to be held).
    (summary, thumbnail, error), exported = results[-1]
    if natural is None:
        verdict = "none drawn, none answered" if error else "answered where the loaders draw nothing"
    elif error:
        verdict = "refused: " + short(error)
    elif summary != natural or not drawnAs(natural, thumbnail) or (exported and exported[0] not in (None, natural)):
        verdict = "NOT AS DRAWN"
    else:
        verdict = "as drawn"
    # Bytes of each later export against the first build's, where both wrote the same size.
    same = []
    first = results[0][1]
    for (_, after), label in zip(results[1:], labels[1:]):
        if first and after and first[1] and after[1] and first[0] == after[0]:
            same.append(f"{label} {'identical' if first[1] == after[1] else 'differ'}")
    print(row + " " + verdict + ("; " + ", ".join(same) if same else ""), flush=True)
