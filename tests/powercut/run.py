#!/usr/bin/python3
"""Power-cut test of the queue server.

Runs the real server on the volatile file system (volatile_fs.py), drives
puts, gets, sees and deletes from a few clients, and cuts the power at
points drawn from a seed: kill -9 the server, throw away everything the file
system was not told to keep, start the server again on what is left. After
each cut it reads what survived (segment lines, the state file); after the
last one it drains every queue. checks.py holds the rules the answers and
the files are judged by, for the server's --fsync mode:

  always    no acknowledged put is lost; an acknowledged delete stays;
  everysec  only what was acknowledged within --window seconds before a cut;
  no        anything not synced may be lost (counted and printed);
  none      like "no", for a server without the --fsync flag (not passed).

A queue is put into and deleted by one client only, so its history is one
sequence and at most one of its requests is under way when the server is
killed (its outcome unknown); one queue is also read by the other clients,
so gets race with puts not yet answered. A segment rollover takes 100,000
puts into one queue, 17-18 s through this file system, too long for every
run; instead a few queues are set up after the first cut a few hundred
lines before the end of their first segment, as an earlier run would have
left them, and the server's own puts and gets then cross into the next
segment near a later cut. --full-rollover puts the lines through the
server instead.

With --leases, consumers also take messages under 1-2 s leases: they ack
most, release some, drop others (a consumer that dies: its lease runs out),
and settle some after their lease ran out; receipts a client holds at a cut
are settled after the restart. The drain then takes every other message
under a lease and acks it.

Exit status: 0 nothing wrong, 1 a fault found (or the server cannot run in
this mode), 77 FUSE cannot be used here.

  /usr/bin/python3 tests/powercut/run.py --server build/queueserver --mode always --cuts 20 --seed 1
"""

import argparse
import http.client
import json
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# No bytecode caches in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fs_control  # noqa: E402
from checks import GET_KEY, PUT_KEY, SEGMENT_LINES, Checker, Op, Put  # noqa: E402

STATE_FILE = os.path.join("conf", "队列记忆.txt")
JOURNAL_NAME = re.compile(r"^journal-[0-9]+\.log$")
SEGMENT_NAME = re.compile(r"^(0|[1-9][0-9]*)\.txt$")
REQUEST_TIMEOUT = 15.0
MODES = ("always", "everysec", "no", "none")


class Fault(Exception):
    """The server cannot be run as asked (not a finding about durability)."""


# ---------------------------------------------------------------- the server

def _die_with_parent():
    # The server must not outlive a driver that is killed.
    import ctypes
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Server:
    """One run of the real server on the run directory."""

    def __init__(self, binary, run_dir, mode, log_path):
        args = [binary, "--headless", "--bind", "127.0.0.1", "--port", "0", "--dir", run_dir]
        if mode != "none":
            args += ["--fsync", mode]
        self.log_path = log_path
        with open(log_path, "ab") as log:
            log.write(("---- %s\n" % " ".join(args)).encode())
            log.flush()
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log,
                                            preexec_fn=_die_with_parent)
        self.port = self._wait_listening(mode)

    def _wait_listening(self, mode, timeout=30.0):
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise Fault("the server did not say it listens within %.0f s" % timeout)
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    break
                line += chunk
        match = re.search(rb"listening on 127\.0\.0\.1:(\d+)", line)
        if match:
            return int(match.group(1))
        status = self.process.wait()
        with open(self.log_path, "rb") as log:
            said = log.read().decode(errors="replace").strip().splitlines()
        last = said[-1] if said else ""
        if mode != "none" and "--fsync" in last:
            raise Fault("the server does not accept --fsync %s (exit status %d: %s). This test "
                        "needs a server that has the --fsync flag; run with --mode none to "
                        "test one without it." % (mode, status, last))
        raise Fault("the server did not start (exit status %d): %s" % (status, last))

    def kill(self):
        """kill -9, and wait until the process is gone, so none of its file
        system requests is still under way."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()

    def stop(self):
        """SIGTERM; a graceful stop must end with status 0."""
        self.process.terminate()
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        self.process.stdout.close()
        return status


class Client:
    """A keep-alive HTTP connection; request() returns the JSON answer as a
    dict, or raises OSError / http.client.HTTPException / ValueError."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def request(self, path):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        try:
            self.conn.request("GET", path)
            body = self.conn.getresponse().read()
        except BaseException:
            self.close()
            raise
        return json.loads(body.decode("gbk"))

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


