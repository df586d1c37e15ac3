"""Exceptions of the zek binding, one class per result code of the C interface.

The C interface returns only a message.  For a rejected source the binding
asks the `zek` tool that sits next to the loaded library for the full
diagnostic (section, class, category, span, paste trail) the first time one of
those details is read; without the tool the details are None and the
exception still has its code and message.
"""
from __future__ import annotations

import json
import os
import subprocess
import threading
from dataclasses import dataclass
from typing import Optional, Tuple

# Result codes of the C interface (the ZEK_* macros of zek_full_renderer.h).
OK = 0
INVALID_ARGUMENT = 1
REJECTED = 2
OUT_OF_RESOURCES = 3
CREATE_FAILED = 4
RASTER_FAILED = 5

# Longest message the library writes (a 256-byte buffer less its NUL).
MESSAGE_BYTES = 256


class ZekError(Exception):
    """A call into the library failed; `code` is the ZEK_* result code."""

    def __init__(self, code: int, message: str):
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return "%s(%d, %r)" % (type(self).__name__, self.code, self.message)

    def __reduce__(self):
        return (type(self), (self.code, self.message))


class InvalidArgument(ZekError, ValueError):
    """ZEK_INVALID_ARGUMENT: bad size, source length, profile or handle."""


class OutOfResources(ZekError, MemoryError):
    """ZEK_OUT_OF_RESOURCES: memory ran out, or PNG encoding failed."""


class CreateFailed(ZekError):
    """ZEK_CREATE_FAILED: scene creation failed for an unexpected reason."""


class RasterError(ZekError):
    """ZEK_RASTER_FAILED: the rasteriser failed for a reason other than memory."""


@dataclass(frozen=True)
class Diagnostic:
    """The full diagnostic of a rejected source, as the `zek` tool reports it."""

    message: str
    section: str
    class_code: int
    class_name: str
    layer: int
    category: str
    span: Tuple[int, int]
    inner: Optional[Tuple[int, int]]
    trail: str
    line: int
    column: int


class CompileError(ZekError):
    """ZEK_REJECTED: the source was rejected (also a one-shot call's bad size).

    `section`, `class_name`, `category`, `span`, `inner`, `trail`, `line` and
    `column` come from the `zek` tool next to the library and are None when it
    is missing or does not report the same message.
    """

    def __init__(self, code: int, message: str, *, diagnostic: Optional[Diagnostic] = None,
                 _lookup=None):
        super().__init__(code, message)
        self._diagnostic = diagnostic
        self._lookup = None if diagnostic is not None else _lookup
        self._lock = threading.Lock()

    @property
    def diagnostic(self) -> Optional[Diagnostic]:
        """The full diagnostic, or None; looked up once, on first use."""
        with self._lock:
            if self._lookup is not None:
                lookup, self._lookup = self._lookup, None
                self._diagnostic = lookup()
            return self._diagnostic

    def _detail(self, name):
        d = self.diagnostic
        return None if d is None else getattr(d, name)

    section = property(lambda self: self._detail("section"), doc="section of the rule broken")
    class_name = property(lambda self: self._detail("class_name"),
                          doc="'malformed', 'out of range', ...")
    class_code = property(lambda self: self._detail("class_code"))
    layer = property(lambda self: self._detail("layer"))
    category = property(lambda self: self._detail("category"), doc="'geometry', 'style', ...")
    span = property(lambda self: self._detail("span"), doc="(start, end) byte offsets")
    inner = property(lambda self: self._detail("inner"), doc="(start, end) or None")
    trail = property(lambda self: self._detail("trail"), doc="via-lines of fragment pastes")
    line = property(lambda self: self._detail("line"), doc="1-based line of the span start")
    column = property(lambda self: self._detail("column"), doc="1-based byte column")

    def __str__(self) -> str:
        d = self.diagnostic
        if d is None:
            return self.message
        return "%d:%d: %s [section %s, %s, %s]" % (d.line, d.column, self.message, d.section,
                                                  d.class_name, d.category)

    def __reduce__(self):
        return (_rebuild_compile_error, (type(self), self.code, self.message, self.diagnostic))


