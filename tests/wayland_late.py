#!/usr/bin/python3
"""A Wayland compositor that closes the first window on demand, and whose events can come
late: a proxy for the connections to the compositor in WAYLAND_DISPLAY, descriptors passed
both ways. What a client sends reaches the compositor at once; what the compositor sends
reaches the client at once too, until SIGUSR1, from which on it comes SECONDS late, in order,
as on a busy machine. SIGUSR2 puts an xdg_toplevel.close for the first toplevel any client
made into what the compositor sends that client, between two of its messages, as a
compositor does when the user closes the window.

usage: wayland_late.py SECONDS    prints "display NAME" once clients can connect to NAME in
XDG_RUNTIME_DIR; then "toplevel N:ID" for each toplevel made (N counts the connections) and
"close N:ID" once a close is on its way.
usage: wayland_late.py hand NAME PROGRAM [ARG...]    runs PROGRAM with a connection to NAME
handed over in WAYLAND_SOCKET, as a compositor starts a client of its own.
"""

import array
import os
import signal
import socket
import struct
import sys
import threading
import time

if sys.argv[1] == "hand":
    given = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    given.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], sys.argv[2]))
    os.set_inheritable(given.fileno(), True)
    os.environ["WAYLAND_SOCKET"] = str(given.fileno())
    os.execv(sys.argv[3], sys.argv[3:])

late = float(sys.argv[1])
delay = 0.0
runtime = os.environ["XDG_RUNTIME_DIR"]
server_path = os.path.join(runtime, os.environ["WAYLAND_DISPLAY"])
name = f"pogoda-late-{os.getpid()}"
path = os.path.join(runtime, name)
# the most descriptors one message of libwayland carries, with room to spare
FDS = socket.CMSG_SPACE(256 * 4)

toplevels = []  # (connection, id), in the order made
lock = threading.Lock()


def say(line):
    print(line, flush=True)


def quiet_signals():
    """Signals go to the main thread: a worker's send is not cut short by one."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGUSR2})


def descriptors(ancillary):
    fds = array.array("i")
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(data[: len(data) - len(data) % fds.itemsize])
    return list(fds)


def send(sock, data, fds):
    """All of data, the descriptors with its first byte; then closes our copies of them."""
    try:
        sent = sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))]
                           if fds else [])
        while sent < len(data):
            sent += sock.send(data[sent:])
    finally:
        for fd in fds:
            os.close(fd)


def messages(buffer):
    """The whole messages at the start of buffer, as (object, opcode, arguments), and how many
    bytes they take."""
    out, at = [], 0
    while len(buffer) - at >= 8:
        obj, word = struct.unpack_from("<II", buffer, at)
        size = word >> 16
        if size < 8 or len(buffer) - at < size:
            break
        out.append((obj, word & 0xFFFF, bytes(buffer[at + 8: at + size])))
        at += size
    return out, at


def string_at(args, at):
    """A string argument and where the next argument starts."""
    (length,) = struct.unpack_from("<I", args, at)
    text = args[at + 4: at + 4 + max(0, length - 1)].decode(errors="replace")
    return text, at + 4 + (length + 3) // 4 * 4


class Connection:
    count = 0

    def __init__(self, client):
        Connection.count += 1
        self.number = Connection.count
        self.client = client
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.connect(server_path)
        # what the client made, from its requests: ids by interface
        self.registries, self.wm_bases, self.xdg_surfaces = set(), set(), set()
        self.queue, self.ready = [], threading.Condition(lock)

    def request(self, obj, opcode, args):
        if obj == 1 and opcode == 1:  # wl_display.get_registry(new id)
            self.registries.add(struct.unpack_from("<I", args)[0])
        elif obj in self.registries and opcode == 0:  # bind(name, interface, version, new id)
            interface, at = string_at(args, 4)
            if interface == "xdg_wm_base":
                self.wm_bases.add(struct.unpack_from("<I", args, at + 4)[0])
        elif obj in self.wm_bases and opcode == 2:  # get_xdg_surface(new id, surface)
            self.xdg_surfaces.add(struct.unpack_from("<I", args)[0])
        elif obj in self.xdg_surfaces and opcode == 1:  # get_toplevel(new id)
            toplevel = struct.unpack_from("<I", args)[0]
            with lock:
                toplevels.append((self, toplevel))
            say(f"toplevel {self.number}:{toplevel}")

    def event(self, obj, opcode, args):
        if obj == 1 and opcode == 1:  # wl_display.delete_id(id): free for another object
            gone = struct.unpack_from("<I", args)[0]
            for ids in (self.registries, self.wm_bases, self.xdg_surfaces):
                ids.discard(gone)

    def to_server(self):
        quiet_signals()
        pending = bytearray()
        try:
            while True:
                data, ancillary, _, _ = self.client.recvmsg(65536, FDS)
                fds = descriptors(ancillary)
                if not data and not fds:
                    break
                pending += data
                whole, used = messages(pending)
                del pending[:used]
                for m in whole:
                    self.request(*m)
                send(self.server, data, fds)
        except OSError:
            pass
        try:
            self.server.shutdown(socket.SHUT_RDWR)  # wakes the other direction's read
        except OSError:
            pass

    def put(self, data, fds):
        """Queued for the client, due `delay` from now: delay only grows, so the order holds.
        Called with the lock held."""
        self.queue.append((time.monotonic() + delay, data, fds))
        self.ready.notify()

    def to_client(self):
        quiet_signals()
        threading.Thread(target=self.sender, daemon=True).start()
        pending, held = bytearray(), []
        try:
            while True:
                data, ancillary, _, _ = self.server.recvmsg(65536, FDS)
                held += descriptors(ancillary)
                if not data and not held:
                    break
                pending += data
                # only whole messages go on, so that a close can go between two of them; a
                # descriptor goes with the first of them, never after the message it is for
                whole, used = messages(pending)
                for m in whole:
                    self.event(*m)
                if used:
                    with lock:
                        self.put(bytes(pending[:used]), held)
                    del pending[:used]
                    held = []
                if not data:
                    break
        except OSError:
            pass
        with lock:
            self.put(None, held)

    def sender(self):
        quiet_signals()
        while True:
            with lock:
                while not self.queue:
                    self.ready.wait()
                due, data, fds = self.queue.pop(0)
            if data is None:
                for fd in fds:
                    os.close(fd)
                break
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                send(self.client, data, fds)
            except OSError:
                break
        self.client.close()


def late_from_now(*_):
    global delay
    delay = late


def close_first(*_):
    with lock:
        if not toplevels:
            return
        connection, toplevel = toplevels[0]
        # xdg_toplevel.close: event 1, no arguments
        connection.put(struct.pack("<II", toplevel, 8 << 16 | 1), [])
    say(f"close {connection.number}:{toplevel}")


signal.signal(signal.SIGUSR1, late_from_now)
signal.signal(signal.SIGUSR2, close_first)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
listener.listen(8)
try:
    say(f"display {name}")
    while True:
        client, _ = listener.accept()
        connection = Connection(client)
        threading.Thread(target=connection.to_server, daemon=True).start()
        threading.Thread(target=connection.to_client, daemon=True).start()
finally:
    os.unlink(path)
