#!/usr/bin/env python3
"""Runs each fuzz target for a while, seeded from the examples and tests.

Usage: run_fuzz.py BUILD_DIR [SECONDS_PER_TARGET]

Corpora grow in fuzz/corpus-<target>/ (not committed); crashes land in
fuzz/artifacts/.  Every finding becomes a regression case in the tests.
"""
import glob
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def seed_scene_corpus(corpus):
    os.makedirs(corpus, exist_ok=True)
    sources = glob.glob(os.path.join(ROOT, "examples", "*.zek"))
    sources += glob.glob(os.path.join(ROOT, "fuzz", "seeds", "*.zek"))
    for i, path in enumerate(sorted(sources)):
        with open(path, "rb") as f:
            body = f.read()
        for control in (0, 1, 6):
            with open(os.path.join(corpus, f"seed-{i}-{control}"), "wb") as out:
                out.write(bytes([control]) + body)


def seed_png_corpus(corpus):
    os.makedirs(corpus, exist_ok=True)
    patterns = [bytes([4, 1]) + bytes(range(256)) * 4, bytes([16, 6]) + bytes(64 * 16),
                bytes([1, 0]) + b"\xff\x00\x80\x7f" * 32]
    for i, p in enumerate(patterns):
        with open(os.path.join(corpus, f"seed-{i}"), "wb") as out:
            out.write(p)


def main():
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 180
    artifacts = os.path.join(ROOT, "fuzz", "artifacts") + os.sep
    os.makedirs(artifacts, exist_ok=True)
    failed = False
    for target, seeder, max_len in (("fuzz_scene", seed_scene_corpus, 4096),
                                    ("fuzz_png", seed_png_corpus, 65536)):
        corpus = os.path.join(ROOT, "fuzz", "corpus-" + target)
        seeder(corpus)
        cmd = [os.path.join(build, "bin", target), corpus, f"-max_total_time={seconds}",
               f"-max_len={max_len}", "-timeout=10", "-rss_limit_mb=2048",
               f"-artifact_prefix={artifacts}", "-print_final_stats=1"]
        print("running", " ".join(cmd), flush=True)
        if subprocess.run(cmd).returncode != 0:
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
