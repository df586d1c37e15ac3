#!/usr/bin/env python3
"""Every example renders to the same bytes with every build.

Usage: examples.py EXAMPLES_DIR ZEK [ZEK ...]

Each ZEK is the command-line tool of one build (g++ and clang++, -O0 and
-O2, or a cross build for another processor); it may be a whole command
line, such as 'qemu-aarch64 -L /usr/aarch64-linux-gnu build/bin/zek'.
Every picture is rendered as PNG at 64 and 256 pixels and as raw RGBA8 and
premultiplied float32 at 96; all builds must agree byte for byte.
"""
import hashlib
import os
import shlex
import subprocess
import sys

OPTIONS_MARK = "// zek-options:"


def options_of(path):
    with open(path, encoding="ascii", errors="replace") as f:
        for line in f:
            if not line.startswith("//"):
                break
            if line.startswith(OPTIONS_MARK):
                return line[len(OPTIONS_MARK):].split()
    return []


def render(zek, path, size, fmt):
    command = shlex.split(zek) + ["render", path, "-o", "-", "--size", str(size), "--format", fmt]
    result = subprocess.run(command + options_of(path), capture_output=True)
    if result.returncode != 0:
        return "failed: " + result.stderr.decode(errors="replace").strip()
    return hashlib.sha256(result.stdout).hexdigest()


def main():
    examples, tools = sys.argv[1], sys.argv[2:]
    names = sorted(f for f in os.listdir(examples) if f.endswith(".zek"))
    if not names or len(tools) < 2:
        sys.exit("need examples and at least two builds")
    mismatches = 0
    for name in names:
        path = os.path.join(examples, name)
        for size, fmt in ((64, "png"), (256, "png"), (96, "rgba8"), (96, "pre32")):
            digests = [render(z, path, size, fmt) for z in tools]
            if any(d.startswith("failed") for d in digests) or len(set(digests)) != 1:
                mismatches += 1
                print(f"{name} {fmt} {size}:")
                for z, d in zip(tools, digests):
                    print(f"  {z}: {d}")
    checked = len(names) * 4
    print(f"{checked - mismatches} of {checked} renders identical across {len(tools)} builds")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