def _rebuild_compile_error(cls, code, message, diagnostic):
    return cls(code, message, diagnostic=diagnostic)


# Rejected input, by its other name.
Rejected = CompileError

_CLASSES = {
    INVALID_ARGUMENT: InvalidArgument,
    REJECTED: CompileError,
    OUT_OF_RESOURCES: OutOfResources,
    CREATE_FAILED: CreateFailed,
    RASTER_FAILED: RasterError,
}


def error_for(code: int, message: str, lookup=None) -> ZekError:
    """The exception for a non-zero result code (ZekError for an unknown one)."""
    cls = _CLASSES.get(code, ZekError)
    if cls is CompileError:
        return CompileError(code, message, _lookup=lookup)
    return cls(code, message)


# ---------------------------------------------------------------------------
# Details from the tool
# ---------------------------------------------------------------------------

def line_and_column(source: bytes, offset: int) -> Tuple[int, int]:
    """1-based line and byte column of `offset`, counting LF, CR and CRLF as one
    line break each (the way the tool numbers its diagnostics)."""
    offset = max(0, min(offset, len(source)))
    line, line_start = 1, 0
    i = 0
    while i < offset:
        ch = source[i]
        if ch == 0x0A or (ch == 0x0D and not (i + 1 < len(source) and source[i + 1] == 0x0A)):
            line += 1
            line_start = i + 1
        i += 1
    return line, offset - line_start + 1


def _tool_bytes(text: str) -> bytes:
    # The tool escapes every byte >= 0x7f on its own (\u00XX), so a string it
    # wrote maps back to the library's bytes through latin-1.
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError:
        return text.encode("utf-8")


def _tool_text(text: str) -> str:
    return _tool_bytes(text).decode("utf-8", "replace")


def _pair(value, allow_none=False):
    if value is None and allow_none:
        return None
    if (isinstance(value, list) and len(value) == 2
            and all(isinstance(v, int) and not isinstance(v, bool) for v in value)):
        return (value[0], value[1])
    raise ValueError("not a pair of offsets")


def parse_diagnostic(text: str, source: bytes, message: bytes) -> Optional[Diagnostic]:
    """The Diagnostic in the tool's JSON output, when it names `message`."""
    for raw in text.splitlines():
        raw = raw.strip()
        if not raw.startswith("{"):
            continue
        try:
            d = json.loads(raw)
            if not isinstance(d, dict) or _tool_bytes(d["message"]) != message:
                continue
            span = _pair(d["span"])
            inner = _pair(d["inner"], allow_none=True)
            line, column = line_and_column(source, span[0])
            return Diagnostic(
                message=_tool_text(d["message"]), section=_tool_text(str(d["section"])),
                class_code=int(d["class"]), class_name=_tool_text(str(d["class_name"])),
                layer=int(d["layer"]), category=_tool_text(str(d["category"])), span=span,
                inner=inner, trail=_tool_text(str(d["trail"])), line=line, column=column)
        except (KeyError, TypeError, ValueError):
            continue
    return None


def run_tool(tool: Optional[str], source: bytes, message: bytes, profile_name: str,
             revision: int, timeout: float) -> Optional[Diagnostic]:
    """Runs `tool check - --diagnostics json` on `source`; None on any trouble."""
    if not tool or not os.path.isfile(tool) or not os.access(tool, os.X_OK):
        return None
    argv = [tool, "check", "-", "--diagnostics", "json", "--profile", profile_name,
            "--revision", str(revision)]
    try:
        done = subprocess.run(argv, input=source, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=timeout, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode == 0:
        return None  # the tool accepts the source: the failure was not a compile diagnostic
    return parse_diagnostic(done.stderr.decode("latin-1"), source, message)
