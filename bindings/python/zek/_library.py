"""Loading libzek_full_renderer and calling its twelve functions through ctypes."""
from __future__ import annotations

import array
import ctypes
import ctypes.util
import glob
import os
import re
import threading
from typing import NamedTuple, Optional

from . import errors

LIBRARY_NAME = "libzek_full_renderer.so"
DEFAULT_REVISION = 4503
PROFILES = {"art": 0, "icon": 1}
# The profile names the library compiles under, which the tool is given too.
_TOOL_PROFILES = {0: "art-r45-f1", 1: "icon-r45-f1"}
_U32 = 1 << 32


class Capabilities(NamedTuple):
    """The eight words of zek_renderer_capabilities."""

    abi_version: int
    grammar_revision: int
    float_image_format: int
    output_kinds: int
    max_image_size: int
    max_source_bytes: int
    icon_source_limit: int
    fp_environment_ok: int


class _Capabilities(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in Capabilities._fields]


class _Image(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("size", ctypes.c_uint64),
                ("width", ctypes.c_uint32), ("height", ctypes.c_uint32)]


class _FloatImage(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_float)), ("size", ctypes.c_uint64),
                ("stride", ctypes.c_uint64), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("format", ctypes.c_uint32)]


_MESSAGE = (ctypes.c_char_p, ctypes.c_size_t)
_SIGNATURES = {
    "zek_renderer_version": (ctypes.c_char_p, ()),
    "zek_renderer_capabilities": (ctypes.c_int32, (ctypes.POINTER(_Capabilities), ctypes.c_size_t)),
    "zek_scene_create_revision": (ctypes.c_int32, (ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                                   ctypes.c_int32, ctypes.POINTER(ctypes.c_void_p))
                                  + _MESSAGE),
    "zek_scene_create": (ctypes.c_int32, (ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                          ctypes.POINTER(ctypes.c_void_p)) + _MESSAGE),
    "zek_scene_destroy": (None, (ctypes.POINTER(ctypes.c_void_p),)),
    "zek_scene_rgba8": (ctypes.c_int32, (ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(_Image))
                        + _MESSAGE),
    "zek_scene_png": (ctypes.c_int32, (ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(_Image))
                      + _MESSAGE),
    "zek_scene_pre32": (ctypes.c_int32, (ctypes.c_void_p, ctypes.c_uint32,
                                         ctypes.POINTER(_FloatImage)) + _MESSAGE),
    "zek_render_rgba8": (ctypes.c_int32, (ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                          ctypes.c_uint32, ctypes.POINTER(_Image)) + _MESSAGE),
    "zek_render_png": (ctypes.c_int32, (ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                        ctypes.c_uint32, ctypes.POINTER(_Image)) + _MESSAGE),
    "zek_image_free": (None, (ctypes.POINTER(_Image),)),
    "zek_float_image_free": (None, (ctypes.POINTER(_FloatImage),)),
}


# ---------------------------------------------------------------------------
# Argument checks shared by the scene and the one-shot calls
# ---------------------------------------------------------------------------

def source_bytes(source) -> bytes:
    """A str (encoded as UTF-8) or any bytes-like object, as bytes."""
    if isinstance(source, str):
        return source.encode("utf-8")
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    raise TypeError("source must be str or bytes, not %s" % type(source).__name__)


def profile_index(profile) -> int:
    """0 for "art", 1 for "icon"; a number is left for the library to judge."""
    if isinstance(profile, str):
        if profile not in PROFILES:
            raise errors.InvalidArgument(errors.INVALID_ARGUMENT,
                                         "unknown profile %r (art or icon)" % profile)
        return PROFILES[profile]
    return _u32(profile, "profile")


def _u32(value, what) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not 0 <= value < _U32:
        raise errors.InvalidArgument(errors.INVALID_ARGUMENT, "%s %d is out of range" % (what, value))
    return value


def _revision(value) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("revision must be an int, not %s" % type(value).__name__)
    if not -(1 << 31) <= value < (1 << 31):
        raise errors.InvalidArgument(errors.INVALID_ARGUMENT, "revision %d is out of range" % value)
    return value


# ---------------------------------------------------------------------------
# Finding the library
# ---------------------------------------------------------------------------

_VERSIONED = re.compile(re.escape(LIBRARY_NAME) + r"(\.\d+)*$")


