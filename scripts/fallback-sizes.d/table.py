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
# Marks: "mark:FILE@1600" on the 1600 x 1200 photo to PNG, "mark:FILE@6000" on the 6000 x 4000 one
# to JPEG at 85; asked with FALLBACK_MARKS=1 (every bitmap mark of the table) or by name.
markKinds = [f"{kind}-{side}.bmp" for kind in ("logo-rle4", "logo-rle8", "logo-24", "logo-32", "logo-32a", "rle4", "rle8", "24-bit", "32-bit")
             for side in (2000, 4000, 7000, 8000, 9000, 12000)]
marks = [name for name in only if name.startswith("mark:")]
if os.environ.get("FALLBACK_MARKS") == "1" and not only:
    marks = [f"mark:{kind}@{photo}" for kind in markKinds for photo in (1600, 6000)]
photoOf = {"1600": "photo-1600x1200.jpg", "6000": "photo-6000x4000.jpg"}
# The rows of files: those named (none but marks named), or all of them unless only marks are asked.
named = [name for name in only if not name.startswith("mark:")]
markFiles = sorted({part for name in marks for part in (name[5:].split("@")[0], photoOf[name.split("@")[1]])})
files = []
if named or not marks:
    files = subprocess.run(["/usr/bin/python3", os.path.join(here, "material.py"), folder, *named],
                           check=True, capture_output=True, text=True).stdout.split()
if markFiles:
    subprocess.run(["/usr/bin/python3", os.path.join(here, "material.py"), folder, *markFiles], check=True, capture_output=True)
# Pictures of 8000 pixels and more are exported at full size only when asked.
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


