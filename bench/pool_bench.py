#!/usr/bin/env python3
"""What copying ahead on worker threads gains: whole-process time and CPU
time of installing 1, 10, 100, 1,000, 10,000 and 100,000 (--counts) new
files of 4 KiB (--size) into an empty directory, with the workers as the
run chooses them (DASTREL_THREADS unset) against one thread
(DASTREL_THREADS=0), against `tar -C SRC -cf - . | tar -C DEST -xf -`
and against the naive C loop (bench/copy_loop.c without options: it shows
half-written files). With --workers N,M,... each of those worker counts
is timed too, to choose the pool's size.

The commands take turns, each into a fresh directory; prints the median
wall-clock time and the median CPU time (user + system, of all threads
and processes) of each, and the ratios of the pool's wall-clock time to
the others (below 1: the pool is faster).

usage: bench/pool_bench.py [INSTALL] [--loop PROGRAM] [--runs N]
                           [--counts N,N,...] [--size BYTES]
                           [--workers N,N,...] [--dir DIRECTORY]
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


def make_sources(directory, count, size):
    names = []
    for i in range(count):
        name = "f%06d" % i
        with open(os.path.join(directory, name), "wb") as f:
            f.write(os.urandom(size))
        names.append(name)
    return names


def timed(argv, cwd, env=None, shell=False):
    """Wall-clock and CPU seconds of one run of ARGV."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, cwd=cwd, env=env, shell=shell)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("%r failed: %d" % (argv, status))
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("install", nargs="?",
                        default=os.path.join(ROOT, "build/release/bin/install"))
    parser.add_argument("--loop",
                        default=os.path.join(ROOT,
                                             "build/release/bench/copy_loop"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--counts", default="1,10,100,1000,10000,100000")
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--workers", default="")
    parser.add_argument("--dir", default=None,
                        help="where the files go (default: a temporary "
                             "directory)")
    args = parser.parse_args()
    tar = shutil.which("tar")
    for count in [int(c) for c in args.counts.split(",")]:
        scratch = tempfile.mkdtemp(prefix="pool-bench.", dir=args.dir)
        try:
            src = os.path.join(scratch, "src")
            os.mkdir(src)
            names = make_sources(src, count, args.size)
            commands = {}

            def install_with(workers):
                env = dict(os.environ)
                env.pop("DASTREL_THREADS", None)
                if workers is not None:
                    env["DASTREL_THREADS"] = str(workers)
                return lambda dest: timed(
                    [args.install, "-m", "644", "-t", dest] + names, src, env)

            commands["pool"] = install_with(None)
            commands["one thread"] = install_with(0)
            for w in [int(w) for w in args.workers.split(",") if w]:
                commands["%d workers" % w] = install_with(w)
            if tar is not None:
                commands["tar | tar"] = lambda dest: timed(
                    "%s -C %s -cf - . | %s -C %s -xf -" % (tar, src, tar, dest),
                    src, shell=True)
            if os.access(args.loop, os.X_OK):
                commands["naive C loop"] = lambda dest: timed(
                    [args.loop, dest] + names, src)
            figures = {name: [] for name in commands}
            for run in range(args.runs):
                for name, command in commands.items():
                    dest = os.path.join(scratch, "dest")
                    os.mkdir(dest)
                    subprocess.run(["sync"], check=True)
                    figures[name].append(command(dest))
                    shutil.rmtree(dest)
            print("%d files of %d bytes, medians of %d runs:"
                  % (count, args.size, args.runs))
            pool_wall = statistics.median(w for w, _ in figures["pool"])
            for name, runs in figures.items():
                wall = statistics.median(w for w, _ in runs)
                cpu = statistics.median(c for _, c in runs)
                ratio = "" if name == "pool" else \
                    "  pool/this %.2f" % (pool_wall / wall)
                print("  %-14s %9.2f ms wall %9.2f ms CPU%s"
                      % (name, wall * 1000, cpu * 1000, ratio))
            sys.stdout.flush()
        finally:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
