#!/usr/bin/python3
"""Writes two tiny variable TrueType fonts whose line metrics move with their weight.

    variable_metrics_font.py FOLDER    writes FOLDER/hhea.ttf and FOLDER/typo.ttf

Both have one glyph ("x"), 1,000 units per em, a wght axis from 100 (the default) to 900, a
horizontal header of ascender 800, descender -200 and line gap 0, OS/2 typographic metrics of
700, -300 and 100, and metric variations (MVAR) that at weight 900 add 200 to the ascender,
-100 to the descender and 100 to the line gap (half of each at weight 500). typo.ttf asks for
its typographic metrics (USE_TYPO_METRICS); hhea.ttf does not, so its horizontal header holds.
"""
import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables import otTables as ot
from fontTools.varLib import builder

USE_TYPO_METRICS = 1 << 7
REGULAR = 1 << 6


def variable_font(path, use_typo_metrics):
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "x"])
    fb.setupCharacterMap({ord("x"): "x"})
    pen = TTGlyphPen(None)
    pen.moveTo((100, 0))
    pen.lineTo((100, 500))
    pen.lineTo((400, 500))
    pen.lineTo((400, 0))
    pen.closePath()
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph(), "x": pen.glyph()})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "x": (500, 100)})
    fb.setupHorizontalHeader(ascent=800, descent=-200, lineGap=0)
    fb.setupNameTable({"familyName": "Variable Metrics", "styleName": "Regular"})
    fb.setupOS2(version=4, sTypoAscender=700, sTypoDescender=-300, sTypoLineGap=100,
                usWinAscent=900, usWinDescent=300, usWeightClass=100, fsType=0,
                fsSelection=REGULAR | (USE_TYPO_METRICS if use_typo_metrics else 0))
    fb.setupPost()
    fb.setupFvar(axes=[("wght", 100, 100, 900, "Weight")], instances=[])
    # FreeType treats a TrueType font as variable only with glyph variations, here none.
    gvar = newTable("gvar")
    gvar.version = 1
    gvar.reserved = 0
    gvar.variations = {name: [] for name in fb.font.getGlyphOrder()}
    fb.font["gvar"] = gvar
    # One region, from the default weight to 900, carrying the three line metrics' deltas.
    regions = builder.buildVarRegionList([{"wght": (0.0, 1.0, 1.0)}], ["wght"])
    deltas = builder.buildVarData([0], [[200], [-100], [100]], optimize=False)
    records = []
    for index, tag in enumerate(["hasc", "hdsc", "hlgp"]):
        record = ot.MetricsValueRecord()
        record.ValueTag = tag
        record.VarIdx = index
        records.append(record)
    mvar = ot.MVAR()
    mvar.Version = 0x00010000
    mvar.Reserved = 0
    mvar.VarStore = builder.buildVarStore(regions, [deltas])
    mvar.ValueRecordSize = 8
    mvar.ValueRecordCount = len(records)
    mvar.ValueRecord = records
    table = newTable("MVAR")
    table.table = mvar
    fb.font["MVAR"] = table
    fb.save(path)


if __name__ == "__main__":
    folder = sys.argv[1]
    variable_font(os.path.join(folder, "hhea.ttf"), False)
    variable_font(os.path.join(folder, "typo.ttf"), True)
