#!/usr/bin/env python3
"""QueueServer behind a proxy: the proxy's configuration, and moving queues
when the ring of nodes changes. Python 3 standard library only.

  python3 cluster/qscluster.py render --prefix DIR --listen ADDR --ring A,B,C
      writes DIR/cluster.json (listen address, ring) and DIR/nginx.conf from
      cluster/nginx.conf.template; run the proxy as
      nginx -p DIR -c DIR/nginx.conf

  python3 cluster/qscluster.py plan --prefix DIR --new-ring A,B,C,D --data-dir A=DIR_A ...
      lists the queues whose node changes from the ring in DIR/cluster.json
      to the new ring, with how many messages wait in each; changes nothing

  python3 cluster/qscluster.py move --prefix DIR --new-ring A,B,C,D --data-dir A=DIR_A ...
      moves those queues, then switches the proxy to the new ring

A node is an IPv4 address and port ("127.0.0.1:9001"), written the same way
everywhere: the proxy's ring is built from the text of these addresses.

Who owns a queue under the new ring is not computed here: a private nginx
with the same template and the new ring, on a free loopback port, is asked
with a see request and tells the node it chose in its X-Queue-Node header.
It therefore makes exactly the choice the real proxy will make, with the same
name extraction and the same hashing, and nothing here has to follow nginx.

Moving (see README, "More than one node"): the proxy first answers 503 for
the queues that move (the fence), and the tool waits until no nginx worker
with the old configuration is left. Then for each queue, in turn: get from
the old node, put to the new node, until the old node has none left; then
del on the old node. Each batch of taken messages is written to
DIR/move.json (fsynced) before it is put, so an interrupted move is resumed
by running the same command again, without loss or repetition. Last, the
proxy gets the new ring without the fence, and queues that appeared on a
node that no longer owns them during the move are moved after it.

Which queues a node has: by default the names of the directories under the
node's data directory (--data-dir NODE=DIR, the node's --dir). Any other way
plugs in with --lister MODULE:FUNCTION (a module name or a .py file), a
function that takes a node address and returns the node's queue names as
bytes (for example one that asks the node's admin address, once nodes have
one).
"""

import argparse
import importlib
import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "nginx.conf.template")
SETTINGS = "cluster.json"
JOURNAL = "move.json"

# Messages taken from the old node and written to the journal at a time (at
# most, and at most about this many bytes): one fsync per batch.
BATCH = 500
BATCH_BYTES = 1 << 20
# How long to wait for nginx workers of an earlier configuration to finish
# (a get may wait up to 60 s for a message).
RELOAD_WAIT = 90.0
# How long a move waits for a queue's messages under a lease to settle: a
# fenced queue's consumers cannot ack, so each comes due again when its
# lease runs out, and the move then takes it like any other.
SETTLE_WAIT = 600.0


class Error(Exception):
    """Something the operator has to look at; the message says what."""


def nginx_binary():
    """The nginx program, also where /usr/sbin is not on PATH; None if absent."""
    dirs = os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/sbin"]
    for d in dirs:
        path = os.path.join(d, "nginx")
        if d and os.access(path, os.X_OK):
            return path
    return None


def display(name):
    """A queue name (GBK bytes) as text for people."""
    try:
        return name.decode("gbk")
    except UnicodeDecodeError:
        return name.decode("latin-1").encode("unicode_escape").decode("ascii")


# ----------------------------------------------------------------- addresses

def parse_address(text):
    """'IPv4:PORT' in its one written form, or Error."""
    host, sep, port = text.strip().rpartition(":")
    parts = host.split(".")
    ok = (sep and port.isdigit() and 0 < int(port) < 65536 and len(parts) == 4
          and all(p.isdigit() and int(p) < 256 and str(int(p)) == p for p in parts))
    if not ok:
        raise Error(f"not an IPv4 address with a port: {text!r}")
    return f"{host}:{int(port)}"


