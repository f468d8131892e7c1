#!/usr/bin/python3
"""What a window manager and a desktop launcher do to a window, acted out with python3-xlib.

usage:
  x11.py close WINDOW               sends WM_DELETE_WINDOW, as a close button does
  x11.py state WINDOW add|remove fullscreen|maximized
                                    asks the window manager for a _NET_WM_STATE, as its
                                    window menu does
  x11.py granted WINDOW fullscreen|maximized
                                    sets the window's _NET_WM_STATE, as a window manager does
                                    when it grants that state, whatever the window's size hints
  x11.py states WINDOW              prints the window's _NET_WM_STATE, one atom a line
  x11.py watch SECONDS              prints, in the order they come, the top-level windows that
                                    map ("map ID WIDTHxHEIGHT") and the start-up notification
                                    messages on the root window ("startup TEXT")
"""

import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display()
root = d.screen().root


def atom(name):
    return d.intern_atom(name)


def sent():
    # A round trip, not a flush: the server may drop the last requests of a client that has
    # closed its connection before it read them (a close lost on a busy machine). A window
    # manager stays connected; this tool ends as soon as the server has done what it asked.
    d.sync()


def close(window):
    w = d.create_resource_object("window", window)
    message = event.ClientMessage(window=w, client_type=atom("WM_PROTOCOLS"),
                                  data=(32, [atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    w.send_event(message, event_mask=0)
    sent()


STATES = {"fullscreen": ["_NET_WM_STATE_FULLSCREEN"],
          "maximized": ["_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"]}


def state(window, how, which):
    atoms = [atom(n) for n in STATES[which]] + [0]
    w = d.create_resource_object("window", window)
    message = event.ClientMessage(window=w, client_type=atom("_NET_WM_STATE"),
                                  data=(32, [1 if how == "add" else 0, atoms[0], atoms[1], 1, 0]))
    root.send_event(message, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
    sent()


def granted(window, which):
    w = d.create_resource_object("window", window)
    w.change_property(atom("_NET_WM_STATE"), Xatom.ATOM, 32, [atom(n) for n in STATES[which]])
    sent()


def states(window):
    w = d.create_resource_object("window", window)
    p = w.get_full_property(atom("_NET_WM_STATE"), X.AnyPropertyType)
    for a in (p.value if p else []):
        print(d.get_atom_name(a))


def watch(seconds):
    # Qt sends its start-up messages to the root window with the property-change mask
    root.change_attributes(event_mask=X.SubstructureNotifyMask | X.PropertyChangeMask)
    d.sync()
    print("watching", flush=True)
    begin, more = atom("_NET_STARTUP_INFO_BEGIN"), atom("_NET_STARTUP_INFO")
    text = b""
    end = time.time() + seconds
    while time.time() < end:
        if not d.pending_events():
            time.sleep(0.01)
            continue
        e = d.next_event()
        if e.type == X.MapNotify and not e.override:
            try:
                g = e.window.get_geometry()
                print(f"map {e.window.id} {g.width}x{g.height}", flush=True)
            except Exception:
                pass
        elif e.type == X.ClientMessage and e.client_type in (begin, more):
            if e.client_type == begin:
                text = b""
            part = bytes(e.data[1])
            text += part.split(b"\0")[0]
            if b"\0" in part:
                print("startup " + text.decode(), flush=True)


command = sys.argv[1]
if command == "close":
    close(int(sys.argv[2], 0))
elif command == "state":
    state(int(sys.argv[2], 0), sys.argv[3], sys.argv[4])
elif command == "granted":
    granted(int(sys.argv[2], 0), sys.argv[3])
elif command == "states":
    states(int(sys.argv[2], 0))
elif command == "watch":
    watch(float(sys.argv[2]))
else:
    sys.exit(__doc__)
