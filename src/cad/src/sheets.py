# Dimensioned exercise sheets from one bounded, millimetre building model.
import hashlib
import json
import math

import matplotlib

matplotlib.use("agg")
from matplotlib import font_manager, rcParams  # noqa: E402
from matplotlib.backends.backend_pdf import PdfPages  # noqa: E402
from matplotlib.patches import Arc, Rectangle  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402

rcParams["pdf.fonttype"] = 42
rcParams["text.usetex"] = False
rcParams["font.family"] = "DejaVu Sans"
MM = 72 / 25.4
TICK = math.sqrt(2) / 2  # half a 45-degree tick 2 mm long, along each axis
PAPERS = {"A4": (297, 210), "A3": (420, 297)}
PERIMETER = ("south", "north", "west", "east")


def fail(message):
    raise ValueError(message)


def short(v):
    text = "%.6g" % v
    if "e" in text:
        text = "%.6f" % v
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def keys(obj, required):
    if not isinstance(obj, dict) or set(obj) != set(required):
        fail("Use the documented building fields: " + ", ".join(required))


def number(value, name, low=0, high=100000):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or not low <= value <= high:
        fail("%s must be a finite number from %s to %s mm" % (name, low, high))
    return float(value)


def entries(value, name, low, high):
    if not isinstance(value, list) or not low <= len(value) <= high:
        fail("%s needs %d to %d entries" % (name, low, high))
    return value


def point(value):
    if not isinstance(value, list) or len(value) != 2:
        fail("Coordinates must be [x, y] in mm")
    return (number(value[0], "Coordinate"), number(value[1], "Coordinate"))


def line_text(value, name, limit):
    if not isinstance(value, str) or not value.strip() or len(value) > limit or any(ord(c) < 32 for c in value):
        fail("%s must be one line of 1 to %d characters" % (name, limit))
    return value


class Wall:
    def __init__(self, id, axis, lo, hi, position, thickness):
        self.id, self.axis, self.lo, self.hi, self.position, self.thickness = id, axis, lo, hi, position, thickness
        self.openings = []

    def box(self):
        half = self.thickness / 2
        if self.axis == "x":
            return (self.lo, self.position - half, self.hi, self.position + half)
        return (self.position - half, self.lo, self.position + half, self.hi)


def meets(a, b):
    return a[0] <= b[2] and b[0] <= a[2] and a[1] <= b[3] and b[1] <= a[3]


