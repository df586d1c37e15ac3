"""End-to-end checks of the zek command-line tool, run as a subprocess."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

ZEK = None


def run(*args, stdin=None):
    return subprocess.run([ZEK, *args], input=stdin, capture_output=True)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_png(data):
    """RGBA8 rows of an 8-bit RGBA PNG, read with zlib alone."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            row[i] = (row[i] + [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]) & 0xFF
        out += row
        prev = row
    return width, height, bytes(out)


class ZekTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_version_and_usage(self):
        r = run("version")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b"Quillmark full R45c renderer"))
        for args in ([], ["version", "x"], ["bogus"], ["check"], ["check", "a", "b"],
                     ["check", "-", "--nope"], ["render", "-", "--format", "gif"],
                     ["check", "-", "--seed", "-1"], ["check", "-", "--seed", "4294967296"],
                     ["check", "-", "--revision", "x"], ["check", "-", "--host", "novalue"],
                     ["check", "-", "--theme", "A=#12345"], ["check", "-", "--theme", "a=#123456"],
                     ["check", "-", "--theme", "A=1,2,3"], ["check", "-", "--diagnostics", "xml"],
                     ["check", "-", "--profile"], ["check", "-", "-o", "x"]):
            r = run(*args, stdin=b"V3")
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(b"usage: zek", r.stderr, args)

    def test_check_success_is_silent(self):
        path = self.write("ok.zek", b"V3 // nothing yet\n")
        r = run("check", path)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        r = run("check", "-", stdin=b"V3")
        self.assertEqual(r.returncode, 0)

    def test_text_diagnostic_points_at_the_span(self):
        path = self.write("bad.zek", b"V3\n  C1 A//x\n")
        r = run("check", path)
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.decode().split("\n")
        self.assertEqual(lines[0], path + ":2:7: error: a comment needs a token boundary before //"
                         " [section 2, malformed, lexical]")
        self.assertEqual(lines[1], "  C1 A//x")
        self.assertEqual(lines[2], "      ^~")
        r = run("check", "-", stdin=b"V3 \x80")
        self.assertTrue(r.stderr.startswith(b"<stdin>:1:4: error: non-ASCII outside a comment"))

    def test_json_diagnostic_is_one_object(self):
        r = run("check", "-", "--diagnostics", "json", stdin=b"V3 x V3")
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1)
        d = json.loads(lines[0])
        self.assertEqual(list(d.keys()), ["message", "section", "class", "class_name", "layer",
                                          "category", "span", "inner", "trail"])
        self.assertEqual(d["message"], "V3 is only legal as the first token")
        self.assertEqual((d["section"], d["class"], d["class_name"], d["layer"], d["category"]),
                         ("2", 0, "malformed", -1, "header"))
        self.assertEqual(d["span"], [5, 7])
        self.assertIsNone(d["inner"])
        self.assertEqual(d["trail"], "")

    def test_compile_options_reach_the_compiler(self):
        cases = [
            (["--profile", "Art"], 1, "unknown profile"),
            (["--profile", "icon"], 0, ""),
            (["--revision", "4501"], 1, "unknown grammar revision 4501"),
            (["--revision", "4502"], 0, ""),
            (["--host", "a=12."], 1, "host value $a is not a permitted literal"),
            (["--host", "a=1", "--host", "a=2"], 1, "host value $a is supplied twice"),
            (["--host", "a==", "--host=b=?ab"], 0, ""),
            (["--theme", "A=1,0,0,1.5"], 1,
             "theme colour must be a straight RGBA with components in [0,1]"),
            (["--theme", "A=#ff000080", "--theme", "Z=0.5,0.5,0.5,1"], 0, ""),
            (["--file-mode", "--seed", "7"], 1,
             "file compilation requires an empty host map and host seed 0"),
        ]
        for args, status, message in cases:
            r = run("check", "-", "--diagnostics", "json", *args, stdin=b"V3")
            self.assertEqual(r.returncode, status, args)
            if message:
                self.assertEqual(json.loads(r.stderr)["message"], message, args)

    def test_file_mode_needs_the_header(self):
        path = self.write("empty.zek", b"// only a comment\n")
        r = run("check", path, "--file-mode")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"a file must begin with the V3 header (an empty file has none)", r.stderr)
        self.assertEqual(run("check", path).returncode, 0)

    def test_describe_and_stats(self):
        expected = b'{"canvas":[64,64],"nodes":[]}\n'
        r = run("describe", "-", "--stats", stdin=b"V3 // empty")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, expected)
        stats = json.loads(r.stderr)
        self.assertEqual(list(stats.keys()), ["text_used", "items_used", "copies_used",
                                              "sampler_points_used", "expression_ops_used"])
        out = os.path.join(self.dir.name, "scene.json")
        r = run("describe", self.write("e.zek", b"V3"), "-o", out)
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), expected)

    def test_render_every_profile_and_format(self):
        grouped = b"V3 :w R00==0 { :r CWWK :b CMMA }::%0.5 :- C00A"
        flat = b"V3 :w R00==0 :r CWWK :b/2k CMMA :- C00A"
        size = 24
        for profile in ("art-r45-f1", "icon-r45-f1", "art-r45", "icon-r45", "art", "icon"):
            source = self.write("p.zek", flat if profile in ("art", "icon") else grouped)
            outputs = {}
            for fmt in ("png", "rgba8", "pre32"):
                out = os.path.join(self.dir.name, "out." + fmt)
                r = run("render", source, "--profile", profile, "--size", str(size),
                        "--format", fmt, "-o", out)
                self.assertEqual((r.returncode, r.stderr), (0, b""), (profile, fmt))
                with open(out, "rb") as f:
                    outputs[fmt] = f.read()
            width, height, pixels = decode_png(outputs["png"])
            self.assertEqual((width, height), (size, size), profile)
            self.assertEqual(pixels, outputs["rgba8"], profile)
            self.assertEqual(len(outputs["pre32"]), size * size * 16, profile)
            floats = struct.unpack("<%df" % (size * size * 4), outputs["pre32"])
            for x, y in ((12, 12), (1, 1), (22, 22), (16, 20)):
                i = (y * size + x) * 4
                self.assertAlmostEqual(floats[i + 3] * 255, pixels[i + 3], delta=0.5)
            self.assertEqual(pixels[0:4], b"\0\0\0\0", profile)  # the erased corner
            self.assertEqual(pixels[(2 * size + 20) * 4:(2 * size + 20) * 4 + 4], b"\xff" * 4)

    def test_render_defaults_and_failures(self):
        path = self.write("pic.zek", b"V3 :r CWW8")
        r = run("render", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.dir.name, "pic.png"), "rb") as f:
            self.assertEqual(decode_png(f.read())[:2], (256, 256))
        r = run("render", "-", "--format", "rgba8", "--size", "8", stdin=b"V3")
        self.assertEqual((r.returncode, r.stdout), (0, bytes(8 * 8 * 4)))
        cases = [
            (["--size", "0"], b"V3", "unsupported output size 0 (1..4096)"),
            (["--size", "1024"], b"V3 { :r CWW8 }::~100",
             "filter region/radius planning failed (radius cap 4096, byte cap 536870912)"),
            (["--size", "1024", "--profile", "art-r45"],
             b"V3 " + b"{ " * 16 + b"CWW8 CWW4" + b" }::%0.5" * 16,
             "experimental live compositing-buffer budget exceeded"),
        ]
        for args, source, message in cases:
            r = run("render", "-", "-o", os.path.join(self.dir.name, "x.png"), *args, stdin=source)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stderr.decode(), "zek: " + message + "\n")

    def test_io_errors(self):
        r = run("check", os.path.join(self.dir.name, "missing.zek"))
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"cannot read", r.stderr)
        r = run("describe", "-", "-o", os.path.join(self.dir.name, "no", "such", "dir.json"),
                stdin=b"V3")
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    ZEK = sys.argv.pop(1)
    unittest.main(verbosity=1)
