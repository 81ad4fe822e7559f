#!/usr/bin/env python3
"""Whole-process time of finishing the metalog of a staging of 10,000
(--files) files of 4 KiB in 100 directories, against a plain walk of the
same tree (bench/walk_loop.c: every entry's status, every directory
listed) and against that walk reading every file to its end.

The staging is made once by install --metalog; each finishing run starts
from its metalog as the staging left it. With --plain INSTALL, a second
install (for instance one built with -DDASTREL_WITH_LIBMD=OFF) finishes
the same metalog too, without digests. Runs are interleaved so that drift
in the machine's load falls on all alike; prints the median of several
runs of each and the ratios of finishing to the walks. Each finished
metalog is checked to hold one record per entry and the root.

usage: bench/finish_bench.py [INSTALL] [--walk PROGRAM] [--plain INSTALL]
                             [--runs N] [--files N]
       (INSTALL defaults to build/release/bin/install, PROGRAM to
       build/release/bench/walk_loop)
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
PER_DIR = 100


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("install", nargs="?",
                        default=os.path.join(ROOT, "build/release/bin/install"))
    parser.add_argument("--walk",
                        default=os.path.join(ROOT, "build/release/bench/walk_loop"))
    parser.add_argument("--plain")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    args.install = os.path.abspath(args.install)
    args.walk = os.path.abspath(args.walk)
    if args.plain:
        args.plain = os.path.abspath(args.plain)
    size = 4096

    work = tempfile.mkdtemp(prefix="finish-bench-")
    try:
        source = os.path.join(work, "src")
        os.mkdir(source)
        names = []
        for i in range(PER_DIR):
            name = "f%03d" % i
            with open(os.path.join(source, name), "wb") as f:
                f.write(os.urandom(size))
            names.append(name)
        stage = os.path.join(work, "stage")
        staged = os.path.join(work, "STAGED")
        metalog = os.path.join(work, "METALOG")
        dirs = (args.files + PER_DIR - 1) // PER_DIR
        for d in range(dirs):
            count = min(PER_DIR, args.files - d * PER_DIR)
            target = os.path.join(stage, "usr/share/d%03d" % d)
            logged = [args.install, "--metalog=" + staged,
                      "--metalog-root=" + stage]
            subprocess.run(logged + ["-d", target], check=True)
            subprocess.run(logged + ["-m", "644", "-t", target] +
                           names[:count], cwd=source, check=True)
        entries = int(subprocess.run([args.walk, stage], check=True,
                                     capture_output=True).stdout)

        def finisher(program):
            def run():
                shutil.copyfile(staged, metalog)
                elapsed = timed([program, "--metalog=" + metalog,
                                 "--metalog-root=" + stage,
                                 "--finish-metalog"])
                with open(metalog, "rb") as f:
                    lines = f.read().count(b"\n")
                if lines != entries + 1:
                    sys.exit("the metalog holds %d records, not %d" %
                             (lines, entries + 1))
                return elapsed
            return run

        measured = {
            "finish": finisher(args.install),
            "plain walk": lambda: timed([args.walk, stage]),
            "walk reading files": lambda: timed([args.walk, "-r", stage]),
        }
        if args.plain:
            measured["finish, no digests"] = finisher(args.plain)
        times = {name: [] for name in measured}
        for _ in range(args.runs):
            for name, run in measured.items():
                times[name].append(run())
        medians = {name: statistics.median(t) for name, t in times.items()}
        print("%d files of %d bytes in %d directories (%d entries), "
              "median of %d runs" % (args.files, size, dirs, entries,
                                     args.runs))
        for name, median in medians.items():
            print("  %-20s %8.1f ms  (min %.1f, max %.1f)" %
                  (name, median * 1000, min(times[name]) * 1000,
                   max(times[name]) * 1000))
        for name in medians:
            if name.startswith("finish"):
                print("  %s against the plain walk %.2f, against the walk "
                      "reading files %.2f" %
                      (name, medians[name] / medians["plain walk"],
                       medians[name] / medians["walk reading files"]))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
