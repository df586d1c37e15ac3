"""Python binding of zek_full_renderer (ctypes, standard library only).

    import zek
    with zek.Scene("V3 :r CWW8") as scene:
        scene.save("disc.png", 128)

The library is found by load(): inside this package, in the build tree of the
source tree the package sits in (build/lib beside bindings/), under the install
prefix (<prefix>/lib when the package is in <prefix>/lib/python*/site-packages),
or by ctypes.util.find_library; load(path) takes a given file.
"""
from __future__ import annotations

from ._library import (DEFAULT_REVISION, PROFILES, Capabilities, Library, candidates,
                       default_library, load, set_default_library)
from .errors import (CompileError, CreateFailed, Diagnostic, InvalidArgument, OutOfResources,
                     RasterError, Rejected, ZekError)
from .scene import Scene

__version__ = "1.0.0"

__all__ = [
    "load", "set_default_library", "default_library", "Library", "Scene", "Capabilities", "Diagnostic", "version", "capabilities",
    "render_png", "render_rgba8", "ZekError", "InvalidArgument", "CompileError", "Rejected",
    "OutOfResources", "CreateFailed", "RasterError", "DEFAULT_REVISION", "PROFILES",
]


def version() -> str:
    """The version string of the default library."""
    return default_library().version()


def capabilities() -> Capabilities:
    """The eight capability words of the default library."""
    return default_library().capabilities()


def render_png(source, size: int, profile="art") -> bytes:
    """Compiles `source` and renders it once as a size x size PNG file."""
    return default_library().render_png(source, size, profile)


def render_rgba8(source, size: int, profile="art") -> bytes:
    """Compiles `source` and renders it once as size*size*4 straight RGBA bytes."""
    return default_library().render_rgba8(source, size, profile)
