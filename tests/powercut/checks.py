"""The rules a power-cut run is judged by.

Checker takes the requests of each run of the server (between two cuts) and
what each cut left on disk, and collects the faults: what the mode promises
and the server broke. It sees only answers and file contents, never the
server's insides.

Modes: always (no acknowledged put lost, no acknowledged delete undone),
everysec (only what was acknowledged within `window` seconds before a cut),
no and none (anything not synced may go). In every mode: the state file a
cut leaves is whole JSON; a position is handed out with other data only
after its first message was lost where the mode allows; the same message
twice only with a cut between; no state 2 for a line on disk; an
acknowledged put that was never lost is handed out in the end. Under always
and everysec, a position a client saw (a put's "putpos", a get's "pos") is
never given to another message, even after its message was lost: a
consumer may take the position for the message's identity.

Leased delivery (gets with lease=, acks, releases): a message acknowledged
(its ack answered state 1) is never handed out again, by a get sent after
that answer, unless a cut the mode lets undo the ack came between (under
always none does; under everysec one within `window` seconds of the ack);
an ack answered state 1 names the message's latest delivery, so a receipt
that a later hand-out made stale is refused, and a receipt of the latest
delivery, acked before its lease can have run out in the same run, is
honoured; a message handed out under a lease again has a higher delivery
count than the delivery before, across restarts too, unless the earlier
lease was answered within `window` seconds before a cut (its journal line
is not synced before the answer); a message under a lease is never lost:
the drain after the last cut hands out every message put (as the mode
promises) that was neither acknowledged nor taken by a plain get.
"""

import json

SEGMENT_LINES = 100000
PUT_KEY = "入队位置"
GET_KEY = "出队位置"


# ---------------------------------------------------------------- what happened

class Put:
    """One put sent: its fate as far as the clients and the disk tell."""
    __slots__ = ("data", "queue", "gen", "sent", "acked", "ack_time", "failed", "pos", "epoch",
                 "taken", "absent_cut", "maybe_consumed", "hands", "settled_by_ack")

    def __init__(self, data, queue, gen, sent, epoch):
        self.data, self.queue, self.gen, self.sent, self.epoch = data, queue, gen, sent, epoch
        self.acked = False
        self.ack_time = None
        self.failed = False
        self.pos = None
        self.taken = False          # handed out by a get whose answer arrived
        self.absent_cut = None      # the first cut after which its line was not on disk
        self.maybe_consumed = False  # a get whose answer never arrived may have taken it
        self.hands = []             # every Hand that handed it out, in order
        self.settled_by_ack = None  # the first ack of it answered state 1 (an Ack)


class Hand:
    """One hand-out of a message: by a plain get (deliveries None) or under a
    lease (its delivery count and receipt)."""
    __slots__ = ("deliveries", "receipt", "lease", "sent", "done", "epoch", "released")

    def __init__(self, deliveries, receipt, lease, sent, done, epoch):
        self.deliveries, self.receipt, self.lease = deliveries, receipt, lease
        self.sent, self.done, self.epoch = sent, done, epoch
        self.released = False


class Ack:
    __slots__ = ("hand", "sent", "done", "epoch")

    def __init__(self, hand, sent, done, epoch):
        self.hand, self.sent, self.done, self.epoch = hand, sent, done, epoch


class Delete:
    __slots__ = ("ack_time", "epoch", "unknown")

    def __init__(self, ack_time, epoch, unknown):
        self.ack_time, self.epoch, self.unknown = ack_time, epoch, unknown


class QueueModel:
    """What the clients know of one queue. A generation ends with each delete;
    positions start again at 0 after a delete, so they are keyed by it."""

    def __init__(self, name):
        self.name = name
        self.gen = 0
        self.deleted = {}       # generation -> the Delete that ended it
        self.handed = {}        # (generation, position) -> (data, epoch)
        self.given = {}         # (generation, position) -> the data a client saw there
        self.put_at = {}        # (generation, position) -> Put
        self.records = []       # every Put sent to this queue
        self.last_handed = None  # the highest position a get answered in this run
        self.deleted_this_run = False


