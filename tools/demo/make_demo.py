#!/usr/bin/env python3
"""Renders every example picture with the zek tool and writes a contact sheet.

Usage: make_demo.py --zek build/bin/zek --examples examples --out out [--size 256]

Each examples/NAME.zek becomes out/NAME.png (rendered with the options of its
"// zek-options:" line, if any); out/index.html shows every
picture with its name and its source.  A picture that fails to render is
listed with the tool's message instead, and the script exits non-zero.
"""
import argparse
import html
import os
import subprocess
import sys
import time


# A picture may ask for compile options (theme colours, say) on a line
# "// zek-options: ..." among its leading comments.
OPTIONS_MARK = "// zek-options:"


def options_of(source):
    for line in source.splitlines():
        if not line.startswith("//"):
            break
        if line.startswith(OPTIONS_MARK):
            return line[len(OPTIONS_MARK):].split()
    return []


def render(zek, source_path, options, target, size):
    result = subprocess.run([zek, "render", source_path, "-o", target, "--size", str(size)]
                            + options, capture_output=True, text=True)
    return result.returncode, result.stderr.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zek", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--size", type=int, default=256)
    args = parser.parse_args()

    started = time.monotonic()
    os.makedirs(args.out, exist_ok=True)
    names = sorted(f[:-4] for f in os.listdir(args.examples) if f.endswith(".zek"))
    cards = []
    failures = 0
    for name in names:
        source_path = os.path.join(args.examples, name + ".zek")
        with open(source_path, encoding="ascii", errors="replace") as f:
            source = f.read()
        status, message = render(args.zek, source_path, options_of(source),
                                 os.path.join(args.out, name + ".png"), args.size)
        if status == 0:
            picture = f'<img src="{html.escape(name)}.png" width="{args.size}" height="{args.size}" alt="{html.escape(name)}">'
        else:
            failures += 1
            picture = f'<pre class="error">{html.escape(message)}</pre>'
            print(f"{name}: {message}", file=sys.stderr)
        cards.append(f'<figure>{picture}<figcaption>{html.escape(name)}</figcaption>'
                     f'<pre>{html.escape(source)}</pre></figure>')

    page = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>ZEK examples</title>
<style>
body { font-family: sans-serif; margin: 2em; background: #f4f4f4; }
main { display: flex; flex-wrap: wrap; gap: 1.5em; }
figure { background: #fff; margin: 0; padding: 1em; border-radius: 6px; width: 320px; }
img { display: block; margin: 0 auto; background:
      repeating-conic-gradient(#ddd 0% 25%, #fff 0% 50%) 50% / 16px 16px; }
figcaption { font-weight: bold; margin: .6em 0; }
pre { font-size: 11px; white-space: pre-wrap; word-break: break-all; }
.error { color: #a00; }
</style></head><body>
<h1>ZEK examples</h1>
<main>
""" + "\n".join(cards) + "\n</main></body></html>\n"
    index = os.path.join(args.out, "index.html")
    with open(index, "w", encoding="utf-8") as f:
        f.write(page)
    elapsed = time.monotonic() - started
    print(f"rendered {len(names) - failures} of {len(names)} examples at {args.size} px "
          f"in {elapsed:.1f} s")
    print(f"open {os.path.abspath(index)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
