"""Mounting, commanding and unmounting the volatile file system from a test.

SKIP (77) is the exit status CTest counts as skipped; a test exits with it
when this machine cannot mount a FUSE file system.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
FS_SCRIPT = os.path.join(HERE, "volatile_fs.py")
# Debian's fusepy is installed for the system's Python only.
SYSTEM_PYTHON = "/usr/bin/python3"


def fuse_unusable():
    """Why a FUSE mount cannot work here, or None when it may."""
    if not os.path.exists(SYSTEM_PYTHON):
        return SYSTEM_PYTHON + " is missing"
    try:
        fd = os.open("/dev/fuse", os.O_RDWR)
        os.close(fd)
    except OSError as e:
        return "/dev/fuse cannot be opened: " + e.strerror
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import fusepy"], capture_output=True, text=True)
    if probe.returncode != 0:
        said = probe.stderr.strip().splitlines()
        return "%s cannot import fusepy (install python3-fusepy): %s" % (
            SYSTEM_PYTHON, said[-1] if said else "")
    # root mounts and unmounts by itself; anyone else needs the helper.
    if os.getuid() != 0 and not (shutil.which("fusermount3") or shutil.which("fusermount")):
        return "fusermount3 is missing (install fuse3)"
    return None


class MountError(Exception):
    pass


class VolatileMount:
    """A running volatile file system on `mountpoint`, commanded through a
    Unix socket beside it. Use as a context manager; leaving it unmounts."""

    def __init__(self, mountpoint, control_path, log_path, timeout=15.0):
        self.mountpoint = mountpoint
        self.control_path = control_path
        self._conn = None
        self._stream = None
        os.makedirs(mountpoint, exist_ok=True)
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(
            [SYSTEM_PYTHON, FS_SCRIPT, mountpoint, "--control", control_path],
            stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                self._log.close()
                raise MountError("the file system exited with status %d before it was mounted "
                                 "(see %s)" % (self.process.returncode, log_path))
            if os.path.ismount(mountpoint) and self._try_connect():
                break
            if time.monotonic() > deadline:
                self.close()
                raise MountError("the file system did not come up within %.0f s" % timeout)
            time.sleep(0.05)

    def _try_connect(self):
        try:
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            conn.settimeout(60)
            conn.connect(self.control_path)
        except OSError:
            return False
        self._conn = conn
        self._stream = conn.makefile("rwb")
        return self.command("ping").get("ok") is True

    def command(self, text):
        """Sends one control command; returns its JSON answer as a dict."""
        self._stream.write(text.encode() + b"\n")
        self._stream.flush()
        line = self._stream.readline()
        if not line:
            raise MountError("the file system closed its control socket")
        return json.loads(line)

    def cut(self):
        return self.command("cut")

    def sync(self):
        return self.command("sync")

    def stats(self):
        return self.command("stats")

    def close(self):
        if self._conn is not None:
            self._stream.close()
            self._conn.close()
            self._conn = None
        if os.path.ismount(self.mountpoint):
            unmount = shutil.which("fusermount3") or shutil.which("fusermount")
            command = [unmount, "-u", self.mountpoint] if unmount else ["umount", self.mountpoint]
            if subprocess.run(command, capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", self.mountpoint], capture_output=True)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if not self._log.closed:
            self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def mount_or_skip(scratch):
    """Mounts the volatile file system at SCRATCH/mnt, its control socket
    and log beside it. When it cannot be mounted, removes SCRATCH and skips
    the test."""
    try:
        return VolatileMount(os.path.join(scratch, "mnt"), os.path.join(scratch, "control"),
                             os.path.join(scratch, "fs.log"))
    except MountError as e:
        shutil.rmtree(scratch, ignore_errors=True)
        skip("cannot mount the volatile file system: %s" % e)


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)
