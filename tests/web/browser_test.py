#!/usr/bin/env python3
"""The playground in headless Chromium against the native zek tool.

Usage: browser_test.py --zek build/bin/zek --dist web/dist --examples examples
                       [--chromium chromium] [--screenshot docs/playground.png]

Opened from the folder (file://) and from a local server (http://127.0.0.1):
- every example, loaded through the page's menu, draws the very RGBA8 bytes
  of `zek render EXAMPLE --format rgba8` at 64 and 256 pixels (with the
  options of its "// zek-options:" line); a difference names the first pixel
  that differs and both colours;
- the PNG the download button saves equals `zek render --format png`;
- a source typed into the editor that the compiler rejects shows the tool's
  own diagnostic text (caret and via-lines included) and highlights its span;
- a shared link restores the source, the options and the size, and draws the
  same bytes;
- the page reports no script error.
"""
import argparse
import base64
import functools
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "determinism"))
from devtools import Browser, DevToolsError  # noqa: E402
from examples import options_of  # noqa: E402  (an example's "// zek-options:" line)

SIZES = (64, 256)
# Rejected by the compiler inside a pasted fragment, so the diagnostic has a
# caret line and a via-line.
INVALID_SOURCE = "V3\n[B CWW$1 ]\n[A :r $B ]\n$A\n"
SHARED_SOURCE = "V3\n:C R00==0\n:y~o|WWQ@ CWWQ\n"
SHARED_OPTIONS = ["--theme", "C=#263238cc", "--seed", "7", "--profile", "icon"]


class Failure(Exception):
    pass


