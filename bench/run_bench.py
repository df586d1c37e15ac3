#!/usr/bin/env python3
"""Runs the benchmark binary of a build tree and prints a short table.

Usage: run_bench.py BUILD_DIR [extra Google Benchmark flags...]

PNG rows pair the library's encoder with libpng + zlib on the same image:
throughput over the raw RGBA8 input, encoded sizes, and the ratios
(speed > 1 means faster than libpng, size < 100 % means smaller).
Other benchmarks are listed with their time and throughput.
"""
import json
import os
import subprocess
import sys


def run(build_dir, extra):
    binary = os.path.join(build_dir, "bin", "zek_bench")
    if not os.path.exists(binary):
        sys.exit(f"run_bench.py: {binary} not found (build with -DZEK_BUILD_BENCH=ON)")
    cmd = [binary, "--benchmark_format=json"] + extra
    result = subprocess.run(cmd, stdout=subprocess.PIPE, check=True, text=True)
    return json.loads(result.stdout)


def mb_per_s(b):
    return b.get("bytes_per_second", 0.0) / 1e6


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    report = run(sys.argv[1], sys.argv[2:])
    benchmarks = [b for b in report["benchmarks"] if b.get("run_type", "iteration") == "iteration"]

    png = {}
    others = []
    for b in benchmarks:
        parts = b["name"].split("/")
        if len(parts) == 4 and parts[0] == "png":
            png.setdefault((parts[2], int(parts[3])), {})[parts[1]] = b
        else:
            others.append(b)

    if png:
        print("PNG encoding, level 1, all filters")
        header = f"{'image':<10}{'side':>6}{'zek MB/s':>11}{'libpng MB/s':>13}{'speed':>8}" \
                 f"{'zek bytes':>12}{'libpng bytes':>14}{'size':>9}"
        print(header)
        print("-" * len(header))
        for (image, side), pair in sorted(png.items(), key=lambda kv: (kv[0][0], kv[0][1])):
            zek, lib = pair.get("zek"), pair.get("libpng")
            if zek is None or lib is None:
                continue
            zs, ls = mb_per_s(zek), mb_per_s(lib)
            zb, lb = zek.get("png_bytes", 0), lib.get("png_bytes", 0)
            speed = zs / ls if ls else float("nan")
            size = 100.0 * zb / lb if lb else float("nan")
            print(f"{image:<10}{side:>6}{zs:>11.1f}{ls:>13.1f}{speed:>7.2f}x"
                  f"{int(zb):>12}{int(lb):>14}{size:>8.1f}%")
    if others:
        print()
        print(f"{'benchmark':<52}{'time':>14}{'MB/s':>10}{'per second':>14}  counters")
        for b in others:
            time = f"{b['real_time']:.3f} {b.get('time_unit', 'ns')}"
            seconds = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[
                b.get("time_unit", "ns")]
            rate = f"{1.0 / seconds:.1f}" if seconds > 0 else "-"
            skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
                    "iterations", "real_time", "cpu_time", "time_unit", "family_index",
                    "per_family_instance_index", "bytes_per_second", "items_per_second",
                    "error_occurred", "error_message", "label"}
            extra = " ".join(f"{k}={v:.4g}" for k, v in b.items()
                             if k not in skip and isinstance(v, (int, float)))
            if b.get("error_occurred"):
                extra = "error: " + b.get("error_message", "")
            print(f"{b['name']:<52}{time:>14}{mb_per_s(b):>10.1f}{rate:>14}  {extra}")


if __name__ == "__main__":
    main()