# ---------------------------------------------------------------- the disk

def scan_image(run_dir):
    """{queue: {position: data}} of every whole line in every segment file,
    the state file's bytes (None when there is none), the queues whose
    delete a journal file on disk holds (start-up replays it over the state
    file), and {queue: [(first, end)]}, the positions a journal file says
    the reader passes over."""
    scan = {}
    data_dir = os.path.join(run_dir, "data")
    names = os.listdir(data_dir) if os.path.isdir(data_dir) else []
    for name in names:
        queue_dir = os.path.join(data_dir, name)
        if name.startswith(".") or not os.path.isdir(queue_dir):
            continue
        lines = scan.setdefault(name, {})
        for file_name in os.listdir(queue_dir):
            if not SEGMENT_NAME.match(file_name):
                continue
            with open(os.path.join(queue_dir, file_name), "rb") as f:
                content = f.read()
            for line in content.split(b"\n")[:-1]:  # the last piece has no line end
                text = line.rstrip(b"\r").decode("latin-1")
                data, bar, pos = text.rpartition("|")
                if bar and pos.isdigit():
                    lines[int(pos)] = data
    state_path = os.path.join(run_dir, STATE_FILE)
    state = None
    if os.path.isfile(state_path):
        with open(state_path, "rb") as f:
            state = f.read()
    deleted = set()
    passed = {}
    conf_dir = os.path.join(run_dir, "conf")
    for file_name in os.listdir(conf_dir) if os.path.isdir(conf_dir) else []:
        if JOURNAL_NAME.match(file_name):
            with open(os.path.join(conf_dir, file_name), "rb") as f:
                for line in f.read().split(b"\n")[:-1]:
                    if line.startswith(b"D\t"):
                        deleted.add(line[2:].decode("latin-1"))
                    elif line.startswith(b"S\t"):
                        fields = line.decode("latin-1").split("\t")
                        if len(fields) == 4 and fields[2].isdigit() and fields[3].isdigit():
                            passed.setdefault(fields[1], []).append((int(fields[2]),
                                                                     int(fields[3])))
    return scan, state, deleted, passed