def native(zek, path, size, fmt, options):
    result = subprocess.run([zek, "render", path, "--format", fmt, "--size", str(size), "-o", "-", *options],
                            capture_output=True)
    if result.returncode != 0:
        raise Failure(f"zek render {path} failed: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def first_difference(page, expected, size):
    """None when the RGBA8 images agree, else a sentence naming the first pixel that differs."""
    if len(page) != len(expected):
        return f"the page drew {len(page)} bytes, the tool {len(expected)}"
    for i in range(0, len(expected), 4):
        if page[i:i + 4] != expected[i:i + 4]:
            x, y = (i // 4) % size, (i // 4) // size
            return (f"first differing pixel ({x}, {y}): page RGBA {tuple(page[i:i + 4])}, "
                    f"native RGBA {tuple(expected[i:i + 4])}")
    return None


# Runs in the page: waits until the newest source is drawn, then returns what
# the canvas was given, in base64.
READ_IMAGE = """(async () => {
  await zekPlayground.idle();
  const image = zekPlayground.image();
  const reply = zekPlayground.reply();
  let text = '';
  for (let i = 0; i < image.bytes.length; i += 0x8000)
    text += String.fromCharCode.apply(null, image.bytes.subarray(i, i + 0x8000));
  return {size: image.size, rgba: btoa(text), ok: reply.compile.ok && !!reply.render && reply.render.ok,
          reply: reply.compile.ok ? null : reply.compile};
})()"""

READ_PNG = """(async () => {
  await zekPlayground.idle();
  const bytes = await zekPlayground.png();
  if (!bytes) return null;
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
})()"""


def open_playground(browser, url):
    page = browser.open(url)
    # The module starts in a worker; the first answer means it runs.
    page.evaluate("zekPlayground.ready.then(() => zekPlayground.idle()).then(() => true)", timeout=120)
    return page


def page_image(page):
    value = page.evaluate(READ_IMAGE)
    if not value["ok"]:
        raise Failure(f"the page did not draw: {json.dumps(value['reply'])}")
    return value["size"], base64.b64decode(value["rgba"])


def check_examples(page, args, names, sizes, with_png):
    """Every example at every size; returns the number of images compared."""
    compared = 0
    for name in names:
        path = os.path.join(args.examples, name)
        options = options_of(path)
        if not page.evaluate(f"zekPlayground.loadExample({json.dumps(name)})"):
            raise Failure(f"{name} is not in the page's menu of examples")
        for size in sizes:
            page.evaluate(f"zekPlayground.setSize({size})")
            drawn, rgba = page_image(page)
            if drawn != size:
                raise Failure(f"{name}: the page drew {drawn} pixels, not {size}")
            difference = first_difference(rgba, native(args.zek, path, size, "rgba8", options), size)
            if difference:
                raise Failure(f"{name} at {size}: {difference}")
            compared += 1
        if with_png:
            png = page.evaluate(READ_PNG)
            if png is None or base64.b64decode(png) != native(args.zek, path, sizes[-1], "png", options):
                raise Failure(f"{name}: the downloaded PNG at {sizes[-1]} differs from zek render --format png")
    return compared


def type_into_editor(page, text):
    """Replaces the editor's text as a person would: focus, select all, type line by line."""
    page.evaluate("(() => { const s = document.getElementById('source'); s.focus(); s.select(); })()")
    lines = text.split("\n")
    for i, line in enumerate(lines):
        chunk = line + ("\n" if i + 1 < len(lines) else "")
        if chunk:
            page.send("Input.insertText", {"text": chunk})


def check_diagnostic(page, args):
    type_into_editor(page, INVALID_SOURCE)
    shown = page.evaluate("""(async () => {
      await zekPlayground.idle();
      return {text: document.getElementById('problem-text').textContent,
              where: document.getElementById('problem-where').textContent,
              hidden: document.getElementById('problem').hidden,
              marks: zekPlayground.marks(),
              badLines: [...document.querySelectorAll('#gutter .bad')].map((e) => e.textContent),
              editor: document.getElementById('source').value, name: zekPlayground.name()};
    })()""")
    if shown["editor"] != INVALID_SOURCE:
        raise Failure(f"the editor holds {shown['editor']!r} after typing {INVALID_SOURCE!r}")
    if shown["hidden"]:
        raise Failure("no diagnostic is shown for a rejected source")
    # The page names the source after the example it started from, as the
    # tool names it after its file.
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, shown["name"]), "w") as f:
            f.write(INVALID_SOURCE)
        zek = os.path.abspath(args.zek)
        text = subprocess.run([zek, "check", shown["name"]], cwd=folder, capture_output=True, text=True)
        as_json = subprocess.run([zek, "check", shown["name"], "--diagnostics", "json"], cwd=folder,
                                 capture_output=True, text=True)
    if text.returncode != 1:
        raise Failure(f"the invalid source is not rejected by the tool: {text.stderr}")
    if shown["text"] != text.stderr:
        raise Failure(f"the page's diagnostic differs from the tool's:\npage:\n{shown['text']}\ntool:\n{text.stderr}")
    if "via $A" not in shown["text"] or "^" not in shown["text"]:
        raise Failure(f"the diagnostic lacks its caret or via-line:\n{shown['text']}")
    diagnostic = json.loads(as_json.stderr)
    start, end = diagnostic["span"]
    if shown["marks"] != [INVALID_SOURCE[start:end]]:
        raise Failure(f"the editor highlights {shown['marks']}, not the span {INVALID_SOURCE[start:end]!r}")
    line = INVALID_SOURCE[:start].count("\n") + 1
    if shown["badLines"] != [str(line)]:
        raise Failure(f"the gutter marks lines {shown['badLines']}, not line {line}")
    if not shown["where"].startswith(f"Line {line}, column"):
        raise Failure(f"the diagnostic heading reads {shown['where']!r}")


