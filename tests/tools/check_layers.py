#!/usr/bin/env python3
"""check_layers.py SRC: the back end's include rules, checked over the quoted includes of SRC.

A module is the first folder under SRC; the platform adapter (host/gtk) counts apart from the port
it implements (host). The rules:
- no loop of modules: they stack so that every include points down;
- the port (host) includes nothing outside itself;
- the adapter (host/gtk) includes nothing but the port and helpers.
Prints each broken rule with the files behind it and exits 1; exits 0 when all hold.

check_layers.py --self-test builds small trees that break each rule (and one that keeps them) and
checks that each is judged as it should be.
"""
import os
import re
import sys
import tempfile
from collections import defaultdict

ADAPTER = "host/gtk"
PORT = "host"
# What each bottom layer may include besides itself.
ALLOWED = {PORT: set(), ADAPTER: {PORT, "helpers"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp", ".in")


def module_of(rel):
    parts = rel.split("/")
    if "/".join(parts[:2]) == ADAPTER and len(parts) > 2:
        return ADAPTER
    return parts[0] if len(parts) > 1 else "(top)"


def edges_of(src):
    """{module: {included module: [file -> include, ...]}} for includes that name a file of SRC."""
    edges = defaultdict(lambda: defaultdict(list))
    for root, _dirs, files in os.walk(src):
        for name in files:
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            with open(path, encoding="utf-8", errors="replace") as fh:
                text = fh.read()
            for inc in INCLUDE.findall(text):
                target = inc[: -len(".in")] if inc.endswith(".in") else inc
                # Generated headers (config/build_info.hpp) live beside their template.
                if not (os.path.exists(os.path.join(src, target)) or os.path.exists(os.path.join(src, target + ".in"))):
                    continue
                a, b = module_of(rel), module_of(target)
                if a != b:
                    edges[a][b].append(f"{rel} -> {inc}")
    return edges


def loops(edges):
    """The strongly connected sets of more than one module (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    nodes = sorted(set(edges) | {b for bs in edges.values() for b in bs})

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in edges.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in nodes:
        if v not in index:
            visit(v)
    return out


def problems(src):
    edges = edges_of(src)
    found = []
    for comp in loops(edges):
        lines = [f"loop: {' <-> '.join(comp)}"]
        for a in comp:
            for b in comp:
                lines += [f"  {e}" for e in edges.get(a, {}).get(b, [])]
        found.append("\n".join(lines))
    for layer, allowed in ALLOWED.items():
        for b, files in sorted(edges.get(layer, {}).items()):
            if b not in allowed:
                found.append(f"{layer} may include only {sorted(allowed) or 'itself'}, not {b}:\n" +
                             "\n".join(f"  {e}" for e in files))
    return found


def self_test():
    cases = [
        ("layers that point down", {"host/a.hpp": "", "host/gtk/g.cpp": '#include "host/a.hpp"\n#include "helpers/h.hpp"',
                                     "helpers/h.hpp": '#include "host/a.hpp"', "app/m.cpp": '#include "host/gtk/g.hpp"',
                                     "host/gtk/g.hpp": ""}, []),
        ("a loop through three modules", {"a/x.hpp": '#include "b/y.hpp"', "b/y.hpp": '#include "c/z.hpp"',
                                          "c/z.hpp": '#include "a/x.hpp"'}, ["loop: a <-> b <-> c"]),
        ("the adapter reaching above the port", {"host/gtk/g.cpp": '#include "commands/d.hpp"', "commands/d.hpp": ""},
         ["host/gtk may include only"]),
        ("the port reaching its adapter", {"host/p.cpp": '#include "host/gtk/g.hpp"', "host/gtk/g.hpp": ""},
         ["host may include only"]),
        ("an include of a generated header", {"host/gtk/g.cpp": '#include "config/info.hpp"', "config/info.hpp.in": ""},
         ["host/gtk may include only"]),
    ]
    failed = 0
    for what, files, expected in cases:
        with tempfile.TemporaryDirectory() as src:
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
                with open(os.path.join(src, rel), "w") as fh:
                    fh.write(text + "\n")
            got = problems(src)
        ok = len(got) == len(expected) and all(any(g.startswith(e) for g in got) for e in expected)
        if not ok:
            failed += 1
            print(f"self-test failed: {what}: expected {expected}, got {got}")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = problems(sys.argv[1])
    for p in found:
        print(p)
    if not found:
        print(f"{sys.argv[1]}: no module loop; {PORT} and {ADAPTER} include only what they may")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
