#!/usr/bin/python3
"""The power-cut rules on made-up histories: each case plays runs of
answered requests and cuts with what they left on disk, and names the
faults the checker must find (none, when the history is one the mode
allows). Needs no FUSE and no server.
"""

import json
import os
import sys

# No bytecode caches in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker, Op  # noqa: E402

Q = "q"


def put(data, pos, at, queue=Q, answered=True, state=1):
    op = Op("put", queue, data, at - 0.001)
    if answered:
        op.answer, op.done = {"state": state, "putpos": pos}, at
    return op


def get(data, pos, at, queue=Q):
    op = Op("get", queue, None, at - 0.001)
    op.answer, op.done = {"state": 1, "pos": pos, "data": "%s|%d" % (data, pos)}, at
    return op


def missing(pos, at, queue=Q):
    op = Op("get", queue, None, at - 0.001)
    op.answer, op.done = {"state": 2, "pos": pos, "data": ""}, at
    return op


def lget(data, pos, at, deliveries, receipt, lease=1, queue=Q):
    """A get with lease=`lease` that handed out `data` in its
    `deliveries`-th delivery, under `receipt`."""
    op = Op("lget", queue, lease, at - 0.001)
    op.answer, op.done = {"state": 1, "pos": pos, "data": "%s|%d" % (data, pos),
                          "receipt": receipt, "deliveries": deliveries}, at
    return op


def receipt_op(kind, receipt, at, state=1, answered=True, queue=Q):
    op = Op(kind, queue, receipt, at - 0.001)
    if answered:
        op.answer, op.done = {"state": state, "pos": 0}, at
    return op


def ack(receipt, at, state=1, answered=True):
    return receipt_op("ack", receipt, at, state, answered)


def release(receipt, at):
    return receipt_op("release", receipt, at)


def unanswered_get(at, queue=Q):
    return Op("get", queue, None, at - 0.001)


def delete(at, queue=Q):
    op = Op("delete", queue, None, at - 0.001)
    op.answer, op.done = {"state": 1}, at
    return op


def see(put_pos, get_pos, at, queue=Q):
    op = Op("see", queue, None, at - 0.001)
    op.answer, op.done = {"putpos": put_pos, "getpos": get_pos}, at
    return op


def cut(at, lines=None, state=None, passed=None):
    """A cut at time `at` that left these lines of queue q (position ->
    data), this state file (a dict, or bytes as they are) and a journal
    whose queue q passes over the ranges `passed` ([(first, end)])."""
    scan = {Q: lines} if lines is not None else {}
    if isinstance(state, dict):
        state = json.dumps(state, ensure_ascii=False).encode("gbk")
    return ("cut", at, scan, state, {Q: passed} if passed else {})


FINAL = ("final",)

