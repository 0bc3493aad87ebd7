#!/usr/bin/python3
"""Checks the installed systemd unit and how the program behaves under it.

  service_check.py unit --cmake CMAKE --build BUILD --notify yes|no
      Installs the build into a temporary DESTDIR. The unit's paths must be
      installed files; `systemd-analyze verify` must find nothing to say
      (it exits 0 on mere warnings, so any output fails); the offline
      security review must stay within --exposure.
  service_check.py run --cmake CMAKE --build BUILD --notify yes|no
      Runs the installed program as the unit's ExecStart would, with the
      flags of the installed environment file, under strace and with a
      notification socket as systemd gives one. READY=1 must come once the
      port answers (nothing without libsystemd), STOPPING=1 after SIGTERM,
      then exit 0; every system call made on the way must pass the unit's
      SystemCallFilter, which would otherwise refuse it with EPERM. With
      --trace no (sanitizer builds, whose runtime makes calls of its own and
      cannot run under ptrace) the calls are not traced.

Exit 77: systemd-analyze or strace is not installed.
"""

import argparse
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
UNIT = "queueserver.service"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def need(tool):
    if shutil.which(tool) is None:
        print(f"skipped: {tool} is not installed (scripts/install-deps.sh --test)")
        sys.exit(SKIP)


def stage(cmake, build, root):
    """`cmake --install` into root; returns the unit's text and its settings."""
    env = dict(os.environ, DESTDIR=root)
    result = subprocess.run([cmake, "--install", build], env=env, capture_output=True, text=True)
    if result.returncode != 0:
        fail("cmake --install failed:\n" + result.stdout + result.stderr)
    units = []
    for dirpath, _, files in os.walk(root):
        units += [os.path.join(dirpath, f) for f in files if f == UNIT]
    if len(units) != 1:
        fail(f"expected one installed {UNIT}, found {units}")
    with open(units[0]) as f:
        text = f.read()
    settings = {}
    for line in text.splitlines():
        m = re.match(r"^([A-Za-z]+)=(.*)$", line)
        if m:
            settings.setdefault(m.group(1), []).append(m.group(2))
    return units[0], text, settings


def staged(root, path):
    return os.path.join(root, path.lstrip("/"))


def exec_start(root, settings):
    """The ExecStart words, the program's path made the staged one."""
    words = shlex.split(settings["ExecStart"][0])
    return [staged(root, words[0])] + words[1:]


def check_unit(args, root):
    need("systemd-analyze")
    path, text, settings = stage(args.cmake, args.build, root)
    words = shlex.split(settings["ExecStart"][0])
    environment_file = settings["EnvironmentFile"][0].lstrip("-")
    for installed in (words[0], environment_file):
        if not os.path.isfile(staged(root, installed)):
            fail(f"the unit names {installed}, which is not installed")
    expected_type = "notify" if args.notify == "yes" else "exec"
    if settings["Type"] != [expected_type]:
        fail(f"Type={settings['Type']}, expected {expected_type} for this build")

    # verify needs ExecStart's program to exist: a copy of the unit runs the
    # staged one.
    copy = os.path.join(root, "verify", UNIT)
    os.makedirs(os.path.dirname(copy))
    with open(copy, "w") as f:
        f.write(text.replace("ExecStart=" + words[0], "ExecStart=" + staged(root, words[0]), 1))
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", copy],
                            capture_output=True, text=True)
    if result.returncode != 0 or result.stdout.strip() or result.stderr.strip():
        fail("systemd-analyze verify:\n" + result.stdout + result.stderr)

    result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                             f"--threshold={args.exposure}", copy],
                            capture_output=True, text=True)
    exposure = re.search(r"Overall exposure level for \S+: ([0-9.]+)", result.stdout)
    if result.returncode != 0 or not exposure:
        fail(f"exposure above {args.exposure / 10}:\n" + result.stdout + result.stderr)
    print(f"{path}: verified, exposure {exposure.group(1)}")


def syscall_groups():
    """Each @group of `systemd-analyze syscall-filter` with its members."""
    groups, current = {}, None
    output = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                            capture_output=True, text=True, check=True).stdout
    for line in output.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), set())
        elif line.strip() and not line.strip().startswith("#") and current is not None:
            current.add(line.strip())
    return groups


def expand(names, groups):
    out = set()
    for name in names:
        if name.startswith("@"):
            out |= expand(groups[name], groups)
        else:
            out.add(name)
    return out


