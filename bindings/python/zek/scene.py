"""A compiled ZEK scene, rendered as many times and at as many sizes as wanted."""
from __future__ import annotations

import array
import os
import threading

from ._library import DEFAULT_REVISION, default_library, profile_index, source_bytes


class Scene:
    """`Scene(source, profile="art", revision=4503)` compiles `source` once.

    Render with png(size), rgba8(size) or pre32(size) for sizes 8..1024.
    Release with close(), a `with` block, or by dropping the last reference.
    """

    # Size of the picture Jupyter shows (_repr_png_); set per scene or class.
    preview_size = 256

    def __init__(self, source, profile="art", revision=DEFAULT_REVISION, *, library=None):
        self._handle = None
        self._lock = threading.Lock()
        self.library = library if library is not None else default_library()
        self.source = source_bytes(source)
        self.profile = profile
        self.revision = revision
        self._handle = self.library._create(self.source, profile_index(profile), revision)

    # -- lifetime --------------------------------------------------------------
    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Releases the scene; later renders raise ValueError.  Safe to repeat."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                self.library._destroy(handle)

    def __enter__(self) -> "Scene":
        self._live()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _live(self):
        if self._handle is None:
            raise ValueError("render of a closed scene")
        return self._handle

    # -- renders (one at a time per scene) -------------------------------------
    def png(self, size: int) -> bytes:
        """A size x size PNG file, as bytes."""
        with self._lock:
            return self.library._scene_bytes(self._live(), size, png=True)

    def rgba8(self, size: int) -> bytes:
        """size*size*4 bytes of straight RGBA, row-major."""
        with self._lock:
            return self.library._scene_bytes(self._live(), size, png=False)

    def pre32(self, size: int) -> array.array:
        """size*size*4 premultiplied RGBA floats, row-major, as array('f')."""
        with self._lock:
            return self.library._scene_pre32(self._live(), size)

    def save(self, path, size: int) -> None:
        """Writes a size x size PNG file to `path`."""
        data = self.png(size)
        with open(os.fspath(path), "wb") as f:
            f.write(data)

    def _repr_png_(self):
        """The picture for Jupyter, at `preview_size`; None once closed."""
        if self.closed:
            return None
        return self.png(self.preview_size)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "%d bytes" % len(self.source)
        return "<zek.Scene profile=%r revision=%d %s>" % (self.profile, self.revision, state)
