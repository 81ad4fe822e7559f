#!/usr/bin/env python3
"""Whole-process time of installing 10,000 (--files) files of 4 KiB into one
directory.

Runs our install once with every file as an operand (-m 644), against a
minimal C loop (bench/copy_loop.c: open, read, write, fchmod and close per
file), the same loop making each copy unnamed and linking it in place (the
cost of never showing a partial file), that loop copying in the kernel as
install does (O_TMPFILE, copy_file_range, fchmod, linkat: the same safe
staging), `cmake -E copy` with the same operands and a Python loop of
shutil.copyfile and os.chmod, each into a fresh directory; prints the median
of several runs of each and the ratios of ours to the others (below 1: ours
is faster).

Over the files our install has just made, it then runs `install -C -m 644`
with the same operands, checks that no inode number or time stamp changed,
and prints that re-run's median against the fresh install's.

usage: bench/install_bench.py [INSTALL] [--loop PROGRAM] [--runs N]
                              [--files N]
       (INSTALL defaults to build/release/bin/install, PROGRAM to
       build/release/bench/copy_loop)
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

PYTHON_LOOP = """
import os, shutil, sys
target = sys.argv[1]
for name in sys.argv[2:]:
    dest = os.path.join(target, name)
    shutil.copyfile(name, dest)
    os.chmod(dest, 0o644)
"""


def make_sources(directory, count, size):
    names = []
    for i in range(count):
        name = "f%05d" % i
        with open(os.path.join(directory, name), "wb") as f:
            f.write(os.urandom(size))
        names.append(name)
    return names


def timed(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True)
    return time.perf_counter() - start


def verify(target, names, size):
    present = os.listdir(target)
    if len(present) != len(names):
        sys.exit("%s holds %d files, not %d" % (target, len(present),
                                                len(names)))
    for name in (names[0], names[-1]):
        if os.path.getsize(os.path.join(target, name)) != size:
            sys.exit("%s/%s has the wrong size" % (target, name))


def snapshot(target, names):
    result = []
    for name in names:
        st = os.lstat(os.path.join(target, name))
        result.append((st.st_ino, st.st_atime_ns, st.st_mtime_ns,
                       st.st_ctime_ns))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("install", nargs="?",
                        default=os.path.join(ROOT, "build/release/bin/install"))
    parser.add_argument("--loop",
                        default=os.path.join(ROOT,
                                             "build/release/bench/copy_loop"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    # The contenders run in the sources' directory.
    args.install = os.path.abspath(args.install)
    args.loop = os.path.abspath(args.loop)
    if not os.access(args.loop, os.X_OK):
        sys.exit("%s not built (target copy_loop)" % args.loop)
    size = 4096
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit("cmake not found")

    work = tempfile.mkdtemp(prefix="install-bench-")
    try:
        source = os.path.join(work, "src")
        os.mkdir(source)
        names = make_sources(source, args.files, size)
        contenders = {
            "install -m 644": lambda t: [args.install, "-m", "644"] + names
            + [t],
            "C loop": lambda t: [args.loop, t] + names,
            "C loop, unnamed + link": lambda t: [args.loop, "-u", t] + names,
            "C loop, safe staging": lambda t: [args.loop, "-s", t] + names,
            "cmake -E copy": lambda t: [cmake, "-E", "copy"] + names + [t],
            "python loop": lambda t: [sys.executable, "-c", PYTHON_LOOP, t]
            + names,
        }
        rerun = "install -C -m 644 (unchanged)"
        times = {name: [] for name in list(contenders) + [rerun]}
        for run in range(args.runs):
            # Interleave the contenders so that drift in the machine's load
            # falls on all of them alike.
            for name, argv in contenders.items():
                target = os.path.join(work, "dest")
                os.mkdir(target)
                times[name].append(timed(argv(target), source))
                verify(target, names, size)
                if name == "install -m 644":
                    before = snapshot(target, names)
                    times[rerun].append(timed(
                        [args.install, "-C", "-m", "644"] + names + [target],
                        source))
                    if snapshot(target, names) != before:
                        sys.exit("install -C changed an inode or a time")
                shutil.rmtree(target)
        medians = {name: statistics.median(t) for name, t in times.items()}
        print("%d files of %d bytes, median of %d runs" %
              (args.files, size, args.runs))
        for name, median in medians.items():
            print("  %-30s %8.1f ms  (min %.1f, max %.1f)" %
                  (name, median * 1000, min(times[name]) * 1000,
                   max(times[name]) * 1000))
        ours = medians["install -m 644"]
        for name in ("C loop", "C loop, unnamed + link",
                     "C loop, safe staging", "cmake -E copy", "python loop"):
            print("  ratio install / %-22s %.3f" % (name, ours / medians[name]))
        print("  ratio install -C unchanged / install afresh %.3f"
              " (inodes and times unchanged)" % (medians[rerun] / ours))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