def parse(b):
    keys(b, ["version", "width", "depth", "wall_thickness", "wall_height", "slab_thickness", "roof_thickness",
             "partitions", "openings", "rooms", "sections", "sheet"])
    if type(b["version"]) is not int or b["version"] != 1:
        fail("Use building version 1")
    w = number(b["width"], "width", 2000, 50000)
    d = number(b["depth"], "depth", 2000, 50000)
    t = number(b["wall_thickness"], "Wall thickness", 80, min(w, d) / 5)
    h = number(b["wall_height"], "Wall height", 2100, 6000)
    slab = number(b["slab_thickness"], "Slab thickness", 50, 500)
    roof = number(b["roof_thickness"], "Roof thickness", 50, 500)
    partitions = entries(b["partitions"], "Partitions", 0, 28)
    openings = entries(b["openings"], "Openings", 0, 64)
    rooms = entries(b["rooms"], "Rooms", 0, 20)
    sections = entries(b["sections"], "Sections", 1, 4)
    walls = [Wall("south", "x", 0, w, t / 2, t), Wall("north", "x", 0, w, d - t / 2, t),
             Wall("west", "y", t, d - t, t / 2, t), Wall("east", "y", t, d - t, w - t / 2, t)]
    seen = set()
    for p in partitions:
        keys(p, ["id", "start", "end", "thickness"])
        pid = line_text(p["id"], "Partition id", 24)
        if pid in seen or pid in PERIMETER or not all(c.isascii() and (c.isalnum() or c in "_-") for c in pid):
            fail("Use unique simple partition ids other than south, north, west, east")
        seen.add(pid)
        s, e = point(p["start"]), point(p["end"])
        th = number(p["thickness"], "Partition thickness", 60, 500)
        if (s[0] != e[0]) == (s[1] != e[1]):
            fail("Partitions must have a nonzero horizontal or vertical centerline")
        axis = "x" if s[1] == e[1] else "y"
        k = 0 if axis == "x" else 1
        lo, hi = sorted((s[k], e[k]))
        position = s[1 - k]
        along, across = (w, d) if axis == "x" else (d, w)
        if lo < t or hi > along - t or position - th / 2 < t or position + th / 2 > across - t:
            fail("Partition centerlines must join inside faces and stay inside exterior walls")
        walls.append(Wall(pid, axis, lo, hi, position, th))
    by_id = {wall.id: wall for wall in walls}
    for o in openings:
        keys(o, ["wall", "offset", "width", "height", "sill", "kind"])
        wall = by_id.get(o["wall"]) if isinstance(o["wall"], str) else None
        if wall is None or o["kind"] not in ("door", "window"):
            fail("Each opening needs a known wall and kind door or window")
        offset = number(o["offset"], "Opening offset")
        width = number(o["width"], "Opening width", 300, 6000)
        sill = number(o["sill"], "Sill height", 0, h)
        height = number(o["height"], "Opening height", 300, h)
        if sill + height > h or (o["kind"] == "door" and sill != 0):
            fail("Openings must fit the wall height; doors must start at floor level")
        origin = 0 if wall.id in PERIMETER else wall.lo
        start = offset + origin
        if start < wall.lo + t or start + width > wall.hi - t:
            fail("Keep openings at least one exterior wall thickness from wall ends")
        wall.openings.append({"start": start, "end": start + width, "sill": sill, "head": sill + height,
                              "kind": o["kind"], "offset": offset, "width": width})
    for wall in walls:
        wall.openings.sort(key=lambda o: o["start"])
        for a, b2 in zip(wall.openings, wall.openings[1:]):
            if b2["start"] - a["end"] < 50:
                fail("Openings in a wall need at least 50 mm between clear edges")
    for wall in walls:
        for o in wall.openings:
            half = wall.thickness / 2
            rect = (o["start"], wall.position - half, o["end"], wall.position + half) if wall.axis == "x" else \
                (wall.position - half, o["start"], wall.position + half, o["end"])
            if any(other is not wall and meets(rect, other.box()) for other in walls):
                fail("An opening cannot cross a wall junction")
    labels = []
    for r in rooms:
        keys(r, ["label", "at"])
        label = line_text(r["label"], "Room label", 32)
        at = point(r["at"])
        inside = t < at[0] < w - t and t < at[1] < d - t
        if not inside or any(wl.box()[0] <= at[0] <= wl.box()[2] and wl.box()[1] <= at[1] <= wl.box()[3] for wl in walls):
            fail("Place room labels inside the building and outside walls")
        labels.append((label, at))
    cuts = []
    names = set()
    for s in sections:
        keys(s, ["name", "axis", "position"])
        name = line_text(s["name"], "Section name", 2)
        if not 1 <= len(name) <= 2 or not all("A" <= c <= "Z" for c in name) or \
                name in names or s["axis"] not in ("x", "y"):
            fail("Sections need unique uppercase names and axis x or y")
        names.add(name)
        extent = w if s["axis"] == "x" else d
        position = number(s["position"], "Section position", t + 1, extent - t - 1)
        k = 0 if s["axis"] == "x" else 1
        for wall in walls:
            box = wall.box()
            edges = [box[k], box[k + 2]]
            if wall.axis == s["axis"]:
                edges += [v for o in wall.openings for v in (o["start"], o["end"])]
            if any(abs(position - e) < 1 for e in edges):
                fail("Move the section at least 1 mm away from wall or opening edges")
        cuts.append((name, s["axis"], position))
    sheet = b["sheet"]
    keys(sheet, ["paper", "scale", "title", "author"])
    if not isinstance(sheet["paper"], str) or sheet["paper"] not in PAPERS or type(sheet["scale"]) is not int or \
            sheet["scale"] not in (50, 100, 200):
        fail("Choose A4 or A3 paper and scale 50, 100 or 200")
    title = line_text(sheet["title"], "Title", 80)
    author = line_text(sheet["author"], "Author", 60)
    return {"w": w, "d": d, "t": t, "h": h, "slab": slab, "roof": roof, "walls": walls, "rooms": labels,
            "sections": cuts, "paper": sheet["paper"], "scale": sheet["scale"], "title": title, "author": author}


