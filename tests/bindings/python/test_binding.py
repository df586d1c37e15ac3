"""The Python binding (bindings/python/zek) against the shared library.

Run by CTest with ZEK_TEST_LIBRARY naming the library of the build tree and
PYTHONPATH holding bindings/python; only this test reads ZEK_TEST_LIBRARY
(without it the binding's own search is used).
"""
import array
import ctypes.util
import os
import pickle
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import zipfile
import zlib

import zek
from zek import errors

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from pngread import decode_png, png_chunks, png_size  # noqa: E402

LIBRARY = None  # set up by setUpModule

# An erased top-left corner, an opaque white disc, and a group at half
# opacity: transparent, opaque and partly covered pixels at every size.
PICTURE = "V3 :w R00==0 { :r CWWK :b CMMA }::%0.5 :- C00A"
# The badge example: gradients, grain and rays (every PNG row filter shows up).
BADGE = ("V3\n:b~n&l|#8,8,56,56?80 CWWU\n{ :y,o,r,p,q,x&o|? NW873 }>*8\n"
         ":w/1.5k &v SWWMA8\n:y~o&o|WWM@ CWW4\n")
# A token that fails two fragment pastes deep, so the trail has two via-lines.
PASTED = "V3 [A CW ] [B $A ] $B"
MEASUREMENT = "token ends where a measurement is expected"


def setUpModule():
    global LIBRARY
    path = os.environ.get("ZEK_TEST_LIBRARY")
    LIBRARY = zek.set_default_library(path if path else zek.load())


class Information(unittest.TestCase):
    def test_version_and_capabilities(self):
        self.assertIsInstance(zek.version(), str)
        self.assertTrue(zek.version())
        self.assertEqual(zek.version(), LIBRARY.version())
        caps = zek.capabilities()
        self.assertEqual(caps._fields, ("abi_version", "grammar_revision", "float_image_format",
                                        "output_kinds", "max_image_size", "max_source_bytes",
                                        "icon_source_limit", "fp_environment_ok"))
        self.assertEqual(tuple(caps), (1, 4503, 1, 3, 1024, 262144, 16384, 1))


class Rendering(unittest.TestCase):
    def check_formats(self, scene, size):
        png = scene.png(size)
        width, height, pixels = decode_png(png)
        self.assertEqual((width, height), (size, size))
        rgba = scene.rgba8(size)
        self.assertIsInstance(rgba, bytes)
        self.assertEqual(pixels, rgba)
        pre = scene.pre32(size)
        self.assertEqual(len(pre), size * size * 4)
        for i in range(size * size):
            r, g, b, a = pre[4 * i:4 * i + 4]
            straight = rgba[4 * i:4 * i + 4]
            if a == 0:
                self.assertEqual((r, g, b), (0, 0, 0), i)
                self.assertEqual(straight, bytes(4), i)
                continue
            self.assertLessEqual(abs(a * 255 - straight[3]), 0.501, i)
            for pre_c, c in zip((r, g, b), straight):
                self.assertLessEqual(pre_c, a + 1e-6, i)  # premultiplied
                self.assertLessEqual(abs(pre_c / a * 255 - c), 0.501, i)
        return rgba

    def test_every_format_agrees_at_several_sizes(self):
        for source in (PICTURE, BADGE):
            for profile in ("art", "icon"):
                with zek.Scene(source, profile) as scene:
                    for size in (8, 24, 61):
                        with self.subTest(source=source[:12], profile=profile, size=size):
                            rgba = self.check_formats(scene, size)
                            if source is PICTURE and size == 24:
                                self.assertEqual(rgba[0:4], bytes(4))  # the erased corner
                                at = (2 * 24 + 20) * 4
                                self.assertEqual(rgba[at:at + 4], b"\xff" * 4)
                            alphas = set(rgba[3::4])
                            self.assertTrue(any(0 < a < 255 for a in alphas))
                            if size > 8:
                                self.assertIn(0, alphas)

    def test_pre32_is_a_float_array(self):
        pre = zek.Scene(PICTURE).pre32(8)
        self.assertIsInstance(pre, array.array)
        self.assertEqual(pre.typecode, "f")

    def test_one_shot_functions_match_the_scene(self):
        with zek.Scene(PICTURE, "icon") as scene:
            self.assertEqual(zek.render_png(PICTURE, 32, profile="icon"), scene.png(32))
            self.assertEqual(zek.render_rgba8(PICTURE, 32, "icon"), scene.rgba8(32))
        art = zek.render_rgba8(PICTURE, 16)
        for source in (PICTURE.encode(), bytearray(PICTURE.encode()),
                       memoryview(PICTURE.encode())):
            self.assertEqual(zek.render_rgba8(source, 16), art)
            self.assertEqual(LIBRARY.render_rgba8(source, 16, "art"), art)
        self.assertEqual(decode_png(zek.render_png(PICTURE, 16))[2], art)

    def test_scene_lifetime(self):
        with zek.Scene(PICTURE, library=LIBRARY) as scene:
            self.assertFalse(scene.closed)
            for size in (8, 128, 8, 33):  # any order, the scene is compiled once
                self.assertEqual(len(scene.rgba8(size)), size * size * 4)
        self.assertTrue(scene.closed)
        for render in (scene.png, scene.rgba8, scene.pre32):
            with self.assertRaises(ValueError):
                render(8)
        self.assertIsNone(scene._repr_png_())
        scene.close()  # twice is fine
        with self.assertRaises(ValueError):
            with scene:
                pass

    def test_repr_png_and_save(self):
        scene = zek.Scene(PICTURE)
        self.assertEqual(png_size(scene._repr_png_()), (256, 256))
        scene.preview_size = 16
        self.assertEqual(decode_png(scene._repr_png_())[2], scene.rgba8(16))
        self.assertEqual(zek.Scene.preview_size, 256)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "picture.png")
            scene.save(path, 20)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), scene.png(20))
        scene.close()