def _library_in(directory: str) -> Optional[str]:
    """libzek_full_renderer.so, else the highest libzek_full_renderer.so.N... in `directory`."""
    exact = os.path.join(directory, LIBRARY_NAME)
    if os.path.isfile(exact):
        return exact
    found = [p for p in glob.glob(os.path.join(glob.escape(directory), LIBRARY_NAME + ".*"))
             if _VERSIONED.search(os.path.basename(p)) and os.path.isfile(p)]
    if not found:
        return None
    return max(found, key=lambda p: [int(n) for n in os.path.basename(p)[len(LIBRARY_NAME) + 1:]
                                     .split(".")])


def candidates(package_dir: Optional[str] = None):
    """Where load() looks, in order: yields (place, path or name) pairs, lazily."""
    package_dir = os.path.abspath(package_dir or os.path.dirname(__file__))
    shipped = _library_in(package_dir)
    if shipped:
        yield "shipped", shipped
    # <source tree>/bindings/python/zek -> <source tree>/build/lib
    built = _library_in(os.path.normpath(os.path.join(package_dir, "..", "..", "..", "build", "lib")))
    if built:
        yield "build tree", built
    # <prefix>/lib/python3.X/site-packages/zek -> <prefix>/lib
    site = os.path.dirname(package_dir)
    pydir = os.path.dirname(site)
    if (os.path.basename(site) in ("site-packages", "dist-packages")
            and os.path.basename(pydir).startswith("python")):
        installed = _library_in(os.path.dirname(pydir))
        if installed:
            yield "installed", installed
    name = ctypes.util.find_library("zek_full_renderer")
    if name:
        yield "system", name


def _loaded_file(cdll) -> Optional[str]:
    """The file the dynamic loader opened for `cdll` (by dladdr), or None."""

    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

    for provider in (None, ctypes.util.find_library("dl")):
        try:
            dladdr = ctypes.CDLL(provider).dladdr
        except (OSError, AttributeError):
            continue
        dladdr.argtypes = (ctypes.c_void_p, ctypes.POINTER(DlInfo))
        dladdr.restype = ctypes.c_int
        info = DlInfo()
        address = ctypes.cast(cdll.zek_renderer_version, ctypes.c_void_p)
        if dladdr(address, ctypes.byref(info)) and info.dli_fname:
            return os.fsdecode(info.dli_fname)
    return None


def load(path=None) -> "Library":
    """Loads the library at `path`, or the first one found by the default search:
    next to the package, the build tree, the install prefix, then find_library."""
    if path is not None:
        return Library(os.fspath(path))
    failures = []
    for place, candidate in candidates():
        try:
            return Library(candidate)
        except OSError as exc:
            failures.append("%s %s: %s" % (place, candidate, exc))
    raise OSError("cannot load %s (%s)" % (
        LIBRARY_NAME, "; ".join(failures) if failures else "none found next to the package, "
        "in the build tree, under the install prefix or by find_library"))