class Sheet:
    def __init__(self, model, heading, extent, rise, raised):
        self.m = model
        self.pw, self.ph = PAPERS[model["paper"]]
        self.s = model["scale"]
        if extent / self.s > self.pw - 88 or rise / self.s > self.ph - 104:
            fail("Drawing does not fit this sheet at this scale. Choose A3 or a smaller scale")
        self.ox = (self.pw - extent / self.s) / 2
        self.oy = 69 + (self.ph - 104 - rise / self.s) / 2 + (model["slab"] / self.s if raised else 0)
        self.fig = plt.figure(figsize=(self.pw / 25.4, self.ph / 25.4), dpi=72)
        self.ax = self.fig.add_axes([0, 0, 1, 1])
        self.ax.set_xlim(0, self.pw)
        self.ax.set_ylim(0, self.ph)
        self.ax.axis("off")
        self.texts = []
        self.drawing_texts = []
        self.labels = []
        self.marks = []
        self.heading = heading

    def p(self, x, y):
        return self.ox + x / self.s, self.oy + y / self.s

    def line(self, xs, ys, width=0.18, dashed=False):
        artist, = self.ax.plot(xs, ys, color="black", linewidth=width * MM, linestyle=(0, (4, 2)) if dashed else "-",
                               solid_capstyle="butt")
        self.marks.append(artist)

    def model_line(self, a, b, width=0.18, dashed=False):
        (x1, y1), (x2, y2) = self.p(*a), self.p(*b)
        self.line([x1, x2], [y1, y2], width, dashed)

    def rect(self, x0, y0, x1, y1, cut):
        (a, b), (c, d) = self.p(x0, y0), self.p(x1, y1)
        patch = Rectangle((a, b), c - a, d - b, facecolor="0.86" if cut else "white", edgecolor="black",
                          linewidth=(0.45 if cut else 0.18) * MM)
        self.ax.add_patch(patch)
        self.marks.append(patch)

    def text(self, x, y, s, size, ha="center", va="center", drawing=True, label=False):
        artist = self.ax.text(x, y, s, fontsize=size, ha=ha, va=va, color="black", parse_math=False,
                              bbox=dict(facecolor="white", edgecolor="none", pad=0.6) if drawing else None, zorder=5)
        (self.drawing_texts if drawing else self.texts).append(artist)
        if label:
            self.labels.append(artist)
        return artist

    def dimension(self, a, b, fixed, offset, horizontal):
        if b - a < 1:
            return
        if horizontal:
            (x1, y0), (x2, _) = self.p(a, fixed), self.p(b, fixed)
            y = y0 + offset
            for x in (x1, x2):
                self.line([x, x], [y0 + math.copysign(1, offset), y + math.copysign(1.5, offset)], 0.1)
                self.line([x - TICK, x + TICK], [y - TICK, y + TICK], 0.15)
            self.line([x1, x2], [y, y], 0.1)
            self.text((x1 + x2) / 2, y + 2, short(b - a), 7, va="bottom")
        else:
            (x0, y1), (_, y2) = self.p(fixed, a), self.p(fixed, b)
            x = x0 + offset
            for y in (y1, y2):
                self.line([x0 + math.copysign(1, offset), x + math.copysign(1.5, offset)], [y, y], 0.1)
                self.line([x - TICK, x + TICK], [y - TICK, y + TICK], 0.15)
            self.line([x, x], [y1, y2], 0.1)
            self.text(x - 2, (y1 + y2) / 2, short(b - a), 7, ha="right")

    def chain(self, values, fixed, offset, horizontal):
        values = sorted(set(values))
        for a, b in zip(values, values[1:]):
            self.dimension(a, b, fixed, offset, horizontal)

    def frame(self, page, pages):
        pw, ph = self.pw, self.ph
        for y in (10, 35):
            self.line([10, pw - 10], [y, y])
        self.text(12, 27, self.m["title"], 11, ha="left", drawing=False)
        self.text(12, 20, self.m["author"], 8, ha="left", drawing=False)
        self.text(pw - 12, 27, "%02d / %02d   %s   1:%d" % (page, pages, self.m["paper"], self.s), 8, ha="right",
                  drawing=False)
        self.text(12, 13, "University exercise | Dimensions in mm | Print at 100% / Actual size", 7, ha="left",
                  drawing=False)
        self.text(pw / 2, ph - 17, self.heading, 11, drawing=False)
        length = 1000 if self.s in (50, 100) else 2000
        x0, x1 = pw - 12 - length / self.s, pw - 12
        self.line([x0, x1], [20, 20], 0.35)
        for x in (x0, x1):
            self.line([x, x], [19, 21], 0.35)
        self.text((x0 + x1) / 2, 16, short(length / 1000) + " m", 7, drawing=False)

    def check(self):
        renderer = self.fig.canvas.get_renderer()
        to_mm = 25.4 / self.fig.dpi
        boxes = []
        for artist in self.texts + self.drawing_texts:
            e = artist.get_window_extent(renderer)
            box = (e.x0 * to_mm, e.y0 * to_mm, e.x1 * to_mm, e.y1 * to_mm)
            inside = box[0] >= 10 and box[1] >= 10 and box[2] <= self.pw - 10 and box[3] <= self.ph - 10
            if artist in self.drawing_texts and not (box[1] >= 39 and box[3] <= self.ph - 25):
                inside = False
            if not inside:
                fail("An annotation does not fit. Shorten text, increase scale detail or choose larger paper")
            boxes.append(box)
        for artist in self.labels:
            e = artist.get_window_extent(renderer)
            box = (e.x0 * to_mm - 0.3, e.y0 * to_mm - 0.3, e.x1 * to_mm + 0.3, e.y1 * to_mm + 0.3)
            for wall in self.m["walls"]:
                x0, y0, x1, y1 = wall.box()
                (a, b), (c, d) = self.p(x0, y0), self.p(x1, y1)
                if box[0] < c and a < box[2] and box[1] < d and b < box[3]:
                    fail("A room label crosses a wall. Move it farther inside the room or shorten it")
        for i in range(len(boxes)):
            for j in range(i + 1, len(boxes)):
                a, b = boxes[i], boxes[j]
                if min(a[2], b[2]) - max(a[0], b[0]) > 0.1 and min(a[3], b[3]) - max(a[1], b[1]) > 0.1:
                    fail("Annotations overlap. Shorten labels or choose a larger drawing scale/paper")
        for artist in self.marks:
            e = artist.get_window_extent(renderer)
            if e.x0 * to_mm < 9.5 or e.y0 * to_mm < 9.5 or e.x1 * to_mm > self.pw - 9.5 or e.y1 * to_mm > self.ph - 9.5:
                fail("Drawing marks exceed the printable margins; choose larger paper or smaller scale")