class Errors(unittest.TestCase):
    def setUp(self):
        self.scene = zek.Scene(PICTURE)
        self.addCleanup(self.scene.close)

    def test_invalid_arguments(self):
        cases = [
            ("unknown profile name", lambda: zek.Scene(PICTURE, profile="paint")),
            ("profile number", lambda: zek.Scene(PICTURE, profile=2)),
            ("one-shot profile", lambda: zek.render_png(PICTURE, 32, profile="Art")),
            ("empty source", lambda: zek.Scene("")),
            ("long source", lambda: zek.Scene("V3 //" + "x" * 262140)),
            ("png 7", lambda: self.scene.png(7)),
            ("rgba8 1025", lambda: self.scene.rgba8(1025)),
            ("pre32 7", lambda: self.scene.pre32(7)),
            ("pre32 1025", lambda: self.scene.pre32(1025)),
            ("size past 32 bits", lambda: self.scene.rgba8((1 << 32) + 64)),
            ("revision past 32 bits", lambda: zek.Scene(PICTURE, revision=(1 << 32) + 4503)),
        ]
        for name, call in cases:
            with self.subTest(name):
                with self.assertRaises(zek.InvalidArgument) as caught:
                    call()
                self.assertEqual(caught.exception.code, 1)
                self.assertIsInstance(caught.exception, ValueError)
                self.assertTrue(str(caught.exception))
        with self.assertRaises(zek.InvalidArgument) as caught:
            self.scene.png(7)
        self.assertEqual(caught.exception.message, "invalid scene or size (8..1024)")
        self.assertEqual(len(zek.Scene("V3 //" + "x" * 262139).rgba8(8)), 256)  # the longest
        for call in (lambda: self.scene.png("8"), lambda: zek.Scene(None),
                     lambda: zek.Scene(PICTURE, revision="4503")):
            with self.assertRaises(TypeError):
                call()

    def test_rejected_sources_carry_the_tool_diagnostic(self):
        big = "V3 //" + "x" * 16380  # one byte over the icon profile's limit
        cases = [
            (PASTED, {}, dict(message=MEASUREMENT, section="3", class_name="malformed",
                              category="geometry", span=(19, 21), inner=(2, 2), line=1, column=20,
                              trail="\n  via $B defined at 11..18, referenced at 19..21"
                                    "\n  via $A defined at 3..10, pasted by $B")),
            (b"V3\r\n  C1 A//x\n", {}, dict(message="a comment needs a token boundary before //",
                                            section="2", category="lexical", span=(10, 12),
                                            inner=None, trail="", line=2, column=7)),
            ("V3\n\r\r\n V3", {}, dict(message="V3 is only legal as the first token",
                                          line=4, column=2)),
            ("V3 :r C..10..10..10", {"revision": 4502},
             dict(message="..dd requires an R45c reader", section="45c.4", class_name="reserved",
                  span=(6, 19))),
            ("V3 :r C..10..10..10", {}, dict(message="C needs r > 0", class_name="out of range")),
            ("V3", {"revision": 4501}, dict(message="unknown grammar revision 4501",
                                            section="45c.4", category="revision")),
            (big, {"profile": "icon"}, dict(message="source exceeds the profile's size limit",
                                            category="budget", span=(0, 0), line=1, column=1)),
        ]
        for source, options, expected in cases:
            with self.subTest(source=source[:24], **options):
                with self.assertRaises(zek.CompileError) as caught:
                    zek.Scene(source, **options)
                e = caught.exception
                self.assertEqual(e.code, 2)
                for name, value in expected.items():
                    self.assertEqual(getattr(e, name), value, name)
                for name in ("section", "class_name", "category", "trail"):
                    self.assertIsInstance(getattr(e, name), str, name)
                self.assertEqual(str(e), "%d:%d: %s [section %s, %s, %s]" % (
                    e.line, e.column, e.message, e.section, e.class_name, e.category))
        zek.Scene(big).close()  # the art profile takes it

    def test_one_shot_rejections(self):
        with self.assertRaises(zek.CompileError) as caught:
            zek.render_png(PASTED, 32)
        self.assertEqual((caught.exception.message, caught.exception.span), (MEASUREMENT, (19, 21)))
        # A one-shot call reports a bad size as a rejection; the source itself
        # compiles, so there is no diagnostic.
        for size in (7, 1025):
            with self.assertRaises(zek.CompileError) as caught:
                zek.render_rgba8(PICTURE, size)
            e = caught.exception
            self.assertEqual((e.code, e.message), (2, "size must be 8..1024"))
            self.assertIsNone(e.diagnostic)
            self.assertIsNone(e.section)
            self.assertEqual(str(e), "size must be 8..1024")

    def test_raster_failure(self):
        with zek.Scene("V3 { :r CWW8 }::~1000") as scene:
            for render in (scene.png, scene.rgba8, scene.pre32):
                with self.assertRaises(zek.RasterError) as caught:
                    render(64)
                self.assertEqual(caught.exception.code, 5)
                self.assertEqual(caught.exception.message, "filter surface size limit exceeded")
            self.assertEqual(len(scene.rgba8(32)), 32 * 32 * 4)  # still usable

    def test_every_code_has_its_class(self):
        # Out of resources and create failures cannot be provoked from here
        # (they need failing allocations), so the mapping is checked directly.
        expected = {1: zek.InvalidArgument, 2: zek.CompileError, 3: zek.OutOfResources,
                    4: zek.CreateFailed, 5: zek.RasterError, 9: zek.ZekError}
        for code, cls in expected.items():
            e = errors.error_for(code, "why")
            self.assertIs(type(e), cls)
            self.assertIsInstance(e, zek.ZekError)
            self.assertEqual((e.code, e.message, str(e)), (code, "why", "why"))
            copy = pickle.loads(pickle.dumps(e))
            self.assertEqual((type(copy), copy.code, copy.message), (cls, code, "why"))
        self.assertIs(zek.Rejected, zek.CompileError)

    def test_compile_error_pickles_with_its_details(self):
        with self.assertRaises(zek.CompileError) as caught:
            zek.Scene(PASTED)
        copy = pickle.loads(pickle.dumps(caught.exception))
        self.assertEqual(copy.diagnostic, caught.exception.diagnostic)
        self.assertEqual(str(copy), str(caught.exception))