def parse_ring(text):
    ring = [parse_address(a) for a in text.split(",") if a.strip()]
    if not ring:
        raise Error("a ring needs at least one node")
    if len(set(ring)) != len(ring):
        raise Error(f"a node is listed twice: {text}")
    return ring


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ------------------------------------------------------ the server's parser

def split_pieces(text, sep):
    """Pieces of `text` between `sep` bytes as a node splits them: a byte of
    0x80 or above takes the next byte with it, so a separator right after it
    separates nothing; a trailing separator makes no empty last piece."""
    pieces, start, pos, n = [], 0, 0, len(text)
    while pos < n:
        c = text[pos]
        if c == sep:
            pieces.append(text[start:pos])
            pos += 1
            start = pos
        elif c < 0x80:
            pos += 1
        elif pos + 1 < n:
            pos += 2
        else:
            break
    if start < n:
        pieces.append(text[start:])
    return pieces


def drop_slashes(text):
    """`text` without its "/" characters (not the second byte of a double-byte
    one); a lone lead byte at the end is dropped, as a node does."""
    out, pos, n = bytearray(), 0, len(text)
    while pos < n:
        c = text[pos]
        if c == 0x2F:
            pos += 1
        elif c < 0x80:
            out.append(c)
            pos += 1
        elif pos + 1 < n:
            out += text[pos:pos + 2]
            pos += 2
        else:
            pos += 1
    return bytes(out)


def path_param(path, key):
    """The text a node reads for parameter `key` (bytes) from `path` (without
    query string), or None. The last well-formed piece naming it wins; a path
    key "//key" names it too; only the first piece loses its "/"s."""
    value = None
    for index, piece in enumerate(split_pieces(path, 0x26)):
        parts = split_pieces(piece, 0x3D)
        if len(parts) != 2:
            continue
        name = drop_slashes(parts[0]) if index == 0 else parts[0]
        if name in (key, b"//" + key):
            value = parts[1]
    return value


def _carried(target, params):
    if any(c <= 0x20 or c == 0x7F or c in b"?#" for c in target):
        return False
    return all(path_param(target, k) == v for k, v in params.items())


def op_target(op, name):
    """The request target of a see, get or del of queue `name`."""
    target = b"/type=" + op + b"&name=" + name
    if not _carried(target, {b"type": op, b"name": name}):
        raise Error(f"queue name {display(name)!r} cannot be carried in a path")
    return target


def put_target(name, message):
    """The request target that stores `message` into queue `name`: the data
    last, or the name last when the name ends in a lone lead byte."""
    want = {b"type": b"put", b"name": name, b"data": message or None}
    data = b"&data=" + message if message else b""
    for target in (b"/type=put&name=" + name + data,
                   b"/type=put" + data + b"&name=" + name):
        if _carried(target, want):
            return target
    raise Error(f"a message of {display(name)!r} cannot be carried in a path: {message[:60]!r}")


# ------------------------------------------------------------------- HTTP

class StaleConnection(ConnectionError):
    """A kept connection was found closed before any byte of the answer came:
    the peer closed it while idle and never took the request, so sending it
    again on a new connection is safe."""


