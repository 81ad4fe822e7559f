#!/usr/bin/env python3
"""User-space instructions per file of `install -m 644 SRC/* DEST/` with
files of 4 KiB, counted by valgrind's callgrind (instructions, not time, so
that a figure repeats on a busy machine): new files into an empty
directory, the same files again over the ones just made (replaced files),
and new files with --metalog.

Each figure is the difference between a run of N files (--files, 1,000 and
10,000 by default) and a run of one file, divided by N - 1, so that the
start-up of the process is left out. Each INSTALL given is measured in the
same way, side by side, so that two builds can be compared.

valgrind 3.19 does not know openat2, so under it each source is opened by
the walk that stands in for openat2 on older kernels, one component at a
time; that walk's share (walk_name, inclusive) is printed beside each
figure, as the run outside valgrind does not make it.

usage: bench/instructions_per_file.py [INSTALL...] [--files N]...
       (INSTALL defaults to build/release/bin/install)
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def instructions(argv, cwd):
    """Instructions callgrind counts for one run of ARGV: the total and
    those spent in the walk of names that stands in for openat2."""
    with tempfile.NamedTemporaryFile("r") as out:
        # valgrind's own notes (the unknown openat2) would bury the
        # figures; the program's messages are kept.
        subprocess.run(["valgrind", "--tool=callgrind", "--quiet",
                        "--log-file=/dev/null",
                        "--callgrind-out-file=" + out.name] + argv,
                       cwd=cwd, check=True)
        report = subprocess.run(["callgrind_annotate", "--inclusive=yes",
                                 "--threshold=100", out.name],
                                capture_output=True, text=True,
                                check=True).stdout
    total = walk = None
    for line in report.splitlines():
        match = re.match(r"\s*([\d,]+) .*PROGRAM TOTALS", line)
        if match:
            total = int(match.group(1).replace(",", ""))
        match = re.match(r"\s*([\d,]+) .*:walk_name\(", line)
        if match:
            walk = int(match.group(1).replace(",", ""))
    if total is None:
        sys.exit("no total in the callgrind output")
    return total, walk or 0


def measure(install, sources, names, work, how):
    """Instructions of installing NAMES in the way HOW names."""
    stage = os.path.join(work, "stage")
    target = os.path.join(stage, "dst")
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(target)
    argv = [install, "-m", "644"]
    if how == "metalog":
        argv += ["--metalog=" + os.path.join(work, "METALOG"),
                 "--metalog-root=" + stage]
    argv += names + [target]
    if how == "replaced":
        subprocess.run(argv, cwd=sources, check=True)
    count = instructions(argv, sources)
    if how == "metalog":
        os.unlink(os.path.join(work, "METALOG"))
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("install", nargs="*",
                        default=[os.path.join(ROOT, "build/release/bin/install")])
    parser.add_argument("--files", type=int, action="append")
    args = parser.parse_args()
    sizes = args.files or [1000, 10000]
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is needed")
    work = tempfile.mkdtemp(prefix="instructions-")
    try:
        sources = os.path.join(work, "src")
        os.mkdir(sources)
        names = []
        for i in range(max(sizes)):
            name = "f%05d" % i
            with open(os.path.join(sources, name), "wb") as f:
                f.write(os.urandom(4096))
            names.append(name)
        for install in map(os.path.abspath, args.install):
            print(install)
            for how in ("new", "replaced", "metalog"):
                one, one_walk = measure(install, sources, names[:1], work,
                                        how)
                figures = []
                for n in sizes:
                    many, walk = measure(install, sources, names[:n], work,
                                         how)
                    figures.append("%d per file over %d (walk %d)" %
                                   (round((many - one) / (n - 1)), n,
                                    round((walk - one_walk) / (n - 1))))
                label = {"new": "new files", "replaced": "replaced files",
                         "metalog": "new files, --metalog"}[how]
                print("  %-22s %s" % (label, ", ".join(figures)))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