FAKE_TOOL = """\
#!{python}
import json, sys, time
with open({record!r}, "ab") as f:
    f.write(repr((sys.argv[1:], sys.stdin.buffer.read())).encode() + b"\\n")
mode = {mode!r}
if mode == "sleep":
    time.sleep(5)
if mode == "accept":
    sys.exit(0)
message = "some other message" if mode == "other" else {message!r}
line = json.dumps(dict(message=message, section="S.1", **{{"class": 2}}, class_name="fake",
                       layer=4, category="cat", span=[5, 6], inner=None, trail="\\n  via $Q"))
if mode == "garbage":
    line = "not json " + line[:-1]
sys.stderr.write("noise\\n" + line + "\\n")
sys.exit(1)
"""


class ToolLookup(unittest.TestCase):
    """The library under a prefix of its own, with a stand-in bin/zek or none."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.prefix = tmp.name
        os.mkdir(os.path.join(self.prefix, "lib"))
        self.lib_path = os.path.join(self.prefix, "lib", "libzek_full_renderer.so")
        os.symlink(os.path.realpath(LIBRARY.path), self.lib_path)
        self.record = os.path.join(self.prefix, "calls")

    def fake_tool(self, mode):
        os.makedirs(os.path.join(self.prefix, "bin"), exist_ok=True)
        tool = os.path.join(self.prefix, "bin", "zek")
        with open(tool, "w") as f:
            f.write(FAKE_TOOL.format(python=sys.executable, record=self.record, mode=mode,
                                     message=MEASUREMENT))
        os.chmod(tool, 0o755)
        return tool

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, "rb") as f:
            return [eval(line) for line in f.read().splitlines()]

    def rejection(self, library, source=b"V3 C\n", **options):
        with self.assertRaises(zek.CompileError) as caught:
            zek.Scene(source, library=library, **options)
        return caught.exception

    def test_without_the_tool_only_code_and_message(self):
        library = zek.load(self.lib_path)
        self.assertEqual(library.path, self.lib_path)
        self.assertEqual(library.tool, os.path.join(self.prefix, "bin", "zek"))
        e = self.rejection(library)
        self.assertEqual((e.code, e.message, str(e)), (2, MEASUREMENT, MEASUREMENT))
        for name in ("diagnostic", "section", "class_name", "category", "span", "inner", "trail",
                     "line", "column"):
            self.assertIsNone(getattr(e, name), name)

    def test_the_tool_gets_the_source_and_options_once_and_only_when_asked(self):
        tool = self.fake_tool("answer")
        library = zek.load(self.lib_path)
        self.assertEqual(library.tool, tool)
        source = b"V3 C\n"
        e = self.rejection(library, source, profile="icon", revision=4502)
        self.assertEqual(self.calls(), [])  # not before a detail is read
        self.assertEqual((e.section, e.class_name, e.category, e.span, e.inner, e.trail),
                         ("S.1", "fake", "cat", (5, 6), None, "\n  via $Q"))
        self.assertEqual((e.line, e.column), (2, 1))  # offset 5 is past the newline
        self.assertEqual(str(e), "2:1: %s [section S.1, fake, cat]" % MEASUREMENT)
        self.assertEqual(self.calls(), [(["check", "-", "--diagnostics", "json", "--profile",
                                          "icon-r45-f1", "--revision", "4502"], source)])
        self.rejection(library, "V3 C", profile="art").span
        self.assertEqual(self.calls()[1][0][5:], ["art-r45-f1", "--revision", "4503"])

    def test_an_answer_that_does_not_fit_is_dropped(self):
        for mode in ("other", "garbage", "accept", "sleep"):
            with self.subTest(mode):
                self.fake_tool(mode)
                library = zek.load(self.lib_path)
                library.tool_timeout = 0.5
                started = time.monotonic()
                e = self.rejection(library)
                self.assertIsNone(e.diagnostic)
                self.assertEqual(str(e), MEASUREMENT)
                self.assertLess(time.monotonic() - started, 4)

    def test_a_tool_that_is_not_executable_is_not_run(self):
        os.chmod(self.fake_tool("answer"), 0o644)
        e = self.rejection(zek.load(self.lib_path))
        self.assertIsNone(e.diagnostic)
        self.assertEqual(self.calls(), [])


class Loading(unittest.TestCase):
    def test_bad_paths(self):
        with tempfile.TemporaryDirectory() as tmp:
            with self.assertRaises(OSError):
                zek.load(os.path.join(tmp, "libzek_full_renderer.so"))
        other = ctypes.util.find_library("m")  # a shared library that is not this one
        if other:
            with self.assertRaisesRegex(OSError, "does not export zek_renderer_version"):
                zek.load(other)

    def build_wheel(self, directory):
        root = os.path.dirname(os.path.dirname(os.path.abspath(zek.__file__)))
        sys.path.insert(0, os.path.join(root, "build_backend"))
        try:
            import zek_backend as backend
        finally:
            sys.path.pop(0)
        self.assertEqual(backend.get_requires_for_build_wheel(), [])
        name = backend.build_wheel(directory)
        self.assertTrue(name.endswith("-py3-none-any.whl"), name)
        return os.path.join(directory, name)

    def test_wheel_and_the_default_search(self):
        """The wheel installs the package; load() prefers a library inside the
        package, then the build tree around it, then the install prefix."""
        with tempfile.TemporaryDirectory() as tmp:
            wheel = self.build_wheel(tmp)
            with zipfile.ZipFile(wheel) as whl:
                names = whl.namelist()
                self.assertIn("zek/__init__.py", names)
                record = [n for n in names if n.endswith(".dist-info/RECORD")]
                self.assertEqual(len(record), 1)
                listed = {line.split(",")[0] for line in
                          whl.read(record[0]).decode().splitlines()}
                self.assertEqual(listed, set(names))
                metadata = whl.read(record[0].replace("RECORD", "METADATA")).decode()
                self.assertIn("Version: " + zek.__version__, metadata)
                prefix = os.path.join(tmp, "prefix")
                site = os.path.join(prefix, "lib", "python3.X", "site-packages")
                whl.extractall(site)
            tree = os.path.join(tmp, "tree")
            shutil.copytree(os.path.join(site, "zek"), os.path.join(tree, "bindings", "python", "zek"))
            real = os.path.realpath(LIBRARY.path)
            layouts = [
                (site, os.path.join(prefix, "lib", "libzek_full_renderer.so.1")),
                (site, os.path.join(site, "zek", "libzek_full_renderer.so")),
                (os.path.join(tree, "bindings", "python"),
                 os.path.join(tree, "build", "lib", "libzek_full_renderer.so")),
            ]
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            env["PYTHONDONTWRITEBYTECODE"] = "1"
            for path_entry, library in layouts:
                with self.subTest(library=os.path.relpath(library, tmp)):
                    os.makedirs(os.path.dirname(library), exist_ok=True)
                    os.symlink(real, library)
                    script = textwrap.dedent("""\
                        import sys
                        sys.path.insert(0, sys.argv[1])
                        import zek
                        lib = zek.load()
                        print(zek.__file__)
                        print(lib.path)
                        print(lib.tool)
                        print(zek.render_rgba8(sys.argv[2], 8).hex())
                    """)
                    done = subprocess.run([sys.executable, "-c", script, path_entry, PICTURE], env=env,
                                          cwd=tmp, capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    lines = done.stdout.splitlines()
                    self.assertEqual(lines[0], os.path.join(path_entry, "zek", "__init__.py"))
                    self.assertEqual(lines[1], library)
                    self.assertEqual(lines[2], os.path.normpath(
                        os.path.join(os.path.dirname(library), "..", "bin", "zek")))
                    self.assertEqual(lines[3], LIBRARY.render_rgba8(PICTURE, 8).hex())


if __name__ == "__main__":
    unittest.main()
