"""What the soaks share: their arguments, the driver they run, the claim
they send and the loopback host's socket and frame."""
import os
import socket
import sys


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
