#!/usr/bin/python3
"""What a screen reader finds in the running program, read over the accessibility bus (AT-SPI)
as Orca reads it, with real keys from xdotool.

usage: a11y.py weather|offline WINDOW_ID
Prints one "ok - " or "not ok - " line per check and the tree as "# " lines; exits 1 on a
failure.
usage: a11y.py search CITY
Searches for CITY as a screen reader's user can without keys: the entry's text set, the
button pressed, both over the bus (under Wayland, where a test has no keys to type)."""

import datetime
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

failures = 0
events = []


def check(name, ok, detail=""):
    global failures
    print(("ok - " if ok else "not ok - ") + name + ("" if ok or not detail else f"  # {detail}"))
    failures += not ok


def pump(seconds):
    """Takes in the bus's events for this long."""
    context = GLib.MainContext.default()
    end = time.time() + seconds
    while time.time() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)


def wait_until(condition, seconds=10):
    """Takes in events until the condition holds, or for that long at most."""
    end = time.time() + seconds
    while not condition() and time.time() < end:
        pump(0.05)
    return condition()


# Roles are compared as roles: their names differ between AT-SPI releases ("push button" on
# Debian 12, "button" on 13).
def on_event(e):
    try:
        events.append((e.type, e.source.getRole(), e.source.name, e.detail1))
    except Exception as x:  # the source may be gone by now
        events.append((e.type, None, str(x), 0))


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def the_window():
    end = time.time() + 20
    while time.time() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "pogoda" and app.childCount:
                return app[0]
        time.sleep(0.2)
    sys.exit("not ok - the program is not on the accessibility bus")


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def focusable(node):
    return node.getState().contains(pyatspi.STATE_FOCUSABLE)


def print_tree(node, depth=0):
    states = sorted(pyatspi.stateToString(s) for s in node.getState().getStates())
    print(f"# {'  ' * depth}{node.getRoleName()} \"{node.name}\" [{' '.join(states)}]")
    for child in node:
        print_tree(child, depth + 1)


def find(window, role, name=None):
    return [n for n in window if n.getRole() == role and (name is None or n.name == name)]


MONTHS = ["stycznia", "lutego", "marca", "kwietnia", "maja", "czerwca", "lipca", "sierpnia",
          "września", "października", "listopada", "grudnia"]
SAID_DATE = f"{datetime.date.today().day} {MONTHS[datetime.date.today().month - 1]}"


def reading_order(window):
    """The names a screen reader reads, in the tree's order: what shows and has a name, but a
    notification, which is told once and not read."""
    return [n.name for n in window if showing(n) and n.name and
            n.getRole() != pyatspi.ROLE_NOTIFICATION]


def text_of(node):
    t = node.queryText()
    return t.getText(0, t.characterCount)


def focus_events(role=None, name=None):
    return [e for e in events if e[0] == "object:state-changed:focused" and e[3] == 1 and
            (role is None or (e[1], e[2]) == (role, name))]


