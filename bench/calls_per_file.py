#!/usr/bin/env python3
"""System calls per file of installing 10,000 (--files) files of 4 KiB into
one directory, counted by strace -c -f: once into an empty directory (new
files) and once more over the files just made (replaced files).

Each INSTALL given is measured in the same way, side by side, so that two
builds can be compared; the counts include the start-up of the process,
spread over the files.

usage: bench/calls_per_file.py [INSTALL...] [--files N]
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
    sys.exit("no total in the strace report")


def count(install, sources, names, target):
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["strace", "-c", "-f", "-o", report.name, install,
                        "-m", "644"] + names + [target], cwd=sources,
                       check=True)
        return total_calls(report.read())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("install", nargs="*",
                        default=[os.path.join(ROOT, "build/release/bin/install")])
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    if shutil.which("strace") is None:
        sys.exit("strace is needed")
    work = tempfile.mkdtemp()
    try:
        sources = os.path.join(work, "src")
        os.mkdir(sources)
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
            new = count(install, sources, names, target)
            replaced = count(install, sources, names, target)
            print("%s: %.2f calls per new file, %.2f per replaced file"
                  % (install, new / args.files, replaced / args.files))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
