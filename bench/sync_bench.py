#!/usr/bin/env python3
"""What the flushes of install cost, as ratios measured side by side.

On a sparse 1 GiB image on a loop device of each file system asked for
(--fs, once or twice; XFS when not given): XFS, or ext4 mounted
data=writeback,noauto_da_alloc, where old blocks freed by a rename can be
reused before the rename is committed and nothing starts writing a file
renamed over another behind the installer's back (needs root, losetup and
mkfs.xfs or mkfs.ext4), in one call each:
  - replacing 1,000 (--files) files of 64 KiB: the default (--sync=replaced)
    against --sync=none, and --sync=all against --sync=none;
  - with --backup, replacing them with -b: the default against --sync=none,
    over backups left by an earlier -b run, as a machine that installs
    again would have them;
  - installing 1,000 new files: the default against --sync=none (no flush
    is due).
On the file system of the build tree (or $TMPDIR), 10,000 (--small) new
files of 4 KiB: the default against --sync=none and, with --baseline, against
another install program (the one before the flushes).
Prints the median of several interleaved runs of each and the ratios.

usage: bench/sync_bench.py [INSTALL] [--baseline INSTALL] [--runs N]
                           [--files N] [--small N] [--fs xfs|ext4]...
                           [--backup]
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


# Name in reports, mkfs command, type and mount options of each.
FILE_SYSTEMS = {
    "xfs": ("XFS", ["mkfs.xfs", "-q"], "xfs", None),
    # Without noauto_da_alloc ext4 starts writing a file renamed over
    # another by itself, which would hide what the installer leaves out.
    "ext4": ("ext4 data=writeback", ["mkfs.ext4", "-q", "-F"], "ext4",
             "data=writeback,noauto_da_alloc"),
}


class Image:
    """A mounted image of file system KIND; unmounted and detached on
    leaving."""

    def __init__(self, work, kind):
        self.label, self.mkfs, self.type, self.options = FILE_SYSTEMS[kind]
        self.image = os.path.join(work, "image-" + kind)
        self.mnt = os.path.join(work, "mnt-" + kind)
        self.loop = None
        self.mounted = False

    def __enter__(self):
        with open(self.image, "wb") as f:
            f.truncate(1 << 30)
        subprocess.run(self.mkfs + [self.image], check=True)
        self.loop = subprocess.run(["losetup", "-f", "--show", self.image],
                                   check=True, capture_output=True,
                                   text=True).stdout.strip()
        os.mkdir(self.mnt)
        mount = ["mount", "-t", self.type]
        if self.options:
            mount += ["-o", self.options]
        subprocess.run(mount + [self.loop, self.mnt], check=True)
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


def bench_image(args, work, source, names, kind):
    modes = ["--sync=replaced", "--sync=none", "--sync=all"]
    with Image(work, kind) as fs:

        def existing(directory, options, rounds):
            """Installs the files ROUNDS times into DIRECTORY; the
            preparation of a run over them."""
            path = os.path.join(fs.mnt, directory)
            os.mkdir(path)
            for _ in range(rounds):
                subprocess.run([args.install, "-m", "644"] + options + names
                               + [path], cwd=source, check=True)

            def replaced(_):
                # The old files on disk, as on a machine that has been up.
                os.sync()
                return path
            return replaced

        replaced = existing("d", [], 1)
        contenders = [(m, lambda t, m=m: [args.install, m, "-m", "644"]
                       + names + [t]) for m in modes]
        medians, times = median_runs(contenders, args.runs, replaced, source)
        report("replacing %d files of 64 KiB on %s, median of %d runs" %
               (args.files, fs.label, args.runs), medians, times,
               [("--sync=replaced", "--sync=none", 2.5),
                ("--sync=all", "--sync=none", None)])

        if args.backup:
            # Twice, so that every file has a backup to replace.
            replaced = existing("b", ["-b"], 2)
            backup = [("-b " + m, lambda t, m=m: [args.install, "-b", m,
                                                  "-m", "644"] + names + [t])
                      for m in modes[:2]]
            medians, times = median_runs(backup, args.runs, replaced, source)
            report("replacing %d files of 64 KiB with -b on %s" %
                   (args.files, fs.label), medians, times,
                   [("-b --sync=replaced", "-b --sync=none", 2.5)])

        def new_dir(_):
            # The image holds few sets: only the last run's stays.
            shutil.rmtree(os.path.join(fs.mnt, "new"), ignore_errors=True)
            os.mkdir(os.path.join(fs.mnt, "new"))
            os.sync()
            return os.path.join(fs.mnt, "new")

        medians, times = median_runs(contenders[:2], args.runs, new_dir,
                                     source)
        report("installing %d new files of 64 KiB on %s" %
               (args.files, fs.label), medians, times,
               [("--sync=replaced", "--sync=none", 1.05)])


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
                        default=os.path.join(ROOT,
                                             "build/release/bin/install"))
    parser.add_argument("--baseline")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--small", type=int, default=10000)
    parser.add_argument("--fs", action="append", choices=FILE_SYSTEMS)
    parser.add_argument("--backup", action="store_true")
    args = parser.parse_args()
    # Each once, in the order given.
    args.fs = list(dict.fromkeys(args.fs or ["xfs"]))
    args.install = os.path.abspath(args.install)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    if os.geteuid() != 0:
        sys.exit("needs root to mount the file system images")
    tools = [FILE_SYSTEMS[kind][1][0] for kind in args.fs]
    for tool in tools + ["losetup", "mount", "umount"]:
        if shutil.which(tool) is None:
            sys.exit("%s not found" % tool)

    work = tempfile.mkdtemp(prefix="sync-bench-")
    try:
        source = os.path.join(work, "src")
        names = make_sources(source, args.files, 65536)
        for kind in args.fs:
            bench_image(args, work, source, names, kind)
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
