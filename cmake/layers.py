#!/usr/bin/env python3
"""The layer check of a component's sources, and the measure of the loops between its units.

A component is a folder with its public headers in include/<namespace>/ and its private
sources in src/ (lib/ for the program itself). Its units are the folders of those two roots: a
file's unit is the first folder of its path below its root, and a file directly in a root is a
unit of its own, named by its stem (error.hpp and error.cpp are the unit `error`; a folder and
a top-level file of one name are one unit). The includes counted are those of the component's
own files: "<namespace>/..." names a public header, and any other quoted include that names an
existing file of the private root, read from the including file's folder or from the root.

A component's layers/check gives its layers, lowest first, each a list of units, and calls
main(). The check fails
  - on an upward include: a unit including a unit of a higher layer;
  - on a loop: units that include each other, at any length and within one layer too (the
    loop is printed with one include of each of its steps);
  - on a unit in no layer, and on a name in the layers that no file belongs to;
  - on whatever the component's own rule (extra) answers.

Run as a program it measures instead of checking:
  layers.py loops [COMPONENT ...]   each component's units and the sets of them in a loop (the
                                    strongly connected sets), every component of the tree
                                    when none is named; exits 0
  layers.py tree                    fails on a loop in a component that has no layers/check of
                                    its own (a component with one is held by it)
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCES = (".hpp", ".cpp")


class Component:
    """A component's folder, its namespace and its private root."""

    def __init__(self, folder, namespace=None, private=None):
        self.folder = os.path.abspath(folder)
        include = os.path.join(self.folder, "include")
        if namespace is None:
            names = sorted(n for n in os.listdir(include) if os.path.isdir(os.path.join(include, n)))
            namespace = names[0]
        self.namespace = namespace
        if private is None:
            private = "src" if os.path.isdir(os.path.join(self.folder, "src")) else "lib"
        self.public = os.path.join(include, namespace)
        self.private = os.path.join(self.folder, private)

    def files(self):
        """Each source file: its full path, its path below its root."""
        for root in (self.public, self.private):
            for parent, folders, names in os.walk(root):
                folders.sort()
                for name in sorted(names):
                    if name.endswith(SOURCES):
                        full = os.path.join(parent, name)
                        yield full, os.path.relpath(full, root)

    def target(self, parent, header):
        """The path below its root of a file of this component an include names, or None."""
        prefix = self.namespace + "/"
        if header.startswith(prefix):
            return header[len(prefix):]
        for base in (parent, self.private):
            full = os.path.normpath(os.path.join(base, header))
            if full.startswith(self.private + os.sep) and os.path.isfile(full):
                return os.path.relpath(full, self.private)
        return None

    def shown(self, full):
        return os.path.relpath(full, self.folder)


def unit(path):
    """The unit of a path below a component's root: its first folder, or a top file's stem."""
    if "/" in path:
        return path.split("/", 1)[0]
    return path.rsplit(".", 1)[0]


def graph(component):
    """The units of each file, and every include from one unit into another with where it is."""
    members, edges = {}, {}
    for full, own in component.files():
        mine = unit(own)
        members.setdefault(mine, []).append(component.shown(full))
        with open(full, encoding="utf-8") as f:
            text = f.read()
        for header in INCLUDE.findall(text):
            path = component.target(os.path.dirname(full), header)
            if path is None:
                continue
            theirs = unit(path)
            if theirs != mine:
                edges.setdefault((mine, theirs), []).append(f"{component.shown(full)} -> {header}")
    return members, edges


def strongly_connected(nodes, edges):
    """The sets of two or more nodes that reach each other, each sorted, smallest first."""
    after = {n: sorted({b for a, b in edges if a == n}) for n in nodes}
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on.add(node)
        for nxt in after.get(node, ()):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return sorted(out)


