#!/usr/bin/env python3
"""Checks that the folders under src/ form layers without a cycle.

A folder may include its own headers, folders of a lower layer, and folders
of its own layer as long as no cycle forms. Prints every wrong include and
exits 1 when there is one."""
import os
import re
import sys

LAYERS = [
    ["platform"],
    ["system", "core", "ui"],
    ["net", "service", "lines"],
    ["dialup"],
    ["supervision", "account", "settings"],
    ["app"],
]
RANK = {name: i for i, layer in enumerate(LAYERS) for name in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def main(src):
    wrong = []
    edges = {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in RANK:
            wrong.append(f"src/{folder}: folder has no layer")
            continue
        for root, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                with open(os.path.join(root, name), encoding="utf-8") as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    if target == folder:
                        continue
                    where = os.path.relpath(os.path.join(root, name), os.path.dirname(src))
                    if target not in RANK:
                        wrong.append(f"{where}: includes unknown folder {target}/")
                    elif RANK[target] > RANK[folder]:
                        wrong.append(f"{where}: {folder}/ includes {target}/ of a higher layer")
                    else:
                        edges.setdefault(folder, {}).setdefault(target, where)
    # Folders of one layer may include each other one way only.
    state = {}

    def visit(node, trail):
        state[node] = 1
        for nxt, where in edges.get(node, {}).items():
            if state.get(nxt) == 1:
                cycle = trail[trail.index(nxt):] + [nxt] if nxt in trail else [node, nxt]
                wrong.append(f"{where}: include cycle " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")))