# (title, mode, history, the fault kinds to find). A history is a list of
# runs (lists of requests) and cuts; FINAL drains and checks the end.
CASES = [
    ("an acknowledged put on disk after the cut and handed out later is fine", "always",
     [[put("a", 0, 1.0)], cut(2.0, {0: "a"}), [get("a", 0, 3.0)], FINAL], set()),
    ("always: an acknowledged put missing after a cut is lost", "always",
     [[put("a", 0, 1.0)], cut(2.0, {})], {"acknowledged put lost"}),
    ("everysec: losing a put acknowledged 0.5 s before the cut is allowed", "everysec",
     [[put("a", 0, 1.5)], cut(2.0, {})], set()),
    ("everysec: losing a put acknowledged 3 s before the cut is not", "everysec",
     [[put("a", 0, 1.0)], cut(4.0, {})], {"acknowledged put lost"}),
    ("no: any unsynced put may be lost", "no",
     [[put("a", 0, 1.0)], cut(9.0, {})], set()),
    ("always: a put without an answer may be lost", "always",
     [[put("a", 0, 1.0, answered=False)], cut(2.0, {})], set()),
    ("always: a message taken before the cut need not stay on disk", "always",
     [[put("a", 0, 1.0), get("a", 0, 1.1)], cut(2.0, {}), FINAL], set()),
    ("always: messages of a deleted queue need not stay on disk", "always",
     [[put("a", 0, 1.0), delete(1.2)], cut(2.0, {}), FINAL], set()),
    ("always: an acknowledged delete undone by a cut", "always",
     [[put("a", 0, 1.0), delete(1.2)], cut(1.5, {0: "a"}), [get("a", 0, 3.0)]],
     {"deleted queue came back"}),
    ("everysec: a delete acknowledged 0.3 s before the cut may come undone", "everysec",
     [[put("a", 0, 1.0), delete(1.2)], cut(1.5, {0: "a"}), [get("a", 0, 3.0)]], set()),
    ("everysec: a delete acknowledged 4 s before the cut may not", "everysec",
     [[put("a", 0, 1.0), delete(1.2)], cut(5.2, {0: "a"}), [get("a", 0, 6.0)]],
     {"deleted queue came back"}),
    ("a deleted queue's message in the same run is wrong in any mode", "no",
     [[put("a", 0, 1.0), delete(1.2), get("a", 0, 1.3)]], {"deleted queue came back"}),
    ("state 2 for a line the cut left on disk", "no",
     [[put("a", 0, 1.0)], cut(2.0, {0: "a"}), [missing(0, 3.0)]],
     {"state 2 for a line on disk"}),
    ("state 2 for a line the cut took is fine", "no",
     [[put("a", 0, 1.0)], cut(2.0, {}), [missing(0, 3.0)]], set()),
    ("after a delete in the run, what the cut left of the queue is no more", "no",
     [[put("a", 0, 1.0)], cut(2.0, {0: "a"}), [get("a", 0, 3.0), delete(3.1), missing(0, 3.2)]],
     set()),
    ("state 2 for a line put in the same run", "no",
     [[put("a", 0, 1.0), missing(0, 1.1)]], {"state 2 for a line put in this run"}),
    ("the same message twice without a cut between", "no",
     [[put("a", 0, 1.0), get("a", 0, 1.1), get("a", 0, 1.2)]],
     {"handed out twice without a cut"}),
    ("the same message again after a cut is at-least-once delivery", "always",
     [[put("a", 0, 1.0), get("a", 0, 1.1)], cut(2.0, {0: "a"}), [get("a", 0, 3.0)], FINAL],
     set()),
    ("no: a lost message's position may carry another message", "no",
     [[put("a", 0, 1.0), get("a", 0, 1.1)], cut(2.0, {}), [put("b", 0, 3.0), get("b", 0, 3.1)]],
     set()),
    ("everysec: a position seen before the cut carries another message after it", "everysec",
     [[put("a", 0, 1.5), get("a", 0, 1.6)], cut(2.0, {}), [put("b", 0, 3.0), get("b", 0, 3.1)]],
     {"position given to two messages"}),
    ("everysec: a put's answer alone shows the position", "everysec",
     [[put("a", 0, 1.5)], cut(2.0, {}), [put("b", 0, 3.0)]], {"position given to two messages"}),
    ("everysec: a lost message's position passed over, the next message after it", "everysec",
     [[put("a", 0, 1.5), get("a", 0, 1.6)], cut(2.0, {}), [put("b", 1024, 3.0),
                                                          get("b", 1024, 3.1)], FINAL], set()),
    ("always: an acknowledged message's position carries another message", "always",
     [[put("a", 0, 1.0), get("a", 0, 1.1)], cut(2.0, {}), [put("b", 0, 3.0), get("b", 0, 3.1)]],
     {"position handed out with other data", "position given to two messages"}),
    ("always: a get handed out a put not yet durable, whose position then changed hands",
     "always",
     [[put("a", 0, 1.0, answered=False), get("a", 0, 1.1, queue=Q)], cut(2.0, {}),
      [put("b", 0, 3.0), get("b", 0, 3.1)]],
     {"message handed out before it was durable", "position given to two messages"}),
    ("a position given to a new put while the old line is on disk", "no",
     [[put("a", 0, 1.0)], cut(2.0, {0: "a"}), [put("b", 0, 3.0)]], {"position given twice"}),
    ("an acknowledged put on disk that the drain never hands out", "always",
     [[put("a", 0, 1.0)], cut(2.0, {0: "a"}), [], FINAL],
     {"acknowledged put never handed out"}),
    ("unless a get whose answer never came may have taken it", "always",
     [[put("a", 0, 1.0), unanswered_get(1.1)], cut(2.0, {0: "a"}), [], FINAL], set()),
    ("data no put sent", "no", [[get("zzz", 0, 1.0)]], {"unknown data handed out"}),
    ("a message handed out at another position than its put's", "no",
     [[put("a", 0, 1.0), get("a", 1, 1.1)]], {"positions disagree"}),
    ("a message whose put failed", "no",
     [[put("a", 0, 1.0, state=0), get("a", 0, 1.1)]], {"failed put handed out"}),
    ("see: a get position above the put position", "no", [[see(1, 2, 1.0)]],
     {"see: get above put"}),
    ("a torn state file", "no", [[put("a", 0, 1.0)], cut(2.0, {0: "a"}, b'{"\xc8\xeb')],
     {"state file not whole"}),
    ("everysec: a state file that claims lines not on disk", "everysec",
     [[put("a", 0, 1.0), put("b", 1, 1.1)], cut(1.5, {0: "a"}, {"入队位置": {Q: 2},
                                                               "出队位置": {Q: 0}})],
     {"state file claims missing lines"}),
    ("everysec: unless the journal passes over the positions that have no line", "everysec",
     [[put("a", 0, 1.0), put("b", 1, 1.1)],
      cut(1.5, {0: "a"}, {"入队位置": {Q: 1024}, "出队位置": {Q: 0}}, passed=[(1, 1024)])],
     set()),
    # Leased delivery.
    ("leased, acknowledged, nothing more", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), ack("r1", 1.2)], cut(2.0, {}), FINAL],
     set()),
    ("a lease runs out or is released: the message comes again, its count higher", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), lget("a", 0, 2.2, 2, "r2"),
       release("r2", 2.3), lget("a", 0, 2.4, 3, "r3"), ack("r3", 2.5)], cut(3.0, {}), FINAL],
     set()),
    ("a message under a lease at a cut comes back due, taken by the drain's plain get",
     "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1")], cut(5.0, {0: "a"}),
      [get("a", 0, 6.0)], FINAL], set()),
    ("a receipt of the latest delivery acked after a restart", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1")], cut(5.0, {0: "a"}),
      [ack("r1", 6.0)], FINAL], set()),
    ("an acknowledged message handed out again in the same run", "everysec",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), ack("r1", 1.2), get("a", 0, 1.5)]],
     {"acknowledged message handed out again"}),
    ("always: an ack undone by a cut", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), ack("r1", 1.2)], cut(1.5, {0: "a"}),
      [lget("a", 0, 2.0, 2, "r2"), ack("r2", 2.1)]],
     {"acknowledged message handed out again"}),
    ("everysec: an ack 0.3 s before the cut may be undone, the message comes once more",
     "everysec",
     [[put("a", 0, 0.5), lget("a", 0, 1.1, 1, "r1"), ack("r1", 1.2)], cut(1.5, {0: "a"}),
      [lget("a", 0, 2.0, 2, "r2"), ack("r2", 2.1)], FINAL], set()),
    ("everysec: an ack 3 s before the cut may not", "everysec",
     [[put("a", 0, 0.5), lget("a", 0, 1.1, 1, "r1"), ack("r1", 1.2)], cut(4.2, {0: "a"}),
      [get("a", 0, 5.0)]],
     {"acknowledged message handed out again"}),
    ("the same delivery count twice in one run", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), lget("a", 0, 2.2, 1, "r2")]],
     {"delivery count not higher"}),
    ("a count that fell back after a cut long after its lease", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), lget("a", 0, 2.2, 2, "r2")],
      cut(5.0, {0: "a"}), [lget("a", 0, 6.0, 2, "r3"), ack("r3", 6.1)], FINAL],
     {"delivery count not higher"}),
    ("a lease answered 0.5 s before a cut may be lost with its count", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.5, 1, "r1")], cut(2.0, {0: "a"}),
      [lget("a", 0, 3.0, 1, "r2"), ack("r2", 3.1)], FINAL], set()),
    ("a stale receipt acknowledged: handed out again under a lease since", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), lget("a", 0, 2.2, 2, "r2"),
       ack("r1", 2.3)]], {"stale receipt acknowledged"}),
    ("a stale receipt acknowledged: taken by a plain get since", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), get("a", 0, 2.2), ack("r1", 2.3)]],
     {"stale receipt acknowledged"}),
    ("a stale receipt refused is fine", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), lget("a", 0, 2.2, 2, "r2"),
       ack("r1", 2.3, state=0), ack("r2", 2.4)], FINAL], set()),
    ("the later delivery 0.5 s before a cut may be lost: the older receipt holds again",
     "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), lget("a", 0, 2.5, 2, "r2")],
      cut(3.0, {0: "a"}), [ack("r1", 4.0)], FINAL], set()),
    ("a receipt refused while its lease still runs", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1", lease=2), ack("r1", 1.5, state=0)]],
     {"live receipt refused"}),
    ("a message under a lease at a cut that never comes back", "everysec",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1")], cut(5.0, {0: "a"}), [], FINAL],
     {"leased message lost"}),
    ("unless an ack whose answer never came settled it", "everysec",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), ack("r1", 1.2, answered=False)],
      cut(5.0, {0: "a"}), [], FINAL], set()),
    ("or a plain get whose answer never came took it, due again", "always",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1"), unanswered_get(2.5)],
      cut(5.0, {0: "a"}), [], FINAL], set()),
    ("no: a lease's journal line may go, and the message with it", "no",
     [[put("a", 0, 1.0), lget("a", 0, 1.1, 1, "r1")], cut(5.0, {0: "a"}), [], FINAL], set()),
    ("always: such a state file is no fault (no acknowledged put is missing)", "always",
     [[put("a", 0, 1.0), put("b", 1, 1.1, answered=False)],
      cut(1.5, {0: "a"}, {"入队位置": {Q: 2}, "出队位置": {Q: 0}})], set()),
]


def play(mode, history):
    checker = Checker(mode, window=2.0)
    epoch = 0
    for step in history:
        if isinstance(step, list):
            checker.record_run([step], epoch)
        elif step[0] == "cut":
            _, at, scan, state, passed = step
            checker.cut_times.append(at)
            checker.record_cut(epoch, scan, state, passed=passed)
            epoch += 1
        else:
            checker.final(epoch)
    return checker.violations


def main():
    failed = 0
    for title, mode, history, expected in CASES:
        found = play(mode, history)
        kinds = {kind for kind, _ in found}
        if kinds != expected:
            failed += 1
            print("FAILED: %s (%s): expected %s, found %s" % (title, mode, sorted(expected),
                                                              [text for _, text in found]))
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
