#!/usr/bin/env python3
"""100,000 leases over 1,000 queues, all ending in the same second, and the p99
of other clients' sees in one-second wrk windows around that second.

  python3 bench/lease_expiry.py build-release/queueserver .
"""
import http.client, subprocess, time, os, sys, shutil, threading, math, re
Q = sys.argv[1]; ROOT = sys.argv[2]
d = "/tmp/expiry-run"; shutil.rmtree(d, ignore_errors=True); os.makedirs(d)
port = 18831
p = subprocess.Popen([Q, "--headless", "--port", str(port), "--bind", "127.0.0.1", "--dir", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(0.5)
url = f"http://127.0.0.1:{port}/"
env = dict(os.environ, QS_OP="put", QS_QUEUES="1000", QS_COUNT="100000", QS_THREADS="2", QS_PREFIX="e", QS_TAG="e")
subprocess.run(["wrk", "-t2", "-c50", "-d60s", "-s", f"{ROOT}/bench/requests.lua", url], env=env, stdout=subprocess.DEVNULL, cwd=ROOT)
subprocess.run(["curl", "-s", url + "type=put&name=other&data=x"], stdout=subprocess.DEVNULL)
T = time.time() + 22
def grant(part):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for q in range(part, 1000, 4):
        for i in range(100):
            lease = max(1, math.ceil(T - time.time()))
            c.request("GET", f"/type=get&name=e{q}&lease={lease}"); c.getresponse().read()
ts = [threading.Thread(target=grant, args=(k,)) for k in range(4)]
t0 = time.time(); [t.start() for t in ts]; [t.join() for t in ts]
print(f"granted 100,000 leases in {time.time()-t0:.1f} s; they end at about +{T-time.time():.1f} s", flush=True)
while time.time() < T - 6: time.sleep(0.1)
rows = []
for w in range(12):
    start = time.time() - T
    env = dict(os.environ, QS_OP="see", QS_QUEUES="1", QS_THREADS="2", QS_PREFIX="other")
    out = subprocess.run(["wrk", "-t2", "-c50", "-d1s", "--latency", "-s", f"{ROOT}/bench/requests.lua", url], env=env, capture_output=True, text=True, cwd=ROOT).stdout
    m = re.search(r"^\s+99%\s+(\S+)", out, re.M); rps = re.search(r"Requests/sec:\s+(\S+)", out)
    rows.append((start, m.group(1) if m else "?", rps.group(1) if rps else "?"))
time.sleep(1)
exp = subprocess.run(["curl", "-s", f"http://127.0.0.1:{port}/type=see&name=e0"], capture_output=True, text=True).stdout
for r in rows: print(f"window from {r[0]:+5.1f} s: p99 {r[1]}, {r[2]} see/s")
print("e0 after:", exp)
p.terminate(); p.wait()
