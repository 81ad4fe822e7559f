#!/usr/bin/env python3
"""Whole-process time of installing 10,000 (--files) files of 4 KiB into one
directory with --metalog against the same run without it.

Both runs use -m 644 and every file as an operand, each into a fresh
directory, interleaved so that drift in the machine's load falls on both
alike; prints the median of several runs of each and their ratio (the
metalog's cost: 1.05 is five per cent), in elapsed time and in the CPU
time (user and system) of the install process, and the same for the
fastest run of each, which a machine busy with other work disturbs
least. Each metalog is checked to hold one line per
file.

usage: bench/metalog_bench.py [INSTALL] [--runs N] [--files N]
       (INSTALL defaults to build/release/bin/install)
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("install", nargs="?",
                        default=os.path.join(ROOT, "build/release/bin/install"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    args.install = os.path.abspath(args.install)
    size = 4096

    work = tempfile.mkdtemp(prefix="metalog-bench-")
    try:
        source = os.path.join(work, "src")
        os.mkdir(source)
        names = []
        for i in range(args.files):
            name = "f%05d" % i
            with open(os.path.join(source, name), "wb") as f:
                f.write(os.urandom(size))
            names.append(name)
        stage = os.path.join(work, "stage")
        target = os.path.join(stage, "usr/share/data")
        metalog = os.path.join(work, "METALOG")
        plain = [args.install, "-m", "644"] + names + [target]
        logged = [args.install, "--metalog=" + metalog,
                  "--metalog-root=" + stage, "-m", "644"] + names + [target]
        times = {"without --metalog": [], "with --metalog": []}
        cpu = {name: [] for name in times}
        for run in range(args.runs):
            for name, argv in (("without --metalog", plain),
                               ("with --metalog", logged)):
                os.makedirs(target)
                start = time.perf_counter()
                child = subprocess.Popen(argv, cwd=source)
                _, status, usage = os.wait4(child.pid, 0)
                times[name].append(time.perf_counter() - start)
                if status != 0:
                    sys.exit("%s failed" % name)
                cpu[name].append(usage.ru_utime + usage.ru_stime)
                if argv is logged:
                    with open(metalog) as f:
                        lines = f.readlines()
                    if len(lines) != args.files:
                        sys.exit("the metalog holds %d lines, not %d" %
                                 (len(lines), args.files))
                    os.unlink(metalog)
                shutil.rmtree(stage)
        medians = {name: statistics.median(t) for name, t in times.items()}
        print("%d files of %d bytes, median of %d runs" %
              (args.files, size, args.runs))
        cpu_medians = {name: statistics.median(t) for name, t in cpu.items()}
        for name, median in medians.items():
            print("  %-20s %8.1f ms  (min %.1f, max %.1f), CPU %.1f ms" %
                  (name, median * 1000, min(times[name]) * 1000,
                   max(times[name]) * 1000, cpu_medians[name] * 1000))
        print("  ratio with / without --metalog %.3f (CPU time %.3f)" %
              (medians["with --metalog"] / medians["without --metalog"],
               cpu_medians["with --metalog"] /
               cpu_medians["without --metalog"]))
        # The fastest runs are the least disturbed by other work.
        print("  ratio of the fastest runs %.3f (CPU time %.3f)" %
              (min(times["with --metalog"]) / min(times["without --metalog"]),
               min(cpu["with --metalog"]) / min(cpu["without --metalog"])))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