class Library:
    """A loaded libzek_full_renderer.  `path` is the file loaded, `tool` the
    `zek` executable asked for diagnostic details (beside the library's
    directory, in ../bin)."""

    # Seconds the tool may take to explain a rejection.
    tool_timeout = 30.0

    def __init__(self, path: str):
        self._cdll = ctypes.CDLL(path)
        for name, (restype, argtypes) in _SIGNATURES.items():
            try:
                function = getattr(self._cdll, name)
            except AttributeError:
                raise OSError("%s does not export %s" % (path, name)) from None
            function.restype = restype
            function.argtypes = argtypes
        if os.sep in path or (os.altsep and os.altsep in path):
            self.path = os.path.abspath(path)
        else:
            self.path = _loaded_file(self._cdll) or path
        abi = self.capabilities().abi_version
        if abi != 1:
            raise OSError("%s has ABI version %d; this binding speaks version 1" % (path, abi))

    def __repr__(self) -> str:
        return "<zek.Library %r>" % self.path

    @property
    def tool(self) -> Optional[str]:
        """<directory of the library>/../bin/zek (or ../../bin/zek for a
        multiarch directory such as lib/x86_64-linux-gnu), or None for an
        unknown location."""
        if not os.path.isabs(self.path):
            return None
        here = os.path.dirname(self.path)
        near = os.path.normpath(os.path.join(here, "..", "bin", "zek"))
        far = os.path.normpath(os.path.join(here, "..", "..", "bin", "zek"))
        if not os.path.exists(near) and os.path.exists(far):
            return far
        return near

    # -- plain queries --------------------------------------------------------
    def version(self) -> str:
        return self._cdll.zek_renderer_version().decode("utf-8", "replace")

    def capabilities(self) -> Capabilities:
        caps = _Capabilities()
        if self._cdll.zek_renderer_capabilities(ctypes.byref(caps), ctypes.sizeof(caps)) != 0:
            raise errors.InvalidArgument(errors.INVALID_ARGUMENT, "capabilities refused")
        return Capabilities(*(getattr(caps, name) for name in Capabilities._fields))

    # -- one-shot renders (scenes: zek.Scene(source, library=...)) -----------
    def render_png(self, source, size, profile="art") -> bytes:
        return self._render_once(self._cdll.zek_render_png, source, size, profile)

    def render_rgba8(self, source, size, profile="art") -> bytes:
        return self._render_once(self._cdll.zek_render_rgba8, source, size, profile)

    def _render_once(self, function, source, size, profile) -> bytes:
        data = source_bytes(source)
        index = profile_index(profile)
        size = _u32(size, "size")
        out = _Image()  # a new record is all-zero
        message = ctypes.create_string_buffer(errors.MESSAGE_BYTES)
        try:
            code = function(data, len(data), size, index, ctypes.byref(out), message,
                            errors.MESSAGE_BYTES)
            if code != errors.OK:
                raise self._error(code, message.value, data, index, DEFAULT_REVISION)
            return ctypes.string_at(out.data, out.size)
        finally:
            self._cdll.zek_image_free(ctypes.byref(out))

    # -- the calls the Scene class is built on --------------------------------
    def _create(self, data: bytes, index: int, revision: int) -> ctypes.c_void_p:
        handle = ctypes.c_void_p()
        message = ctypes.create_string_buffer(errors.MESSAGE_BYTES)
        code = self._cdll.zek_scene_create_revision(data, len(data), index, _revision(revision),
                                                    ctypes.byref(handle), message,
                                                    errors.MESSAGE_BYTES)
        if code != errors.OK:
            if handle:
                self._destroy(handle)
            raise self._error(code, message.value, data, index, revision)
        return handle

    def _destroy(self, handle: ctypes.c_void_p) -> None:
        self._cdll.zek_scene_destroy(ctypes.byref(handle))

    def _scene_bytes(self, handle, size, png: bool) -> bytes:
        function = self._cdll.zek_scene_png if png else self._cdll.zek_scene_rgba8
        out = _Image()  # all-zero, as the library requires
        message = ctypes.create_string_buffer(errors.MESSAGE_BYTES)
        try:
            code = function(handle, _u32(size, "size"), ctypes.byref(out), message,
                            errors.MESSAGE_BYTES)
            if code != errors.OK:
                raise errors.error_for(code, message.value.decode("utf-8", "replace"))
            if not png and out.size != size * size * 4:
                raise errors.RasterError(errors.RASTER_FAILED, "RGBA8 image of unexpected size")
            return ctypes.string_at(out.data, out.size)
        finally:
            self._cdll.zek_image_free(ctypes.byref(out))

    def _scene_pre32(self, handle, size) -> array.array:
        out = _FloatImage()  # all-zero, as the library requires
        message = ctypes.create_string_buffer(errors.MESSAGE_BYTES)
        try:
            code = self._cdll.zek_scene_pre32(handle, _u32(size, "size"), ctypes.byref(out),
                                              message, errors.MESSAGE_BYTES)
            if code != errors.OK:
                raise errors.error_for(code, message.value.decode("utf-8", "replace"))
            if out.size != size * size * 16 or out.stride != size * 16 or out.format != 1:
                raise errors.RasterError(errors.RASTER_FAILED, "float image of unexpected shape")
            pixels = array.array("f")
            pixels.frombytes(ctypes.string_at(out.data, out.size))
            return pixels
        finally:
            self._cdll.zek_float_image_free(ctypes.byref(out))

    def _error(self, code: int, raw_message: bytes, data: bytes, index: int, revision: int):
        message = raw_message.decode("utf-8", "replace")
        tool, timeout = self.tool, self.tool_timeout
        profile_name = _TOOL_PROFILES.get(index)

        def lookup():
            if profile_name is None:
                return None
            return errors.run_tool(tool, data, raw_message, profile_name, revision, timeout)

        return errors.error_for(code, message, lookup)


_default = None
_default_lock = threading.Lock()


def set_default_library(library) -> Library:
    """Makes `library` (a Library, or a path to load) the one the module-level
    functions and new scenes use; returns it."""
    global _default
    if not isinstance(library, Library):
        library = load(library)
    with _default_lock:
        _default = library
    return library


def default_library() -> Library:
    """The library the module-level functions use, loaded on first use."""
    global _default
    with _default_lock:
        if _default is None:
            _default = load()
        return _default
