#!/usr/bin/env python3
"""Runs PROGRAM with its stderr a pipe, as some launchers leave it.

usage: stderr_as.py no-reader|full PROGRAM [ARG...]
  no-reader  a pipe whose reading end is closed already
  full       a pipe of 4 KiB (F_SETPIPE_SZ), filled up, whose reading end another process holds
             and never reads; that process ends when the program does
"""
import fcntl
import os
import select
import signal
import sys

mode, program = sys.argv[1], sys.argv[2:]
r, w = os.pipe()
if mode == "full":
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 256)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)  # the program gets an ordinary pipe, just full
    if os.fork() == 0:
        if os.fork() == 0:  # the holder, left to init
            os.close(w)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            p = select.poll()
            p.register(r, 0)  # only POLLHUP: the last writer has gone
            while not p.poll():
                pass
            os._exit(0)
        os._exit(0)
    os.wait()
elif mode != "no-reader":
    sys.exit("stderr_as.py: unknown mode " + mode)
# Python ignores SIGPIPE, and an ignored signal stays ignored across exec
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
os.close(r)
os.dup2(w, 2)
os.close(w)
os.execvp(program[0], program)