def plan(m):
    sheet = Sheet(m, "Floor plan | Cut +1200 mm", m["w"], m["d"], False)
    for wall in m["walls"]:
        pieces = [(wall.lo, wall.hi)]
        for o in wall.openings:
            if o["sill"] <= 1200 < o["head"]:
                pieces = [(a, min(b, o["start"])) for a, b in pieces if a < o["start"]] + \
                         [(max(a, o["end"]), b) for a, b in pieces if b > o["end"]]
        half = wall.thickness / 2
        for a, b in pieces:
            if b - a <= 0:
                continue
            if wall.axis == "x":
                sheet.rect(a, wall.position - half, b, wall.position + half, True)
            else:
                sheet.rect(wall.position - half, a, wall.position + half, b, True)
        for o in wall.openings:
            if wall.id not in PERIMETER:
                sheet.dimension(o["start"], o["end"], wall.position, 8, wall.axis == "x")
            if not o["sill"] <= 1200 < o["head"]:
                continue
            along = (lambda v: (v, wall.position)) if wall.axis == "x" else (lambda v: (wall.position, v))
            if o["kind"] == "window":
                sheet.model_line(along(o["start"]), along(o["end"]))
            else:
                hinge = along(o["start"])
                sign = -1 if wall.id in ("north", "east") else 1
                leaf = (hinge[0], hinge[1] + sign * o["width"]) if wall.axis == "x" else (hinge[0] + sign * o["width"], hinge[1])
                sheet.model_line(hinge, leaf)
                cx, cy = sheet.p(*hinge)
                r = o["width"] / m["scale"]
                if wall.axis == "x":
                    t1, t2 = (0, 90) if sign > 0 else (270, 360)
                else:
                    t1, t2 = (0, 90) if sign > 0 else (90, 180)
                arc = Arc((cx, cy), 2 * r, 2 * r, theta1=t1, theta2=t2, linewidth=0.1 * MM, color="black")
                sheet.ax.add_patch(arc)
                sheet.marks.append(arc)
    for label, at in m["rooms"]:
        x, y = sheet.p(*at)
        sheet.text(x, y, label, 9, label=True)
    for name, axis, position in m["sections"]:
        if axis == "x":
            a, b = sheet.p(position, 0), sheet.p(position, m["d"])
            sheet.line([a[0], b[0]], [a[1] - 3, b[1] + 3], 0.18, True)
            sheet.text(a[0], a[1] - 8, name, 8)
            sheet.text(b[0], b[1] + 8, name, 8)
        else:
            a, b = sheet.p(0, position), sheet.p(m["w"], position)
            sheet.line([a[0] - 3, b[0] + 3], [a[1], b[1]], 0.18, True)
            sheet.text(a[0] - 8, a[1], name, 8)
            sheet.text(b[0] + 8, b[1], name, 8)
    partitions = [wl for wl in m["walls"] if wl.id not in PERIMETER]
    if partitions:
        sheet.chain([0, m["w"]] + [v for wl in partitions for v in (wl.box()[0], wl.box()[2])], 0, -32, True)
        sheet.chain([0, m["d"]] + [v for wl in partitions for v in (wl.box()[1], wl.box()[3])], 0, -32, False)
    sheet.dimension(0, m["w"], 0, -22, True)
    sheet.dimension(0, m["d"], 0, -22, False)
    for wall, offset in (("south", -12), ("north", 12), ("west", -12), ("east", 12)):
        wl = next(x for x in m["walls"] if x.id == wall)
        if not wl.openings:
            continue
        full = m["w"] if wl.axis == "x" else m["d"]
        values = [0, full] + [v for o in wl.openings for v in (o["start"], o["end"])]
        fixed = (0 if wall == "south" else m["d"]) if wl.axis == "x" else (0 if wall == "west" else m["w"])
        sheet.chain(values, fixed, offset, wl.axis == "x")
    return sheet


