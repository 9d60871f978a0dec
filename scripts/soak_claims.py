#!/usr/bin/env python3
"""Soak of claims across stops: the real qzr binary killed (SIGKILL) at
random moments, again and again, against a loopback host that answers
every claim it receives with an answer of its own for that receipt, while
practice software writes claims into two networks in every way it does
(in place, under a temporary name renamed over the request, deleted and
made anew, held open while it is written, the same bytes written again
while the claim is served and held open past its answer), and the program directory, which holds the
claims' records, is filled up and freed at random (a small tmpfs; without
the right to mount one, the disk is not filled).

At the end it lets the driver serve what is left, then counts:
- claims sent twice without a warning: every claim the host received
  again must have its "A previous run began to send" line before it;
- answers lost: a claim the host answered whose request was marked served
  without a response with status 0, or that is left without one;
- responses holding another claim's answer: a response whose sequence or
  answer is not its own claim's.

    scripts/soak_claims.py BUILD_DIR [KILLS [SEED]]
"""
import collections
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from soak_common import claim, int_arg, listening_socket, qzr_binary, simple_frame as frame

build = sys.argv[1]
kills = int_arg(2, 500)
seed = int_arg(3, 1)
qzr = qzr_binary(build)
NETWORKS = ["NETA", "NETB"]
EXTENSIONS = ["001", "002", "003"]
WRITERS = ["in place", "renamed over", "deleted and made", "held open", "same bytes again"]


class Host:
    """Answers each claim with "ANSWER <seq>-<n>", n its receipt's number."""

    def __init__(self, rng):
        self.rng = rng
        self.sock, self.port = listening_socket(8)
        self.receipts = collections.defaultdict(int)  # seq -> claims received whole
        self.answered = collections.defaultdict(set)  # seq -> answers sent
        self.over = False
        self.lock = threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def read_exact(self, conn, n):
        data = b""
        while len(data) < n and not self.over:
            try:
                chunk = conn.recv(n - len(data))
            except socket.timeout:
                continue
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return data if len(data) == n else None

    def serve(self, conn):
        conn.settimeout(0.2)
        with conn:
            while not self.over:
                head = self.read_exact(conn, 9)
                if head is None:
                    return
                body = self.read_exact(conn, int(head[:6]))
                if body is None:
                    return
                seq = int(body[12:18])
                with self.lock:
                    self.receipts[seq] += 1
                    n = self.receipts[seq]
                    delay = self.rng.random() * 0.4
                time.sleep(delay)
                answer = b"ANSWER %d-%d" % (seq, n)
                try:
                    conn.sendall(frame(answer))
                except OSError:
                    return
                with self.lock:
                    self.answered[seq].add(answer.decode())

    def run(self):
        while not self.over:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()


