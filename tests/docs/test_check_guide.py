#!/usr/bin/env python3
"""The guide checker must bite: run over the fixture in tests/docs/fixture/,
whose guide and compiler sources hold one of each fault, it must report
exactly these problems; with --update it must render the pictures, after
which only the faults that are not about picture bytes remain.

The unit-test binary compiles every .cpp file below tests/, so the fixture's
compiler source is kept as raise.cpp.fixture and takes its real name in a
scratch copy of the fixture, where all the runs happen.

Usage: test_check_guide.py ZEK
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_guide.py")
FIXTURE = os.path.join(HERE, "fixture")

# Everything the fixture gets wrong, in the order the checker reports it.
EXPECTED = [
    "docs/guide/page.md:18: the source is rejected: <stdin>:1:4: error: token ends where a "
    "measurement is expected [section 3, malformed, geometry]",
    "docs/guide/page.md:26: images/wrong.png differs from the rendered picture (run with --update)",
    "docs/guide/page.md:33: images/missing.png does not exist (run with --update)",
    "docs/guide/page.md:38: picture size 300 is not one of (96, 128)",
    "docs/guide/page.md:38: images/big.png is not shown in docs/guide/page.md",
    "docs/guide/page.md:43: images/hidden.png does not exist (run with --update)",
    "docs/guide/page.md:43: images/hidden.png is not shown in docs/guide/page.md",
    "docs/guide/page.md:55: the tool prints 'error: token ends where a measurement is expected "
    "[section 3, malformed, geometry]'",
    "docs/guide/page.md:58: the source compiles, but the block expects a diagnostic",
    "docs/guide/page.md:66: an error block must be followed by a text block with the diagnostic",
    "docs/guide/page.md:31: link to a missing file: images/missing.png",
    "docs/guide/page.md:70: link to a missing file: nothing.md",
    "docs/guide/page.md:71: link to a missing anchor: #squares",
    "docs/guide/page.md:72: link to a missing anchor: sections.md#nowhere",
    "docs/guide/sections.md:7: link to a missing anchor: page.md#paths",
    "docs/guide/sections.md:6: section 2 has a second entry",
    "docs/guide/sections.md: section 45c.4 (cited at src/compiler/frame/raise.cpp:8) has no entry",
    "docs/guide/sections.md:10: section 9 is not cited by any diagnostic of the compiler",
    "docs/guide/sections.md:8: the entry of section 7.2 links to nothing",
    "docs/guide/images/stale.png: no block of the guide draws this picture",
]

# The problems about picture bytes, which --update repairs.
REPAIRED = {EXPECTED[1], EXPECTED[2], EXPECTED[5], EXPECTED[10]}


def run(zek, root, *extra):
    result = subprocess.run([sys.executable, CHECKER, "--zek", zek, "--root", root] + list(extra),
                            capture_output=True, text=True, timeout=600)
    return result.returncode, [l for l in result.stdout.split("\n") if l]


def compare(what, got, expected):
    if got == expected:
        return 0
    print(f"{what}: the checker reported")
    for line in got:
        print(("  " if line in expected else "+ ") + line)
    for line in expected:
        if line not in got:
            print("- " + line)
    return 1


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    zek = os.path.abspath(sys.argv[1])
    failures = 0

    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "fixture")
        shutil.copytree(FIXTURE, root)
        for folder, _, files in os.walk(root):
            for name in files:
                if name.endswith(".cpp.fixture"):
                    path = os.path.join(folder, name)
                    os.rename(path, path[:-len(".fixture")])

        code, lines = run(zek, root)
        if code != 1:
            print(f"fixture: exit status {code}, expected 1")
            failures += 1
        failures += compare("fixture", lines, EXPECTED)

        _, updated = run(zek, root, "--update")
        images = os.path.join(root, "docs", "guide", "images")
        for name in ("wrong.png", "missing.png", "hidden.png"):
            with open(os.path.join(images, name), "rb") as f:
                if not f.read(8) == b"\x89PNG\r\n\x1a\n":
                    print(f"--update did not render {name}")
                    failures += 1
        remaining = [l for l in EXPECTED if l not in REPAIRED]
        failures += compare("fixture after --update", updated, remaining)
        code, again = run(zek, root)
        if code != 1:
            print(f"fixture after --update: exit status {code}, expected 1")
            failures += 1
        failures += compare("fixture checked again after --update", again, remaining)

    if failures == 0:
        print(f"the checker reports all {len(EXPECTED)} faults of the fixture")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
