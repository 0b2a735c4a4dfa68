"""The folder layer check that Design Studio's components share (their layers/check scripts).

A component's layers are the folders of its public headers (include/<prefix>) and of its
sources (src/), each ranked once by its check, lowest first; a header directly in
include/<prefix> or a file directly in src/ is a layer of its own, named by its stem and
".hpp" (as error.hpp is). A source may include a header of its own folder or of a lower
layer; folders of one layer include each other only without a loop. The check fails on an
upward include, on any loop between folders and on a file whose folder is in no layer.
"""
import os
import re
import sys


def folder(path, ranks, check):
    """The folder (or top-level header) of a path below the include prefix or src/."""
    head = path.split("/", 1)[0] if "/" in path else path.rsplit(".", 1)[0] + ".hpp"
    if head not in ranks:
        sys.exit(f"{check}: `{path}` belongs to no layer; name its folder in the check")
    return head


def included(text, prefix, ranks):
    """The component's headers a source includes: public ones, and the private ones of src/."""
    out = []
    for header in re.findall(r'^#include "([^"]+)"', text, re.M):
        if header.startswith(prefix):
            out.append(header[len(prefix):])
        elif "/" in header and header.split("/", 1)[0] in ranks:
            out.append(header)
    return out


def edges(component, prefix, ranks, check):
    found = {}
    for base in ("include/" + prefix.rstrip("/"), "src"):
        root = os.path.join(component, base)
        for parent, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith((".hpp", ".cpp", ".inc")):
                    continue
                full = os.path.join(parent, name)
                mine = folder(os.path.relpath(full, root), ranks, check)
                with open(full, encoding="utf-8") as f:
                    for header in included(f.read(), prefix, ranks):
                        theirs = folder(header, ranks, check)
                        if theirs != mine:
                            found.setdefault((mine, theirs), []).append(
                                f"{os.path.relpath(full, component)} -> {header}")
    return found


def loops(found):
    graph = {}
    for a, b in found:
        graph.setdefault(a, set()).add(b)
    seen, stack, out = set(), [], []

    def visit(node):
        if node in stack:
            out.append(" -> ".join(stack[stack.index(node):] + [node]))
            return
        if node in seen:
            return
        seen.add(node)
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            visit(nxt)
        stack.pop()

    for node in sorted(graph):
        visit(node)
    return out


def main(component, prefix, ranks, check="layers/check"):
    """Checks `component` (its folder) whose public headers are included as `prefix`
    ("vok_design_host/"); 0 when every include goes downward without a loop."""
    found = edges(component, prefix, ranks, check)
    bad = 0
    for (a, b), where in sorted(found.items()):
        if ranks[b] > ranks[a]:
            for line in where:
                print(f"{check}: an upward include: {line}")
                bad += 1
    for loop in loops(found):
        print(f"{check}: an include loop between folders: {loop}")
        bad += 1
    return 1 if bad else 0