def allowed_by(filters, groups):
    """A predicate for the calls that SystemCallFilter= lines let through.
    The first line decides: an allow-list, or (with ~) a deny-list."""
    allow = not filters[0].startswith("~")
    chosen = set()
    for value in filters:
        deny = value.startswith("~")
        names = expand(value.lstrip("~").split(), groups)
        if deny == (not allow):
            chosen |= names
        else:
            chosen -= names
    return (lambda call: call in chosen) if allow else (lambda call: call not in chosen)


def traced_calls(path):
    """The system call names of an `strace -c` summary."""
    calls = set()
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and re.match(r"^[0-9.]+$", fields[0]) and fields[-1] != "total":
                calls.add(fields[-1])
    return calls


def tracee_of(pid):
    """The process strace started (its child)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                except OSError:
                    continue
                if ppid == pid:
                    return int(entry)
        time.sleep(0.05)
    fail("the traced server did not start")


def read_notification(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(4096).decode()
    except socket.timeout:
        return None


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/{path}", timeout=5) as reply:
        return reply.read().decode("gbk")


def check_run(args, root):
    trace = args.trace == "yes"
    if trace:
        need("strace")
        need("systemd-analyze")
    _, _, settings = stage(args.cmake, args.build, root)
    words = exec_start(root, settings)
    environment_file = staged(root, settings["EnvironmentFile"][0].lstrip("-"))
    # The file is read the way systemd and sh both read it.
    opts = subprocess.run(["sh", "-c", '. "$0"; printf %s "$QUEUESERVER_OPTS"', environment_file],
                          capture_output=True, text=True, check=True).stdout
    data = os.path.join(root, "data")
    os.makedirs(data)
    argv = [data if w == "/var/lib/queueserver" else w for w in words if w != "$QUEUESERVER_OPTS"]
    # A later flag wins: the shipped flags, on a free port.
    argv += opts.split() + ["--port", "0"]

    notify_path = os.path.join(root, "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(notify_path)
    summary = os.path.join(root, "strace.txt")
    env = dict(os.environ, NOTIFY_SOCKET=notify_path)
    tracer = ["strace", "-f", "-c", "-o", summary, "--"] if trace else []
    process = subprocess.Popen(tracer + argv, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, text=True)
    server = None
    try:
        if not select.select([process.stdout], [], [], 20)[0]:
            fail(f"no line from {argv} within 20 s")
        line = process.stdout.readline()
        m = re.match(r"^queueserver listening on \S+:(\d+)$", line.strip())
        if not m:
            fail(f"no listening line from {argv}: {line!r}")
        port = int(m.group(1))
        server = tracee_of(process.pid) if trace else process.pid

        ready = read_notification(sock, 10 if args.notify == "yes" else 1)
        if args.notify == "yes":
            if ready is None or "READY=1" not in ready.split("\n"):
                fail(f"no READY=1 after listening: {ready!r}")
        elif ready is not None:
            fail(f"a build without libsystemd sent {ready!r}")
        # Readiness means answering: the same requests as a client's.
        if '"state":1' not in get(port, "type=put&name=svc&data=hello"):
            fail("put refused")
        if "hello|0" not in get(port, "type=get&name=svc"):
            fail("get did not hand back the message")

        os.kill(server, signal.SIGTERM)
        stopping = read_notification(sock, 10 if args.notify == "yes" else 1)
        if args.notify == "yes":
            if stopping is None or "STOPPING=1" not in stopping.split("\n"):
                fail(f"no STOPPING=1 after SIGTERM: {stopping!r}")
        elif stopping is not None:
            fail(f"a build without libsystemd sent {stopping!r}")
        # strace ends with its tracee's exit status.
        code = process.wait(timeout=20)
        if code != 0:
            fail(f"exit status {code} after SIGTERM")
    finally:
        if process.poll() is None:
            if server is not None:
                os.kill(server, signal.SIGKILL)
            process.kill()
            process.wait()

    if not trace:
        print("notified as expected; system calls not traced")
        return
    calls = traced_calls(summary)
    if "epoll_wait" not in calls and "epoll_pwait" not in calls:
        fail("the trace holds no server calls:\n" + open(summary).read())
    passes = allowed_by(settings["SystemCallFilter"], syscall_groups())
    refused = sorted(c for c in calls if not passes(c))
    if refused:
        fail("SystemCallFilter would refuse: " + " ".join(refused))
    print(f"notified as expected; {len(calls)} system calls, all allowed by the unit")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["unit", "run"])
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--notify", choices=["yes", "no"], required=True)
    parser.add_argument("--trace", choices=["yes", "no"], default="yes")
    # Tenths of systemd-analyze security's printed level (0 the tightest,
    # 10 no sandbox): 20 allows up to 2.0.
    parser.add_argument("--exposure", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qs-service-") as root:
        (check_unit if args.check == "unit" else check_run)(args, root)


if __name__ == "__main__":
    main()
