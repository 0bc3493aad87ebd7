#!/usr/bin/python3
"""A queue deleted and made again under the same name, with the power going
between the sync of the data directories and the next state file.

The state file on disk then still holds the deleted queue's positions, while
the directories already show the new queue. Start-up must read the new
queue from its own lines: its message is handed out, not skipped as if it
were older than the deleted queue's get position.

Run with the system's Python (fusepy): delete_again.py --server PATH
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import fs_control
from run import Client, Server

QUEUE = "again"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    reason = fs_control.fuse_unusable()
    if reason:
        fs_control.skip(reason)
    scratch = tempfile.mkdtemp(prefix="powercut-again-")
    mount = fs_control.mount_or_skip(scratch)
    run_dir = os.path.join(mount.mountpoint, "qs")
    log = os.path.join(scratch, "server.log")
    failures = []
    server = None
    try:
        os.mkdir(run_dir)
        mount.sync()  # the run directory exists, as on any installed machine
        server = Server(os.path.abspath(args.server), run_dir, "everysec", log)
        client = Client(server.port)
        for i in range(5):
            client.request("/type=put&name=%s&data=old%d" % (QUEUE, i))
        for _ in range(2):
            client.request("/type=get&name=%s" % QUEUE)
        time.sleep(2.5)  # a state file with put 5, get 2 is on disk
        # The power goes right after the new queue's directory is synced,
        # before the state file that shows the delete.
        mount.command("freeze-after /qs/data/" + QUEUE)
        deleted = client.request("/type=del&name=%s" % QUEUE)
        put = client.request("/type=put&name=%s&data=new0" % QUEUE)
        if put.get("state") != 1 or put.get("putpos") != 0:
            failures.append("the queue made again did not start at 0: %r (del: %r)"
                            % (put, deleted))
        time.sleep(2.5)  # the state writer's pass runs into the cut
        client.close()
        server.kill()
        server = None
        mount.cut()
        server = Server(os.path.abspath(args.server), run_dir, "everysec", log)
        client = Client(server.port)
        got = client.request("/type=get&name=%s" % QUEUE)
        if got.get("state") != 1 or not str(got.get("data", "")).startswith("new0|"):
            failures.append("after the cut, the first get answered %r, not the message new0 "
                            "of the queue made again" % (got,))
        client.close()
    finally:
        if server is not None:
            server.kill()
        mount.close()
    if failures:
        print("logs kept in %s" % scratch)
        for failure in failures:
            print("FAULT " + failure)
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    print("a queue deleted and made again reads back its own message after the cut")
    return 0


if __name__ == "__main__":
    sys.exit(main())
