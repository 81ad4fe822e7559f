#!/usr/bin/env python3
"""System calls per file of installing 10,000 (--files) files of 4 KiB into
one directory, counted by strace -c -f: once into an empty directory (new
files) and once more over the files just made (replaced files).

Each INSTALL given is measured in the same way, side by side, so that two
builds can be compared; the counts include the start-up of the process,
spread over the files.

With --strip, each run strips (-s) with a stripper on PATH that appends a
byte to the file, and only install's own process is counted: the
stripper's calls are a shell's, whatever install does. --trace limits
the count to the calls named (e.g. fsync,syncfs,fdatasync).

usage: bench/calls_per_file.py [INSTALL...] [--files N] [--strip]
                               [--trace CALLS]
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


def total_calls(report):
    for line in report.splitlines():
        if line.rstrip().endswith(" total"):
            return int(re.split(r"\s+", line.strip())[3])
    # With --trace, strace prints no table when none of the calls came.
    return 0


def count(install, sources, names, target, args, env):
    strace = ["strace", "-c", "-o"]
    extra = ["-s"] if args.strip else []
    with tempfile.NamedTemporaryFile("r") as report:
        command = strace + [report.name]
        if not args.strip:
            command.append("-f")
        if args.trace:
            command += ["-e", "trace=" + args.trace]
        subprocess.run(command + [install, "-m", "644"] + extra + names +
                       [target], cwd=sources, check=True, env=env)
        return total_calls(report.read())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("install", nargs="*",
                        default=[os.path.join(ROOT, "build/release/bin/install")])
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--strip", action="store_true")
    parser.add_argument("--trace")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        sys.exit("strace is needed")
    work = tempfile.mkdtemp()
    try:
        sources = os.path.join(work, "src")
        os.mkdir(sources)
        env = dict(os.environ)
        if args.strip:
            bin_dir = os.path.join(work, "bin")
            os.mkdir(bin_dir)
            stripper = os.path.join(bin_dir, "strip")
            with open(stripper, "w") as f:
                f.write('#!/bin/sh\nprintf S >> "$1"\n')
            os.chmod(stripper, 0o755)
            env["PATH"] = bin_dir + os.pathsep + env["PATH"]
        names = []
        for i in range(args.files):
            name = "f%05d" % i
            with open(os.path.join(sources, name), "wb") as f:
                f.write(os.urandom(4096))
            names.append(name)
        for install in map(os.path.abspath, args.install):
            target = os.path.join(work, "dst")
            shutil.rmtree(target, ignore_errors=True)
            os.mkdir(target)
            new = count(install, sources, names, target, args, env)
            replaced = count(install, sources, names, target, args, env)
            # A few calls per run need more digits to show.
            digits = 4 if args.trace else 2
            print("%s: %.*f calls per new file, %.*f per replaced file"
                  % (install, digits, new / args.files, digits,
                     replaced / args.files))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
