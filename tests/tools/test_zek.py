"""End-to-end checks of the zek command-line tool, run as a subprocess."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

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
