"""End-to-end checks of the zek command-line tool, run as a subprocess."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from pngread import decode_png  # noqa: E402

ZEK = None


def run(*args, stdin=None):
    return subprocess.run([ZEK, *args], input=stdin, capture_output=True)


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
        for args in ([], ["version", "x"], ["bogus"], ["check"], ["help", "a", "b"],
                     ["check", "-", "--nope"], ["render", "-", "--format", "gif"],
                     ["check", "-", "--seed", "-1"], ["check", "-", "--seed", "4294967296"],
                     ["check", "-", "--revision", "x"], ["check", "-", "--host", "novalue"],
                     ["check", "-", "--theme", "A=#12345"], ["check", "-", "--theme", "a=#123456"],
                     ["check", "-", "--theme", "A=1,2,3"], ["check", "-", "--diagnostics", "xml"],
                     ["check", "-", "--profile"], ["check", "-", "-o", "x"],
                     ["render", "-", "-j", "0"], ["render", "-", "--size", "16,x"],
                     ["render", "-", "--background", "#12"], ["render", "-", "--background", "red"],
                     ["check", "-", "-"], ["render", "-", "--stats"]):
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
            self.assertEqual(r.stderr.decode().split("\n")[0], "zek: " + message)

    def test_budget_note_names_the_largest_size_that_fits(self):
        blurred = b"V3 { :r CWW8 }::~100"
        out = os.path.join(self.dir.name, "x.png")
        r = run("render", "-", "-o", out, "--size", "1024", stdin=blurred)
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[1], "zek: note: <stdin> is beyond the renderer's budgets at 1024 "
                         "pixels; it fits up to --size 341")
        self.assertEqual(run("render", "-", "-o", out, "--size", "341", stdin=blurred).returncode, 0)
        self.assertEqual(run("render", "-", "-o", out, "--size", "342", stdin=blurred).returncode, 1)
        # Failures that are not budgets get no note.
        r = run("render", "-", "-o", out, "--size", "0", stdin=b"V3")
        self.assertEqual(r.stderr, b"zek: unsupported output size 0 (1..4096)\n")

    def test_io_errors_carry_the_reason(self):
        missing = os.path.join(self.dir.name, "missing.zek")
        r = run("check", missing)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (2, "zek: cannot read %s: No such file or directory\n" % missing))
        r = run("check", self.dir.name)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (2, "zek: cannot read %s: Is a directory\n" % self.dir.name))
        out = os.path.join(self.dir.name, "no", "such", "dir.json")
        r = run("describe", "-", "-o", out, stdin=b"V3")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (2, "zek: cannot write %s: No such file or directory\n" % out))

    def test_help_and_version_go_to_stdout(self):
        version = run("version").stdout
        self.assertEqual(run("--version").stdout, version)
        for args in (["--help"], ["-h"], ["help"], ["help", "render"], ["render", "--help"],
                     ["describe", "-h"], ["check", "x.zek", "--help"], ["version", "--help"]):
            r = run(*args)
            self.assertEqual((r.returncode, r.stderr), (0, b""), args)
            self.assertIn(b"usage: zek", r.stdout, args)
        self.assertIn(b"--background", run("render", "--help").stdout)
        self.assertNotIn(b"--background", run("check", "--help").stdout)

    def pictures(self, count):
        sources = [b"V3 :r CWW8", b"V3 :b CMMA", b"V3 { :w R00==0 :r CWWK }::%0.5"]
        return [self.write("p%d.zek" % i, sources[i % 3]) for i in range(count)]

    def read(self, *parts):
        with open(os.path.join(self.dir.name, *parts), "rb") as f:
            return f.read()

    def test_batch_writes_one_file_per_input_and_size(self):
        inputs = self.pictures(5)
        out = os.path.join(self.dir.name, "out")
        r = run("render", *inputs, "-o", out, "--size", "16,40", "-j", "3")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(sorted(os.listdir(out)),
                         sorted("p%d-%d.png" % (i, n) for i in range(5) for n in (16, 40)))
        for i, path in enumerate(inputs):
            for n in (16, 40):
                single = run("render", path, "--size", str(n), "-o", "-").stdout
                self.assertEqual(self.read("out", "p%d-%d.png" % (i, n)), single, (i, n))
        # One size: plain names; a pattern places and names them freely.
        r = run("render", *inputs[:2], "-o", os.path.join(self.dir.name, "one"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir.name, "one"))), ["p0.png", "p1.png"])
        pattern = os.path.join(self.dir.name, "icons", "{size}", "{name}.{ext}")
        r = run("render", *inputs[:2], "-o", pattern, "--size", "8,12", "--format", "rgba8")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.read("icons", "12", "p1.rgba")), 12 * 12 * 4)
        # Without -o each picture goes next to its input.
        r = run("render", *inputs[:2], "--size", "8,9")
        self.assertTrue(os.path.exists(os.path.join(self.dir.name, "p1-9.png")))

    def test_batch_exits_with_the_worst_status_and_keeps_order(self):
        good = self.pictures(3)
        bad = self.write("bad.zek", b"V3 x")
        out = os.path.join(self.dir.name, "out")
        r = run("render", good[0], bad, "missing.zek", good[1], "-o", out, "-j", "4")
        self.assertEqual(r.returncode, 2)
        lines = r.stderr.decode().splitlines()
        self.assertTrue(lines[0].startswith(bad + ":1:4: error:"), lines)
        self.assertEqual(lines[-1], "zek: cannot read missing.zek: No such file or directory")
        self.assertEqual(sorted(os.listdir(out)), ["p0.png", "p1.png"])
        r = run("check", good[0], bad)
        self.assertEqual(r.returncode, 1)
        # Descriptions of several inputs reach standard output in command-line order.
        r = run("describe", good[2], good[0], good[1], "-j", "1")
        self.assertEqual(r.returncode, 2)  # -j belongs to render
        r = run("describe", good[2], good[0], good[1])
        self.assertEqual(r.stdout, b"".join(run("describe", p).stdout for p in (good[2], good[0], good[1])))

    def test_batch_refuses_ambiguous_outputs(self):
        a, b = self.pictures(2)
        sub = os.path.join(self.dir.name, "sub")
        os.mkdir(sub)
        twin = os.path.join(sub, "p0.zek")
        with open(twin, "wb") as f:
            f.write(b"V3")
        out = os.path.join(self.dir.name, "o")
        for args in ([a, b, "-o", "-"], [a, "--size", "8,9", "-o", "-"], [a, twin, "-o", out],
                     [a, b, "-o", os.path.join(out, "{size}.png")], ["-", "--size", "8,9"]):
            r = run("render", *args, stdin=b"V3")
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(b"usage: zek", r.stderr, args)
        self.assertFalse(os.path.exists(out))
        # Repeated sizes are one size.
        r = run("render", a, "--size", "8,8", "-o", "-", "--format", "rgba8")
        self.assertEqual((r.returncode, len(r.stdout)), (0, 8 * 8 * 4))

    def test_background_flattens(self):
        source = b"V3 :w R00==0 :r CWWK { :b CMMA }::%0.5"
        n = 12
        plain = run("render", "-", "--format", "rgba8", "--size", str(n), "-o", "-", stdin=source).stdout
        for colour, bg in (("white", (255, 255, 255, 255)), ("#103", (0x11, 0x00, 0x33, 255)),
                           ("#20406080", (0x20, 0x40, 0x60, 0x80))):
            r = run("render", "-", "--format", "rgba8", "--size", str(n), "-o", "-",
                    "--background", colour, stdin=source)
            self.assertEqual(r.returncode, 0, colour)
            for i in range(n * n):
                s = plain[i * 4:i * 4 + 4]
                under = bg[3] * (255 - s[3])
                alpha = s[3] * 255 + under
                want = bytes([0, 0, 0, 0]) if alpha == 0 else bytes(
                    [(s[c] * s[3] * 255 + bg[c] * under + alpha // 2) // alpha for c in range(3)] +
                    [(alpha + 127) // 255])
                self.assertEqual(r.stdout[i * 4:i * 4 + 4], want, (colour, i))
            png = run("render", "-", "--size", str(n), "-o", "-", "--background", colour,
                      stdin=source).stdout
            self.assertEqual(decode_png(png)[2], r.stdout, colour)
        r = run("render", "-", "--format", "pre32", "--size", str(n), "-o", "-",
                "--background", "black", stdin=source)
        floats = struct.unpack("<%df" % (n * n * 4), r.stdout)
        self.assertTrue(all(floats[i * 4 + 3] == 1.0 for i in range(n * n)))

    def test_diagnostics_stay_readable(self):
        line = b"V3 " + b"C00A " * 40000 + b"x" + b" C00A" * 40000
        r = run("check", "-", stdin=line)
        self.assertEqual(r.returncode, 1)
        self.assertLess(len(r.stderr), 1000)
        head, text, marks = r.stderr.decode().splitlines()[:3]
        self.assertTrue(head.startswith("<stdin>:1:200004: error:"), head)
        self.assertTrue(text.startswith("\u2026") and text.endswith("\u2026"), text)
        self.assertLessEqual(len(text), 122)
        self.assertEqual(text[marks.index("^")], "x")
        # Control bytes and non-ASCII are shown escaped, and the caret follows.
        r = run("check", "-", stdin=b"V3 :r CWW8 \x1b[31m \x07x")
        text, marks = r.stderr.decode().splitlines()[1:3]
        self.assertNotIn("\x1b", text)
        self.assertEqual(text, "V3 :r CWW8 \\x1b[31m \\x07x")
        self.assertEqual(marks.index("^"), text.index("\\x1b"))
        # A theme colour the command line did not supply names the option.
        r = run("check", "-", stdin=b"V3 :C R00==0")
        self.assertIn(b"note: supply it with --theme C=#RRGGBB\n", r.stderr)
        self.assertEqual(run("check", "-", "--theme", "C=#ff0000", stdin=b"V3 :C R00==0").returncode, 0)
        r = run("check", "-", "--diagnostics", "json", stdin=b"V3 :C R00==0")
        self.assertEqual(len(r.stderr.splitlines()), 1)

    def test_progress_line_on_a_terminal(self):
        import pty
        leader, follower = pty.openpty()
        inputs = self.pictures(3)
        proc = subprocess.run([ZEK, "render", *inputs, "-o", os.path.join(self.dir.name, "o"),
                               "--size", "8", "-j", "1"], stderr=follower, stdout=subprocess.DEVNULL)
        os.close(follower)
        seen = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        os.close(leader)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"\rzek: 1/3 done", seen)
        self.assertTrue(seen.endswith(b"\r\x1b[K"), seen)
        # Not on a pipe.
        r = run("render", *inputs, "-o", os.path.join(self.dir.name, "o2"), "--size", "8")
        self.assertEqual(r.stderr, b"")


if __name__ == "__main__":
    ZEK = sys.argv.pop(1)
    unittest.main(verbosity=1)
