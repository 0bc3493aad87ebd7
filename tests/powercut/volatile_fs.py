#!/usr/bin/python3
"""A FUSE file system in memory that forgets, at a simulated power cut,
everything that was not made durable.

It keeps two states of every file and directory (an inode):

- the current state, which every process on the mount sees and changes;
- the durable state, which is what a disk would hold after a power cut.

The rules for moving the current state into the durable one are those a
careful program must assume of a POSIX file system:

- A file's bytes (its writes and truncations, and so its size) become
  durable only when that file is fsynced or fdatasynced.
- A directory's entries (a name created by open/mkdir, removed by
  unlink/rmdir, or moved by rename) become durable only when that directory
  is fsynced. fsync of a file does not make its name durable, and fsync of
  a directory does not make the bytes of its files durable.
- A new directory starts with no durable entries; a new file with no
  durable bytes.

On "cut" the current state of every inode is replaced by its durable state,
starting from the root and following durable entries only, so a file whose
name never became durable is gone, and a name whose removal never became
durable is back. Processes using the mount must be dead before a cut; the
handles of the old state are dropped, and anything still using one gets EIO.

Control: a Unix socket (--control PATH) that takes one command a line and
answers one JSON line:

  ping   -> {"ok": true}
  cut    -> what the cut threw away: {"lost_bytes", "lost_entries",
            "revived_entries", "lost_paths", "revived_paths"}
  sync   -> makes everything durable, as sync(1) after the page cache was
            written back
  stats  -> counters since the mount: writes, bytes_written, fsync,
            fdatasync, fsyncdir, cuts, syncs, lost_bytes_total
  freeze-after PATH -> {"ok": true}; the power goes right after the next
            fsync of PATH (as the file system names it, e.g. "/qs/data"):
            no later sync makes anything durable, until the next cut

Run with the system's Python, which has the fusepy module, and unmount
(fusermount3 -u MOUNTPOINT) to end it:

  /usr/bin/python3 volatile_fs.py MOUNTPOINT --control SOCKET
"""

import argparse
import errno
import json
import os
import socket
import stat
import sys
import threading
import time

import fusepy

# Mount options: every read, write, lookup and attribute request comes to
# this process (no page cache, no cached names or sizes), since the kernel
# must never show bytes that a cut took away. hard_remove: an unlinked file
# that is still open is not renamed to a hidden name.
MOUNT_OPTIONS = dict(
    fsname="volatilefs",
    direct_io=True,
    hard_remove=True,
    use_ino=True,
    big_writes=True,
    max_write=131072,
    entry_timeout=0,
    attr_timeout=0,
    negative_timeout=0,
)


class Inode:
    """A file or a directory, in its current and its durable state."""

    __slots__ = ("ino", "is_dir", "mode", "mtime", "data", "durable", "dirty_from",
                 "entries", "durable_entries")

    def __init__(self, ino, is_dir, mode):
        self.ino = ino
        self.is_dir = is_dir
        self.mode = mode
        self.mtime = time.time()
        # Files: current and durable bytes. data[:dirty_from] equals
        # durable[:dirty_from] and both are at least that long; None means
        # the two are equal. This keeps an fsync after an append cheap.
        self.data = bytearray()
        self.durable = bytearray()
        self.dirty_from = None
        # Directories: name -> Inode, current and as of the last fsync.
        self.entries = {}
        self.durable_entries = {}

    def mark_dirty(self, offset):
        if self.dirty_from is None or offset < self.dirty_from:
            self.dirty_from = offset

    def sync_data(self):
        if self.dirty_from is not None:
            self.durable[self.dirty_from:] = self.data[self.dirty_from:]
            self.dirty_from = None

    def sync_entries(self):
        self.durable_entries = dict(self.entries)

    def unsynced_bytes(self):
        return 0 if self.dirty_from is None else len(self.data) - self.dirty_from


class Handle:
    __slots__ = ("inode", "generation")

    def __init__(self, inode, generation):
        self.inode = inode
        self.generation = generation


def walk(root, durable):
    """Yields (path, inode) for everything reachable from root, through
    current or durable entries."""
    stack = [("", root)]
    seen = set()
    while stack:
        path, node = stack.pop()
        yield path or "/", node
        if not node.is_dir or node.ino in seen:
            continue
        seen.add(node.ino)
        for name, child in (node.durable_entries if durable else node.entries).items():
            stack.append((path + "/" + name, child))


