#!/usr/bin/env python3
"""Builds one table program several ways and checks that every build prints
the same bytes.

The library promises the same numeric results whatever compiler and
optimisation level built it.  A table program prints the bit patterns of many
results; this script compiles it together with the library sources under
each compiler at each level (and, with --variant, once more with each extra
flag, such as a define that selects another code path), runs every build and
compares the outputs byte for byte.  A compiler that cannot be found is a failure, not a skip: a
missing build would silently weaken the check.

Usage:
  cross_build.py --root DIR --out DIR --program FILE [--compiler CXX]...
                 [--level FLAG]... [--variant FLAG]... SOURCE...

SOURCE and FILE are paths or glob patterns relative to --root (absolute paths
work too); every pattern must match at least one file.  The builds go to
--out, which should be inside the build tree.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys

# Flags every build gets: the determinism settings of the library build,
# the language level, and the library's include roots.
COMMON_FLAGS = ["-std=c++20", "-ffp-contract=off", "-fno-fast-math"]
INCLUDE_DIRS = ["src", "include"]
DEFAULT_COMPILERS = ["g++", "clang++"]
DEFAULT_LEVELS = ["-O0", "-O2"]
# Generous bounds so a hung build or program fails instead of stalling ctest.
COMPILE_SECONDS = 600
RUN_SECONDS = 300


def fail(message):
    print("cross_build: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def expand(root, patterns):
    files = []
    for pattern in patterns:
        full = pattern if os.path.isabs(pattern) else os.path.join(root, pattern)
        matches = sorted(glob.glob(full))
        if not matches:
            fail("no file matches %r" % pattern)
        files.extend(matches)
    return files


def build_name(compiler, level, variant):
    safe = "".join(ch if ch.isalnum() else "_" for ch in os.path.basename(compiler) + variant)
    return "%s%s" % (safe, level.replace("-", "_"))


def build_and_run(compiler, level, variant, root, sources, out_dir):
    name = build_name(compiler, level, variant)
    binary = os.path.join(out_dir, name)
    command = [compiler] + COMMON_FLAGS + [level] + ([variant] if variant else [])
    command += ["-I" + os.path.join(root, d) for d in INCLUDE_DIRS]
    command += sources + ["-o", binary, "-lm"]
    print("cross_build: " + " ".join(command), flush=True)
    result = subprocess.run(command, capture_output=True, text=True, timeout=COMPILE_SECONDS)
    if result.returncode != 0:
        fail("%s %s %s does not compile:\n%s" % (compiler, level, variant, result.stderr))
    run = subprocess.run([binary], capture_output=True, timeout=RUN_SECONDS)
    if run.returncode != 0:
        fail("%s exited with %d:\n%s" % (name, run.returncode, run.stderr.decode(errors="replace")))
    if not run.stdout:
        fail("%s printed nothing" % name)
    with open(os.path.join(out_dir, name + ".txt"), "wb") as f:
        f.write(run.stdout)
    return name, run.stdout


def first_difference(a, b):
    lines_a = a.splitlines()
    lines_b = b.splitlines()
    for i, (x, y) in enumerate(zip(lines_a, lines_b)):
        if x != y:
            return i + 1, x.decode(errors="replace"), y.decode(errors="replace")
    n = min(len(lines_a), len(lines_b))
    return n + 1, "<%d lines>" % len(lines_a), "<%d lines>" % len(lines_b)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True, help="project root (include roots and relative paths)")
    parser.add_argument("--out", required=True, help="directory for the builds and their outputs")
    parser.add_argument("--program", required=True, help="the table program, with its own main")
    parser.add_argument("--compiler", action="append", help="C++ compiler (repeatable)")
    parser.add_argument("--level", action="append", help="optimisation flag (repeatable)")
    parser.add_argument("--variant", action="append", default=[],
                        help="extra flag for a further build at each compiler and level (repeatable)")
    parser.add_argument("sources", nargs="+", help="library sources or glob patterns")
    args = parser.parse_args()

    root = os.path.abspath(args.root)
    compilers = args.compiler or DEFAULT_COMPILERS
    levels = args.level or DEFAULT_LEVELS
    program = expand(root, [args.program])
    sources = program + expand(root, args.sources)

    missing = [c for c in compilers if shutil.which(c) is None]
    if missing:
        fail("compiler not found: " + ", ".join(missing))

    os.makedirs(args.out, exist_ok=True)
    variants = [""] + args.variant
    outputs = [build_and_run(c, l, v, root, sources, args.out)
               for v in variants for c in compilers for l in levels]

    reference_name, reference = outputs[0]
    differing = 0
    for name, output in outputs[1:]:
        if output != reference:
            differing += 1
            line, ours, theirs = first_difference(reference, output)
            print("cross_build: %s differs from %s at line %d:\n  %s\n  %s"
                  % (name, reference_name, line, ours, theirs), file=sys.stderr)
    if differing:
        fail("%d of %d builds differ" % (differing, len(outputs) - 1))
    print("cross_build: %d builds agree on %d lines" % (len(outputs), reference.count(b"\n")))


if __name__ == "__main__":
    main()
