#!/usr/bin/env python3
"""Keeps the language guide in docs/guide/ honest.

Every fenced block of the guide whose info string is `zek` is a whole ZEK
source and must compile.  A block whose first line is the comment

    // picture: images/NAME.png SIZE

is rendered at SIZE pixels (96 or 128) and must give exactly the bytes of
the committed file docs/guide/images/NAME.png, which the same Markdown file
must show.  A block marked `zek-error` must be rejected, and the next fenced
block, marked `text`, holds what the tool prints from `error:` on: its first
line is compared with the first line of the diagnostic and any further lines
with the lines that follow it (the source line, the underline, via-lines).
A comment line `// zek-options: ...` in a block adds command-line options
(--host, --theme, --profile, --revision, --seed) to every run of the block.

Besides the blocks it checks that
  - every section number that the compiler can cite (the section string
    literal of every compile_fail, record_diagnostic and fail_* call under
    src/compiler/) has exactly one entry in docs/guide/sections.md, and every
    entry names a section the compiler cites and links to a place that exists;
  - every relative link and image of the guide resolves, anchors included;
  - every file in docs/guide/images/ is the picture of some block.

Usage: check_guide.py [--zek PATH] [--root DIR] [--update]
  --root    the repository (default: two folders above this script)
  --zek     the command-line tool (default: ROOT/build/bin/zek)
  --update  re-render the pictures instead of comparing them
Prints one line per problem and exits 1 when there is any.
"""

import argparse
import os
import re
import subprocess
import sys

GUIDE = os.path.join("docs", "guide")
COMPILER = os.path.join("src", "compiler")
PICTURE = re.compile(r"^// picture: (images/[A-Za-z0-9_-]+\.png) ([0-9]+)$")
PICTURE_SIZES = (96, 128)
OPTIONS_MARK = "// zek-options:"
FENCE = re.compile(r"^(```+|~~~+)\s*([^\s`]*)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
HTML_ANCHOR = re.compile(r"<a\s+(?:id|name)=\"([^\"]+)\"")
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
INLINE_CODE = re.compile(r"(`+)(?:(?!\1).)+?\1", re.S)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
SECTION = re.compile(r"^[0-9]+[a-z]?(?:\.[0-9]+)*$")
SECTION_ROW = re.compile(r"^\|\s*([0-9]+[a-z]?(?:\.[0-9]+)*)\s*\|(.*)\|\s*$")
# The functions that raise a diagnostic with a section reference.
RAISING_CALL = re.compile(r"^(?:compile_fail|record_diagnostic\w*|fail_\w+)$")
# C++ tokens: comments, string and character literals, identifiers, the rest.
CPP_TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|'
                       r"[A-Za-z_]\w*|\S", re.S)


class Problems:
    def __init__(self):
        self.lines = []

    def add(self, where, message):
        self.lines.append(f"{where}: {message}")


# ---------------------------------------------------------------------------
# Markdown
# ---------------------------------------------------------------------------

def slug(heading):
    """The anchor a Markdown renderer gives a heading (GitHub's rule)."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links keep their text
    text = text.replace("`", "").lower()
    text = re.sub(r"[^a-z0-9 _-]", "", text)
    return text.replace(" ", "-")


class Block:
    def __init__(self, path, line, info, lines):
        self.path, self.line, self.info, self.lines = path, line, info, lines

    def source(self):
        return "".join(l + "\n" for l in self.lines)

    def options(self):
        found = []
        for l in self.lines:
            if l.startswith(OPTIONS_MARK):
                found += l[len(OPTIONS_MARK):].split()
        return found


class Page:
    """One Markdown file: its fenced blocks, anchors and links."""

    def __init__(self, path, rel):
        self.path, self.rel = path, rel
        self.blocks, self.anchors, self.links, self.text_lines = [], set(), [], []
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        seen = {}
        fence = None
        paragraph = []  # (line number, text) of the run of prose lines being read
        for number, line in enumerate(lines, 1):
            if fence is not None:
                if line.strip().startswith(fence[0]) and not line.strip()[len(fence[0]):].strip():
                    self.blocks.append(Block(rel, fence[1], fence[2], fence[3]))
                    fence = None
                else:
                    fence[3].append(line)
                continue
            opener = FENCE.match(line)
            if opener or not line.strip():
                self.find_links(paragraph)
                paragraph = []
                if opener:
                    fence = (opener.group(1), number, opener.group(2), [])
                continue
            self.text_lines.append((number, line))
            paragraph.append((number, line))
            heading = HEADING.match(line)
            if heading:
                base = slug(heading.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                self.anchors.add(base if count == 0 else f"{base}-{count}")
            self.anchors.update(HTML_ANCHOR.findall(line))
        self.find_links(paragraph)
        if fence is not None:
            self.blocks.append(Block(rel, fence[1], fence[2], fence[3]))
            self.unclosed = fence[1]
        else:
            self.unclosed = None


    def find_links(self, paragraph):
        """Links of a paragraph; a link's text may run over a line break."""
        if not paragraph:
            return
        text = "\n".join(line for _, line in paragraph)
        text = INLINE_CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
        for match in LINK.finditer(text):
            number = paragraph[0][0] + text.count("\n", 0, match.start(1))
            self.links.append((number, match.group(1)))


