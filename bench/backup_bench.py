#!/usr/bin/env python3
"""Whole-process time of installing 10,000 (--files) files of 4 KiB over
existing files of the same names in one call, with each backup method:
--backup=existing (the default of -b), --backup=numbered and
--backup=simple. Before every run the destination directory is laid out
afresh with the old files alone, outside the timed part. The methods
alternate over several runs; prints the medians and the ratios of the
others to simple (the name of a simple backup needs no look at the
directory).

With --sync WHEN, each run passes --sync=WHEN: "none" leaves out the
flush before each replacement, which otherwise dominates every method.

usage: bench/backup_bench.py [INSTALL] [--runs N] [--files N] [--sync WHEN]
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
METHODS = ("existing", "numbered", "simple")


def lay_out(directory, names, content):
    os.mkdir(directory)
    for name in names:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("install", nargs="?",
                        default=os.path.join(ROOT, "build/release/bin/install"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--sync")
    args = parser.parse_args()
    install = os.path.abspath(args.install)
    size = 4096
    work = tempfile.mkdtemp(prefix="backup-bench-")
    try:
        source = os.path.join(work, "src")
        os.mkdir(source)
        names = ["f%05d" % i for i in range(args.files)]
        for name in names:
            with open(os.path.join(source, name), "wb") as f:
                f.write(os.urandom(size))
        old = b"o" * size
        target = os.path.join(work, "dest")
        times = {method: [] for method in METHODS}
        for run in range(args.runs):
            # Each run starts another method first, so that none always
            # meets the cache as the one before left it.
            order = METHODS[run % 3:] + METHODS[:run % 3]
            for method in order:
                lay_out(target, names, old)
                argv = [install, "--backup=" + method, "-m", "644"]
                if args.sync is not None:
                    argv.append("--sync=" + args.sync)
                argv += names
                start = time.perf_counter()
                subprocess.run(argv + [target], cwd=source, check=True)
                times[method].append(time.perf_counter() - start)
                backups = len(os.listdir(target)) - len(names)
                if backups != len(names):
                    sys.exit("%s: %d backups, not %d" %
                             (method, backups, len(names)))
                shutil.rmtree(target)
        medians = {m: statistics.median(t) for m, t in times.items()}
        print("%d files of %d bytes over existing ones, median of %d runs%s" %
              (args.files, size, args.runs,
               "" if args.sync is None else ", --sync=" + args.sync))
        for method in METHODS:
            print("  --backup=%-9s %8.1f ms  (min %.1f, max %.1f)" %
                  (method, medians[method] * 1000, min(times[method]) * 1000,
                   max(times[method]) * 1000))
        for method in ("existing", "numbered"):
            print("  ratio %s / simple %.3f" %
                  (method, medians[method] / medians["simple"]))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