def beneath(pid):
    """Every process beneath one, by the children of each of its threads."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            children = open(f"/proc/{pid}/task/{task}/children").read().split()
        except OSError:
            continue
        for child in children:
            found += [child] + beneath(child)
    return found


def resident(pid):
    try:
        with open(f"/proc/{pid}/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, IndexError, ValueError):
        return 0


def watched(service, request):
    """One request's answer, the peak (MiB) of the service with everything beneath it, looked at
    every 3 ms, and the seconds it took."""
    import threading
    peak, done = [0], threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], resident(service.pid) + sum(resident(each) for each in beneath(service.pid)))
            time.sleep(0.003)
    watcher = threading.Thread(target=watch)
    watcher.start()
    started = time.monotonic()
    service.stdin.write((json.dumps(request) + "\n").encode())
    service.stdin.flush()
    line = service.stdout.readline()
    seconds = time.monotonic() - started
    done.set()
    watcher.join()
    return (json.loads(line) if line else {"error": "no answer"}), peak[0] >> 20, seconds


def ask(program, path, export):
    """A fresh service's answers: the decode's (summary, thumbnail) and the export's (size, sha256,
    peak MiB, seconds)."""
    import base64
    cache = tempfile.mkdtemp(prefix="fallback-sizes-cache.")
    target = os.path.join(cache, "exported.png")
    service = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, XDG_CACHE_HOME=cache))
    answers = {}
    requests = [{"id": "decode", "op": "decode", "path": path, "maxPixel": 1024, "quality": 80}]
    if export:
        requests.append({"id": "export", "op": "export", "sourcePath": path, "targetPath": target, "format": "png", "quality": 80})
    measured = {}
    for request in requests:
        answers[request["id"]], peak, seconds = watched(service, request)
        measured[request["id"]] = peak, seconds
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
        exported += measured["export"]
    shutil.rmtree(cache, ignore_errors=True)
    return decode, exported


def askMark(program, mark, photo):
    """A fresh service's answer to an export of the photo with the mark at 60 %, where a mark goes by
    default: ("ok" or "ok, unmarked" or the error, sha256, peak MiB, seconds)."""
    cache = tempfile.mkdtemp(prefix="fallback-sizes-cache.")
    png = photo.startswith("photo-1600")
    target = os.path.join(cache, "marked." + ("png" if png else "jpg"))
    service = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, XDG_CACHE_HOME=cache))
    request = {"id": "mark", "op": "export", "sourcePath": os.path.join(folder, photo), "targetPath": target,
               "format": "png" if png else "jpeg", "quality": 80 if png else 85,
               "watermark": {"mode": "image", "imagePath": os.path.join(folder, mark), "opacity": 60}}
    answer, peak, seconds = watched(service, request)
    service.stdin.close()
    service.wait()
    said = (short(answer["error"]) if answer.get("error") else "ok, unmarked (%s)" % answer["watermarkError"].replace(folder + "/", "")
            if answer.get("watermarkError") else "ok")
    sha = hashlib.sha256(open(target, "rb").read()).hexdigest() if not answer.get("error") else None
    shutil.rmtree(cache, ignore_errors=True)
    return said, sha, peak, seconds


def short(error):
    return {"file could not be read as an image": "unreadable", "couldn't be opened": "couldn't be opened",
            "the picture is too large to decode within the memory a request may hold": "too large"}.get(error, error[:30])


def drawnAs(natural, thumbnail):
    """The thumbnail is the picture brought down: no larger, of its proportions (to a pixel)."""
    (width, height), (drawnWidth, drawnHeight) = natural, thumbnail
    if width < height:
        width, height, drawnWidth, drawnHeight = height, width, drawnHeight, drawnWidth
    return 0 < drawnWidth <= width and abs(drawnHeight * width - height * drawnWidth) <= width


columns = "%-34s %-24s %-11s" % ("file", "loaders draw", "thumbnailer")
for label in labels[:len(programs)]:
    columns += " %-44s %-40s" % (f"{label}: decode at 1024", "export (sha8, peak, seconds)")
print(columns + " verdict of the last; bytes")
for path in files:
    name = os.path.basename(path)
    drawn = loaders(path)
    natural = None
    if not drawn.startswith("not drawn"):
        width, height = drawn.split(" +")[0].split(" x ")
        natural = int(width), int(height)
    side = name.rsplit("-", 1)[-1].split(".")[0]
    export = exportAll or not (side.isdigit() and int(side) >= 8000)
    row = "%-34s %-24s %-11s" % (name, drawn, thumbnailer(path))
    results = []
    for program in programs:
        decode, exported = ask(program, path, export)
        results.append((decode, exported))
        summary, thumbnail, error = decode
        said = short(error) if error else f"{summary[0]} x {summary[1]}, thumbnail {thumbnail[0]} x {thumbnail[1]}"
        wrote = "-" if exported is None else short(exported[2]) if exported[2] else f"{exported[0][0]} x {exported[0][1]} {exported[1][:8]}"
        if exported is not None:
            wrote += f" {exported[3]} MiB {exported[4]:.1f} s"
        row += " %-44s %-40s" % (said, wrote)
    # The last build's answers against what the loaders draw: the summary and the export at the
    # picture's size, the thumbnail that picture brought down; an error where nothing is drawn
    # (or where the picture is too large to be held).
    (summary, thumbnail, error), exported = results[-1]
    if natural is None:
        verdict = "none drawn, none answered" if error else "read by another loader where the loaders draw nothing"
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

# The marks: each build's answer, the first digits of the sha256 of what it wrote, the peak of the
# service with everything beneath it and the seconds; whether each later build's file is the first's.
if marks:
    print()
    print("%-34s %-24s" % ("mark on photo", "loaders draw") + "".join(" %-44s" % f"{label}: answer sha8 peak seconds" for label in labels[:len(programs)]) + " bytes")
for name in marks:
    mark, photo = name[5:].split("@")
    row = "%-34s %-24s" % (name, loaders(os.path.join(folder, mark)))
    results = [askMark(program, mark, photoOf[photo]) for program in programs]
    for said, sha, peak, seconds in results:
        row += " %-44s" % f"{said} {sha[:8] if sha else '-'} {peak} MiB {seconds:.1f} s"
    same = [f"{label} {'identical' if after[1] == results[0][1] else 'differ'}"
            for after, label in zip(results[1:], labels[1:]) if results[0][1] and after[1]]
    print(row + (" " + ", ".join(same) if same else ""), flush=True)
