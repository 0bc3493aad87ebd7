#!/usr/bin/python3
"""Checks that the volatile file system loses exactly what a power cut may
lose: each case makes a few changes in its own directory, the power is cut,
and what is left must match the case's expectation.

Exit status: 0 all cases passed, 1 a case failed, 77 FUSE is not usable here.
"""

import errno
import fcntl
import os
import sys
import tempfile

# No bytecode caches in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fs_control  # noqa: E402

ROOT = None  # the case's own directory on the mount, set per case
DIR = object()  # expected: a directory
GONE = None  # expected: no such name


def p(name):
    return os.path.join(ROOT, name)


def write(name, data, offset=None):
    fd = os.open(p(name), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        os.pwrite(fd, data, os.fstat(fd).st_size if offset is None else offset)
    finally:
        os.close(fd)


def sync_file(name, data_only=True):
    fd = os.open(p(name), os.O_RDWR)
    try:
        (os.fdatasync if data_only else os.fsync)(fd)
    finally:
        os.close(fd)


def sync_dir(name="."):
    fd = os.open(p(name), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def truncate(name, length):
    fd = os.open(p(name), os.O_RDWR)
    try:
        os.ftruncate(fd, length)
    finally:
        os.close(fd)


def durable_file(name, data):
    """A file whose name and bytes are both durable."""
    write(name, data)
    sync_file(name)
    sync_dir()


def replace_atomically(name, data, sync_tmp=True, sync_after_rename=True):
    """The state-file pattern: temporary file, fsync, rename, fsync dir."""
    write(name + ".tmp", data)
    if sync_tmp:
        sync_file(name + ".tmp", data_only=False)
    os.rename(p(name + ".tmp"), p(name))
    if sync_after_rename:
        sync_dir()


# Each case: a name, what it does before the cut (a list of callables), and
# what must be there after the cut: name -> bytes, DIR or GONE.
CASES = [
    ("a write without fsync is lost",
     [lambda: write("f", b""), sync_dir, lambda: write("f", b"abc")],
     {"f": b""}),
    ("a write followed by fdatasync stays",
     [lambda: write("f", b"abc"), lambda: sync_file("f"), sync_dir],
     {"f": b"abc"}),
    ("a write followed by fsync stays",
     [lambda: write("f", b"abc"), lambda: sync_file("f", data_only=False), sync_dir],
     {"f": b"abc"}),
    ("an append after the last fdatasync is lost, what came before stays",
     [lambda: durable_file("f", b"abc"), lambda: write("f", b"def")],
     {"f": b"abc"}),
    ("an overwrite in the middle without fsync is undone",
     [lambda: durable_file("f", b"abcdef"), lambda: write("f", b"XY", offset=2)],
     {"f": b"abcdef"}),
    ("an overwrite in the middle with fdatasync stays",
     [lambda: durable_file("f", b"abcdef"), lambda: write("f", b"XY", offset=2),
      lambda: sync_file("f")],
     {"f": b"abXYef"}),
    ("a truncation without fsync is undone",
     [lambda: durable_file("f", b"abcdef"), lambda: truncate("f", 2)],
     {"f": b"abcdef"}),
    ("a truncation with fdatasync stays",
     [lambda: durable_file("f", b"abcdef"), lambda: truncate("f", 2), lambda: sync_file("f")],
     {"f": b"ab"}),
    ("a file grown by ftruncate and fsynced reads as zeros",
     [lambda: durable_file("f", b"ab"), lambda: truncate("f", 5), lambda: sync_file("f")],
     {"f": b"ab\0\0\0"}),
    ("fsync of one file leaves another file's writes unsynced",
     [lambda: durable_file("f", b""), lambda: durable_file("g", b""),
      lambda: write("f", b"f1"), lambda: write("g", b"g1"), lambda: sync_file("f")],
     {"f": b"f1", "g": b""}),
    ("a new file fsynced while its directory is not is gone",
     [lambda: write("f", b"abc"), lambda: sync_file("f", data_only=False)],
     {"f": GONE}),
    ("a new file fsynced and its directory fsynced is there",
     [lambda: write("f", b"abc"), lambda: sync_file("f", data_only=False), sync_dir],
     {"f": b"abc"}),
    ("a new file in a fsynced directory but never fsynced itself is there, empty",
     [lambda: write("f", b"abc"), sync_dir],
     {"f": b""}),
    ("a rename without a directory fsync is undone",
     [lambda: durable_file("a", b"A"), lambda: os.rename(p("a"), p("b"))],
     {"a": b"A", "b": GONE}),
    ("a rename followed by a directory fsync stays",
     [lambda: durable_file("a", b"A"), lambda: os.rename(p("a"), p("b")), sync_dir],
     {"a": GONE, "b": b"A"}),
    ("a rename over an existing file without a directory fsync keeps both old files",
     [lambda: durable_file("a", b"A"), lambda: durable_file("b", b"B"),
      lambda: os.rename(p("a"), p("b"))],
     {"a": b"A", "b": b"B"}),
    ("a rename over an existing file followed by a directory fsync replaces it",
     [lambda: durable_file("a", b"A"), lambda: durable_file("b", b"B"),
      lambda: os.rename(p("a"), p("b")), sync_dir],
     {"a": GONE, "b": b"A"}),
    ("an unlink without a directory fsync is undone",
     [lambda: durable_file("f", b"abc"), lambda: os.unlink(p("f"))],
     {"f": b"abc"}),
    ("an unlink followed by a directory fsync stays",
     [lambda: durable_file("f", b"abc"), lambda: os.unlink(p("f")), sync_dir],
     {"f": GONE}),
    ("a mkdir without a fsync of its parent is gone",
     [lambda: os.mkdir(p("d"))],
     {"d": GONE}),
    ("a mkdir followed by a fsync of its parent stays, empty",
     [lambda: os.mkdir(p("d")), sync_dir, lambda: durable_file("d/f", b"x")],
     {"d": DIR, "d/f": GONE}),
    ("a file in a new directory needs a fsync of that directory too",
     [lambda: os.mkdir(p("d")), sync_dir, lambda: write("d/f", b"x"), lambda: sync_file("d/f"),
      lambda: sync_dir("d")],
     {"d": DIR, "d/f": b"x"}),
    ("an rmdir without a fsync of its parent is undone",
     [lambda: os.mkdir(p("d")), sync_dir, lambda: os.rmdir(p("d"))],
     {"d": DIR}),
    ("an rmdir followed by a fsync of its parent stays",
     [lambda: os.mkdir(p("d")), sync_dir, lambda: os.rmdir(p("d")), sync_dir],
     {"d": GONE}),
    ("an atomic replace (write, fsync, rename, fsync dir) gives the new content",
     [lambda: durable_file("s", b"old"), lambda: replace_atomically("s", b"new")],
     {"s": b"new", "s.tmp": GONE}),
    ("an atomic replace without the final directory fsync leaves the old content",
     [lambda: durable_file("s", b"old"),
      lambda: replace_atomically("s", b"new", sync_after_rename=False)],
     {"s": b"old", "s.tmp": GONE}),
    ("a replace that renames an unsynced temporary file leaves an empty file",
     [lambda: durable_file("s", b"old"), lambda: replace_atomically("s", b"new", sync_tmp=False)],
     {"s": b"", "s.tmp": GONE}),
]


def observed(name):
    path = p(name)
    if not os.path.lexists(path):
        return GONE
    if os.path.isdir(path):
        return DIR
    with open(path, "rb") as f:
        data = f.read()
    if os.stat(path).st_size != len(data):
        return "size %d but %d bytes read" % (os.stat(path).st_size, len(data))
    return data


def show(value):
    return "a directory" if value is DIR else "missing" if value is GONE else repr(value)


def run_cases(mount, base):
    global ROOT
    failures = []
    for number, (title, steps, expected) in enumerate(CASES):
        ROOT = os.path.join(base, "case%d" % number)
        os.mkdir(ROOT)
        mount.sync()  # the case's directory itself is durable
        for step in steps:
            step()
        mount.cut()
        for name, want in expected.items():
            got = observed(name)
            if got != want:
                failures.append("%s: %s is %s, expected %s" % (title, name, show(got), show(want)))
    return failures


def check_after_cut(mount, base):
    """What else a test relies on: the cut answers what it threw away, the
    counters count, a handle from before a cut is dead, flock and statfs
    work, O_EXCL refuses an existing name."""
    failures = []

    def expect(condition, text):
        if not condition:
            failures.append(text)

    global ROOT
    ROOT = os.path.join(base, "misc")
    os.mkdir(ROOT)
    mount.sync()
    before = mount.stats()
    durable_file("kept", b"12345")
    write("lost", b"abcdefgh")
    sync_dir()
    after = mount.stats()
    expect(after["fdatasync"] == before["fdatasync"] + 1, "fdatasync not counted: %s" % after)
    expect(after["fsyncdir"] == before["fsyncdir"] + 2, "directory fsync not counted: %s" % after)

    fd = os.open(p("kept"), os.O_RDWR)
    held = os.open(p("kept"), os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        failures.append("a second exclusive flock was granted")
    except OSError as e:
        expect(e.errno == errno.EWOULDBLOCK, "second flock failed with %s" % e)
    os.close(held)
    try:
        os.close(os.open(p("kept"), os.O_RDWR | os.O_CREAT | os.O_EXCL))
        failures.append("O_EXCL opened an existing file")
    except FileExistsError:
        pass
    expect(os.statvfs(ROOT).f_bavail > 0, "statfs shows no free space")
    expect(sorted(os.listdir(ROOT)) == ["kept", "lost"], "readdir: %s" % os.listdir(ROOT))

    answer = mount.cut()
    expect(answer["lost_bytes"] == 8, "the cut reports %s lost bytes, expected 8" % answer)
    try:
        os.pwrite(fd, b"x", 0)
        failures.append("a handle from before the cut still writes")
    except OSError as e:
        expect(e.errno == errno.EIO, "a handle from before the cut failed with %s" % e)
    os.close(fd)
    expect(observed("kept") == b"12345", "kept is %s" % show(observed("kept")))
    return failures


def main():
    reason = fs_control.fuse_unusable()
    if reason:
        fs_control.skip(reason)
    with tempfile.TemporaryDirectory(prefix="volatilefs-check-") as scratch:
        try:
            mount = fs_control.VolatileMount(os.path.join(scratch, "mnt"),
                                             os.path.join(scratch, "control"),
                                             os.path.join(scratch, "fs.log"))
        except fs_control.MountError as e:
            fs_control.skip("cannot mount: %s" % e)
        with mount:
            failures = run_cases(mount, mount.mountpoint)
            failures += check_after_cut(mount, mount.mountpoint)
        if failures:
            with open(os.path.join(scratch, "fs.log"), errors="replace") as log:
                sys.stdout.write(log.read())
    total = len(CASES) + 1
    for failure in failures:
        print("FAILED: " + failure)
    print("%d passed, %d failed" % (total - len({f.split(":")[0] for f in failures}),
                                     len({f.split(":")[0] for f in failures})))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