def durable_write(path, data):
    """Writes a whole file and fsyncs it and its directory."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    fd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def install_near_rollover(run_dir, mount, checker, queues, scan):
    """Leaves queues a few lines short of a full first segment, as an earlier
    run would have: every line of segment 0 up to put position P, the state
    file saying put P and get G. The lines from G on are messages waiting.
    Adds the lines to `scan`, what the last cut left."""
    for directory in ("data", "conf"):
        os.makedirs(os.path.join(run_dir, directory), exist_ok=True)
    state_path = os.path.join(run_dir, STATE_FILE)
    state = {}
    try:
        with open(state_path, "rb") as f:
            state = json.loads(f.read().decode("gbk"))
    except (OSError, ValueError):
        pass  # none, or torn (a fault the cut's check has reported)
    for name, put, get in queues:
        os.makedirs(os.path.join(run_dir, "data", name), exist_ok=True)
        lines = "".join("%s.%d|%d\r\n" % (name, p, p) for p in range(put))
        durable_write(os.path.join(run_dir, "data", name, "0.txt"), lines.encode())
        scan[name] = {p: "%s.%d" % (name, p) for p in range(put)}
        state.setdefault(PUT_KEY, {})[name] = put
        state.setdefault(GET_KEY, {})[name] = get
        q = checker.queue(name)
        for p in range(get, put):
            record = Put("%s.%d" % (name, p), name, q.gen, 0.0, 0)
            record.acked, record.ack_time, record.pos = True, float("-inf"), p
            checker.puts[record.data] = record
            q.records.append(record)
            q.put_at[(q.gen, p)] = record
    text = json.dumps(state, ensure_ascii=False, separators=(",", ":")).encode("gbk")
    durable_write(state_path, text)
    mount.sync()  # the new directories' names too


# ---------------------------------------------------------------- the traffic

class Traffic:
    """Clients sending requests until the server is killed or told to stop.
    `pending`: per client, the receipts it holds (queue, receipt, not
    before), kept from the run before the last cut: a consumer outlives the
    server and settles them after the restart. What each still holds at the
    end is left in it for the next run."""

    def __init__(self, port, plans, epoch, seed, pending=None):
        self.port = port
        self.stop = threading.Event()
        self.logs = [[] for _ in plans]
        self.errors = []
        self.pending = pending if pending is not None else [None for _ in plans]
        self.threads = [threading.Thread(target=self._client, args=(i, plan, epoch, seed))
                        for i, plan in enumerate(plans)]
        for t in self.threads:
            t.start()

    def _client(self, index, plan, epoch, seed):
        rng = random.Random("%s/%d/%d" % (seed, epoch, index))
        client = Client(self.port)
        log = self.logs[index]
        queues = [queue for queue, _, _ in plan]
        weights = [weight for _, _, weight in plan]
        chances = {queue: KINDS[kind] for queue, kind, _ in plan}
        # None: this client takes no lease (the run is without --leases).
        pending = self.pending[index]
        sequence = 0
        while not self.stop.is_set() and len(log) < 200000:
            held = take_pending(pending, rng) if pending and rng.random() < 0.35 else None
            if held is not None:
                queue = held[0]
                kind, path, data = settle_request(queue, held[1], rng)
            else:
                queue = rng.choices(queues, weights)[0]
                kind = rng.choices(OPERATIONS, chances[queue])[0]
            if held is not None:
                pass  # the ack or release is made
            elif kind == "put":
                sequence += 1
                data = "%s.e%dc%d.%d" % (queue, epoch, index, sequence)
                path = "/type=put&name=%s&data=%s" % (queue, data)
            elif kind == "lget":
                data = rng.choice((1, 2))
                path = "/type=get&name=%s&lease=%d" % (queue, data)
            else:
                data = None
                path = "/type=%s&name=%s" % ("del" if kind == "delete" else kind, queue)
            op = Op(kind, queue, data, time.monotonic())
            log.append(op)
            try:
                op.answer = client.request(path)
                op.done = time.monotonic()
            except (OSError, http.client.HTTPException, ValueError) as e:
                if not self.stop.is_set():
                    self.errors.append("%s %s: %r" % (op.kind, queue, e))
                break
            if kind == "lget" and op.answer.get("state") == 1 and op.answer.get("receipt"):
                keep_receipt(pending, queue, op.answer["receipt"], op.data, rng)
        client.close()

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=REQUEST_TIMEOUT + 5)


def take_pending(pending, rng):
    """One receipt the consumer is ready to settle, taken out of `pending`;
    None when each is held a while yet."""
    now = time.monotonic()
    ready = [i for i, (_, _, not_before) in enumerate(pending) if not_before <= now]
    if not ready:
        return None
    queue, receipt, _ = pending.pop(rng.choice(ready))
    return queue, receipt


def settle_request(queue, receipt, rng):
    """What a consumer does with a receipt it holds: mostly an ack, now and
    then a release (made due at once or after a second). (kind, path, receipt)."""
    if rng.random() < 0.85:
        return "ack", "/type=ack&name=%s&receipt=%s" % (queue, receipt), receipt
    delay = rng.choice((0, 0, 1))
    return ("release", "/type=release&name=%s&receipt=%s&delay=%d" % (queue, receipt, delay),
            receipt)


def keep_receipt(pending, queue, receipt, lease, rng):
    """A leased get's receipt: dropped now and then (its consumer dies and
    the lease runs out), held past its lease now and then (a slow consumer:
    its ack may find the message handed out again), else settled soon."""
    chance = rng.random()
    if chance < 0.12:
        return
    slow = chance < 0.22
    pending.append((queue, receipt, time.monotonic() + (lease + 0.2 if slow else 0.0)))


def drain(port, checker, deadline, leases=False):
    """Gets from every queue until it answers empty; with `leases`, every
    other get is a leased one followed by its ack. Returns the log of ops
    and the queues that answer state 2 again and again at one position
    without moving on (a segment file that is gone is taken for one that
    cannot be opened just now)."""
    log = []
    stuck = []
    client = Client(port)

    def ask(kind, name, data, path):
        op = Op(kind, name, data, time.monotonic())
        log.append(op)
        try:
            op.answer = client.request(path)
        except (OSError, http.client.HTTPException, ValueError) as e:
            raise Fault("the server stopped answering while the queues were drained: %r" % e)
        op.done = time.monotonic()
        return op

    for name, q in sorted(checker.queues.items()):
        repeats = 0
        last = None
        for turn in range(len(q.records) + 100):
            if time.monotonic() > deadline:
                client.close()
                raise Fault("draining the queues took too long")
            if leases and turn % 2 == 0:
                op = ask("lget", name, DRAIN_LEASE,
                         "/type=get&name=%s&lease=%d" % (name, DRAIN_LEASE))
                if op.answer.get("state") == 1 and op.answer.get("receipt"):
                    receipt = op.answer["receipt"]
                    ask("ack", name, receipt, "/type=ack&name=%s&receipt=%s" % (name, receipt))
            else:
                op = ask("get", name, None, "/type=get&name=%s" % name)
            state = op.answer.get("state")
            if state == 0:
                break
            repeats = repeats + 1 if state == 2 and op.answer.get("pos") == last else 0
            last = op.answer.get("pos") if state == 2 else None
            if repeats >= 5:
                stuck.append("%s at %d" % (name, last))
                break
    client.close()
    return log, stuck


def put_full_segment(port, name, count):
    """Puts count lines into one queue through the server (4 clients)."""
    logs = [[] for _ in range(4)]
    errors = []

    def client(index):
        c = Client(port)
        for i in range(index, count, 4):
            data = "%s.full.%d" % (name, i)
            op = Op("put", name, data, time.monotonic())
            try:
                op.answer = c.request("/type=put&name=%s&data=%s" % (name, data))
            except (OSError, http.client.HTTPException, ValueError) as e:
                errors.append(repr(e))
                break
            op.done = time.monotonic()
            logs[index].append(op)
        c.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise Fault("a put of the full segment failed: " + errors[0])
    return sorted((op for log in logs for op in log), key=lambda op: op.answer["putpos"])


# ---------------------------------------------------------------- the run

def epoch_length(rng):
    """Seconds of traffic before a cut: mostly short, some long enough that
    a mode which syncs once a second must have synced what came first."""
    if rng.random() < 0.3:
        return rng.uniform(2.5, 4.0)
    return rng.uniform(0.05, 1.2)


# What a client does with a kind of queue: the chances of put, get, see,
# delete and a get under a lease.
OPERATIONS = ("put", "get", "see", "delete", "lget")
DRAIN_LEASE = 60
KINDS = {
    # Gets lag far behind: messages wait for seconds, so the loss of an old
    # acknowledged put shows (with gets close behind the puts, only the
    # newest messages would be waiting at a cut).
    "backlog": (0.80, 0.12, 0.08, 0.0, 0.0),
    # Mostly empty, and deleted now and then.
    "busy": (0.55, 0.40, 0.045, 0.005, 0.0),
    "plain": (0.58, 0.37, 0.05, 0.0, 0.0),
    # Another client puts into it: gets only.
    "reader": (0.0, 1.0, 0.0, 0.0, 0.0),
    # Consumed under leases mostly; a plain get now and then takes a message
    # due again for good.
    "leased": (0.48, 0.05, 0.04, 0.0, 0.43),
    "lease-reader": (0.0, 0.08, 0.0, 0.0, 0.92),
}
SHARED_QUEUE = "shared"
SHARED_LEASED_QUEUE = "sharedlease"


def plans_for(clients, epoch, roll_queues, spread=0, leases=False):
    """Per client: [(queue, kind, weight)]. A queue is put into and deleted
    by one client only, so its history is one sequence. Client 0 puts into
    the shared queue and the others take from it too, so gets race with
    puts not yet answered; it is never deleted, so the order of a delete
    and a get is never in doubt. The queue set up near its rollover for this
    run is used most. With `spread`, each client also keeps a backlog in
    that many queues of its own, so that one second's writes reach more
    files than the server syncs one by one. With `leases`, each client also
    puts into a queue of its own that it consumes under leases, and client 0
    into one that all consume so."""
    plans = []
    for c in range(clients):
        plan = [("c%dlog" % c, "backlog", 1.0), ("c%dbusy" % c, "busy", 1.0)]
        for i, name in enumerate(roll_queues):
            if i % clients == c and i < epoch:
                plan.append((name, "plain", 3.0 if i == epoch - 1 else 0.5))
        for k in range(spread):
            plan.append(("c%dw%d" % (c, k), "backlog", 2.0 / spread))
        plan.append((SHARED_QUEUE, "plain" if c == 0 else "reader", 1.0 if c == 0 else 0.3))
        if leases:
            plan.append(("c%dlease" % c, "leased", 1.5))
            plan.append((SHARED_LEASED_QUEUE, "leased" if c == 0 else "lease-reader",
                         1.0 if c == 0 else 0.4))
        plans.append(plan)
    return plans


def run(args):
    started = time.monotonic()
    deadline = started + args.time_limit
    reason = fs_control.fuse_unusable()
    if reason:
        fs_control.skip(reason)
    if not os.access(args.server, os.X_OK):
        raise Fault("no server binary at %s" % args.server)
    server_binary = os.path.abspath(args.server)
    scratch = tempfile.mkdtemp(prefix="powercut-", dir=args.workdir)
    mount = fs_control.mount_or_skip(scratch)
    mount_point = mount.mountpoint
    rng = random.Random(args.seed)
    checker = Checker(args.expect, args.window)
    server_log = os.path.join(scratch, "server.log")
    run_dir = os.path.join(mount_point, "qs")
    server = None
    ok = False
    print("power-cut test: mode %s judged as %s, %d cuts, seed %d, window %.1f s, %d clients; "
          "scratch %s" % (args.mode, args.expect, args.cuts, args.seed, args.window, args.clients,
                          scratch))
    print("replay: %s" % " ".join(sys.argv))
    try:
        os.mkdir(run_dir)
        mount.sync()  # the run directory exists, as on any installed machine
        roll_queues = []
        cuts_done = 0
        # The receipts each client holds, across cuts (None: no leases).
        pending = [[] if args.leases else None for _ in range(args.clients)]
        for epoch in range(args.cuts + 1):
            server = Server(server_binary, run_dir, args.mode, server_log)
            if epoch == args.cuts or time.monotonic() > deadline:
                break
            if epoch == 0 and args.full_rollover:
                t0 = time.monotonic()
                log = put_full_segment(server.port, "full", SEGMENT_LINES - 5)
                checker.record_run([log], epoch)
                print("  %d puts into one queue through the server: %.1f s"
                      % (SEGMENT_LINES - 5, time.monotonic() - t0))
                roll_queues.append("full")
            length = epoch_length(rng)
            traffic = Traffic(server.port, plans_for(args.clients, epoch + 1 if args.full_rollover
                                                     else epoch, roll_queues, args.spread,
                                                     args.leases),
                              epoch, args.seed, pending)
            time.sleep(length)
            # No new requests; those under way meet the kill.
            traffic.stop.set()
            checker.cut_times.append(time.monotonic())
            exited = server.process.poll()
            server.kill()
            traffic.join()
            if exited is not None:
                checker.violation(epoch, "server exited",
                                  "the server exited by itself with status %d" % exited)
            for error in traffic.errors:
                checker.violation(epoch, "request failed",
                                  "a request failed while the server ran: " + error)
            server = None
            checker.record_run(traffic.logs, epoch)
            if args.sync_before_cut:
                mount.sync()
            cut = mount.cut()
            cuts_done += 1
            scan, state, deleted, passed = scan_image(run_dir)
            lost = checker.record_cut(epoch, scan, state, deleted, passed)
            if epoch == 0 and not args.full_rollover and args.cuts > 1:
                # Queues 1 to 400 puts short of their rollover, with 0 to 300
                # messages waiting: one for each of the next runs.
                picks = []
                for i in range(min(3, args.cuts - 1)):
                    put = SEGMENT_LINES - rng.randint(1, 400)
                    picks.append(("roll%d" % i, put, put - rng.randint(0, 300)))
                install_near_rollover(run_dir, mount, checker, picks, scan)
                roll_queues = [name for name, _, _ in picks]
            ops = sum(len(log) for log in traffic.logs)
            # Which segments of the queues near their rollover hold lines.
            segments = " ".join("%s:%s" % (name, "+".join(str(i) for i in sorted(
                {p // SEGMENT_LINES for p in scan.get(name, {})}))) for name in roll_queues)
            print("  cut %2d after %.2f s, %5d requests: file system lost %d bytes, %d names, "
                  "revived %d; acknowledged puts lost: %d%s"
                  % (epoch + 1, length, ops, cut["lost_bytes"], cut["lost_entries"],
                     cut["revived_entries"], lost, "; segments " + segments if segments else ""))
        log, stuck = drain(server.port, checker, time.monotonic() + 120, args.leases)
        checker.record_run([log], cuts_done)
        status = server.stop()
        server = None
        if status != 0:
            checker.violation(cuts_done, "graceful stop failed",
                              "the graceful stop ended with status %s" % status)
        checker.final(cuts_done)
        stats = mount.stats()
        ok = True
    finally:
        if server is not None:
            server.kill()
        mount.close()
        if ok and not args.keep and not checker.violations:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print("logs kept in %s" % scratch)

    c = checker.counts
    acked = c["acked_puts"]
    total_lost = sum(checker.lost_per_cut)
    print("requests: %d puts (%d acknowledged), %d gets (%d handed out, %d state 2, %d handed "
          "out again after a cut), %d deletes, %d without an answer at a kill"
          % (c["puts"], acked, c["gets"], c["handed"], c["state2"], c["redelivered"], c["dels"],
             c["unknown"]))
    if args.leases:
        print("leases: %d messages handed out under a lease (%d again in the same run), %d acks "
              "(%d answered state 1), %d releases"
              % (c["leased"], c["lease_again"], c["acks"], c["acks_ok"], c["releases"]))
    print("acknowledged puts lost at cuts: %d of %d (%d within what the mode allows); positions "
          "given again after a loss: %d; state file claims of lines not on disk: %d (and %d "
          "positions the journal passes over)"
          % (total_lost, acked, checker.lost_allowed, c["reused_positions"],
             c["state_claims_missing"], c["passed_over"]))
    print("file system: %d fsync, %d fdatasync, %d directory fsync, %d bytes lost in %d cuts"
          % (stats["fsync"], stats["fdatasync"], stats["fsyncdir"], stats["lost_bytes_total"],
             stats["cuts"]))
    if stuck:
        print("queues whose gets answer state 2 without moving on (a segment file is gone): "
              + ", ".join(stuck))
    if cuts_done < args.cuts:
        print("stopped after %d of %d cuts: the time limit of %.0f s was reached"
              % (cuts_done, args.cuts, args.time_limit))
    print("took %.1f s" % (time.monotonic() - started))
    by_kind = {}
    for kind, text in checker.violations:
        by_kind.setdefault(kind, []).append(text)
    for kind, texts in by_kind.items():
        print("FAULT %s: %d times, the first:" % (kind, len(texts)))
        for text in texts[:3]:
            print("    " + text)
    passed = not checker.violations
    print("powercut %s: %d passed, %d failed" % (args.mode, 1 if passed else 0, 0 if passed else 1))
    return 0 if passed else 1


def main():
    parser = argparse.ArgumentParser(
        description="Cuts the power under a running queue server and checks what survives.")
    parser.add_argument("--server", required=True, help="the queueserver binary")
    parser.add_argument("--mode", required=True, choices=MODES,
                        help="the server's --fsync mode; none: pass no --fsync flag")
    parser.add_argument("--cuts", type=int, default=12, help="power cuts (default 12)")
    parser.add_argument("--seed", type=int, default=1, help="seed of cut points and requests")
    parser.add_argument("--window", type=float, default=2.0,
                        help="everysec: seconds before a cut whose puts may be lost (default 2.0)")
    parser.add_argument("--clients", type=int, default=3, help="concurrent clients (default 3)")
    parser.add_argument("--spread", type=int, default=0,
                        help="queues of its own each client also puts into (default 0)")
    parser.add_argument("--time-limit", type=float, default=150.0,
                        help="no new cut after this many seconds (default 150)")
    parser.add_argument("--leases", action="store_true",
                        help="consumers also take messages under 1-2 s leases, and ack, "
                             "release or drop them")
    parser.add_argument("--full-rollover", action="store_true",
                        help="put 100,000 lines through the server for the segment rollover")
    parser.add_argument("--expect", choices=MODES[:3],
                        help="judge by this mode's rules (default: --mode's own; no for none)")
    parser.add_argument("--sync-before-cut", action="store_true",
                        help="make everything durable before each cut: nothing is lost, so any "
                             "server must pass (a check of the checks)")
    parser.add_argument("--workdir", help="where the scratch directory goes (default: /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the logs even when all passed")
    args = parser.parse_args()
    if args.cuts < 1 or args.clients < 1:
        parser.error("--cuts and --clients must be at least 1")
    if args.expect is None:
        args.expect = "no" if args.mode == "none" else args.mode
    # A test runner's SIGTERM still unmounts.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return run(args)
    except Fault as e:
        print("FAILED: " + str(e))
        return 1


if __name__ == "__main__":
    sys.exit(main())
