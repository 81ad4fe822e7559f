#!/usr/bin/env python3
"""Whole-process time of `install -C -m 644` over 10,000 (--files) files
of 4 KiB that are already in place and unchanged, for two builds of
install side by side: BASELINE (an older build, made from another commit
in a scratch directory) and INSTALL. The two alternate over several runs;
each run must leave every inode and time as it was. Prints the medians and
the ratio of INSTALL to BASELINE (below 1: faster).

usage: bench/compare_bench.py BASELINE [INSTALL] [--runs N] [--files N]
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


def snapshot(target, names):
    result = []
    for name in names:
        st = os.lstat(os.path.join(target, name))
        result.append((st.st_ino, st.st_atime_ns, st.st_mtime_ns,
                       st.st_ctime_ns))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("baseline")
    parser.add_argument("install", nargs="?",
                        default=os.path.join(ROOT, "build/release/bin/install"))
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    builds = {"baseline": os.path.abspath(args.baseline),
              "install": os.path.abspath(args.install)}
    size = 4096
    work = tempfile.mkdtemp(prefix="compare-bench-")
    try:
        source = os.path.join(work, "src")
        target = os.path.join(work, "dest")
        os.mkdir(source)
        os.mkdir(target)
        names = ["f%05d" % i for i in range(args.files)]
        for name in names:
            with open(os.path.join(source, name), "wb") as f:
                f.write(os.urandom(size))
        subprocess.run([builds["install"], "-m", "644"] + names + [target],
                       cwd=source, check=True)
        before = snapshot(target, names)
        times = {build: [] for build in builds}
        for run in range(args.runs):
            order = list(builds) if run % 2 == 0 else list(builds)[::-1]
            for build in order:
                argv = [builds[build], "-C", "-m", "644"] + names + [target]
                start = time.perf_counter()
                subprocess.run(argv, cwd=source, check=True)
                times[build].append(time.perf_counter() - start)
                if snapshot(target, names) != before:
                    sys.exit("%s -C changed an inode or a time" % build)
        medians = {b: statistics.median(t) for b, t in times.items()}
        print("install -C -m 644 over %d unchanged files of %d bytes, median "
              "of %d runs" % (args.files, size, args.runs))
        for build in builds:
            print("  %-8s %8.1f ms  (min %.1f, max %.1f)  %s" %
                  (build, medians[build] * 1000, min(times[build]) * 1000,
                   max(times[build]) * 1000, builds[build]))
        print("  ratio install / baseline %.3f" %
              (medians["install"] / medians["baseline"]))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
