#!/usr/bin/env python3
"""Several queueserver nodes behind nginx (cluster/nginx.conf.template), all
on 127.0.0.1. One group of checks per run:

  spread     300 queues put and drained through the proxy, each in order,
             each queue's files on exactly one node, every node used; a
             long message and a request body pass whole
  parser     paths with the parser's tricky cases, from a table and drawn at
             random: the proxy sends each request to the node of the name the
             node itself parses (the queue directory it creates tells), and
             the move tool's model of the parser reads the same name
  node-down  one node stopped: its queues answer 502 and move nowhere, the
             others go on; after its restart its queues go on where they were
  add-node   3 nodes to 4 with cluster/qscluster.py while a client keeps
             using some of the moving queues and new queues appear, then the
             first node leaves in a move that is cut short and run again:
             every message handed out exactly once, in order, by its new node
  trial      cluster/run-local.sh: the proxy answers, the move command it
             prints works, and nothing it started outlives it

  python3 tests/cluster/cluster_test.py GROUP --server build/queueserver

Exit status 0 when all is well, 1 on a fault, 77 when nginx is missing.
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "cluster"))
import qscluster as qc  # noqa: E402

GBK_QUEUE = "队列".encode("gbk")


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise Failure(f"timed out after {seconds} s waiting for {what}")


class Cluster:
    """Nodes with run directories of their own and the proxy, in one
    temporary directory; everything is stopped and removed by close()."""

    def __init__(self, server, work):
        self.server = server
        self.work = work
        self.procs = {}      # node index -> Popen
        self.addresses = {}  # node index -> "127.0.0.1:PORT"
        self.proxy_proc = None
        self.prefix = os.path.join(work, "proxy")
        self.proxy_address = None

    def run_dir(self, i):
        return os.path.join(self.work, f"node{i}")

    def start_node(self, i):
        run = self.run_dir(i)
        os.makedirs(run, exist_ok=True)
        port = self.addresses[i].rpartition(":")[2] if i in self.addresses else "0"
        out_path = os.path.join(run, "out.log")
        with open(out_path, "wb") as out:
            self.procs[i] = subprocess.Popen(
                [self.server, "--headless", "--bind", "127.0.0.1", "--port", port, "--dir", run],
                stdout=out, stderr=subprocess.STDOUT)
        found = []

        def listening():
            with open(out_path, "rb") as f:
                m = re.search(rb"listening on (\S+)", f.read())
            if m:
                found.append(m.group(1).decode())
            check(self.procs[i].poll() is None or found, f"node {i} exited at start")
            return bool(found)
        wait_for(listening, 20, f"node {i} to listen")
        self.addresses[i] = found[0]
        return found[0]

    def stop_node(self, i):
        p = self.procs.pop(i)
        p.terminate()
        p.wait(20)
        self.check_exit(i, p)

    def check_exit(self, i, p):
        """A node stopped by SIGTERM ends with status 0 (not a crash, nor a
        sanitizer's report)."""
        if p.returncode != 0:
            with open(os.path.join(self.run_dir(i), "out.log"), "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
            raise Failure(f"node {i} ended with status {p.returncode}:\n{tail}")

    def start_proxy(self, ring):
        port = qc.free_port()
        self.proxy_address = f"127.0.0.1:{port}"
        proxy = qc.Proxy(self.prefix)
        os.makedirs(self.prefix)
        settings = {"listen": self.proxy_address, "ring": ring, "workers": 2}
        proxy.save_settings(settings)
        proxy.write(settings, ring)
        with open(os.path.join(self.prefix, "out.log"), "wb") as out:
            self.proxy_proc = subprocess.Popen(
                [qc.nginx_binary(), "-p", self.prefix, "-c", os.path.join(self.prefix, "nginx.conf")],
                stdout=out, stderr=subprocess.STDOUT)

        def answers():
            check(self.proxy_proc.poll() is None, "nginx exited at start")
            try:
                qc.Connection(self.proxy_address, timeout=2).request(b"/")
                return True
            except OSError:
                return False
        wait_for(answers, 20, "the proxy to answer")
        return qc.Connection(self.proxy_address, timeout=30)

    def queues_on(self, i):
        return set(qc.data_dir_lister({"n": self.run_dir(i)})("n"))

    def where(self):
        """name -> set of node indexes holding its directory."""
        places = {}
        for i in self.addresses:
            for name in self.queues_on(i):
                places.setdefault(name, set()).add(i)
        return places

    def index_of(self, address):
        return {a: i for i, a in self.addresses.items()}[address]

    def close(self):
        """Stops everything; then fails if a node did not end cleanly."""
        procs = list(self.procs.values()) + ([self.proxy_proc] if self.proxy_proc else [])
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(10)
        for i, p in sorted(self.procs.items()):
            self.check_exit(i, p)


# ------------------------------------------------------------ client side

def ask(conn, target):
    """(status, JSON answer or None, the node that answered). A reload of the
    proxy closes idle kept connections; the request is then sent again on a
    new one, as HTTP clients do (it was never taken)."""
    try:
        status, headers, body = conn.request(target)
    except qc.StaleConnection:
        status, headers, body = conn.request(target)
    node = headers.get(b"x-queue-node", b"").decode()
    answer = qc.decode_answer(body) if status == 200 and body.startswith(b"{") else None
    return status, answer, node


def put(conn, name, data):
    status, a, node = ask(conn, qc.put_target(name, data))
    check(status == 200 and a["state"] == 1, f"put {name!r} {data!r}: {status} {a}")
    return node


def get(conn, name):
    """The message without its position, or None when the queue is empty."""
    status, a, _ = ask(conn, qc.op_target(b"get", name))
    check(status == 200 and a["state"] in (0, 1), f"get {name!r}: {status} {a}")
    if a["state"] == 0:
        return None
    return a["data"].rpartition(b"|")[0]


def owner(conn, name):
    """The node the proxy sends `name` to, asked with a plain see."""
    return ask(conn, qc.op_target(b"see", name))[2]


def drain(conn, name, limit):
    got = []
    for _ in range(limit + 1):
        m = get(conn, name)
        if m is None:
            return got
        got.append(m)
    raise Failure(f"{name!r} hands out more than {limit} messages")


# ----------------------------------------------------------------- groups

def group_spread(cluster):
    ring = [cluster.start_node(i) for i in range(3)]
    conn = cluster.start_proxy(ring)
    names = [(GBK_QUEUE if i % 10 == 0 else b"spread") + str(i).encode() for i in range(300)]
    sent = {}
    for round_ in range(3):
        for name in names:
            data = b"m%d-" % round_ + name
            node = put(conn, name, data)
            check(sent.setdefault(name, (node, []))[0] == node,
                  f"{name!r} answered by {node} and earlier by {sent[name][0]}")
            sent[name][1].append(data)
    places = cluster.where()
    per_node = {i: 0 for i in range(3)}
    for name in names:
        check(places.get(name) == {cluster.index_of(sent[name][0])},
              f"{name!r} is on nodes {places.get(name)}, the proxy used {sent[name][0]}")
        per_node[cluster.index_of(sent[name][0])] += 1
    check(min(per_node.values()) >= 40, f"queues per node: {per_node}")
    for name in names:
        got = drain(conn, name, 10)
        check(got == sent[name][1], f"{name!r} drained {got}, put {sent[name][1]}")
    # A long message and a request body pass whole: nothing may go through
    # nginx's temporary files, which its workers (another user when nginx
    # runs as root) cannot write under a private directory.
    long = b"L" * 60000
    put(conn, b"long", long)
    check(get(conn, b"long") == long, "a 60 kB message came back changed")
    body = b"B" * 300000
    host, _, port = cluster.proxy_address.rpartition(":")
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(b"POST /type=put&name=withbody&data=x HTTP/1.1\r\nHost: qs\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        answer = b""
        for _ in range(1000):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    check(answer.startswith(b"HTTP/1.1 200") and b'"state":1' in answer,
          f"a put with a 300 kB body: {answer[:200]!r}")
    print(f"300 queues in order; queues per node {per_node}")


# (path, name the node reads or None for none): {Q} and {D} are filled with
# names whose nodes differ from the expected name's, so a proxy that reads
# the wrong one sends the request elsewhere. A request without a name may go
# to any node (nginx's hash takes turns for an empty key): it must only make
# no queue anywhere.
PARSER_CASES = [
    (b"/type=put&name={D}&data=x&name={Q}", b"{Q}"),             # a later name wins
    (b"/type=put&name={Q}&data=x&name=={D}", b"{Q}"),            # name==x: three parts, dropped
    (b"/type=put&name={Q}&name={D}=y&data=x", b"{Q}"),           # name=a=b: dropped
    (b"/type=put&name={D}&data=x&name={Q}=", b"{Q}"),            # a last "=" makes no part
    (b"/type=put&name={Q}&data=x&name==", b""),                  # name== sets the empty name
    (b"/type=put&name={Q}&data=x&name=", b"{Q}"),                # name=: one part, dropped
    (b"/type=put&name={D}&data=x&//name={Q}", b"{Q}"),           # //name: a path to member name
    (b"/type=put&name={Q}&data=x&////name={D}", b"{Q}"),         # ////name: the plain key //name
    (b"/type=put&name={Q}&data=x&///name={D}", b"{Q}"),          # ///name: the path /name
    (b"/type=put&name={Q}&data=x&//name.sub={D}", b"{Q}"),       # an object cannot replace it
    (b"/type=put&data=x&//name.sub={D}", b""),                   # ... and is no name
    (b"/name={Q}&type=put&data=x", b"{Q}"),                      # the first piece
    (b"//n/a/m/e={Q}&type=put&data=x", b"{Q}"),                  # the first piece loses its "/"s
    (b"/na/me={D}&type=put&data=x&name={Q}", b"{Q}"),            # ... and a later piece still wins
    (b"/name={Q}&type=put&data=x&Name={D}", b"{Q}"),             # names are case-sensitive
    (b"/&name={Q}&type=put&data=x", b"{Q}"),                     # an empty first piece
    (b"/type=put&&name={Q}&&data=x&&", b"{Q}"),                  # empty pieces
    (b"/type=put&name={Q}&data=x\xb0&name={D}", b"{Q}"),         # "&" after a lead byte joins
    (b"/type=put&data=x&name={D}\xb0&name={Q}", None),           # ... so name=D?&name=Q is 3 parts
    (b"/type=put&name\xb0={D}&name={Q}&data=x", b"{Q}"),         # "=" after a lead byte joins
    (b"/type=put&data=x&name={Q}\xb0=", b"{Q}\xb0="),            # ... into the name itself
    (b"/type=put&name={Q}\xb0\xa1&data=x", b"{Q}\xb0\xa1"),      # a double-byte character
    (b"/type=put&name=\xb6\xd3\xc1\xd0{Q}&data=x", b"\xb6\xd3\xc1\xd0{Q}"),  # a GBK name
    (b"/type=put&name={Q}&data=x?name={D}", b"{Q}"),             # the query string is not the path
    (b"/type=put&name={Q}&data=x#&name={D}", b"{Q}"),            # nor what follows "#"
    (b"/type=put&data=x&name={Q}\xb0?name={D}", b"{Q}\xb0"),     # "?" ends the path after a lead byte
    (b"/type=put&name={Q}%41&data=x", b"{Q}%41"),                # nothing is percent-decoded
    (b"http://qs/type=put&data=x&name={Q}", b"{Q}"),             # absolute form
]


def fill(template, q, d):
    return template.replace(b"{Q}", q).replace(b"{D}", d)


def distinct_names(conn, case, template, expected):
    """Q and D such that the expected name's node differs from the node of
    every other name in the path that a careless reading could take."""
    for k in range(200):
        q, d = b"p%dq%d" % (case, k), b"p%dd%d" % (case, k)
        want = fill(expected, q, d) if expected is not None else b""
        others = {o for o, word in ((q, b"{Q}"), (d, b"{D}")) if word in template} - {want}
        if not want or all(owner(conn, o) != owner(conn, want) for o in others):
            return q, d, want
    raise Failure(f"no names with different nodes for case {case}")


def send_and_find(cluster, conn, path):
    """Sends `path` through the proxy: (node that answered, new queue
    directories as (name, node index))."""
    before = cluster.where()
    status, _, node = ask(conn, path)
    check(status == 200, f"{path!r}: status {status}")
    after = cluster.where()
    new = [(name, i) for name, places in after.items()
           for i in places - before.get(name, set())]
    return node, new


def group_parser(cluster):
    ring = [cluster.start_node(i) for i in range(3)]
    conn = cluster.start_proxy(ring)
    for case, (template, expected) in enumerate(PARSER_CASES):
        q, d, want = distinct_names(conn, case, template, expected)
        path = fill(template, q, d)
        node, new = send_and_find(cluster, conn, path)
        if want:
            right = owner(conn, want)
            check(node == right, f"{path!r}: proxy chose {node}, the node of {want!r} is {right}")
            check(new == [(want, cluster.index_of(node))],
                  f"{path!r}: new queues {new}, expected {want!r} on {node}")
        else:
            check(new == [], f"{path!r}: new queues {new}, expected none")
        model = qc.path_param(re.split(rb"[?#]", path.split(b"://qs", 1)[-1])[0], b"name")
        check((model or b"") == want, f"{path!r}: the tool's parser reads {model!r}")
    # Paths drawn from pieces that move the parser's boundaries.
    rng = random.Random(7)
    for case in range(300):
        a, b = b"r%da" % case, b"r%db" % case
        pieces = [b"&", b"=", b"&name=", b"name", b"//", b"/", b"\xb0", b"\xb0\xa1", a, b,
                  b"&name=" + a, b"&//name=" + b, b"&data=x", b"?", b"#", b"&name==", b"."]
        path = b"/type=put&" + b"".join(rng.choice(pieces) for _ in range(rng.randint(2, 9)))
        node, new = send_and_find(cluster, conn, path)
        model = qc.path_param(re.split(rb"[?#]", path)[0], b"name") or b""
        right = owner(conn, model) if model else node
        check(node == right, f"{path!r}: proxy chose {node}, "
              f"the node of {model!r} (the tool's reading) is {right}")
        for name, i in new:
            check(name == model and cluster.addresses[i] == node,
                  f"{path!r}: the node made {name!r} on {cluster.addresses[i]}; "
                  f"the tool reads {model!r}, the proxy chose {node}")
    print(f"{len(PARSER_CASES)} table cases and 300 drawn paths agree")


def group_node_down(cluster):
    ring = [cluster.start_node(i) for i in range(3)]
    conn = cluster.start_proxy(ring)
    names = [b"down%d" % i for i in range(60)]
    nodes = {name: put(conn, name, b"first") for name in names}
    for name in names:
        put(conn, name, b"second")
    victim = ring[1]
    cluster.stop_node(1)
    lost = [n for n in names if nodes[n] == victim]
    check(0 < len(lost) < len(names), f"{len(lost)} of {len(names)} queues on the stopped node")
    for name in names:
        for target in (qc.op_target(b"get", name), qc.put_target(name, b"during")):
            status, a, node = ask(conn, target)
            if name in lost:
                check(status == 502 and node == victim, f"{target!r}: {status} from {node!r}")
            else:
                check(status == 200 and a["state"] == 1 and node == nodes[name],
                      f"{target!r} with {victim} down: {status} {a} from {node!r}")
    places = cluster.where()
    for name in lost:
        check(places[name] == {1}, f"{name!r} of the stopped node appeared on {places[name]}")
    cluster.start_node(1)
    for name in names:
        want = [b"first", b"second"] if name in lost else [b"second", b"during"]
        got = drain(conn, name, 5)
        check(got[-2:] == want and len(got) == 2, f"{name!r} after the restart: {got}")
    print(f"{len(lost)} queues waited for their node, {len(names) - len(lost)} went on")


class Client(threading.Thread):
    """Keeps putting to and getting from some queues through the proxy while
    they move, trying again on 503 (fenced) and on a kept connection that
    nginx closed while idle. Records what it put and got, in order."""

    def __init__(self, address, names, seconds):
        super().__init__(daemon=True)
        self.conn = qc.Connection(address, timeout=30)
        self.names = names
        self.deadline = time.monotonic() + seconds
        self.stop = threading.Event()
        self.put = {n: [] for n in names}
        self.got = {n: [] for n in names}
        self.fenced = 0
        self.error = None

    def call(self, target):
        while time.monotonic() < self.deadline:
            status, a, _ = ask(self.conn, target)
            if status == 503:
                self.fenced += 1
                time.sleep(0.01)
                continue
            check(status == 200, f"client {target!r}: {status}")
            return a
        raise Failure("the client's time ran out")

    def run(self):
        try:
            i = 0
            while not self.stop.is_set() and time.monotonic() < self.deadline:
                name = self.names[i % len(self.names)]
                data = b"c%d" % i
                if self.call(qc.put_target(name, data))["state"] == 1:
                    self.put[name].append(data)
                a = self.call(qc.op_target(b"get", name))
                if a["state"] == 1:
                    self.got[name].append(a["data"].rpartition(b"|")[0])
                i += 1
        except Exception as e:  # reported by the main thread
            self.error = e


def group_add_node(cluster):
    ring = [cluster.start_node(i) for i in range(3)]
    spare = cluster.start_node(3)
    conn = cluster.start_proxy(ring)
    names = [(GBK_QUEUE if i % 7 == 0 else b"move") + b"%d" % i for i in range(200)]
    sent, taken = {}, {}
    for name in names:
        sent[name] = [b"%s-%d" % (name, j) for j in range(6)]
        for data in sent[name]:
            put(conn, name, data)
        taken[name] = [get(conn, name) for _ in range(name[-1] % 3)]
    new_ring = ring + [spare]
    with qc.Planner(new_ring) as planner:
        moving = [n for n in names if planner.owner(n) == spare]
    check(len(moving) >= 20, f"only {len(moving)} of {len(names)} queues move")
    client = Client(cluster.proxy_address, moving[:10], 60)
    client.start()
    late = {}

    def phase(name):
        # New queues while the move runs: made during the first fenced round
        # they are caught by the next plan; made after the last one, by the
        # sweep after the switch.
        if name in ("fenced", "moved") and name not in late:
            late[name] = [b"late-%s-%d" % (name.encode(), i) for i in range(40)]
            for q in late[name]:
                put(conn, q, q + b"-0")
                put(conn, q, q + b"-1")
        if name == "moved":
            time.sleep(0.2)  # the client meets the fence too

    dirs = {a: cluster.run_dir(i) for i, a in cluster.addresses.items()}
    started = time.monotonic()
    report = qc.move(cluster.prefix, new_ring, qc.data_dir_lister(dirs), log=lambda s: None,
                     on_phase=phase)
    took = time.monotonic() - started
    time.sleep(0.2)
    client.stop.set()
    client.join(30)
    if client.error:
        raise client.error
    check(not client.is_alive(), "the client does not stop")
    check(not os.path.exists(os.path.join(cluster.prefix, qc.JOURNAL)), "the journal is left")
    check(qc.Proxy(cluster.prefix).settings()["ring"] == new_ring, "cluster.json keeps the old ring")
    moved = {m.name for m in report.moves}
    check(set(moving) <= moved, f"not moved: {set(moving) - moved}")
    late_names = late["fenced"] + late["moved"]
    strays = {m.name for m in report.strays}
    for phase_name, caught in (("fenced", moved - strays), ("moved", strays)):
        to_spare = {q for q in late[phase_name] if owner(conn, q) == spare}
        check(to_spare and to_spare <= caught,
              f"queues made at {phase_name} for the new node: {len(to_spare)}, "
              f"moved at the right step: {len(to_spare & caught)}")
    places = cluster.where()
    for name in names + late_names:
        node = owner(conn, name)
        got = drain(conn, name, 1000)
        if name in client.names:
            want = sent[name] + client.put[name]
            got = taken[name] + client.got[name] + got
        elif name in late_names:
            want = [name + b"-0", name + b"-1"]
        else:
            want = sent[name]
            got = taken[name] + got
        check(got == want, f"{name!r}: handed out {got}, put {want}")
        check(places.get(name) == {cluster.index_of(node)},
              f"{name!r} is on {places.get(name)}, its node is {node}")
    print(f"{len(report.moves)} queues ({len(report.strays)} after the switch), "
          f"{report.messages} messages moved in {took:.1f} s; the client met the fence "
          f"{client.fenced} times")

    # Then the first node leaves the ring, and the move is cut short right
    # after a put the tool has not yet seen answered; run again, it goes on.
    for name in names:
        sent[name] = [b"%s-again-%d" % (name, j) for j in range(5)]
        for data in sent[name]:
            put(conn, name, data)
        taken[name] = [get(conn, name)]
    leaving = [n for n in names if owner(conn, n) == ring[0]]
    smaller = new_ring[1:]
    real_put, puts = qc.Node.put, []

    def put_then_die(node, name, message):
        position = real_put(node, name, message)
        puts.append(name)
        if len(puts) == 7:
            raise KeyboardInterrupt("cut short")
        return position
    qc.Node.put = put_then_die
    try:
        qc.move(cluster.prefix, smaller, qc.data_dir_lister(dirs), log=lambda s: None)
        raise Failure("the move was not cut short")
    except KeyboardInterrupt:
        pass
    finally:
        qc.Node.put = real_put
    check(os.path.exists(os.path.join(cluster.prefix, qc.JOURNAL)), "no journal after the cut")
    status, _, _ = ask(conn, qc.op_target(b"get", leaving[-1]))
    check(status == 503, f"a moving queue answered {status} while the move was cut short")
    report = qc.move(cluster.prefix, smaller, qc.data_dir_lister(dirs), log=lambda s: None)
    check(cluster.queues_on(0) == set(), f"left on the removed node: {cluster.queues_on(0)}")
    for name in names:
        got = taken[name] + drain(conn, name, 10)
        check(got == sent[name], f"{name!r} after the resumed move: {got}, put {sent[name]}")
    print(f"the first node left: {len(leaving)} queues moved, cut short and resumed")


def group_trial(cluster):
    script = os.path.join(ROOT, "cluster", "run-local.sh")
    out_path = os.path.join(cluster.work, "trial.out")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([script, "-n", "2", "--spare", "1", "--for", "60",
                                 "--dir", os.path.join(cluster.work, "trial"),
                                 "--binary", cluster.server],
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        def text():
            with open(out_path) as f:
                return f.read()
        wait_for(lambda: "Ctrl-C" in text() or proc.poll() is not None, 30, "the trial cluster")
        m = re.search(r"proxy listening on (\S+)", text())
        check(m, f"no proxy address in:\n{text()}")
        conn = qc.Connection(m.group(1))
        for i in range(20):
            put(conn, b"trial%d" % i, b"hello%d" % i)
        command = re.search(r"^\s+(python3 .*qscluster.py move .*)$", text(), re.M)
        check(command, "no move command printed")
        moved = subprocess.run(command.group(1).split(), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=120)
        check(moved.returncode == 0, "the printed move command failed:\n" + moved.stdout.decode())
        for i in range(20):
            check(drain(conn, b"trial%d" % i, 3) == [b"hello%d" % i], f"trial{i} after the move")
        ports = [int(p) for p in re.findall(r"127\.0\.0\.1:(\d+)", text())]
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(30)
        for port in set(ports):
            try:
                qc.Connection(f"127.0.0.1:{port}", timeout=2).request(b"/")
                raise Failure(f"127.0.0.1:{port} still answers after the trial script ended")
            except OSError:
                pass
        print(f"trial script: proxy, move command and clean stop ({moved.stdout.decode().strip()})")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)


GROUPS = {"spread": group_spread, "parser": group_parser, "node-down": group_node_down,
          "add-node": group_add_node, "trial": group_trial}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("group", choices=sorted(GROUPS))
    ap.add_argument("--server", required=True, help="the queueserver program")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    if qc.nginx_binary() is None:
        print("nginx is not installed: skipped (scripts/install-deps.sh --test)")
        return 77
    work = tempfile.mkdtemp(prefix="qs-cluster-test-")
    cluster = Cluster(os.path.abspath(args.server), work)
    started = time.monotonic()
    ok = False
    try:
        GROUPS[args.group](cluster)
        ok = True
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        try:
            cluster.close()
        except Failure as e:
            print(f"FAILED: {e}")
            ok = False
        if ok and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept {work}")
    print(f"{args.group}: {'ok' if ok else 'failed'} in {time.monotonic() - started:.1f} s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