def shortest_cycle(group, edges):
    """A shortest loop through the group's first unit, staying within the group."""
    start, inside = group[0], set(group)
    came = {start: None}
    queue = [start]
    for node in queue:
        for a, b in sorted(edges):
            if a != node or b not in inside:
                continue
            if b == start:
                path = [node]
                while came[path[-1]] is not None:
                    path.append(came[path[-1]])
                return list(reversed(path)) + [start]
            if b not in came:
                came[b] = node
                queue.append(b)
    return [start]


def check(component, layers, extra=None):
    """The failures of a component against its layers, lowest first: a list of lines."""
    ranks = {}
    for rank, names in enumerate(layers):
        for name in names:
            ranks[name.rsplit(".", 1)[0] if name.endswith(SOURCES) else name] = rank
    members, edges = graph(component)
    out = []
    for name in sorted(members):
        if name not in ranks:
            out.append(f"{members[name][0]} belongs to no layer: name its unit `{name}` in the check")
    for name in sorted(ranks):
        if name not in members:
            out.append(f"`{name}` is in a layer but no file belongs to it: take it out of the check")
    for (a, b), where in sorted(edges.items()):
        if a in ranks and b in ranks and ranks[b] > ranks[a]:
            for line in where:
                out.append(f"an upward include: {line} ({a} is in layer {ranks[a]}, {b} in layer "
                           f"{ranks[b]})")
    for group in strongly_connected(members, edges):
        cycle = shortest_cycle(group, edges)
        out.append(f"an include loop: {' -> '.join(cycle)}")
        for a, b in zip(cycle, cycle[1:]):
            out.append(f"  {edges[(a, b)][0]}")
        if len(group) > len(cycle) - 1:
            out.append(f"  (the loop's units: {', '.join(group)})")
    if extra is not None:
        out.extend(extra(component))
    return out


def main(check_file, layers, namespace=None, private=None, extra=None):
    """Runs a component's check: the component above the check's folder, or the one given."""
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(check_file)))
    failures = check(Component(folder, namespace, private), layers, extra)
    for line in failures:
        print(f"layers/check: {line}" if not line.startswith("  ") else line)
    return 1 if failures else 0


def components(root=ROOT):
    """Every component of the tree: a folder with one namespace under include/ and sources."""
    found = []
    for parent, folders, _ in os.walk(root):
        folders[:] = sorted(f for f in folders if f not in (
            "build", "node_modules", "tests", "web", ".git", "include", "bench", "examples"))
        include = os.path.join(parent, "include")
        if not os.path.isdir(include) or parent == root:
            continue
        names = [n for n in os.listdir(include) if os.path.isdir(os.path.join(include, n))]
        private = [p for p in ("src", "lib") if os.path.isdir(os.path.join(parent, p))]
        if len(names) == 1 and private:
            found.append(parent)
    return found


def loops(folders):
    for folder in folders:
        component = Component(folder)
        members, edges = graph(component)
        groups = strongly_connected(members, edges)
        looped = sum(len(g) for g in groups)
        name = os.path.relpath(component.folder)
        print(f"{name}: {looped} of {len(members)} units in a loop" +
              "".join(f"\n  {{{', '.join(g)}}}" for g in groups))
    return 0


def tree(root=ROOT):
    """The failures of the whole tree: loops in components without a check of their own (a
    component with one is held by it)."""
    out = []
    for folder in components(root):
        if os.path.exists(os.path.join(folder, "layers", "check")):
            continue
        name = os.path.relpath(folder, root)
        members, edges = graph(Component(folder))
        for group in strongly_connected(members, edges):
            cycle = shortest_cycle(group, edges)
            out.append(f"{name}: an include loop: {' -> '.join(cycle)}")
            out.extend(f"  {edges[(a, b)][0]}" for a, b in zip(cycle, cycle[1:]))
    return out


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "loops":
        sys.exit(loops(sys.argv[2:] or components()))
    if len(sys.argv) == 2 and sys.argv[1] == "tree":
        lines = tree()
        for line in lines:
            print(f"layers: {line}" if not line.startswith("  ") else line)
        sys.exit(1 if lines else 0)
    sys.exit("usage: layers.py loops [COMPONENT ...] | layers.py tree")
