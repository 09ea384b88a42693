#!/usr/bin/env python3
"""Checks the include graph of src/ against the layer order of src/common/layers.h.

An include may point to the same folder, to a folder of an earlier layer, or to another folder of
the same layer as long as the folders of that layer form no cycle. Prints each offending include
and exits 1 when there is one.
"""
import os
import re
import sys

RANK = {
    "common": 1, "platform": 2, "cli": 3, "client": 3, "store": 4, "flow": 5,
    "site": 6, "collect": 6, "user": 6, "admin": 6, "analysis": 6, "sched": 6, "report": 6,
    "domain": 6, "engine": 6,
    "app": 7, "tools": 8,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def edges(src):
    out = []
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(root, name)
            folder = os.path.relpath(path, src).split(os.sep)[0]
            with open(path, encoding="utf-8") as f:
                for target in INCLUDE.findall(f.read()):
                    if target != folder:
                        out.append((folder, target, os.path.relpath(path, os.path.dirname(src))))
    return out


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    bad = 0
    graph = {}
    for folder, target, path in edges(os.path.normpath(src)):
        if folder not in RANK or target not in RANK:
            print(f"{path}: folder '{folder if folder not in RANK else target}' has no layer")
            bad += 1
            continue
        if RANK[target] > RANK[folder]:
            print(f"{path}: {folder} (layer {RANK[folder]}) includes {target} (layer {RANK[target]})")
            bad += 1
        elif RANK[target] == RANK[folder]:
            graph.setdefault(folder, set()).add(target)
    cycle = find_cycle(graph)
    if cycle:
        print("include cycle between folders: " + " -> ".join(cycle))
        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
