#!/usr/bin/python3
"""An X display whose events come late: a proxy for the connections to the display in DISPLAY.
What a client sends reaches the server at once; what the server sends reaches the client at
once too, until SIGUSR1, from which on it comes SECONDS late, in order, as on a busy machine or
a slow remote link.

usage: x11_late.py SECONDS    prints "display :N" once clients can connect to :N
"""

import os
import signal
import socket
import sys
import threading
import time

late = float(sys.argv[1])
delay = 0.0


def late_from_now(*_):
    global delay
    delay = late


signal.signal(signal.SIGUSR1, late_from_now)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

server_path = "/tmp/.X11-unix/X" + os.environ["DISPLAY"].lstrip(":").split(".")[0]


def listen():
    for n in range(150, 250):
        path = f"/tmp/.X11-unix/X{n}"
        if os.path.exists(path) or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.bind(path)
        except OSError:
            s.close()
            continue
        s.listen(8)
        return n, path, s
    sys.exit("x11_late.py: no free display number")


def to_server(client, server):
    try:
        while data := client.recv(65536):
            server.sendall(data)
    except OSError:
        pass
    try:
        server.shutdown(socket.SHUT_RDWR)  # wakes the other direction's read
    except OSError:
        pass


def to_client(server, client):
    # a chunk read is due `delay` after it came; delay only grows, so the order holds
    queue, ready = [], threading.Condition()

    def send():
        while True:
            with ready:
                while not queue:
                    ready.wait()
                due, data = queue.pop(0)
            if data is None:
                break
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                client.sendall(data)
            except OSError:
                break
        client.close()

    threading.Thread(target=send, daemon=True).start()
    try:
        while data := server.recv(65536):
            with ready:
                queue.append((time.monotonic() + delay, data))
                ready.notify()
    except OSError:
        pass
    with ready:
        queue.append((time.monotonic() + delay, None))
        ready.notify()


n, path, listener = listen()
try:
    print(f"display :{n}", flush=True)
    while True:
        client, _ = listener.accept()
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.connect(server_path)
        threading.Thread(target=to_server, args=(client, server), daemon=True).start()
        threading.Thread(target=to_client, args=(server, client), daemon=True).start()
finally:
    os.unlink(path)
