"""What the soaks share: their arguments, the driver they run, started and
stopped, the claim they send, put down and waited for, and the loopback
host's socket and frame."""
import os
import socket
import subprocess
import sys
import threading
import time


def int_arg(index, default):
    """The command line's argument `index` as a number, or `default`."""
    return int(sys.argv[index]) if len(sys.argv) > index else default


def qzr_binary(build):
    """The driver built in the build directory `build`."""
    return os.path.abspath(os.path.join(build, "src", "shell", "qzr"))


def claim(seq):
    """A claim of 69 bytes whose sequence number is `seq`."""
    return ("CLAIM-TEST  %06d0401%sQZR100069X00001053333300" % (seq, "000001")) + "9998" + "0533333009998"


def simple_frame(text):
    """`text` framed as the Simple dialog frames it: its length, then 01 01 20."""
    return b"%06d\x01\x01\x20" % len(text) + text


def listening_socket(backlog):
    """A socket listening on a free loopback port, its accept waking every
    0.2 s; returns it and its port."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(backlog)
    sock.settimeout(0.2)
    return sock, sock.getsockname()[1]


def start_driver(qzr, work):
    """The driver `qzr` run on the program directory `work`, its output in
    work/stdout.txt."""
    out = open(os.path.join(work, "stdout.txt"), "w")
    return subprocess.Popen([qzr, "-c", work, "-e", work], cwd=work, stdout=out, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)


def stop_driver(p):
    """Stops the driver `p` (SIGTERM); False when it had not ended 30 s later
    and was killed."""
    p.terminate()
    try:
        p.wait(30)
        return True
    except subprocess.TimeoutExpired:
        p.kill()
        return False


def put_claim(directory, k):
    """Puts claim `k` down whole as the request REQ.<k> of `directory`."""
    tmp = os.path.join(directory, "tmp")
    with open(tmp, "w") as f:
        f.write(claim(k) + "\r\n")
    os.rename(tmp, os.path.join(directory, "REQ.%03d" % k))


def served(directory, k):
    """Whether the request REQ.<k> of `directory` was marked served."""
    return os.path.exists(os.path.join(directory, "_EQ.%03d" % k))


def wait_served(directory, k, seconds=60):
    """Waits for the request REQ.<k> of `directory` to be marked served;
    False when `seconds` passed first."""
    end = time.monotonic() + seconds
    while not served(directory, k) and time.monotonic() < end:
        time.sleep(0.01)
    return served(directory, k)


def response(directory, k):
    """The fields of the response RSP.<k> of `directory` (the answer last,
    whole), or None when there is none."""
    path = os.path.join(directory, "RSP.%03d" % k)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read().split(b",", 3)


def run_instances(instance, count):
    """Runs instance(index, results) for each index below `count`, each on a
    thread of its own; returns the results they added."""
    results = []
    threads = [threading.Thread(target=instance, args=(i, results)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results