def resolve_link(pages, page, target):
    """None when the link resolves, else what is wrong with it."""
    path, _, anchor = target.partition("#")
    if path:
        full = os.path.normpath(os.path.join(os.path.dirname(page.path), path))
        if not os.path.exists(full):
            return f"link to a missing file: {target}"
    else:
        full = page.path
    if anchor:
        other = pages.get(os.path.normpath(full))
        if other is None:
            if full.endswith(".md"):
                return f"link to an anchor of a page outside the guide: {target}"
        elif anchor not in other.anchors:
            return f"link to a missing anchor: {target}"
    return None


# ---------------------------------------------------------------------------
# Section numbers in the compiler sources
# ---------------------------------------------------------------------------

def cited_sections(root):
    """{section: first 'file:line' that raises it} for src/compiler/**/*.cpp."""
    found = {}
    base = os.path.join(root, COMPILER)
    for folder, _, files in sorted(os.walk(base)):
        for name in sorted(files):
            if not name.endswith(".cpp"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            tokens = [(m.group(0), text.count("\n", 0, m.start()) + 1)
                      for m in CPP_TOKEN.finditer(text) if not m.group(0).startswith(("//", "/*"))]
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            for i, (token, line) in enumerate(tokens):
                if not RAISING_CALL.match(token) or i + 1 >= len(tokens) or tokens[i + 1][0] != "(":
                    continue
                for literal, literal_line in section_argument(tokens, i + 1):
                    if SECTION.match(literal):
                        found.setdefault(literal, f"{rel}:{literal_line}")
    return found


def section_argument(tokens, opening):
    """The string literals of the first argument that holds any: the section.

    Every raising call passes its section reference before its category and
    message, so the first argument with a literal in it is the section (a
    ternary may choose between two); later literals are categories, formats
    and format arguments.
    """
    depth, argument = 0, []
    for token, line in tokens[opening:]:
        if token in "([{":
            depth += 1
            if depth == 1:
                continue
        elif token in ")]}":
            depth -= 1
            if depth == 0:
                break
        elif token == "," and depth == 1:
            if argument:
                return argument
            continue
        if token.startswith('"'):
            argument.append((token[1:-1], line))
    return argument


def section_entries(page, problems):
    """{section: (line, text)} of the table rows of sections.md."""
    entries = {}
    for number, line in page.text_lines:
        row = SECTION_ROW.match(line)
        if not row:
            continue
        section = row.group(1)
        if section in entries:
            problems.add(f"{page.rel}:{number}", f"section {section} has a second entry")
            continue
        entries[section] = (number, row.group(2))
    return entries


def check_sections(root, pages, problems):
    sections_path = os.path.normpath(os.path.join(root, GUIDE, "sections.md"))
    page = pages.get(sections_path)
    if page is None:
        problems.add(os.path.join(GUIDE, "sections.md"), "the index of section numbers is missing")
        return
    cited = cited_sections(root)
    if not cited:
        problems.add(COMPILER, "no section number found in the compiler sources")
    entries = section_entries(page, problems)
    for section in sorted(set(cited) - set(entries), key=section_key):
        problems.add(page.rel, f"section {section} (cited at {cited[section]}) has no entry")
    for section in sorted(set(entries) - set(cited), key=section_key):
        problems.add(f"{page.rel}:{entries[section][0]}",
                     f"section {section} is not cited by any diagnostic of the compiler")
    for section, (number, text) in entries.items():
        targets = LINK.findall(INLINE_CODE.sub("", text))
        if not targets:
            problems.add(f"{page.rel}:{number}", f"the entry of section {section} links to nothing")
        # Broken targets are reported with every other link of the page.


def section_key(section):
    return [(int(re.match(r"[0-9]+", p).group(0)), p) for p in section.split(".")]


# ---------------------------------------------------------------------------
# Blocks
# ---------------------------------------------------------------------------

def run_tool(zek, arguments, source):
    try:
        result = subprocess.run([zek] + arguments, input=source.encode("ascii", "replace"),
                                capture_output=True, timeout=120)
    except OSError as error:
        return None, b"", f"cannot run {zek}: {error}"
    except subprocess.TimeoutExpired:
        return None, b"", "the tool did not finish within 120 s"
    return result.returncode, result.stdout, result.stderr.decode("utf-8", "replace")


def diagnostic_lines(stderr):
    """The diagnostic from `error:` on, as lines."""
    lines = stderr.rstrip("\n").split("\n")
    at = lines[0].find("error: ") if lines else -1
    if at < 0:
        return None
    return [lines[0][at:]] + lines[1:]


def check_picture(zek, guide, block, picture, problems, update, pictures):
    where = f"{block.path}:{block.line}"
    name, size = picture.group(1), int(picture.group(2))
    if size not in PICTURE_SIZES:
        problems.add(where, f"picture size {size} is not one of {PICTURE_SIZES}")
        return
    if name in pictures:
        problems.add(where, f"{name} is also the picture of {pictures[name]}")
        return
    pictures[name] = where
    code, png, stderr = run_tool(zek, ["render", "-", "-o", "-", "--size", str(size)] + block.options(),
                                 block.source())
    if code != 0:
        problems.add(where, f"render failed: {first_line(stderr)}")
        return
    path = os.path.join(guide, name)
    if update:
        old = read_bytes(path)
        if old != png:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(png)
            print(f"{where}: rendered {name}", file=sys.stderr)
        return
    old = read_bytes(path)
    if old is None:
        problems.add(where, f"{name} does not exist (run with --update)")
    elif old != png:
        problems.add(where, f"{name} differs from the rendered picture (run with --update)")


def check_blocks(zek, guide, page, problems, update, pictures):
    shown = {os.path.normpath(os.path.join(os.path.dirname(page.path), t.partition("#")[0]))
             for _, t in page.links}
    blocks = page.blocks
    for index, block in enumerate(blocks):
        where = f"{block.path}:{block.line}"
        if block.info == "zek":
            first = block.lines[0] if block.lines else ""
            picture = PICTURE.match(first)
            if first.startswith("// picture") and not picture:
                problems.add(where, "a picture line is // picture: images/NAME.png SIZE")
            if any(l.startswith("// picture") for l in block.lines[1:]):
                problems.add(where, "the picture line must come right after the fence")
            if picture:
                check_picture(zek, guide, block, picture, problems, update, pictures)
                if os.path.normpath(os.path.join(guide, picture.group(1))) not in shown:
                    problems.add(where, f"{picture.group(1)} is not shown in {page.rel}")
                continue
            code, _, stderr = run_tool(zek, ["check", "-"] + block.options(), block.source())
            if code != 0:
                problems.add(where, f"the source is rejected: {first_line(stderr)}")
        elif block.info == "zek-error":
            following = blocks[index + 1] if index + 1 < len(blocks) else None
            if following is None or following.info != "text" or not following.lines:
                problems.add(where, "an error block must be followed by a text block with the diagnostic")
                continue
            code, _, stderr = run_tool(zek, ["check", "-", "--diagnostics", "text"] + block.options(),
                                       block.source())
            if code == 0:
                problems.add(where, "the source compiles, but the block expects a diagnostic")
                continue
            got = diagnostic_lines(stderr)
            if code != 1 or got is None:
                problems.add(where, f"the tool failed (exit {code}): {first_line(stderr)}")
                continue
            expected = following.lines
            if got[:len(expected)] != expected:
                wrong = next(i for i in range(len(expected)) if i >= len(got) or got[i] != expected[i])
                problems.add(f"{following.path}:{following.line + 1 + wrong}",
                             f"the tool prints {got[wrong]!r}" if wrong < len(got)
                             else "the tool prints fewer lines")


def first_line(text):
    text = text.strip()
    return text.split("\n")[0] if text else "(no message)"


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


# ---------------------------------------------------------------------------

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--zek")
    parser.add_argument("--update", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    zek = os.path.abspath(args.zek) if args.zek else os.path.join(root, "build", "bin", "zek")
    guide = os.path.join(root, GUIDE)
    problems = Problems()

    if not os.path.isfile(zek):
        problems.add(zek, "the tool does not exist")
    names = sorted(n for n in os.listdir(guide) if n.endswith(".md")) if os.path.isdir(guide) else []
    if not names:
        problems.add(GUIDE, "no Markdown files")
    pages = {}
    for name in names:
        path = os.path.normpath(os.path.join(guide, name))
        pages[path] = Page(path, os.path.join(GUIDE, name).replace(os.sep, "/"))

    # Blocks first, so that --update has drawn the pictures the links show.
    pictures = {}
    for page in pages.values():
        if page.unclosed:
            problems.add(f"{page.rel}:{page.unclosed}", "a fenced block is never closed")
        if os.path.isfile(zek):
            check_blocks(zek, guide, page, problems, args.update, pictures)
    for page in pages.values():
        for number, target in page.links:
            if SCHEME.match(target):
                continue
            wrong = resolve_link(pages, page, target)
            if wrong:
                problems.add(f"{page.rel}:{number}", wrong)
    check_sections(root, pages, problems)

    images = os.path.join(guide, "images")
    if os.path.isdir(images) and os.path.isfile(zek):
        for name in sorted(os.listdir(images)):
            if f"images/{name}" not in pictures:
                problems.add(f"{GUIDE}/images/{name}", "no block of the guide draws this picture")

    for line in problems.lines:
        print(line)
    if problems.lines:
        return 1
    blocks = sum(len(p.blocks) for p in pages.values())
    print(f"guide: {len(pages)} pages, {blocks} blocks, {len(pictures)} pictures checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
