#!/usr/bin/env python3
"""Checks that every #include under src/ and tools/ points down the stack.

The library is one stack of layers, each built only on the ones below it:

    kernel -> scene -> compiler, raster -> effects -> render -> api, tools

support/ and encode/ stand beside the stack: anyone may use them, and they
use nothing but support/.  The public header under include/ may be used by
anyone.  An include that goes up the stack, or sideways between two layers
of one rank (compiler and raster, api and tools), is an error, as is a
quoted include that names no file of the project.

Usage: check_layers.py [--root DIR]    (DIR defaults to the project root)
Exits 1 and names every offending line when the stack is broken.
"""

import argparse
import os
import re
import sys

# (folder prefix, layer name, rank).  The first matching prefix wins.
LAYERS = [
    ("src/kernel/", "kernel", 0),
    ("src/scene/", "scene", 1),
    ("src/compiler/", "compiler", 2),
    ("src/raster/", "raster", 2),
    ("src/effects/", "effects", 3),
    ("src/render/", "render", 4),
    ("src/api/", "api", 5),
    ("tools/", "tools", 5),
]
BESIDE = {"src/support/": "support", "src/encode/": "encode"}
PUBLIC = "include/"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def place(path):
    """(layer name, rank) of a project file; rank None for beside/public."""
    for prefix, name in BESIDE.items():
        if path.startswith(prefix):
            return name, None
    if path.startswith(PUBLIC):
        return "public", None
    for prefix, name, rank in LAYERS:
        if path.startswith(prefix):
            return name, rank
    return None, None


def resolve(root, including, target):
    """The project path an include names, or None."""
    for base in ("src", "include", os.path.dirname(including)):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


def allowed(source, target):
    src_name, src_rank = place(source)
    dst_name, dst_rank = place(target)
    if dst_name == "public":
        return True
    if src_name in BESIDE.values():
        # Beside the stack: support uses only itself, encode support and itself.
        return dst_name == "support" or dst_name == src_name
    if dst_name in BESIDE.values():
        return True
    if dst_rank is None or src_rank is None:
        return False
    return dst_name == src_name or dst_rank < src_rank


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    root = os.path.abspath(parser.parse_args().root)
    problems = []
    checked = 0
    for top in ("src", "tools"):
        for folder, _, files in sorted(os.walk(os.path.join(root, top))):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                if place(path)[0] is None:
                    problems.append("%s: in no layer" % path)
                    continue
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        checked += 1
                        target = resolve(root, path, m.group(1))
                        if target is None:
                            problems.append("%s:%d: \"%s\" names no file of the project"
                                            % (path, number, m.group(1)))
                        elif not allowed(path, target):
                            problems.append("%s:%d: %s (%s) may not include %s (%s)"
                                            % (path, number, path, place(path)[0], target,
                                               place(target)[0]))
    for p in problems:
        print("check_layers: " + p, file=sys.stderr)
    if problems:
        return 1
    print("check_layers: %d includes follow the stack" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