def elevation_or_section(m, heading, extent, cut=None, face=None):
    rise = m["h"] + m["slab"] + m["roof"]
    sheet = Sheet(m, heading, extent, rise, True)
    sheet.rect(0, -m["slab"], extent, 0, cut is not None)
    sheet.rect(0, m["h"], extent, m["h"] + m["roof"], cut is not None)
    levels = [0, m["h"]]
    if cut is not None:
        axis, position = cut
        for wall in m["walls"]:
            x0, y0, x1, y1 = wall.box()
            lo, hi = (x0, x1) if axis == "x" else (y0, y1)
            if not lo < position < hi:
                continue
            if wall.axis == axis:
                across = (y0, y1) if axis == "x" else (x0, x1)
                through = [o for o in wall.openings if o["start"] < position < o["end"]]
                if through:
                    o = through[0]
                    sheet.rect(across[0], 0, across[1], o["sill"], True)
                    sheet.rect(across[0], o["head"], across[1], m["h"], True)
                    levels += [o["sill"], o["head"]]
                else:
                    sheet.rect(across[0], 0, across[1], m["h"], True)
            else:
                cuts = sorted({0, m["h"]} | {v for o in wall.openings for v in (o["sill"], o["head"])})
                for a, b in zip(cuts, cuts[1:]):
                    mid = (a + b) / 2
                    pieces = [(wall.lo, wall.hi)]
                    for o in wall.openings:
                        if o["sill"] <= mid < o["head"]:
                            pieces = [(p, min(q, o["start"])) for p, q in pieces if p < o["start"]] + \
                                     [(max(p, o["end"]), q) for p, q in pieces if q > o["end"]]
                    for p, q in pieces:
                        if q > p:
                            sheet.rect(p, a, q, b, True)
                    levels += [a, b]
        sheet.text(*sheet.p(extent / 2, m["h"] + m["roof"]), "Roof " + short(m["roof"]), 7)
        sheet.text(*sheet.p(extent / 2, -m["slab"]), "Slab " + short(m["slab"]), 7)
        sheet.chain(levels, extent, 10, False)
        sheet.dimension(0, extent, -m["slab"], -10, True)
        gx0, gx1 = sheet.p(-200, 0), sheet.p(extent + 200, 0)
        sheet.line([gx0[0], gx1[0]], [gx0[1], gx1[1]], 0.1, True)
    else:
        wall = next(x for x in m["walls"] if x.id == face)
        sheet.rect(0, 0, extent, m["h"], False)
        for o in wall.openings:
            start = extent - o["offset"] - o["width"] if face in ("north", "west") else o["offset"]
            sheet.rect(start, o["sill"], start + o["width"], o["head"], False)
            if o["kind"] == "window":
                mid = (o["sill"] + o["head"]) / 2
                sheet.model_line((start, mid), (start + o["width"], mid))
            sheet.dimension(start, start + o["width"], 0, -10, True)
            levels += [o["sill"], o["head"]]
        sheet.dimension(0, extent, -m["slab"], -22, True)
        sheet.chain(levels, extent, 10, False)
    sheet.dimension(0, m["h"], 0, -10, False)
    sheet.dimension(-m["slab"], m["h"] + m["roof"], 0, -24, False)
    return sheet