class VolatileFs(fusepy.Operations):
    # Operations on an open file whose name is gone get its handle and no
    # path, rather than ENOENT.
    flag_nullpath_ok = 1
    use_ns = True

    def __init__(self, control_path):
        # One lock for every request and control command. (Not named
        # "lock": fusepy would take an attribute of that name for the POSIX
        # lock operation.)
        self.mutex = threading.RLock()
        self.next_ino = 2
        self.root = Inode(1, True, stat.S_IFDIR | 0o755)
        self.handles = {}
        self.next_handle = 1
        self.generation = 0
        self.control_path = control_path
        self.freeze_after = None
        self.frozen = False
        self.counters = dict(writes=0, bytes_written=0, fsync=0, fdatasync=0, fsyncdir=0,
                             cuts=0, syncs=0, lost_bytes_total=0)

    # ---- helpers ----

    def _lookup(self, path):
        node = self.root
        for part in path.split("/"):
            if not part:
                continue
            if not node.is_dir:
                raise fusepy.FuseOSError(errno.ENOTDIR)
            node = node.entries.get(part)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
        return node

    def _parent(self, path):
        """The directory holding path, and the last name."""
        head, _, name = path.rstrip("/").rpartition("/")
        parent = self._lookup(head or "/")
        if not parent.is_dir:
            raise fusepy.FuseOSError(errno.ENOTDIR)
        if len(name.encode()) > 255:
            raise fusepy.FuseOSError(errno.ENAMETOOLONG)
        return parent, name

    def _node(self, path, fh):
        if fh:
            handle = self.handles.get(fh)
            if handle is None or handle.generation != self.generation:
                raise fusepy.FuseOSError(errno.EIO)
            return handle.inode
        if path is None:
            raise fusepy.FuseOSError(errno.EBADF)
        return self._lookup(path)

    def _new_inode(self, is_dir, mode):
        node = Inode(self.next_ino, is_dir, mode)
        self.next_ino += 1
        return node

    def _open_handle(self, node):
        fh = self.next_handle
        self.next_handle += 1
        self.handles[fh] = Handle(node, self.generation)
        return fh

    # ---- attributes and names ----

    def getattr(self, path, fh=None):
        with self.mutex:
            node = self._node(path, fh)
            if node.is_dir:
                size = 4096
                nlink = 2 + sum(1 for c in node.entries.values() if c.is_dir)
            else:
                size = len(node.data)
                nlink = 1
            ns = int(node.mtime * 1e9)
            return dict(st_ino=node.ino, st_mode=node.mode, st_nlink=nlink, st_size=size,
                        st_uid=os.getuid(), st_gid=os.getgid(), st_blksize=4096,
                        st_blocks=(size + 511) // 512, st_atime=ns, st_mtime=ns, st_ctime=ns)

    def access(self, path, amode):
        with self.mutex:
            self._lookup(path)
            return 0

    def chmod(self, path, mode):
        with self.mutex:
            node = self._lookup(path)
            node.mode = stat.S_IFMT(node.mode) | stat.S_IMODE(mode)
            return 0

    def chown(self, path, uid, gid):
        return 0

    def utimens(self, path, times=None):
        with self.mutex:
            node = self._lookup(path)
            node.mtime = times[1] / 1e9 if times else time.time()
            return 0

    def readdir(self, path, fh):
        with self.mutex:
            node = self._lookup(path)
            if not node.is_dir:
                raise fusepy.FuseOSError(errno.ENOTDIR)
            return [".", ".."] + list(node.entries)

    def mkdir(self, path, mode):
        with self.mutex:
            parent, name = self._parent(path)
            if name in parent.entries:
                raise fusepy.FuseOSError(errno.EEXIST)
            parent.entries[name] = self._new_inode(True, stat.S_IFDIR | stat.S_IMODE(mode))
            parent.mtime = time.time()
            return 0

    def rmdir(self, path):
        with self.mutex:
            parent, name = self._parent(path)
            node = parent.entries.get(name)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            if not node.is_dir:
                raise fusepy.FuseOSError(errno.ENOTDIR)
            if node.entries:
                raise fusepy.FuseOSError(errno.ENOTEMPTY)
            del parent.entries[name]
            parent.mtime = time.time()
            return 0

    def unlink(self, path):
        with self.mutex:
            parent, name = self._parent(path)
            node = parent.entries.get(name)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            if node.is_dir:
                raise fusepy.FuseOSError(errno.EISDIR)
            del parent.entries[name]
            parent.mtime = time.time()
            return 0

    def rename(self, old, new):
        with self.mutex:
            old_parent, old_name = self._parent(old)
            new_parent, new_name = self._parent(new)
            node = old_parent.entries.get(old_name)
            if node is None:
                raise fusepy.FuseOSError(errno.ENOENT)
            target = new_parent.entries.get(new_name)
            if target is node:
                return 0
            if node.is_dir:
                # A directory cannot move below itself.
                if (new + "/").startswith(old.rstrip("/") + "/"):
                    raise fusepy.FuseOSError(errno.EINVAL)
                if target is not None and not target.is_dir:
                    raise fusepy.FuseOSError(errno.ENOTDIR)
                if target is not None and target.entries:
                    raise fusepy.FuseOSError(errno.ENOTEMPTY)
            elif target is not None and target.is_dir:
                raise fusepy.FuseOSError(errno.EISDIR)
            del old_parent.entries[old_name]
            new_parent.entries[new_name] = node
            old_parent.mtime = new_parent.mtime = time.time()
            return 0

    def link(self, target, source):
        raise fusepy.FuseOSError(errno.EPERM)

    def symlink(self, target, source):
        raise fusepy.FuseOSError(errno.EPERM)

    def readlink(self, path):
        raise fusepy.FuseOSError(errno.EINVAL)

    def mknod(self, path, mode, dev):
        raise fusepy.FuseOSError(errno.EPERM)

    # ---- files ----

    def create(self, path, mode, fi=None):
        with self.mutex:
            parent, name = self._parent(path)
            node = parent.entries.get(name)
            if node is None:
                node = self._new_inode(False, stat.S_IFREG | stat.S_IMODE(mode))
                parent.entries[name] = node
                parent.mtime = time.time()
            elif node.is_dir:
                raise fusepy.FuseOSError(errno.EISDIR)
            return self._open_handle(node)

    def open(self, path, flags):
        with self.mutex:
            node = self._lookup(path)
            if node.is_dir and (flags & os.O_ACCMODE) != os.O_RDONLY:
                raise fusepy.FuseOSError(errno.EISDIR)
            if flags & os.O_TRUNC and not node.is_dir and node.data:
                node.mark_dirty(0)
                del node.data[:]
            return self._open_handle(node)

    def opendir(self, path):
        with self.mutex:
            node = self._lookup(path)
            if not node.is_dir:
                raise fusepy.FuseOSError(errno.ENOTDIR)
            return self._open_handle(node)

    def release(self, path, fh):
        with self.mutex:
            self.handles.pop(fh, None)
            return 0

    def releasedir(self, path, fh):
        return self.release(path, fh)

    def flush(self, path, fh):
        return 0

    def read(self, path, size, offset, fh):
        with self.mutex:
            node = self._node(path, fh)
            if node.is_dir:
                raise fusepy.FuseOSError(errno.EISDIR)
            return bytes(node.data[offset:offset + size])

    def write(self, path, data, offset, fh):
        with self.mutex:
            node = self._node(path, fh)
            if node.is_dir:
                raise fusepy.FuseOSError(errno.EISDIR)
            length = len(node.data)
            node.mark_dirty(min(offset, length))
            if offset > length:
                node.data.extend(bytes(offset - length))
            node.data[offset:offset + len(data)] = data
            node.mtime = time.time()
            self.counters["writes"] += 1
            self.counters["bytes_written"] += len(data)
            return len(data)

    def truncate(self, path, length, fh=None):
        with self.mutex:
            node = self._node(path, fh)
            if node.is_dir:
                raise fusepy.FuseOSError(errno.EISDIR)
            old = len(node.data)
            if length != old:
                node.mark_dirty(min(old, length))
                if length < old:
                    del node.data[length:]
                else:
                    node.data.extend(bytes(length - old))
                node.mtime = time.time()
            return 0

    def fsync(self, path, datasync, fh):
        with self.mutex:
            node = self._node(path, fh)
            self.counters["fdatasync" if datasync else "fsync"] += 1
            # A file's size and bytes are one thing here; neither call makes
            # its name durable. A directory opened as a file syncs its
            # entries, as fsync on a directory does.
            self._sync_node(path, node)
            return 0

    def fsyncdir(self, path, datasync, fh):
        with self.mutex:
            node = self._node(path, fh)
            self.counters["fsyncdir"] += 1
            self._sync_node(path, node)
            return 0

    def _sync_node(self, path, node):
        if self.frozen:
            return  # the power went at the sync named by "freeze-after"
        if node.is_dir:
            node.sync_entries()
        else:
            node.sync_data()
        if self.freeze_after == path:
            self.frozen = True

    def statfs(self, path):
        blocks = 1 << 24
        return dict(f_bsize=4096, f_frsize=4096, f_blocks=blocks, f_bfree=blocks,
                    f_bavail=blocks, f_files=1 << 20, f_ffree=1 << 20, f_favail=1 << 20,
                    f_namemax=255)

    # ---- power ----

    def cut(self):
        """Replaces the current state by the durable one; answers what went."""
        with self.mutex:
            current = {path: node for path, node in walk(self.root, durable=False)}
            durable = {path: node for path, node in walk(self.root, durable=True)}
            durable_inos = {node.ino for node in durable.values()}
            lost_bytes = 0
            counted = set()
            for node in current.values():
                if node.is_dir or node.ino in counted:
                    continue
                counted.add(node.ino)
                lost_bytes += node.unsynced_bytes() if node.ino in durable_inos else len(node.data)
            lost_paths = sorted(p for p, n in current.items()
                                if p not in durable or durable[p] is not n)
            revived_paths = sorted(p for p, n in durable.items()
                                   if p not in current or current[p] is not n)
            for node in durable.values():
                if node.is_dir:
                    node.entries = dict(node.durable_entries)
                else:
                    node.data = bytearray(node.durable)
                    node.dirty_from = None
            self.handles.clear()
            self.frozen = False
            self.freeze_after = None
            self.generation += 1
            self.counters["cuts"] += 1
            self.counters["lost_bytes_total"] += lost_bytes
            return dict(lost_bytes=lost_bytes, lost_entries=len(lost_paths),
                        revived_entries=len(revived_paths), lost_paths=lost_paths[:50],
                        revived_paths=revived_paths[:50])

    def sync(self):
        with self.mutex:
            for _, node in walk(self.root, durable=False):
                if node.is_dir:
                    node.sync_entries()
                else:
                    node.sync_data()
            self.counters["syncs"] += 1
            return dict(ok=True)

    # ---- control socket ----

    def init(self, path):
        threading.Thread(target=self._serve_control, daemon=True).start()

    def _serve_control(self):
        try:
            os.unlink(self.control_path)
        except FileNotFoundError:
            pass
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(self.control_path)
        server.listen(4)
        while True:
            conn, _ = server.accept()
            threading.Thread(target=self._serve_connection, args=(conn,), daemon=True).start()

    def _serve_connection(self, conn):
        with conn, conn.makefile("rwb") as stream:
            for line in stream:
                command = line.decode(errors="replace").strip()
                if command == "ping":
                    answer = dict(ok=True)
                elif command == "cut":
                    answer = self.cut()
                elif command.startswith("freeze-after "):
                    with self.mutex:
                        self.freeze_after = command[len("freeze-after "):]
                        self.frozen = False
                    answer = dict(ok=True)
                elif command == "sync":
                    answer = self.sync()
                elif command == "stats":
                    with self.mutex:
                        answer = dict(self.counters)
                else:
                    answer = dict(error="unknown command: " + command)
                stream.write(json.dumps(answer).encode() + b"\n")
                stream.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mountpoint")
    parser.add_argument("--control", required=True, help="Unix socket for commands")
    args = parser.parse_args()
    fusepy.FUSE(VolatileFs(args.control), args.mountpoint, foreground=True, **MOUNT_OPTIONS)
    try:
        os.unlink(args.control)
    except FileNotFoundError:
        pass


if __name__ == "__main__":
    sys.exit(main())