class Op:
    """One request. `data` is a put's message, a leased get's lease in
    seconds, or the receipt an ack or release names."""
    __slots__ = ("kind", "queue", "data", "sent", "done", "answer")

    def __init__(self, kind, queue, data, sent):
        self.kind, self.queue, self.data, self.sent = kind, queue, data, sent
        self.done = None
        self.answer = None  # None: no answer arrived


# ---------------------------------------------------------------- the checks

class Checker:
    """Judges one power-cut run. For each run of the server, in order:
    append the time of its cut (when the kill was sent) to cut_times,
    record_run(its clients' logs), then record_cut(what the cut left); after
    the last cut, record_run(the drain) and final(). Faults collect in
    `violations` as (kind, text)."""

    def __init__(self, mode, window):
        self.mode = mode
        self.window = window
        self.queues = {}
        self.puts = {}            # data -> Put
        self.cut_times = []       # per cut, when the kill was sent (monotonic)
        self.scans = []           # per cut, {queue: {position: data}}
        self.violations = []
        self.lost_allowed = 0
        self.lost_per_cut = []
        self.counts = dict(puts=0, acked_puts=0, gets=0, handed=0, state2=0, dels=0, unknown=0,
                           redelivered=0, reused_positions=0, state_claims_missing=0,
                           passed_over=0, leased=0, lease_again=0, acks=0, acks_ok=0,
                           releases=0)
        self.receipts = {}        # receipt -> (Put, Hand)

    def queue(self, name):
        if name not in self.queues:
            self.queues[name] = QueueModel(name)
        return self.queues[name]

    def violation(self, epoch, kind, text):
        self.violations.append((kind, "run %d: %s" % (epoch, text)))

    def loss_allowed(self, put, cut):
        """Whether the mode allows the loss of this put at this cut."""
        if not put.acked or self.mode in ("no", "none"):
            return True
        if self.mode == "everysec":
            return self.cut_times[cut] - put.ack_time <= self.window
        return False

    def deletion_may_be_undone(self, delete, epoch):
        """Whether a delete may have come undone by a cut before `epoch`."""
        if delete.unknown:
            return True
        if delete.epoch >= epoch:
            return False  # no cut since it was acknowledged
        if self.mode in ("no", "none"):
            return True
        if self.mode == "everysec":
            return self.cut_times[delete.epoch] - delete.ack_time <= self.window
        return False

    def note_given(self, q, key, data, epoch):
        """A client saw `data` at position key[1]: under always and everysec
        no other message may ever be seen there."""
        if self.mode not in ("always", "everysec"):
            return
        before = q.given.setdefault(key, data)
        if before != data:
            self.violation(epoch, "position given to two messages",
                           "queue %s: position %d was seen with %r and later with %r"
                           % (q.name, key[1], before, data))

    def on_disk(self, epoch):
        """Lines found at the last cut before `epoch`, or None before the first cut."""
        return self.scans[epoch - 1] if epoch > 0 else None

    # -- the answers of one run, in each queue's order

    def record_put(self, op, epoch):
        q = self.queue(op.queue)
        put = Put(op.data, op.queue, q.gen, op.sent, epoch)
        self.puts[op.data] = put
        q.records.append(put)
        self.counts["puts"] += 1
        if op.answer is None:
            self.counts["unknown"] += 1
            return
        if op.answer.get("state") != 1:
            put.failed = True
            return
        put.acked = True
        put.ack_time = op.done
        put.pos = op.answer["putpos"]
        self.counts["acked_puts"] += 1
        key = (q.gen, put.pos)
        self.note_given(q, key, put.data, epoch)
        earlier = q.put_at.get(key)
        if earlier is not None:
            self.counts["reused_positions"] += 1
            if earlier.absent_cut is None or earlier.absent_cut >= epoch:
                self.violation(epoch, "position given twice",
                               "queue %s: position %d given to put %r while %r, put there "
                               "before, was still on disk" % (q.name, put.pos, put.data,
                                                              earlier.data))
        q.put_at[key] = put

    def cut_may_undo(self, done, since, until, synced=False):
        """Whether a cut after run `since` and before run `until` may have
        undone what was answered at `done` in run `since`: any cut in modes
        no and none; else one within `window` seconds of the answer, and
        under always not even that when the answer waited for its sync."""
        for cut in range(since, min(until, len(self.cut_times))):
            if self.mode in ("no", "none"):
                return True
            if self.mode == "always" and synced:
                continue
            if self.cut_times[cut] - done <= self.window:
                return True
        return False

    def record_get(self, op, epoch):
        self.record_taking(op, epoch, leased=False)

    def record_lget(self, op, epoch):
        self.record_taking(op, epoch, leased=True)

    def record_taking(self, op, epoch, leased):
        q = self.queue(op.queue)
        self.counts["gets"] += 1
        answer = op.answer
        if answer is None:
            self.counts["unknown"] += 1
            if leased:
                # A message it leased stays the queue's: due again at the
                # latest after a restart.
                return
            # The get may have taken the next message without its answer
            # arriving; that message may then be gone for good.
            waiting = [r for r in q.records if r.pos is not None and not r.taken
                       and not r.maybe_consumed and r.absent_cut is None and r.gen == q.gen
                       and (q.last_handed is None or r.pos > q.last_handed)]
            if waiting:
                min(waiting, key=lambda r: r.pos).maybe_consumed = True
            # Or a message due again, handed out before any new one: any of
            # those in flight may have been it.
            for r in q.records:
                if r.gen == q.gen and r.hands and r.hands[-1].deliveries is not None \
                        and r.settled_by_ack is None:
                    r.maybe_consumed = True
            return
        state = answer.get("state")
        pos = answer.get("pos")
        if state in (1, 2):
            q.last_handed = pos if q.last_handed is None else max(q.last_handed, pos)
        if state == 2:
            self.record_missing_line(q, pos, epoch)
        elif state == 1:
            hand = Hand(None, None, None, op.sent, op.done, epoch)
            if leased:
                hand.deliveries, hand.receipt, hand.lease = (answer.get("deliveries"),
                                                            answer.get("receipt"), op.data)
                if not isinstance(hand.deliveries, int) or not hand.receipt:
                    self.violation(epoch, "malformed answer",
                                   "queue %s: a leased get answered %r" % (q.name, answer))
                    return
            self.record_handed_out(q, pos, answer.get("data", ""), epoch, hand)
    def record_missing_line(self, q, pos, epoch):
        """A get answered state 2: the line of `pos` is not there. Wrong when
        the last cut left it on disk, or when it was put in this run."""
        self.counts["state2"] += 1
        disk = self.on_disk(epoch)
        lines = disk.get(q.name, {}) if disk is not None and not q.deleted_this_run else {}
        if pos in lines:
            self.violation(epoch, "state 2 for a line on disk",
                           "queue %s: get answered state 2 for position %d, whose line %r is "
                           "on disk" % (q.name, pos, lines[pos]))
        put = q.put_at.get((q.gen, pos))
        if put is not None and put.epoch == epoch and put.acked:
            self.violation(epoch, "state 2 for a line put in this run",
                           "queue %s: get answered state 2 for position %d, put and "
                           "acknowledged in this run (%r)" % (q.name, pos, put.data))

    def record_handed_out(self, q, pos, line, epoch, hand):
        self.counts["handed"] += 1
        data, bar, tail = line.rpartition("|")
        if not bar or tail != str(pos):
            self.violation(epoch, "malformed answer",
                           "queue %s: get at position %s answered data %r" % (q.name, pos, line))
            return
        put = self.puts.get(data)
        if put is None or put.queue != q.name:
            self.violation(epoch, "unknown data handed out",
                           "queue %s: handed out %r at position %d, which no put to this "
                           "queue sent" % (q.name, data, pos))
            return
        if put.failed:
            self.violation(epoch, "failed put handed out",
                           "queue %s: handed out %r, whose put was answered as failed"
                           % (q.name, data))
        if put.pos is None:
            put.pos = pos
            q.put_at.setdefault((put.gen, pos), put)
        elif put.pos != pos:
            self.violation(epoch, "positions disagree",
                           "queue %s: %r was put at position %d but handed out at %d"
                           % (q.name, data, put.pos, pos))
        if put.gen != q.gen and not self.deletion_may_be_undone(q.deleted[put.gen], epoch):
            self.violation(epoch, "deleted queue came back",
                           "queue %s: %r came back after the queue's delete was acknowledged"
                           % (q.name, data))
        key = (put.gen, pos)
        self.note_given(q, key, data, epoch)
        before = q.handed.get(key)
        if before is not None:
            self.check_second_hand_out(q, pos, before, data, epoch, put, hand)
        q.handed[key] = (data, epoch)
        if hand.deliveries is None:
            put.taken = True
        else:
            self.counts["leased"] += 1
            self.receipts[hand.receipt] = (put, hand)
        put.hands.append(hand)

    def check_second_hand_out(self, q, pos, before, data, epoch, put, hand):
        """A position handed out again: the same message only after a cut, or
        while the hand-out before was under a lease (it ran out or was
        released), never after an ack, and under a lease with a higher
        count; another message only when the first was lost at a cut in
        between where the mode allows that loss."""
        first_data, first_epoch = before
        if first_data == data:
            last = put.hands[-1] if put.hands else None
            if first_epoch != epoch:
                self.counts["redelivered"] += 1
            elif last is not None and last.deliveries is not None:
                self.counts["lease_again"] += 1
            else:
                self.violation(epoch, "handed out twice without a cut",
                               "queue %s: %r handed out twice without a cut between"
                               % (q.name, data))
            ack = put.settled_by_ack
            if ack is not None and ack.done < hand.sent and \
                    not self.cut_may_undo(ack.done, ack.epoch, epoch, synced=True):
                self.violation(epoch, "acknowledged message handed out again",
                               "queue %s: %r (position %d) handed out again%s after its ack "
                               "was answered %s" % (q.name, data, pos,
                                                    " (deliveries %d)" % hand.deliveries
                                                    if hand.deliveries is not None else "",
                                                    "before a cut" if ack.epoch < epoch
                                                    else "in the same run"))
            leases = [h for h in put.hands if h.deliveries is not None]
            if hand.deliveries is not None and leases:
                top = max(leases, key=lambda h: h.deliveries)
                if hand.deliveries <= top.deliveries and \
                        not self.cut_may_undo(top.done, top.epoch, epoch):
                    self.violation(epoch, "delivery count not higher",
                                   "queue %s: %r (position %d) handed out under a lease with "
                                   "deliveries %d after a delivery with %d%s"
                                   % (q.name, data, pos, hand.deliveries, top.deliveries,
                                      "" if top.epoch == epoch else
                                      " answered %.2f s before a cut" %
                                      (self.cut_times[top.epoch] - top.done)))
            return
        first = self.puts[first_data]
        cut = first.absent_cut
        if not (cut is not None and first_epoch <= cut < epoch and self.loss_allowed(first, cut)):
            self.violation(epoch, "position handed out with other data",
                           "queue %s: position %d handed out as %r and later as %r"
                           % (q.name, pos, first_data, data))
        elif self.mode == "always":
            # Only a put never acknowledged may be lost in this mode, but
            # a get had handed it out before it was durable.
            self.violation(epoch, "message handed out before it was durable",
                           "queue %s: position %d handed out as %r (its put not yet "
                           "answered), lost at cut %d, later handed out as %r"
                           % (q.name, pos, first_data, cut + 1, data))

    def record_ack(self, op, epoch):
        """An ack of the receipt op.data. State 1 settles the message for
        good, but only for a receipt of its latest delivery; one that arrives
        before the lease can have run out, in the run that handed it out,
        is honoured."""
        self.counts["acks"] += 1
        found = self.receipts.get(op.data)
        if op.answer is None:
            self.counts["unknown"] += 1
            if found is not None:
                found[0].maybe_consumed = True  # it may be settled
            return
        if found is None:
            return  # no answer ever named this receipt
        put, hand = found
        later = put.hands[put.hands.index(hand) + 1:]
        if op.answer.get("state") == 1:
            self.counts["acks_ok"] += 1
            for h in later:
                if h.done < op.sent and not self.cut_may_undo(h.done, h.epoch, epoch):
                    self.violation(epoch, "stale receipt acknowledged",
                                   "queue %s: the ack of %r's receipt %s (deliveries %d) was "
                                   "answered state 1, though the message was handed out again "
                                   "%sbefore it was sent"
                                   % (put.queue, put.data, hand.receipt, hand.deliveries,
                                      "under a lease (deliveries %d) " % h.deliveries
                                      if h.deliveries is not None else "by a plain get "))
                    break
            if put.settled_by_ack is None:
                put.settled_by_ack = Ack(hand, op.sent, op.done, epoch)
            return
        q = self.queue(put.queue)
        if hand.epoch == epoch and not later and not hand.released and put.gen == q.gen \
                and op.done < hand.sent + hand.lease:
            self.violation(epoch, "live receipt refused",
                           "queue %s: the ack of %r's receipt %s, answered %.2f s after its "
                           "leased get was sent (lease %d s), was refused: %r"
                           % (put.queue, put.data, hand.receipt, op.done - hand.sent,
                              hand.lease, op.answer))

    def record_release(self, op, epoch):
        self.counts["releases"] += 1
        found = self.receipts.get(op.data)
        if found is not None and op.answer is not None and op.answer.get("state") == 1:
            found[1].released = True

    def record_delete(self, op, epoch):
        q = self.queue(op.queue)
        self.counts["dels"] += 1
        if op.answer is None:
            self.counts["unknown"] += 1
            q.deleted[q.gen] = Delete(None, epoch, unknown=True)
        elif op.answer.get("state") == 1:
            q.deleted[q.gen] = Delete(op.done, epoch, unknown=False)
        else:
            self.violation(epoch, "delete failed",
                           "queue %s: delete answered %r" % (q.name, op.answer))
            return
        q.gen += 1
        q.last_handed = None
        q.deleted_this_run = True

    def record_see(self, op, epoch):
        answer = op.answer
        if answer is not None and answer.get("getpos", 0) > answer.get("putpos", 0):
            self.violation(epoch, "see: get above put",
                           "queue %s: see answered get position %d above put position %d"
                           % (op.queue, answer["getpos"], answer["putpos"]))

    def record_run(self, logs, epoch):
        """Takes the requests of one run in the order the server may have
        served them: a put when it was sent (a get may hand out its line
        before the put's answer arrives), anything else when its answer
        arrived, and what never got an answer last. Each client's requests
        follow one another, so a queue used by one client keeps its order."""
        def order(op):
            if op.kind == "put":
                return (0, op.sent)
            return (0, op.done) if op.answer is not None else (1, op.sent)
        ops = sorted((op for log in logs for op in log), key=order)
        for op in ops:
            getattr(self, "record_" + op.kind)(op, epoch)
        for q in self.queues.values():
            q.last_handed = None
            q.deleted_this_run = False

    # -- what a cut left

    def record_cut(self, epoch, scan, state_text, deleted=(), passed=None):
        """Checks the image left by the cut that ended run `epoch`. `passed`:
        {queue: [(first, end)]}, the positions the journal on disk says the
        reader passes over (they hold no line)."""
        self.scans.append(scan)
        lost = allowed = 0
        for put in self.puts.values():
            if put.absent_cut is not None:
                continue
            lines = scan.get(put.queue, {})
            if put.pos is not None:
                present = lines.get(put.pos) == put.data
            else:
                present = put.data in lines.values()
            if present:
                continue
            put.absent_cut = epoch
            q = self.queues[put.queue]
            if not put.acked or put.taken or put.maybe_consumed or put.gen in q.deleted \
                    or put.settled_by_ack is not None:
                continue
            lost += 1
            if self.loss_allowed(put, epoch):
                allowed += 1
            else:
                self.violation(epoch, "acknowledged put lost",
                               "queue %s: acknowledged put %r (position %d, answered %.2f s "
                               "before the cut) is not on disk after the cut"
                               % (put.queue, put.data, put.pos,
                                  self.cut_times[epoch] - put.ack_time))
        self.lost_allowed += allowed
        self.lost_per_cut.append(lost)
        self.check_state_file(epoch, scan, state_text, deleted, passed or {})
        return lost

    def check_state_file(self, epoch, scan, state_text, deleted=(), passed=None):
        if state_text is None:
            return
        try:
            state = json.loads(state_text.decode("gbk"))
            puts, gets = state.get(PUT_KEY, {}), state.get(GET_KEY, {})
        except (UnicodeDecodeError, ValueError, AttributeError) as e:
            self.violation(epoch, "state file not whole",
                           "the state file left by the cut is not whole JSON (%s): %r"
                           % (e, state_text[:200]))
            return
        for name, put in puts.items():
            if name not in scan or not isinstance(put, int):
                continue  # a queue without a directory is known to have nothing
            if name in deleted:
                continue  # the journal's delete replaces what the state file says
            lines = scan[name]
            first = min((p // SEGMENT_LINES for p in lines), default=None)
            low = gets.get(name, 0) if isinstance(gets.get(name, 0), int) else 0
            if first is not None:
                low = max(low, first * SEGMENT_LINES)
            ranges = (passed or {}).get(name, ())
            missing = [p for p in range(low, put) if p not in lines
                       and not any(first <= p < end for first, end in ranges)]
            self.counts["passed_over"] += sum(max(0, min(end, put) - max(first, low))
                                              for first, end in ranges)
            if missing:
                self.counts["state_claims_missing"] += len(missing)
                if self.mode == "everysec":
                    self.violation(epoch, "state file claims missing lines",
                                   "queue %s: the state file claims put position %d, but %d "
                                   "of the lines from %d are not on disk (first: %d)"
                                   % (name, put, len(missing), low, missing[0]))

    def final(self, epoch):
        """After the last drain: every acknowledged put not lost was taken by
        a plain get or acknowledged; one handed out under a lease and
        neither is lost (in modes no and none a cut may take its lease's
        journal line and a state file past it)."""
        for put in self.puts.values():
            if not put.acked or put.taken or put.absent_cut is not None or put.maybe_consumed \
                    or put.settled_by_ack is not None:
                continue
            if put.gen in self.queues[put.queue].deleted:
                continue
            leases = [h for h in put.hands if h.deliveries is not None]
            if not leases:
                self.violation(epoch, "acknowledged put never handed out",
                               "queue %s: acknowledged put %r (position %d) was on disk at "
                               "every cut but never handed out" % (put.queue, put.data, put.pos))
            elif self.mode not in ("no", "none"):
                last = leases[-1]
                self.violation(epoch, "leased message lost",
                               "queue %s: %r (position %d) was handed out under a lease "
                               "(last with deliveries %d, in run %d), never acknowledged and "
                               "never handed out again" % (put.queue, put.data, put.pos,
                                                           last.deliveries, last.epoch))