def weather(window_id):
    window = the_window()
    print_tree(window)
    entry = find(window, pyatspi.ROLE_TEXT, "Miasto")
    button = find(window, pyatspi.ROLE_PUSH_BUTTON, "Szukaj")
    check("the entry is named Miasto and takes the focus", len(entry) == 1 and focusable(entry[0]))
    check("the button is named Szukaj and takes the focus",
          len(button) == 1 and focusable(button[0]))
    pictures = [n.name for n in find(window, pyatspi.ROLE_IMAGE) if showing(n)]
    check("Konin's picture is named in Polish, with the temperature",
          pictures == ["Pochmurno, 12°C"], pictures)
    check("the window is a frame named Pogoda",
          window.getRole() == pyatspi.ROLE_FRAME and window.name == "Pogoda",
          (window.getRoleName(), window.name))
    unnamed = [(n.getRoleName(), tuple(n.queryComponent().getExtents(pyatspi.WINDOW_COORDS)))
               for n in window
               if showing(n) and not n.name and
               n.getRole() in (pyatspi.ROLE_LABEL, pyatspi.ROLE_IMAGE)]
    check("no label or picture shows without a name", unnamed == [], unnamed)
    konin = ["Konin", "Miasto", "Szukaj", "Pochmurno, 12°C", "Wilgotność: 81%",
             "Ciśnienie: 998 hPa", "Prędkość wiatru: 3.6 m/s", SAID_DATE]
    check("the tree reads as the screen: the bar, then the panel, the date in Polish last",
          reading_order(window) == konin, reading_order(window))
    nodes = list(window)
    check("the panel that holds the focus comes last, its text the weather it tells",
          nodes and nodes[-1].getRole() == pyatspi.ROLE_FILLER and
          text_of(nodes[-1]).startswith("Konin, 12°C. Pochmurno.") and
          text_of(nodes[-1]) == nodes[-1].description,
          [(n.getRoleName(), n.name, n.description) for n in nodes[-1:]])
    if not entry or not button:
        return

    xdotool("windowfocus", "--sync", window_id)
    pump(0.5)
    events.clear()
    xdotool("key", "Tab")
    wait_until(lambda: text_of(entry[0]) == "" and focus_events(pyatspi.ROLE_TEXT, "Miasto"))
    pump(0.3)
    told = [i for i, e in enumerate(events) if e[0] == "object:state-changed:focused" and
            e[3] == 1 and e[2] == "Miasto"]
    changed = [i for i, e in enumerate(events) if e[2] == "Miasto" and
               e[0].startswith(("object:text-changed", "object:text-caret-moved"))]
    check("Tab to the entry: its focus is told", len(told) == 1, events)
    check("its focus is told before its text changes, as Orca needs to speak it",
          told and changed and told[0] < changed[0], events)
    check("the text is then deleted", text_of(entry[0]) == "", repr(text_of(entry[0])))

    xdotool("type", "--delay", "20", "Gdańsk")
    events.clear()
    xdotool("key", "Tab")
    wait_until(lambda: focus_events(pyatspi.ROLE_PUSH_BUTTON, "Szukaj"))
    check("Tab from the entry: the button's focus is told",
          focus_events(pyatspi.ROLE_PUSH_BUTTON, "Szukaj") != [], events)
    check("the entry keeps what was typed", text_of(entry[0]) == "Gdańsk", text_of(entry[0]))
    xdotool("key", "space")
    wait_until(lambda: [n.name for n in find(window, pyatspi.ROLE_IMAGE) if showing(n)] ==
               ["Deszcz, 15°C"])
    pictures = [n.name for n in find(window, pyatspi.ROLE_IMAGE) if showing(n)]
    check("Space on the button: Gdańsk's picture, named in Polish", pictures == ["Deszcz, 15°C"],
          pictures)
    gdansk = ["Gdańsk", "Miasto", "Szukaj", "Deszcz, 15°C", "Wilgotność: 93%",
              "Ciśnienie: 1003 hPa", "Prędkość wiatru: 7.2 m/s", SAID_DATE]
    check("after the search the tree still reads as the screen", reading_order(window) == gdansk,
          reading_order(window))
    # with Qt 6.4 from the next key on (as where-am-I is one)
    xdotool("key", "shift")
    wait_until(lambda: button[0].description.startswith("Gdańsk, 15°C. Deszcz."))
    check("the button, which keeps the focus, tells the new weather when asked",
          button[0].description.startswith("Gdańsk, 15°C. Deszcz."), button[0].description)

    # Keys typed ahead while a lookup waits come all at once after it: the text is deleted
    # before the first of them, not after.
    xdotool("key", "shift+Tab", "type", "test-slow")
    xdotool("key", "Tab", "space")
    xdotool("key", "--delay", "0", "Tab", "type", "--delay", "0", "Zakopane")
    wait_until(lambda: text_of(entry[0]) == "Zakopane", 15)
    pump(1)  # a deletion after the keys would come by now
    check("keys typed ahead of Tab to the entry, while a lookup waits, are all kept",
          text_of(entry[0]) == "Zakopane", repr(text_of(entry[0])))


def offline(window_id):
    window = the_window()
    print_tree(window)
    nodes = list(window)
    check("the window holds a picture with a name, then the panel that holds the focus",
          len(nodes) == 2 and nodes[0].getRole() == pyatspi.ROLE_IMAGE and nodes[0].name != "" and
          showing(nodes[0]) and nodes[1].getRole() == pyatspi.ROLE_FILLER and not nodes[1].name,
          [(n.getRoleName(), n.name) for n in nodes])
    if len(nodes) == 2:
        check("the panel tells the message when asked, as its description and its text",
              nodes[1].description == nodes[0].name + ". " + nodes[0].description and
              text_of(nodes[1]) == nodes[1].description, (nodes[1].description, nodes[0].name))
    xdotool("windowfocus", "--sync", window_id)
    pump(0.5)
    events.clear()
    xdotool("key", "Tab", "Tab", "shift+Tab", "type", "abc")
    pump(1.5)
    check("Tab reaches nothing", focus_events() == [], events)


def search(city):
    window = the_window()
    entry = find(window, pyatspi.ROLE_TEXT, "Miasto")
    button = find(window, pyatspi.ROLE_PUSH_BUTTON, "Szukaj")
    if len(entry) != 1 or len(button) != 1:
        sys.exit("not ok - no entry and button to search with")
    entry[0].queryEditableText().setTextContents(city)
    action = button[0].queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        sys.exit(f"not ok - the button cannot be pressed: {names}")
    action.doAction(names.index("Press"))


pyatspi.Registry.registerEventListener(on_event, "object:state-changed:focused",
                                       "object:text-changed", "object:text-caret-moved")
{"weather": weather, "offline": offline, "search": search}[sys.argv[1]](sys.argv[2])
sys.exit(1 if failures else 0)
