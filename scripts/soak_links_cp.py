#!/usr/bin/env python3
"""Soak of the Common Protocol on direct lines kept from claim to claim:
many claims through the real qzr binary, each driver on a pseudo-terminal
whose far end plays a host. Half the hosts invite again and again (an ENQ
each half second of silence); the others invite once: one ENQ when the
line opens and one after each exchange (its ACK, or the driver's EOT),
never repeated. For each claim the host, at random, answers at once, asks
for the request again (NAK), answers and then sends its answer again, or
answers past the driver's time-out. Half the drivers release the link at
once (hangupDelay 0), the others keep it two seconds.

At the end it checks that every claim was answered with its own answer
(status 0), except those the host answered late (1042), that no claim
waited in vain for an invitation the host had given (1041), and that no
driver got stuck.

    scripts/soak_links_cp.py BUILD_DIR [INSTANCES [CLAIMS_PER_INSTANCE [SEED]]]
"""
import os
import random
import select
import sys
import tempfile
import threading
import time
import tty

from soak_common import int_arg, put_claim, qzr_binary, response, run_instances, start_driver, stop_driver, wait_served

build = sys.argv[1]
instances = int_arg(2, 10)
per = int_arg(3, 150)
seed = int_arg(4, 1)
qzr = qzr_binary(build)
MAX_PROCESSING = 1

ENQ, STX, ETX, EOT, ACK, NAK = b"\x05", b"\x02", b"\x03", b"\x04", b"\x06", b"\x15"
HABITS = ["normal"] * 10 + ["nak"] * 3 + ["twice"] * 3 + ["late"] * 1


def lrc(data):
    v = 0
    for b in data:
        v ^= b
    return bytes([v])


def frame(text):
    return STX + text + ETX + lrc(text + ETX)


class Host:
    def __init__(self, rng, once):
        self.rng = rng
        self.once = once
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.answers = {}
        self.habits = {}
        self.invitations = 0
        self.over = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def send(self, data):
        while data:
            try:
                n = os.write(self.master, data)
                data = data[n:]
            except BlockingIOError:
                select.select([], [self.master], [], 0.1)

    def read_byte(self, timeout):
        end = time.monotonic() + timeout
        while not self.over:
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.master], [], [], min(left, 0.1))
            if r:
                try:
                    b = os.read(self.master, 1)
                except (BlockingIOError, OSError):
                    continue
                if b:
                    return b
        return None

    def read_frame(self):
        """The rest of a request frame after its STX: the text, or None."""
        text = b""
        while True:
            b = self.read_byte(5)
            if b is None:
                return None
            if b == ETX:
                self.read_byte(2)  # the LRC
                return text
            text += b

    def invite(self):
        self.invitations += 1
        self.send(ENQ)

    def run(self):
        if self.once:
            self.invite()
        while not self.over:
            b = self.read_byte(0.5)
            if b is None:
                if not self.once:
                    self.invite()
                continue
            if b == EOT:
                if self.once:
                    self.invite()
                continue
            if b != STX:
                continue
            text = self.read_frame()
            if text is None or len(text) < 18:
                continue
            seq = int(text[12:18])
            habit = self.rng.choice(HABITS)
            self.habits[seq] = habit
            answer = b"EOB %06d PAID %d" % (seq, self.rng.randrange(10 ** 6))
            self.answers[seq] = answer
            if habit == "nak":
                self.send(NAK)
                b = self.read_byte(5)
                if b == STX:
                    self.read_frame()
            if habit == "late":
                time.sleep(MAX_PROCESSING + 1.5)
            self.send(frame(answer))
            reply = self.read_byte(3)
            if habit == "twice" and reply == ACK:
                self.send(frame(answer))
            if reply == EOT:
                pass  # the driver gave up and ended the dialog
            if self.once:
                self.invite()


def instance(index, results):
    once = index % 2 == 0
    host = Host(random.Random(seed * 7919 + index), once)
    work = tempfile.mkdtemp(prefix="qzrsoakcp.")
    os.mkdir(os.path.join(work, "HOST"))
    os.mkdir(os.path.join(work, "devices"))
    os.symlink(host.path, os.path.join(work, "devices", "com1"))
    hangup = 2 if (index // 2) % 2 == 0 else 0
    with open(os.path.join(work, "qzr.ini"), "w") as f:
        f.write("[general]\ninputFileName = REQ\noutputFileName = RSP\nhangAround = true\n"
                "hangupDelay = %d\nloggingEnabled = true\nlogFile = \"qzr.log\"\n"
                "[connectScript]\nversion = \"soak\"\n"
                "[HOST]\nmaxProcessingDelay = %d\nmaxEnqDelay = 2\ncomdev = \"COM1\"\nconnectionMode = direct\n"
                "speed = 38400\ndataBit = 8\nparity = none\n" % (hangup, MAX_PROCESSING))
    p = start_driver(qzr, work)
    net = os.path.join(work, "HOST")
    started = time.monotonic()
    for k in range(1, per + 1):
        put_claim(net, k)
        if not wait_served(net, k):
            results.append(("stuck", index, k, work))
            break
    took = time.monotonic() - started
    if not stop_driver(p):
        results.append(("no-exit", index, 0, work))
    host.over = True
    host.thread.join()
    statuses = {}
    wrong = []
    unexpected = []
    for k in range(1, per + 1):
        parts = response(net, k)
        if parts is None:
            continue
        status = int(parts[1])
        statuses[status] = statuses.get(status, 0) + 1
        habit = host.habits.get(k)
        if status == 0 and parts[3].rstrip(b"\r\n") != host.answers.get(k):
            wrong.append((k, parts[3], host.answers.get(k)))
        if not (status == 0 and habit != "late") and not (status == 1042 and habit == "late"):
            unexpected.append((k, status, habit))
    results.append(("done", index, once, hangup, statuses, wrong, unexpected,
                    dict((h, list(host.habits.values()).count(h)) for h in set(HABITS)), took, work))


def main():
    start = time.monotonic()
    results = run_instances(instance, instances)
    claims = 0
    statuses = {}
    by_kind = {}
    wrong = []
    unexpected = []
    habits = {}
    bad = [r for r in results if r[0] != "done"]
    for r in results:
        if r[0] != "done":
            continue
        _, index, once, hangup, st, wr, un, hb, took, work = r
        n = sum(st.values())
        claims += n
        kind = "%s, hangupDelay %d" % ("invite once" if once else "invite again and again", hangup)
        k = by_kind.setdefault(kind, [0, 0.0, {}])
        k[0] += n
        k[1] = max(k[1], took)
        for s, c in st.items():
            statuses[s] = statuses.get(s, 0) + c
            k[2][s] = k[2].get(s, 0) + c
        wrong += [(index,) + w for w in wr]
        unexpected += [(index,) + u for u in un]
        for h, c in hb.items():
            habits[h] = habits.get(h, 0) + c
    print("claims answered: %d in %.0f s by %d drivers" % (claims, time.monotonic() - start, instances))
    print("claim habits: %s" % dict(sorted(habits.items())))
    for kind, (n, took, st) in sorted(by_kind.items()):
        print("  hosts that %s: %d claims, statuses %s, longest driver %.0f s" % (kind, n, dict(sorted(st.items())), took))
    print("statuses: %s" % dict(sorted(statuses.items())))
    print("claims given another claim's answer: %d %s" % (len(wrong), wrong[:5]))
    print("statuses other than 0 (1042 for a late answer): %d %s" % (len(unexpected), unexpected[:5]))
    print("stuck or not ended: %s" % bad)
    sys.exit(1 if wrong or unexpected or bad else 0)


main()
