#!/usr/bin/env python3
"""Runs each fuzz target for a while, seeded from the examples and tests.

Usage: run_fuzz.py BUILD_DIR [SECONDS_PER_TARGET] [--target NAME]... [--timeout S]

fuzz_scene mutates sources token by token (scene_mutator.cpp) with the
language's dictionary (zek.dict) and renders at up to 256 pixels.  An input
that runs longer than --timeout seconds (a compile and six renders under
AddressSanitizer and UBSan, which cost about fifteen times native speed; the
default of 60 s is about half a second of native work per render) is a slow
input: it is saved as fuzz/artifacts/timeout-*, and the target starts again
on its corpus for the rest of its time.  Any input slower than 10 s that is
the slowest so far is saved as slow-unit-*.  fuzz_png encodes pixel rows and
checks the encoder's refusals.

Corpora grow in fuzz/corpus-<target>/ (not committed); crashes and slow
inputs land in fuzz/artifacts/, and the run ends by listing what it added
there (exit status 1 for a crash, a timeout or running out of memory).
Every finding becomes a regression case in the unit tests.
"""
import argparse
import glob
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(ROOT, "fuzz")

# Control bytes of the scene seeds: profile (bit 0), grammar revision
# (bit 1) and size (bits 2-7: 8, 70, 133 and 256 pixels below).
SCENE_CONTROLS = (0x00, 0x41, 0x80, 0xFC)


def seed_scene_corpus(corpus):
    os.makedirs(corpus, exist_ok=True)
    sources = glob.glob(os.path.join(ROOT, "examples", "*.zek"))
    sources += glob.glob(os.path.join(FUZZ, "seeds", "*.zek"))
    for i, path in enumerate(sorted(sources)):
        with open(path, "rb") as f:
            body = f.read()
        for control in SCENE_CONTROLS:
            with open(os.path.join(corpus, f"seed-{i}-{control}"), "wb") as out:
                out.write(bytes([control]) + body)


def seed_png_corpus(corpus):
    os.makedirs(corpus, exist_ok=True)
    # Width byte, level byte (level = byte % 12 - 1), then pixels; the last
    # two have one row too many and a level out of range, and are refused.
    patterns = [bytes([4, 2]) + bytes(range(256)) * 4, bytes([16, 7]) + bytes(64 * 16),
                bytes([1, 1]) + b"\xff\x00\x80\x7f" * 32, bytes([1, 1]) + bytes(4097 * 4),
                bytes([2, 11]) + bytes(64)]
    for i, p in enumerate(patterns):
        with open(os.path.join(corpus, f"seed-{i}"), "wb") as out:
            out.write(p)


TARGETS = {
    "fuzz_scene": (seed_scene_corpus, 4096, ["-dict=" + os.path.join(FUZZ, "zek.dict")]),
    "fuzz_png": (seed_png_corpus, 65536, []),
}


# libFuzzer's exit status after an input ran past -timeout.
TIMEOUT_EXIT = 70


def run_target(build, target, seconds, timeout, artifacts):
    """Fuzzes one target for `seconds`, starting again after each slow input;
    False after a crash or any other failure."""
    seeder, max_len, extra = TARGETS[target]
    corpus = os.path.join(FUZZ, "corpus-" + target)
    seeder(corpus)
    end = time.monotonic() + seconds
    while True:
        left = int(end - time.monotonic())
        if left <= 0:
            return True
        cmd = [os.path.join(build, "bin", target), corpus, f"-max_total_time={left}",
               f"-max_len={max_len}", f"-timeout={timeout}", f"-timeout_exitcode={TIMEOUT_EXIT}",
               "-rss_limit_mb=2048", "-report_slow_units=10", f"-artifact_prefix={artifacts}",
               "-print_final_stats=1"] + extra
        print("running", " ".join(cmd), flush=True)
        code = subprocess.run(cmd).returncode
        if code == 0:
            return True
        if code != TIMEOUT_EXIT:
            return False
        print(f"run_fuzz: {target}: slow input saved; going on", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("seconds", nargs="?", type=int, default=180)
    parser.add_argument("--target", action="append", choices=sorted(TARGETS),
                        help="run only this target (repeatable); all by default")
    parser.add_argument("--timeout", type=int, default=60,
                        help="seconds one input may take before it counts as slow")
    args = parser.parse_args()

    artifacts = os.path.join(FUZZ, "artifacts") + os.sep
    os.makedirs(artifacts, exist_ok=True)
    before = set(os.listdir(artifacts))
    ok = True
    for target in args.target or sorted(TARGETS, reverse=True):
        ok = run_target(args.build, target, args.seconds, args.timeout, artifacts) and ok
    found = sorted(set(os.listdir(artifacts)) - before)
    for name in found:
        print("run_fuzz: finding: " + os.path.join(artifacts, name))
    if any(not name.startswith("slow-unit-") for name in found):
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