class Office:
    """The practice software: one writer per network and extension, each
    writing its next claim once the last one's response was read."""

    def __init__(self, work, rng):
        self.work = work
        self.rng = rng
        self.lock = threading.Lock()
        self.next_seq = 1
        self.responses = {}  # seq -> the response read for it
        self.served_without = []  # seqs whose request was marked without a response
        self.pending = {}  # (net, ext) -> seq still waiting
        self.kinds = collections.Counter()
        self.finishing = False
        self.over = False
        self.threads = [threading.Thread(target=self.slot, args=(n, e), daemon=True)
                        for n in NETWORKS for e in EXTENSIONS]
        for t in self.threads:
            t.start()

    def write_file(self, path, text, flags):
        fd = os.open(path, flags, 0o644)
        try:
            os.write(fd, text)
        finally:
            os.close(fd)

    def put(self, kind, req, text):
        if kind == "renamed over":
            # A name the request search does not take.
            tmp = os.path.join(os.path.dirname(req), "tmp-" + os.path.basename(req))
            self.write_file(tmp, text, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.rename(tmp, req)
        elif kind == "deleted and made":
            try:
                os.unlink(req)
            except FileNotFoundError:
                pass
            self.write_file(req, text, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        elif kind == "held open":
            fd = os.open(req, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, text[:30])
            time.sleep(0.2 + self.rng.random() * 2.5)
            os.write(fd, text[30:])
            os.close(fd)
        else:
            self.write_file(req, text, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)

    def write_again(self, req, rsp, text):
        """Writes the same claim again the moment its response appears,
        while the request still has its name, and holds it open a while
        (the open waits while the driver holds the request)."""
        while not os.path.exists(rsp):
            if self.over or not os.path.exists(req):
                return
            time.sleep(0.005)
        try:
            fd = os.open(req, os.O_WRONLY | os.O_TRUNC)
        except FileNotFoundError:
            return
        try:
            os.write(fd, text)
            time.sleep(1 + self.rng.random() * 4)
        finally:
            os.close(fd)

    def slot(self, net, ext):
        d = os.path.join(self.work, net)
        req, rsp, done = (os.path.join(d, n + "." + ext) for n in ("REQ", "RSP", "_EQ"))
        while not self.over:
            if self.finishing:
                return
            with self.lock:
                seq = self.next_seq
                self.next_seq += 1
                kind = self.rng.choice(WRITERS)
                self.kinds[kind] += 1
                self.pending[(net, ext)] = seq
            text = (claim(seq) + "\r\n").encode()
            self.put(kind, req, text)
            again = None
            if kind == "same bytes again":
                again = threading.Thread(target=self.write_again, args=(req, rsp, text), daemon=True)
                again.start()
            while not self.over:
                if not os.path.exists(req):
                    if os.path.exists(rsp):
                        break
                    with self.lock:
                        self.served_without.append(seq)
                    break
                time.sleep(0.02)
            if self.over:
                return
            if again:
                again.join()
            try:
                with open(rsp, "rb") as f:
                    data = f.read()
                os.unlink(rsp)
            except FileNotFoundError:
                data = None
            for name in (done,):
                try:
                    os.unlink(name)
                except FileNotFoundError:
                    pass
            with self.lock:
                if data is not None:
                    self.responses[seq] = data
                del self.pending[(net, ext)]


def mount_small(path):
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def fill(path):
    try:
        with open(path, "ab") as f:
            while True:
                f.write(b"F" * 4096)
                f.flush()
    except OSError:
        pass


def main():
    rng = random.Random(seed)
    top = tempfile.mkdtemp(prefix="qzr-soak-claims-")
    work = os.path.join(top, "work")
    program = os.path.join(top, "program")
    os.makedirs(work)
    for n in NETWORKS:
        os.makedirs(os.path.join(work, n))
    small = mount_small(program)
    if not small:
        os.makedirs(program, exist_ok=True)
        os.chmod(program, 0o700)
        print("cannot mount a tmpfs: the disk is not filled")
    # The Simple dialog scrambles every claim: a mixer of zeros leaves it as it is.
    with open(os.path.join(program, "CDA-ZAVI.CFG"), "wb") as f:
        f.write(bytes(256))
    host = Host(rng)
    sections = "".join("[%s]\nmaxProcessingDelay = 5\nconnectionType = tcpip\naddress = \"127.0.0.1:%d\"\n"
                       % (n, host.port) for n in NETWORKS)
    with open(os.path.join(work, "qzr.ini"), "w") as f:
        f.write("[general]\ninputFileName = REQ\noutputFileName = RSP\nhangupDelay = 0\nhangAround = true\n"
                "loggingEnabled = true\nlogFile = \"qzr.log\"\nlogFileAppend = true\ndetailedMessages = true\n"
                "[connectScript]\nversion = \"soak\"\n" + sections)
    office = Office(work, rng)
    filler = os.path.join(program, "filler")
    args = [qzr, "-c", work, "-e", program]
    fills = 0
    started = time.monotonic()
    try:
        for k in range(kills):
            p = subprocess.Popen(args, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            # Mostly short runs, some long enough to serve a few claims.
            time.sleep(0.05 + rng.random() * 1.2 if rng.random() < 0.7 else 1.2 + rng.random() * 3)
            p.send_signal(signal.SIGKILL)
            p.wait()
            if small and rng.random() < 0.15:
                if os.path.exists(filler):
                    os.unlink(filler)
                else:
                    fill(filler)
                    fills += 1
            if k % 50 == 49:
                print("%d kills, %d claims written, %.0f s" % (k + 1, office.next_seq - 1,
                                                               time.monotonic() - started), flush=True)
        # Room again, and one run that is let finish what is left.
        if os.path.exists(filler):
            os.unlink(filler)
        office.finishing = True
        p = subprocess.Popen(args, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while office.pending and time.monotonic() < deadline:
            time.sleep(0.1)
        p.send_signal(signal.SIGTERM)
        p.wait()
    finally:
        office.over = True
        host.over = True
        if small:
            subprocess.run(["umount", "-l", program])

    with open(os.path.join(work, "qzr.log"), "rb") as f:
        log = f.read().decode("latin-1")
    # Each warning names a request path; the claim it speaks of is the next
    # one the log sends from that path.
    warned = collections.Counter()
    waiting = {}
    line_re = re.compile(r"A previous run began to send (\S+) at |INFO - (\S+), len=\d+ Seq=(\d+) ")
    for m in line_re.finditer(log):
        if m.group(1):
            waiting[m.group(1)] = True
        elif waiting.pop(m.group(2), False):
            warned[int(m.group(3))] += 1

    twice_unwarned = 0
    for seq, n in host.receipts.items():
        twice_unwarned += max(0, n - 1 - warned[seq])
    resent = sum(max(0, n - 1) for n in host.receipts.values())
    lost = 0
    foreign = 0
    by_status = collections.Counter()
    for seq, data in office.responses.items():
        head = data.split(b",", 3)
        status = int(head[1]) if len(head) > 2 else -1
        by_status[status] += 1
        if status == 0:
            answer = head[3].decode("latin-1") if len(head) > 3 else ""
            if int(head[0]) != seq or answer not in host.answered.get(seq, set()):
                foreign += 1
        elif host.answered.get(seq):
            lost += 1
    for seq in office.served_without:
        if host.answered.get(seq):
            lost += 1
    left = list(office.pending.values())
    lost += sum(1 for seq in left if host.answered.get(seq))

    print("kills: %d (disk filled %d times), claims written: %d (%s)" % (
        kills, fills, office.next_seq - 1, ", ".join("%s %d" % kv for kv in sorted(office.kinds.items()))))
    print("claims received by the host: %d, again: %d, warned before sent again: %d" % (
        len(host.receipts), resent, sum(warned.values())))
    print("responses read: %d (by status: %s); marked without a response: %d; left unserved: %d" % (
        len(office.responses), dict(sorted(by_status.items())), len(office.served_without), len(left)))
    print("claims sent twice without a warning: %d" % twice_unwarned)
    print("answers lost: %d" % lost)
    print("responses holding another claim's answer: %d" % foreign)
    return 0 if twice_unwarned == 0 and lost == 0 and foreign == 0 else 1


sys.exit(main())