with open("request.json") as f:
    request = json.load(f)
name = request["name"]
model = parse(request["building"])
pages = [lambda: plan(model)]
for section_name, axis, position in model["sections"]:
    heading = "Section %s-%s | Cut only | %s=%s mm" % (section_name, section_name, axis, short(position))
    extent = model["d"] if axis == "x" else model["w"]
    pages.append(lambda h=heading, e=extent, a=axis, p=position: elevation_or_section(model, h, e, cut=(a, p)))
for face in ("south", "east", "north", "west"):
    extent = model["w"] if face in ("south", "north") else model["d"]
    pages.append(lambda f=face, e=extent: elevation_or_section(model, f.capitalize() + " elevation", e, face=f))
font = font_manager.FontProperties(family="DejaVu Sans")
known = font_manager.get_font(font_manager.findfont(font)).get_charmap()
for text in [model["title"], model["author"]] + [label for label, _ in model["rooms"]]:
    if any(ord(c) not in known for c in text):
        fail("Text contains unsupported font characters; use supported letters for this exercise")
headings = []
with PdfPages(name + ".pdf", metadata={"Title": model["title"], "Author": model["author"], "CreationDate": None,
                                       "ModDate": None, "Creator": None, "Producer": None}) as pdf:
    for number_, make in enumerate(pages, start=1):
        sheet = make()
        sheet.frame(number_, len(pages))
        sheet.fig.canvas.draw()
        sheet.check()
        headings.append(sheet.heading)
        pdf.savefig(sheet.fig)
        plt.close(sheet.fig)
with open(name + ".pdf", "rb") as f:
    digest = hashlib.sha256(f.read()).hexdigest()
pw, ph = PAPERS[model["paper"]]
checks = {"format": "vok.drawings.v1", "units": "mm", "valid": True, "pages": len(pages), "paper": model["paper"],
          "page_mm": [pw, ph], "scale": model["scale"],
          "outside_dimensions": [model["w"], model["d"], model["h"] + model["slab"] + model["roof"]],
          "views": headings, "pdf_sha256": digest}
with open(name + ".checks.json", "w") as f:
    f.write(json.dumps(checks, indent=2, allow_nan=False))
print(json.dumps(checks, separators=(",", ":"), allow_nan=False))
