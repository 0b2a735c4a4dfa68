#!/usr/bin/env python3
"""The peak memory an office file costs the served program, with hostile files: a docx whose
main part unpacks to 250 MiB (a few hundred kB packed), a workbook whose worksheet unpacks to
about 116 MB, read and edited through POST /rpc ("resource" file_read and file_edit, as the
page or a paired device asks), and eight reads of the docx at once.

Each case runs in a fresh `vok-desktop --serve` on one store, so the process's peak resident
memory (VmHWM) is the case's own; the growth is that peak less the resident memory before the
case's first call. Targets (the office issue's): growth at most 2 x the largest part's
unpacked size, and at most 512 MiB whatever several calls do at once.

Usage: bench/office_memory.py [--program P] [--cases docx-read,docx-edit,xlsx-edit,docx-8]

Reports, does not gate.
"""
import argparse
import json
import os
import sys
import tempfile
import threading
import time
import urllib.request
import zipfile

from served import Served

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("--program", default=os.path.join(root, "build/default/src/vok-desktop"))
parser.add_argument("--cases", default="docx-read,docx-edit,xlsx-edit,docx-8")
args = parser.parse_args()

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
S = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PR = "http://schemas.openxmlformats.org/package/2006/relationships"
CT = "http://schemas.openxmlformats.org/package/2006/content-types"
MIB = 1 << 20


def write_docx(path, unpacked):
    """A document of short paragraphs whose main part is `unpacked` bytes."""
    head = f'<?xml version="1.0"?><w:document xmlns:w="{W}"><w:body>'
    tail = "<w:sectPr/></w:body></w:document>"
    para = "<w:p><w:r><w:t>The same line of text, again and again.</w:t></w:r></w:p>"
    count = (unpacked - len(head) - len(tail)) // len(para)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("[Content_Types].xml",
                   f'<Types xmlns="{CT}"><Override PartName="/word/document.xml" ContentType='
                   '"application/vnd.openxmlformats-officedocument.wordprocessingml.document.'
                   'main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   f'<Relationships xmlns="{PR}"><Relationship Id="rId1" Type="{R}/'
                   'officeDocument" Target="word/document.xml"/></Relationships>')
        with z.open("word/document.xml", "w", force_zip64=True) as out:
            out.write(head.encode())
            chunk = (para * 10000).encode()
            for _ in range(count // 10000):
                out.write(chunk)
            out.write((para * (count % 10000)).encode())
            out.write(tail.encode())
    return count * len(para) + len(head) + len(tail)


def write_xlsx(path, unpacked):
    """A workbook of one sheet of numbered rows whose worksheet is about `unpacked` bytes."""
    head = f'<?xml version="1.0"?><worksheet xmlns="{S}" xmlns:r="{R}"><sheetData>'
    tail = "</sheetData></worksheet>"
    size = len(head) + len(tail)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("[Content_Types].xml",
                   f'<Types xmlns="{CT}"><Override PartName="/xl/workbook.xml" ContentType='
                   '"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
                   '</Types>')
        z.writestr("_rels/.rels",
                   f'<Relationships xmlns="{PR}"><Relationship Id="rId1" Type="{R}/'
                   'officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml",
                   f'<workbook xmlns="{S}" xmlns:r="{R}"><sheets><sheet name="Data" sheetId="1" '
                   'r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   f'<Relationships xmlns="{PR}"><Relationship Id="rId1" Type="{R}/worksheet" '
                   'Target="worksheets/sheet1.xml"/></Relationships>')
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as out:
            out.write(head.encode())
            r = 1
            while size < unpacked:
                row = "".join(f'<c r="{c}{r}"><v>{r * 7 + i}</v></c>'
                              for i, c in enumerate("ABCDEFGHIJ"))
                text = f'<row r="{r}">{row}</row>'.encode()
                out.write(text)
                size += len(text)
                r += 1
            out.write(tail.encode())
    return size


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                out[name] = int(rest.split()[0]) * 1024
    return out


def call(served, params):
    request = urllib.request.Request(
        served.base + "/rpc", data=json.dumps({"method": "resource", "params": params}).encode(),
        headers={"content-type": "application/json", "x-vok-token": served.token})
    with urllib.request.urlopen(request, timeout=600) as answer:
        return json.loads(answer.read())


def case(name, folder, files, run):
    store = os.path.join(folder, "store")
    with Served(args.program, store, folder, os.path.join(root, "scripts/demo/model.json")) as s:
        location = s.rpc("summary", {})["location"]
        listed = s.rpc("resource", {"ref": {"location": location, "kind": "file", "id": ""},
                                    "operation": {"kind": "files", "input": None}})
        largest = 0
        for file_name, (writer, unpacked) in files.items():
            target = os.path.join(listed["root"], file_name)
            if not os.path.exists(target):
                writer(target, unpacked)
            largest = max(largest, unpacked)
        pid = s.child.pid
        before = status(pid)["VmRSS"]
        began = time.perf_counter()
        answers = run(s, location)
        took = time.perf_counter() - began
        peak = status(pid)["VmHWM"]
        growth = peak - before
        print(f"{name:10} packed {sum(os.path.getsize(os.path.join(listed['root'], f)) for f in files) / 1e3:7.0f} kB, "
              f"largest part {largest / MIB:6.1f} MiB: growth {growth / MIB:7.1f} MiB "
              f"({growth / largest:4.2f} x the part; targets 2 x and 512 MiB), {took:6.1f} s; "
              + ", ".join(answers))


def op(location, file_name, kind, input_value):
    return {"ref": {"location": location, "kind": "file", "id": file_name},
            "operation": {"kind": kind, "input": input_value}}


def outcome(answer):
    if not answer.get("ok"):
        return "refused: " + str(answer.get("error"))[:90]
    result = answer.get("result") or {}
    if isinstance(result, dict) and result.get("why"):
        return "not read: " + str(result["why"])[:90]
    return "ok"


DOCX = {"big.docx": (write_docx, 250 * MIB)}
XLSX = {"big.xlsx": (write_xlsx, 116 * 1000 * 1000)}

with tempfile.TemporaryDirectory() as folder:
    chosen = args.cases.split(",")
    if "docx-read" in chosen:
        case("docx-read", folder, DOCX,
             lambda s, loc: [outcome(call(s, op(loc, "big.docx", "file_read", None)))])
    if "docx-edit" in chosen:
        case("docx-edit", folder, DOCX, lambda s, loc: [outcome(call(
            s, op(loc, "big.docx", "file_edit", {"edits": [{"block": 1, "text": "Changed."}]})))])
    if "xlsx-edit" in chosen:
        case("xlsx-edit", folder, XLSX, lambda s, loc: [outcome(call(
            s, op(loc, "big.xlsx", "file_edit", {"edits": [{"cell": "B2", "value": 5}]})))])
    if "docx-8" in chosen:
        def eight(s, loc):
            results = [None] * 8

            def one(i):
                results[i] = outcome(call(s, op(loc, "big.docx", "file_read", None)))
            threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return results
        case("docx-8", folder, DOCX, eight)
