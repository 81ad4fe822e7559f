#!/usr/bin/env python3
"""What installing one large file costs where the file system shares
extents, as ratios measured side by side.

On a sparse image on a loop device of each file system asked for (--fs,
once or more; XFS made with reflink=1 and btrfs when not given; needs root,
losetup and mkfs.xfs or mkfs.btrfs), for a source of 64 MiB and one of
1 GiB (--sizes, in MiB) of random data on the same file system: `install
-m 644 SOURCE NEW` against one FICLONE request (bench/clone_one.c: open,
create, clone, close), and, with --baseline, another install program (the
one before it tried FICLONE first). Each contender makes a new file each
round, interleaved with the others; the report gives the medians of the
wall-clock and of the CPU time, their ratios against FICLONE, and the most
space one copy took from the file system (statfs after a flush, before
against after), which a shared copy keeps at 0.

usage: bench/clone_bench.py [INSTALL] [--baseline INSTALL] [--clone PROGRAM]
                            [--runs N] [--sizes MIB,...] [--fs xfs|btrfs]...
       (INSTALL defaults to build/release/bin/install, PROGRAM to
       build/release/bench/clone_one)
"""
import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Name in reports, mkfs command and type of each.
FILE_SYSTEMS = {
    "xfs": ("XFS reflink=1", ["mkfs.xfs", "-q", "-m", "reflink=1"], "xfs"),
    "btrfs": ("btrfs", ["mkfs.btrfs", "-q", "-f"], "btrfs"),
}


class Image:
    """A mounted 4 GiB image of file system KIND; unmounted and detached
    on leaving."""

    def __init__(self, work, kind):
        self.label, self.mkfs, self.type = FILE_SYSTEMS[kind]
        self.image = os.path.join(work, "image-" + kind)
        self.mnt = os.path.join(work, "mnt-" + kind)
        self.loop = None
        self.mounted = False

    def __enter__(self):
        with open(self.image, "wb") as f:
            f.truncate(4 << 30)
        subprocess.run(self.mkfs + [self.image], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.loop = subprocess.run(["losetup", "-f", "--show", self.image],
                                   check=True, capture_output=True,
                                   text=True).stdout.strip()
        os.mkdir(self.mnt)
        subprocess.run(["mount", "-t", self.type, self.loop, self.mnt],
                       check=True)
        self.mounted = True
        return self

    def __exit__(self, *exc):
        if self.mounted:
            subprocess.run(["umount", self.mnt])
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop])


LIBC = ctypes.CDLL(None, use_errno=True)


def free_bytes(path):
    """Free space of the file system at PATH once its writes are down:
    syncfs of that one, so the machine's other file systems are left
    alone."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if LIBC.syncfs(fd) != 0:
            sys.exit("syncfs: " + os.strerror(ctypes.get_errno()))
    finally:
        os.close(fd)
    s = os.statvfs(path)
    return s.f_bfree * s.f_frsize


def make_source(name, mib):
    chunk = 1 << 20
    with open(name, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(chunk))


def timed(argv):
    """Wall-clock and CPU time (user and system) of running ARGV: the CPU
    time moves far less with the machine's load."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    err = child.stderr.read()
    child.stderr.close()
    if child.returncode != 0:
        sys.exit("%s failed:\n%s" % (" ".join(argv), err[:2000]))
    return elapsed, usage.ru_utime + usage.ru_stime


def bench_size(args, fs, contenders, mib):
    source = os.path.join(fs.mnt, "source-%d" % mib)
    make_source(source, mib)
    times = {name: [] for name, _ in contenders}
    cpu = {name: [] for name, _ in contenders}
    space = {name: 0 for name, _ in contenders}
    for _ in range(args.runs):
        # Interleaved, so that drift in the machine's load falls on all.
        for name, argv in contenders:
            target = os.path.join(fs.mnt, "copy")
            if os.path.exists(target):
                os.unlink(target)
            before = free_bytes(fs.mnt)
            wall, used = timed(argv(source, target))
            times[name].append(wall)
            cpu[name].append(used)
            space[name] = max(space[name], before - free_bytes(fs.mnt))
            with open(source, "rb") as a, open(target, "rb") as b:
                if a.read(1 << 20) != b.read(1 << 20):
                    sys.exit("%s made a different copy" % name)
    os.unlink(os.path.join(fs.mnt, "copy"))
    os.unlink(source)
    medians = {name: statistics.median(t) for name, t in times.items()}
    cpu_medians = {name: statistics.median(t) for name, t in cpu.items()}
    print("%d MiB on %s, median of %d runs" % (mib, fs.label, args.runs))
    for name, median in medians.items():
        print("  %-18s %7.3f ms (min %.3f, max %.3f), CPU %.3f ms,"
              " new space %d KiB" %
              (name, median * 1000, min(times[name]) * 1000,
               max(times[name]) * 1000, cpu_medians[name] * 1000,
               space[name] // 1024))
    for name in medians:
        if name != "FICLONE":
            print("  ratio %-28s %.3f, CPU %.3f  (target <= 1.10)" %
                  (name + " / FICLONE", medians[name] / medians["FICLONE"],
                   cpu_medians[name] / cpu_medians["FICLONE"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("install", nargs="?",
                        default=os.path.join(ROOT,
                                             "build/release/bin/install"))
    parser.add_argument("--baseline")
    parser.add_argument("--clone",
                        default=os.path.join(ROOT,
                                             "build/release/bench/clone_one"))
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--sizes", default="64,1024")
    parser.add_argument("--fs", action="append", choices=FILE_SYSTEMS)
    args = parser.parse_args()
    args.fs = list(dict.fromkeys(args.fs or ["xfs", "btrfs"]))
    if os.geteuid() != 0:
        sys.exit("needs root to mount the file system images")
    for tool in [FILE_SYSTEMS[k][1][0] for k in args.fs] + ["losetup"]:
        if shutil.which(tool) is None:
            sys.exit("%s not found" % tool)
    if not os.access(args.clone, os.X_OK):
        sys.exit("%s not built (target clone_one)" % args.clone)
    contenders = [("FICLONE", lambda s, t: [args.clone, s, t]),
                  ("install", lambda s, t: [os.path.abspath(args.install),
                                            "-m", "644", s, t])]
    if args.baseline:
        contenders.append(("baseline install",
                           lambda s, t: [os.path.abspath(args.baseline),
                                         "-m", "644", s, t]))
    work = tempfile.mkdtemp(prefix="clone-bench-")
    try:
        for kind in args.fs:
            with Image(work, kind) as fs:
                for mib in map(int, args.sizes.split(",")):
                    bench_size(args, fs, contenders, mib)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