class Connection:
    """One keep-alive HTTP/1.1 connection sending request targets as raw
    bytes. A request that fails is never sent again by itself: a get or put
    may have been done by the node all the same."""

    IDLE = 5.0  # reconnect before a node's idle timeout could close it

    def __init__(self, address, timeout=90.0):
        host, _, port = address.rpartition(":")
        self.peer = (host, int(port))
        self.timeout = timeout
        self.sock = None
        self.buf = b""
        self.used = 0.0
        self.received = 0

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None
        self.buf = b""

    def request(self, target):
        """(status, headers with lower-case names, body)."""
        if self.sock is not None and time.monotonic() - self.used > self.IDLE:
            self.close()
        reused = self.sock is not None
        if self.sock is None:
            self.sock = socket.create_connection(self.peer, timeout=self.timeout)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.received = 0
        try:
            self.sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: qs\r\n\r\n")
            status, headers, body, keep = self._response()
        except (ConnectionError, OSError) as e:
            self.close()
            if reused and self.received == 0 and not isinstance(e, socket.timeout):
                raise StaleConnection(str(e)) from e
            raise
        except Exception:
            self.close()
            raise
        self.used = time.monotonic()
        if not keep:
            self.close()
        return status, headers, body

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed by the peer")
        self.received += len(chunk)
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _line(self):
        while b"\r\n" not in self.buf:
            if len(self.buf) > 1 << 20:
                raise ConnectionError("response head too long")
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _response(self):
        status_line = self._line()
        parts = status_line.split(b" ", 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/") or not parts[1].isdigit():
            raise ConnectionError(f"not an HTTP response: {status_line[:80]!r}")
        headers = {}
        while True:
            line = self._line()
            if not line:
                break
            k, _, v = line.partition(b":")
            headers[k.strip().lower()] = v.strip()
        keep = headers.get(b"connection", b"").lower() != b"close"
        if b"content-length" in headers:
            body = self._take(int(headers[b"content-length"]))
        elif headers.get(b"transfer-encoding", b"").lower() == b"chunked":
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                body += self._take(size)
                self._take(2)
        else:
            while True:
                try:
                    self._fill()
                except ConnectionError:
                    break
            body, self.buf, keep = self.buf, b"", False
        return int(parts[1]), headers, body, keep


def decode_answer(body):
    """A node's JSON answer; texts back to their GBK bytes."""
    def back(v):
        if isinstance(v, str):
            return v.encode("latin-1")
        if isinstance(v, dict):
            return {k: back(x) for k, x in v.items()}
        return v
    return back(json.loads(body.decode("latin-1")))


class Node:
    """The queue operations of one node, straight to the node."""

    def __init__(self, address):
        self.address = address
        self.conn = Connection(address)

    def _ask(self, target):
        try:
            status, _, body = self.conn.request(target)
        except StaleConnection:  # the node closed it while idle (e.g. restarted)
            status, _, body = self.conn.request(target)
        if status != 200:
            raise Error(f"{self.address} answered {status} to {target[:80]!r}")
        return decode_answer(body)

    def see(self, name):
        """(putpos, getpos)."""
        a = self._ask(op_target(b"see", name))
        return int(a.get("putpos", 0)), int(a.get("getpos", 0))

    def held(self, name):
        """Messages of the queue under a lease or released with a delay: not
        to be had by a get until they are due again (0 for a queue that
        uses no leases)."""
        a = self._ask(op_target(b"see", name))
        return int(a.get("inflight", 0))

    def get(self, name):
        """(state, message without its "|position" suffix, position)."""
        a = self._ask(op_target(b"get", name))
        state = int(a.get("state", -1))
        pos = int(a.get("pos", 0))
        if state != 1:
            return state, None, pos
        message, bar, suffix = a.get("data", b"").rpartition(b"|")
        if not bar or suffix != str(pos).encode():
            raise Error(f"{self.address}: unexpected data of {display(name)!r}: {a.get('data')!r}")
        return state, message, pos

    def put(self, name, message):
        """The position given to the message."""
        a = self._ask(put_target(name, message))
        if int(a.get("state", 0)) != 1:
            raise Error(f"{self.address}: put into {display(name)!r} failed: {a}")
        return int(a["putpos"])

    def delete(self, name):
        a = self._ask(op_target(b"del", name))
        if int(a.get("state", 0)) != 1:
            raise Error(f"{self.address}: del of {display(name)!r} failed: {a}")


# ------------------------------------------------------------ configuration

def quote_map_key(name):
    """A queue name as a literal nginx map string: quoted, with a leading
    backslash so no name is read as a regex ("~...") or keyword."""
    out = bytearray(b'"\\\\')
    for c in name:
        if c in b'"\\':
            out += b"\\"
        out.append(c)
    return bytes(out + b'"')


def render(prefix, listen, ring, workers="auto", fenced=()):
    """The proxy's nginx.conf (bytes) from the template."""
    if not prefix.startswith("/") or any(c in prefix for c in " \t\n;{}\"'#$\\"):
        raise Error(f"the prefix must be an absolute path without blanks or quotes: {prefix!r}")
    with open(TEMPLATE, "rb") as f:
        text = f.read()
    fenced = sorted(set(fenced))
    servers = b"".join(b"        server %s max_fails=0;\n" % parse_address(a).encode() for a in ring)
    fence = b"".join(b"        %s 1;\n" % quote_map_key(n) for n in fenced)
    for word, value in ((b"@SERVERS@\n", servers), (b"@FENCED@\n", fence),
                        (b"@PREFIX@", prefix.encode()),
                        (b"@LISTEN@", parse_address(listen).encode()),
                        (b"@WORKERS@", str(workers).encode()),
                        (b"@FENCE_HASH_SIZE@", str(max(2048, 4 * len(fenced))).encode())):
        if word not in text:
            raise Error(f"the template has no {word.decode().strip()}")
        text = text.replace(word, value)
    return text


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(os.path.dirname(path) or ".", os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def worker_pids(master):
    """The processes whose parent is `master`."""
    kids = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        if int(fields[1]) == master:
            kids.add(int(entry))
    return kids


class Proxy:
    """The proxy's directory: cluster.json, nginx.conf, nginx.pid, logs."""

    def __init__(self, prefix):
        self.prefix = os.path.abspath(prefix)
        self.conf = os.path.join(self.prefix, "nginx.conf")

    def settings(self):
        try:
            with open(os.path.join(self.prefix, SETTINGS)) as f:
                return json.load(f)
        except FileNotFoundError:
            raise Error(f"no {SETTINGS} in {self.prefix}: render the proxy first") from None

    def save_settings(self, settings):
        write_atomically(os.path.join(self.prefix, SETTINGS),
                         json.dumps(settings, indent=2).encode() + b"\n")

    def write(self, settings, ring, fenced=()):
        """Writes nginx.conf for `ring` and `fenced` after nginx -t accepted it."""
        for d in ("tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"):
            os.makedirs(os.path.join(self.prefix, d), exist_ok=True)
        text = render(self.prefix, settings["listen"], ring, settings.get("workers", "auto"), fenced)
        candidate = self.conf + ".new"
        write_atomically(candidate, text)
        nginx = nginx_binary()
        if nginx is None:
            raise Error("nginx is not installed")
        check = subprocess.run([nginx, "-q", "-t", "-p", self.prefix, "-c", candidate],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        if check.returncode != 0:
            raise Error("nginx refuses the new configuration:\n" + check.stdout.decode(errors="replace"))
        os.replace(candidate, self.conf)

    def master(self):
        try:
            with open(os.path.join(self.prefix, "nginx.pid")) as f:
                pid = int(f.read().strip())
            os.kill(pid, 0)
            return pid
        except (OSError, ValueError):
            raise Error(f"no running nginx for {self.prefix} (nginx.pid)") from None

    def reload(self, wait=RELOAD_WAIT):
        """Makes nginx load nginx.conf; True once every worker that ran
        before has ended (requests they had begun are finished), False when
        some still run after `wait` seconds."""
        master = self.master()
        before = worker_pids(master)
        os.kill(master, signal.SIGHUP)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            now = worker_pids(master)
            if now and not (now & before):
                return True
            time.sleep(0.05)
        return False


# ----------------------------------------------------------------- planning

class Planner:
    """A private nginx from the same template with the new ring, on a free
    loopback port; it is asked with see requests which node it chooses. The
    see reaches that node, which neither creates nor changes anything for
    it; the choice is known from the X-Queue-Node header even when the node
    is down (502)."""

    def __init__(self, ring):
        self.ring = list(ring)
        self.dir = None
        self.proc = None
        self.conn = None

    def __enter__(self):
        nginx = nginx_binary()
        if nginx is None:
            raise Error("nginx is not installed")
        self.dir = tempfile.mkdtemp(prefix="qs-plan-")
        try:
            for d in ("tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"):
                os.makedirs(os.path.join(self.dir, d))
            for _ in range(5):  # a port taken between the look and nginx's bind: another one
                port = free_port()
                conf = os.path.join(self.dir, "nginx.conf")
                with open(conf, "wb") as f:
                    f.write(render(self.dir, f"127.0.0.1:{port}", self.ring, workers=1))
                with open(os.path.join(self.dir, "out.log"), "wb") as out:
                    self.proc = subprocess.Popen([nginx, "-p", self.dir, "-c", conf],
                                                 stdout=out, stderr=subprocess.STDOUT)
                deadline = time.monotonic() + 10
                while self.proc.poll() is None and time.monotonic() < deadline:
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        self.conn = Connection(f"127.0.0.1:{port}", timeout=30)
                        return self
                    except OSError:
                        time.sleep(0.02)
                self._stop()
            with open(os.path.join(self.dir, "out.log"), "rb") as f:
                raise Error("the planning nginx did not start:\n" + f.read().decode(errors="replace"))
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def _stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None

    def __exit__(self, *exc):
        if self.conn is not None:
            self.conn.close()
        self._stop()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def owner(self, name):
        """The node the new ring gives `name`, or None when the proxy itself
        refuses such a request (nginx answers 400, e.g. to "%zz")."""
        status, headers, _ = self.conn.request(op_target(b"see", name))
        node = headers.get(b"x-queue-node", b"").decode()
        if status == 400 or not node:
            return None
        return parse_address(node)


class Move:
    def __init__(self, name, src, dst, waiting):
        self.name, self.src, self.dst, self.waiting = name, src, dst, waiting

    def __repr__(self):
        return f"{display(self.name)!r} {self.src} -> {self.dst} ({self.waiting} waiting)"


def data_dir_lister(dirs):
    """Lists a node's queues from its run directory: DIR/data/NAME/."""
    def list_queues(node):
        if node not in dirs:
            raise Error(f"no --data-dir for node {node}")
        root = os.path.join(os.fsencode(dirs[node]), b"data")
        try:
            entries = os.listdir(root)
        except FileNotFoundError:
            return []
        return sorted(e for e in entries
                      if not e.startswith(b".") and os.path.isdir(os.path.join(root, e)))
    return list_queues


def load_lister(choice, dirs):
    """The listing function: from the data directories, or FUNCTION of
    MODULE (an importable module name, or a path to a .py file)."""
    if choice in (None, "data-dir"):
        return data_dir_lister(dirs)
    module, _, function = choice.rpartition(":")
    if not module or not function:
        raise Error(f"--lister wants MODULE:FUNCTION, not {choice!r}")
    if module.endswith(".py"):
        where = importlib.util.spec_from_file_location("qs_lister", module)
        if where is None:
            raise Error(f"cannot load {module}")
        loaded = importlib.util.module_from_spec(where)
        where.loader.exec_module(loaded)
    else:
        loaded = importlib.import_module(module)
    try:
        return getattr(loaded, function)
    except AttributeError:
        raise Error(f"{module} has no function {function}") from None


def plan(nodes, lister, planner, clients):
    """(moves, names the proxy cannot carry). Every queue found on a node that
    the new ring does not give it moves to the node the ring gives it."""
    moves, unreachable = [], []
    for node in nodes:
        for name in lister(node):
            owner = planner.owner(name)
            if owner is None:
                unreachable.append((name, node))
            elif owner != node:
                putpos, getpos = clients[node].see(name)
                moves.append(Move(name, node, owner, max(0, putpos - getpos)))
    return moves, unreachable


# ------------------------------------------------------------------- moving

class Journal:
    """DIR/move.json: the ring a move goes to, where it is, the queues fenced
    for it, and the messages taken but not yet known to be put."""

    def __init__(self, prefix):
        self.path = os.path.join(prefix, JOURNAL)
        self.data = None

    def load(self):
        try:
            with open(self.path) as f:
                self.data = json.load(f)
        except FileNotFoundError:
            self.data = None
        return self.data

    def start(self, old_ring, new_ring):
        self.data = {"old_ring": old_ring, "new_ring": new_ring, "phase": "moving",
                     "fenced": [], "pending": None}
        self.save()

    def save(self):
        write_atomically(self.path, json.dumps(self.data, indent=1).encode() + b"\n")

    def remove(self):
        os.remove(self.path)


class Mover:
    def __init__(self, journal, clients, log):
        self.journal = journal
        self.clients = clients
        self.log = log
        self.messages = 0
        self.lost_on_node = []

    def finish_pending(self):
        """Puts what an interrupted run took but may not have put: the new
        node's putpos tells how many of the batch arrived (nobody else puts
        into a fenced queue)."""
        p = self.journal.data.get("pending")
        if not p:
            return
        name = bytes.fromhex(p["name"])
        dst = self.clients[p["dst"]]
        putpos, _ = dst.see(name)
        done = max(0, putpos - p["first"])
        batch = [bytes.fromhex(m) for m in p["messages"]]
        for message in batch[done:]:
            dst.put(name, message)
        self.messages += max(0, len(batch) - done)
        self.journal.data["pending"] = None
        self.journal.save()

    def move(self, m, exclusive=True):
        """Drains queue m.name from m.src into m.dst in order, then deletes
        it on m.src. `exclusive`: nobody else puts into it on m.dst (it is
        fenced), so every put must get the next position. Otherwise its new
        node is in use and its putpos cannot tell how much of a batch
        arrived, so batches are of one message: a cut then may drop or
        repeat that one."""
        name, src, dst = m.name, self.clients[m.src], self.clients[m.dst]
        most = BATCH if exclusive else 1
        nextpos, _ = dst.see(name)
        src_put, src_get = src.see(name)
        # Nothing new arrives on the old node (the queue is fenced, or after
        # the switch its requests go elsewhere), so what waits now is all
        # there is; the margin covers requests that were on their way.
        limit = src_put - src_get + src.held(name) + 1000
        taken = 0
        settle_by = time.monotonic() + SETTLE_WAIT
        while True:
            batch, size, empty, errors = [], 0, False, 0
            while len(batch) < most and size < BATCH_BYTES:
                try:
                    state, message, _ = src.get(name)
                except OSError as e:
                    self._save_batch(m, nextpos, batch)
                    raise Error(f"{m.src}: the answer to a get of {display(name)!r} was lost ({e}); "
                                f"the message at position {src_get} may have been taken: its line "
                                f"is still in the node's data/{display(name)}/ segment files. "
                                "Run again to go on.") from e
                if state == 1:
                    batch.append(message)
                    size += len(message)
                    src_get += 1
                    errors = 0
                elif state == 0:
                    empty = True
                    break
                elif state == 2 and errors < 50:
                    errors += 1
                    src_get = self._after_source_error(m, src_get)
                else:
                    raise Error(f"{m.src}: get of {display(name)!r} answered state {state}")
            if batch:
                self._save_batch(m, nextpos, batch)
                for message in batch:
                    got = dst.put(name, message)
                    if exclusive and got != nextpos:
                        raise Error(f"{m.dst}: {display(name)!r} got position {got}, expected "
                                    f"{nextpos}: someone else puts into it")
                    nextpos = got + 1
                self.messages += len(batch)
                taken += len(batch)
            if empty:
                held = src.held(name)
                if held == 0:
                    break
                if time.monotonic() > settle_by:
                    raise Error(f"{m.src}: {held} messages of {display(name)!r} are still under a "
                                f"lease after {SETTLE_WAIT:.0f} s; run again to go on")
                time.sleep(1.0)  # until their leases run out
                continue
            if taken > limit:
                raise Error(f"{m.src} keeps handing out messages of {display(name)!r}")
        src_put, src_get = src.see(name)
        if src_put != src_get:
            raise Error(f"{m.src}: {display(name)!r} got new messages during its move")
        # Fenced, the queue's new node is left alone, so a pending batch that
        # is all there reads as done on a resumed run: the next save can
        # clear it. In use, it must be cleared before the del.
        self.journal.data["pending"] = None
        if not exclusive:
            self.journal.save()
        src.delete(name)

    def _save_batch(self, m, first, batch):
        self.journal.data["pending"] = {"name": m.name.hex(), "dst": m.dst, "first": first,
                                        "messages": [x.hex() for x in batch]}
        self.journal.save()

    def _after_source_error(self, m, expected_getpos):
        """A get answered state 2: either the line of that position is missing
        on the old node (the position is used up: that message is lost there)
        or the segment cannot be read just now (the get is tried again)."""
        _, getpos = self.clients[m.src].see(m.name)
        if getpos > expected_getpos:
            self.lost_on_node.append((m.name, m.src, expected_getpos))
            self.log(f"warning: {m.src} lost the message at position {expected_getpos} "
                     f"of {display(m.name)!r} (state 2)")
            return getpos
        time.sleep(0.1)
        return expected_getpos


class Report:
    def __init__(self):
        self.moves = []
        self.strays = []
        self.unreachable = []
        self.messages = 0
        self.lost_on_node = []


# Plans made while fenced, before the switch: each new one catches queues
# created on a node that loses them while the earlier ones were moved.
ROUNDS = 5


def move(prefix, new_ring, lister, log=print, reload_wait=RELOAD_WAIT, on_phase=None):
    """Moves every queue whose node changes from the proxy's ring to
    `new_ring`, then switches the proxy to `new_ring`. Resumes an interrupted
    move to the same ring. Returns a Report."""
    on_phase = on_phase or (lambda phase: None)
    proxy = Proxy(prefix)
    settings = proxy.settings()
    journal = Journal(proxy.prefix)
    report = Report()
    if journal.load() is None:
        if settings["ring"] == new_ring:
            log("the proxy has this ring already")
            return report
        journal.start(settings["ring"], new_ring)
    elif journal.data["new_ring"] != new_ring:
        raise Error(f"an unfinished move to {','.join(journal.data['new_ring'])} is in "
                    f"{journal.path}: finish it first (same --new-ring)")
    else:
        log(f"resuming the move to {','.join(new_ring)}")
    old_ring = journal.data["old_ring"]
    nodes = list(dict.fromkeys(old_ring + new_ring))
    clients = {n: Node(n) for n in nodes}
    mover = Mover(journal, clients, log)
    with Planner(new_ring) as planner:
        mover.finish_pending()
        for round_ in range(ROUNDS if journal.data["phase"] == "moving" else 0):
            moves, report.unreachable = plan(nodes, lister, planner, clients)
            if not moves:
                break
            fenced = set(bytes.fromhex(k) for k in journal.data["fenced"])
            # A queue already fenced by this move may be half moved; any
            # other one must find nothing waiting on its new node.
            for m in moves:
                putpos, getpos = clients[m.dst].see(m.name)
                if m.name not in fenced and putpos > getpos:
                    raise Error(f"{m.dst} already holds {putpos - getpos} messages of "
                                f"{display(m.name)!r}; it cannot take the queue from {m.src}")
            # On a resumed run the fence is loaded again: the interrupted run
            # may have stopped before its workers had changed over.
            if round_ == 0 or any(m.name not in fenced for m in moves):
                fenced |= {m.name for m in moves}
                journal.data["fenced"] = sorted(n.hex() for n in fenced)
                journal.save()
                proxy.write(settings, old_ring, fenced)
                log(f"fencing {len(fenced)} queues; waiting for the proxy's earlier workers")
                if not proxy.reload(reload_wait):
                    raise Error(f"nginx workers of the earlier configuration still run after "
                                f"{reload_wait:.0f} s. Run the same command again to go on "
                                "(the fence stays)")
            on_phase("fenced")
            for m in moves:
                log(f"moving {m}")
                mover.move(m)
                report.moves.append(m)
        for name, node in report.unreachable:
            log(f"warning: {display(name)!r} on {node} cannot be asked for through "
                "the proxy (nginx refuses the name); left where it is")
        on_phase("moved")
        journal.data["phase"] = "switching"
        journal.save()
        proxy.write(settings, new_ring)
        if not proxy.reload(reload_wait):
            log(f"note: nginx workers of the fenced configuration still run after {reload_wait:.0f} s")
        settings["ring"] = new_ring
        proxy.save_settings(settings)
        on_phase("switched")
        # Queues created on a node that loses them after the last plan and
        # before the switch: their messages follow them now. Clients may
        # already use them on their new node, so order is not kept there.
        strays, _ = plan(nodes, lister, planner, clients)
        for m in strays:
            log(f"warning: {display(m.name)!r} appeared on {m.src} during the move; "
                f"moving it to {m.dst} after the switch")
            mover.move(m, exclusive=False)
            report.strays.append(m)
    journal.remove()
    report.messages = mover.messages
    report.lost_on_node = mover.lost_on_node
    return report


# ---------------------------------------------------------------------- CLI

def main(argv=None):
    sys.dont_write_bytecode = True  # a lister module leaves no cache beside it
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    sub = ap.add_subparsers(dest="command", required=True)
    r = sub.add_parser("render", help="write the proxy's cluster.json and nginx.conf")
    r.add_argument("--prefix", required=True, help="the proxy's directory")
    r.add_argument("--listen", required=True, help="IPv4:PORT the proxy listens on")
    r.add_argument("--ring", required=True, help="the nodes, comma-separated")
    r.add_argument("--workers", default="auto", help="nginx worker processes (default auto)")
    for name, text in (("plan", "list the queues that would move"),
                       ("move", "move them and switch the proxy to the new ring")):
        p = sub.add_parser(name, help=text)
        p.add_argument("--prefix", required=True, help="the proxy's directory (cluster.json)")
        p.add_argument("--new-ring", required=True, help="the nodes after the change")
        p.add_argument("--data-dir", action="append", default=[], metavar="NODE=DIR",
                       help="a node's run directory (--dir), for listing its queues")
        p.add_argument("--lister", metavar="MODULE:FUNCTION",
                       help="list a node's queues with this function instead")
        if name == "move":
            p.add_argument("--reload-wait", type=float, default=RELOAD_WAIT,
                           help="seconds to wait for earlier nginx workers (default %(default)s)")
    args = ap.parse_args(argv)
    try:
        if args.command == "render":
            prefix = os.path.abspath(args.prefix)
            os.makedirs(prefix, exist_ok=True)
            settings = {"listen": parse_address(args.listen), "ring": parse_ring(args.ring),
                        "workers": args.workers}
            proxy = Proxy(prefix)
            proxy.save_settings(settings)
            proxy.write(settings, settings["ring"])
            print(proxy.conf)
            return 0
        dirs = {}
        for item in args.data_dir:
            node, sep, d = item.partition("=")
            if not sep:
                raise Error(f"--data-dir wants NODE=DIR, not {item!r}")
            dirs[parse_address(node)] = d
        lister = load_lister(args.lister, dirs)
        new_ring = parse_ring(args.new_ring)
        if args.command == "plan":
            proxy = Proxy(args.prefix)
            old_ring = proxy.settings()["ring"]
            nodes = list(dict.fromkeys(old_ring + new_ring))
            with Planner(new_ring) as planner:
                moves, unreachable = plan(nodes, lister, planner, {n: Node(n) for n in nodes})
            for m in moves:
                print(f"move {m}")
            for name, node in unreachable:
                print(f"cannot ask the proxy about {display(name)!r} on {node}")
            print(f"{len(moves)} queues, {sum(m.waiting for m in moves)} messages to move")
            return 0
        report = move(args.prefix, new_ring, lister, reload_wait=args.reload_wait)
        print(f"moved {len(report.moves)} queues and {len(report.strays)} that appeared during "
              f"the move, {report.messages} messages; the proxy now has {','.join(new_ring)}")
        return 0
    except (Error, OSError) as e:
        print(f"qscluster: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