def check_shared_link(browser, page, args):
    """Options and a source set in one tab come back from its link in another."""
    page.evaluate(f"""(() => {{
      document.getElementById('profile').value = 'icon';
      document.getElementById('profile').dispatchEvent(new Event('change'));
      document.getElementById('seed').value = '7';
      document.getElementById('seed').dispatchEvent(new Event('input'));
      document.getElementById('add-theme').click();
      const row = document.querySelector('#themes .row:last-child');
      row.querySelector('select').value = 'C';
      row.querySelector('select').dispatchEvent(new Event('change'));
      const text = row.querySelector('input[type="text"]');
      text.value = '#263238cc';
      text.dispatchEvent(new Event('input'));
      zekPlayground.setSize(96);
    }})()""")
    type_into_editor(page, SHARED_SOURCE)
    _, first = page_image(page)
    with tempfile.NamedTemporaryFile("w", suffix=".zek", delete=False) as f:
        f.write(SHARED_SOURCE)
    try:
        expected = native(args.zek, f.name, 96, "rgba8", SHARED_OPTIONS)
    finally:
        os.unlink(f.name)
    difference = first_difference(first, expected, 96)
    if difference:
        raise Failure(f"the shared picture before sharing: {difference}")
    link = page.evaluate("(async () => { await zekPlayground.idle(); document.getElementById('share').click();"
                         " await zekPlayground.idle(); return location.href; })()")
    if "#" not in link:
        raise Failure(f"the page's address holds no fragment: {link}")
    other = open_playground(browser, link)
    restored = other.evaluate("""({source: document.getElementById('source').value,
      profile: document.getElementById('profile').value, seed: document.getElementById('seed').value,
      size: document.getElementById('size').value,
      themes: [...document.querySelectorAll('#themes .row')].map((r) =>
        r.querySelector('select').value + '=' + r.querySelector('input[type="text"]').value)})""")
    want = {"source": SHARED_SOURCE, "profile": "icon", "seed": "7", "size": "96", "themes": ["C=#263238cc"]}
    if restored != want:
        raise Failure(f"the shared link restored {restored}, not {want}")
    _, second = page_image(other)
    if second != first:
        raise Failure("the shared link draws other bytes than the page it came from")
    return other


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check_difference_report():
    """The comparison names the first pixel that differs, so a failure says where."""
    a = bytes(range(16)) * 4
    b = bytearray(a)
    b[4 * 5 + 2] ^= 1  # pixel 5 of a 4 x 4 image: (1, 1)
    report = first_difference(a, bytes(b), 4)
    if report is None or not report.startswith("first differing pixel (1, 1): page RGBA (4, 5, 6, 7), "
                                               "native RGBA (4, 5, 7, 7)"):
        raise Failure(f"the difference report is wrong: {report}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zek", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--screenshot", help="also save a screenshot of the page here")
    args = parser.parse_args()
    names = sorted(f for f in os.listdir(args.examples) if f.endswith(".zek"))
    index = os.path.join(os.path.abspath(args.dist), "index.html")
    if not os.path.isfile(index):
        sys.exit(f"browser_test.py: {index} is missing: run make wasm")

    check_difference_report()
    browser = Browser(args.chromium)
    server = serve(os.path.abspath(args.dist))
    checks = []
    try:
        page = open_playground(browser, "file://" + index)
        count = check_examples(page, args, names, SIZES, with_png=True)
        checks.append(f"{count} example images from the folder identical to native")
        check_diagnostic(page, args)
        checks.append("the diagnostic of a typed source matches the tool and its span is highlighted")
        shared = check_shared_link(browser, page, args)
        checks.append("a shared link restores source, options and size")

        served = open_playground(browser, f"http://127.0.0.1:{server.server_address[1]}/index.html")
        count = check_examples(served, args, names[:3], SIZES, with_png=False)
        checks.append(f"{count} example images over http identical to native")

        for p in (page, shared, served):
            errors = p.errors()
            if errors:
                raise Failure("the page reported script errors:\n  " + "\n  ".join(errors))
        if args.screenshot:
            shot = open_playground(browser, "file://" + index)
            shot.evaluate("zekPlayground.loadExample('app_icon.zek')")
            shot.evaluate("zekPlayground.idle().then(() => new Promise((r) => requestAnimationFrame(() => r(true))))")
            shot.screenshot(args.screenshot)
            checks.append(f"screenshot saved to {args.screenshot}")
    except (Failure, DevToolsError) as failure:
        print(f"web-test: FAILED: {failure}")
        for check in checks:
            print(f"  passed: {check}")
        print(f"web-test: {len(checks)} passed, 1 failed")
        return 1
    finally:
        server.shutdown()
        browser.close()
    for check in checks:
        print(f"  passed: {check}")
    print(f"web-test: {len(checks)} passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
