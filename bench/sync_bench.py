#!/usr/bin/env python3
"""What the flushes of install cost, as ratios measured side by side.

On a sparse 1 GiB XFS image on a loop device (needs root, mkfs.xfs and
losetup), in one call each:
  - replacing 1,000 (--files) files of 64 KiB: the default (--sync=replaced)
    against --sync=none, and --sync=all against --sync=none;
  - installing 1,000 new files: the default against --sync=none (no flush
    is due).
On the file system of the build tree (or $TMPDIR), 10,000 (--small) new
files of 4 KiB: the default against --sync=none and, with --baseline, against
another install program (the one before the flushes).
Prints the median of several interleaved runs of each and the ratios.

usage: bench/sync_bench.py [INSTALL] [--baseline INSTALL] [--runs N]
                           [--files N] [--small N]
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


def make_sources(directory, count, size):
    os.mkdir(directory)
    names = []
    for i in range(count):
        name = "f%05d" % i
        with open(os.path.join(directory, name), "wb") as f:
            f.write(os.urandom(size))
        names.append(name)
    return names


def timed(argv, cwd):
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s %s ... failed:\n%s" % (argv[0], argv[1],
                                            done.stderr[:2000]))
    return elapsed


class XfsImage:
    """A mounted XFS image; unmounted and detached on leaving."""

    def __init__(self, work):
        self.image = os.path.join(work, "image")
        self.mnt = os.path.join(work, "mnt")
        self.loop = None
        self.mounted = False

    def __enter__(self):
        with open(self.image, "wb") as f:
            f.truncate(1 << 30)
        subprocess.run(["mkfs.xfs", "-q", self.image], check=True)
        self.loop = subprocess.run(["losetup", "-f", "--show", self.image],
                                   check=True, capture_output=True,
                                   text=True).stdout.strip()
        os.mkdir(self.mnt)
        subprocess.run(["mount", "-t", "xfs", self.loop, self.mnt],
                       check=True)
        self.mounted = True
        return self

    def __exit__(self, *exc):
        if self.mounted:
            subprocess.run(["umount", self.mnt])
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop])


def median_runs(contenders, runs, prepare, cwd):
    """Runs each (name, argv-maker) RUNS times, interleaved, each time in a
    target PREPARE(name) returns; the medians by name."""
    times = {name: [] for name, _ in contenders}
    for _ in range(runs):
        # Interleaved, so that drift in the machine's load falls on all.
        for name, argv in contenders:
            target = prepare(name)
            times[name].append(timed(argv(target), cwd))
    return {name: statistics.median(t) for name, t in times.items()}, times


def report(title, medians, times, ratios):
    print(title)
    for name, median in medians.items():
        print("  %-28s %8.1f ms  (min %.1f, max %.1f)" %
              (name, median * 1000, min(times[name]) * 1000,
               max(times[name]) * 1000))
    for ours, other, limit in ratios:
        print("  ratio %-40s %.3f%s" %
              (ours + " / " + other, medians[ours] / medians[other],
               "  (target <= %.2f)" % limit if limit else ""))


def bench_xfs(args, work):
    source = os.path.join(work, "src")
    names = make_sources(source, args.files, 65536)
    modes = ["--sync=replaced", "--sync=none", "--sync=all"]
    with XfsImage(work) as xfs:
        target = os.path.join(xfs.mnt, "d")
        os.mkdir(target)
        subprocess.run([args.install, "-m", "644"] + names + [target],
                       cwd=source, check=True)

        def replaced(_):
            # The old files on disk, as on a machine that has been up.
            os.sync()
            return target

        contenders = [(m, lambda t, m=m: [args.install, m, "-m", "644"]
                       + names + [t]) for m in modes]
        medians, times = median_runs(contenders, args.runs, replaced, source)
        report("replacing %d files of 64 KiB on XFS, median of %d runs" %
               (args.files, args.runs), medians, times,
               [("--sync=replaced", "--sync=none", 2.5),
                ("--sync=all", "--sync=none", None)])

        def new_dir(_):
            # The image holds few sets: only the last run's stays.
            shutil.rmtree(os.path.join(xfs.mnt, "new"), ignore_errors=True)
            os.mkdir(os.path.join(xfs.mnt, "new"))
            os.sync()
            return os.path.join(xfs.mnt, "new")

        medians, times = median_runs(contenders[:2], args.runs, new_dir,
                                     source)
        report("installing %d new files of 64 KiB on XFS" % args.files,
               medians, times, [("--sync=replaced", "--sync=none", 1.05)])


def bench_small(args, work):
    source = os.path.join(work, "small")
    names = make_sources(source, args.small, 4096)
    contenders = [(m, lambda t, m=m: [args.install, m, "-m", "644"] + names
                   + [t]) for m in ("--sync=replaced", "--sync=none")]
    ratios = [("--sync=replaced", "--sync=none", 1.05)]
    if args.baseline:
        contenders.append(("baseline", lambda t: [args.baseline, "-m", "644"]
                           + names + [t]))
        ratios.append(("--sync=replaced", "baseline", 1.0))
    fresh = {"n": 0}

    def new_dir(_):
        fresh["n"] += 1
        path = os.path.join(work, "dest%d" % fresh["n"])
        os.mkdir(path)
        return path

    medians, times = median_runs(contenders, args.runs, new_dir, source)
    report("installing %d new files of 4 KiB on the build file system" %
           args.small, medians, times, ratios)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("install", nargs="?",
                        default=os.path.join(ROOT, "build/release/bin/install"))
    parser.add_argument("--baseline")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--small", type=int, default=10000)
    args = parser.parse_args()
    args.install = os.path.abspath(args.install)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    if os.geteuid() != 0:
        sys.exit("needs root to mount the XFS image")
    for tool in ("mkfs.xfs", "losetup", "mount", "umount"):
        if shutil.which(tool) is None:
            sys.exit("%s not found" % tool)

    work = tempfile.mkdtemp(prefix="sync-bench-")
    try:
        bench_xfs(args, work)
        small = tempfile.mkdtemp(
            prefix="sync-bench-",
            dir=os.environ.get("TMPDIR", os.path.join(ROOT, "build")))
        try:
            bench_small(args, small)
        finally:
            shutil.rmtree(small)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
