#!/usr/bin/python3
"""What Orca says as a keyboard user goes through the running program, step by step, read from
Orca's debug file (its "SPEECH OUTPUT" lines), with real keys from xdotool.

usage: orca_says.py weather|asked|offline DEBUG_FILE FROM_BYTE WINDOW_ID ORCA_PID
FROM_BYTE: how long the debug file was before the program started. Prints one "ok - "
or "not ok - " line per step, and what Orca said as "# " lines; exits 1 on a failure."""

import datetime
import os
import re
import signal
import subprocess
import sys
import time

speech_file, said_before, window_id = sys.argv[2], int(sys.argv[3]), sys.argv[4]
orca_pid = int(sys.argv[5])
failures = 0

# The date as the program has a screen reader say it.
MONTHS = ["stycznia", "lutego", "marca", "kwietnia", "maja", "czerwca", "lipca", "sierpnia",
          "września", "października", "listopada", "grudnia"]
today = datetime.date.today()
SAID_DATE = f"{today.day} {MONTHS[today.month - 1]}"

# Orca 43 writes SPEECH OUTPUT: 'text'{voice}, Orca 48 SPEECH OUTPUT: 'text' {voice}, and flat
# review's lines 'text'[{voice}]; Say All hands its sentences to the speech server as
# SAY ALL: OBJECT 'text' (START-END, current: AT)
LINE = re.compile(r"SPEECH OUTPUT: '(.*)' ?\[?\{|SAY ALL: .*? '(.*)' \(\d+-\d+, current: \d+\)")


def spoken():
    with open(speech_file, "rb") as f:
        f.seek(said_before)
        text = f.read().decode("utf-8", errors="replace")
    return [m.group(1) if m.group(1) is not None else m.group(2) for m in LINE.finditer(text)]


def orca_version():
    try:
        with open("/usr/lib/python3/dist-packages/orca/orca_platform.py", encoding="utf-8") as f:
            return int(re.search(r'^version\s*=\s*"(\d+)', f.read(), re.M).group(1))
    except (OSError, AttributeError):
        return 0


def in_order(text, words):
    at = 0
    for word in words:
        at = text.find(word, at)
        if at < 0:
            return False
        at += len(word)
    return True


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def step(name, keys, words, absent=(), settle=1.0, seconds=20, todo="", once=()):
    """Presses the keys, then waits until Orca has said the words in this order (and a moment
    more, for what it should not say). A step with a `todo` is one the program does not pass
    yet: it is shown, as TAP's TODO, and does not fail the run."""
    global failures
    start = len(spoken()) if keys else 0
    said = lambda: " ".join(" ".join(spoken()[start:]).split())
    for k in keys:
        if k[0] == "orca":  # Orca held still, or let go on
            os.kill(orca_pid, k[1])
        elif k[0] == "said":
            # Qt 6.4 hands a key on only once Orca has had it, and a click goes straight in:
            # on a slow run a click overtakes the keys before it, unless Orca has said them
            until = time.time() + seconds
            while not in_order(said(), k[1:]) and time.time() < until:
                time.sleep(0.1)
            time.sleep(0.5)
        else:
            xdotool(*k)
    end = time.time() + seconds
    while not in_order(said(), words) and time.time() < end:
        time.sleep(0.1)
    time.sleep(settle)
    text = said()
    ok = in_order(text, words) and not any(a in text for a in absent) and \
        all(text.count(o) == 1 for o in once)
    print(("ok - " if ok else "not ok - ") + name + (f" # TODO {todo}" if todo else ""))
    print(f"#   Orca: {text!r}")
    if not ok:
        print(f"#   wanted, in order: {words!r}" + (f", and none of {list(absent)!r}" if absent
                                                      else "") +
              (f", and once each: {list(once)!r}" if once else ""))
    failures += not ok and not todo


def box_open(name):
    """Checks that the program shows a window besides its main one: the message box."""
    global failures
    shown = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "pogoda"],
                           capture_output=True, text=True).stdout.split()
    ok = any(w != window_id for w in shown)
    print(("ok - " if ok else "not ok - ") + name)
    failures += not ok


# What Orca says of the entry when a click gives it the focus: Orca 43 moves its own focus there
# on the mouse button, without a word, and so says nothing when the focus event comes.
CLICKED_INTO_ENTRY = [] if orca_version() < 48 else ["Miasto"]


def weather():
    step("the window opens: its title, then Konin's weather unasked", [],
         ["Pogoda", "Konin, 12°C", "Pochmurno", "Wilgotność: 81%", "Ciśnienie: 998 hPa",
          "Prędkość wiatru: 3.6 m/s", SAID_DATE])
    # The first key after the window opens: Orca 48, while a frame has the focus, looks for the
    # focus itself on a key, and then says nothing of an entry Qt has already moved it to.
    step("Tab, the first key: the entry's name, and it clears",
         [("windowfocus", "--sync", window_id), ("key", "Tab")], ["tab", "Miasto"],
         absent=["Szukaj miasta"])
    step("typing Gdańsk, then Tab to the button", [("type", "--delay", "30", "Gdańsk"),
                                                   ("key", "Tab")], ["Szukaj", "button"])
    step("Space: Gdańsk's weather unasked, the city and the temperature first",
         [("key", "space")],
         ["Gdańsk, 15°C", "Deszcz", "Wilgotność: 93%", "Ciśnienie: 1003 hPa",
          "Prędkość wiatru: 7.2 m/s", SAID_DATE])
    step("shift+Tab to the entry: its name alone, not the weather again",
         [("key", "shift+Tab")], ["Miasto"], absent=["Gdańsk", "Deszcz"])
    step("a second search: Zakopane's weather, with the word the window shows",
         [("type", "--delay", "30", "Zakopane"), ("key", "Tab", "space")],
         ["Zakopane, -8°C", "Snow", "Wilgotność: 85%", "Ciśnienie: 1010 hPa",
          "Prędkość wiatru: 4.63 m/s", SAID_DATE])
    step("a city the service does not know: the not-found box, and no weather",
         [("key", "shift+Tab"), ("type", "--delay", "30", "Atlantyda"), ("key", "Tab", "space")],
         ["Nie znaleziono miasta", "OK"], absent=["Atlantyda,", "°C"])
    for i in range(1, 5):
        step(f"where-am-I in the box, press {i}: the button, and the box stays open",
             [("sleep", "0.6")] + WHERE_AM_I, ["OK"], absent=[" r.", "°C"])
        box_open(f"the box is open after where-am-I press {i}")
    # Orca held still while the key goes by: its word on the key comes late, as it does when
    # it has fallen behind, and Qt 6.4 hands the key to the box as well
    step("where-am-I in the box with Orca's word late: the button",
         [("sleep", "0.6"), ORCA_STOP] + WHERE_AM_I + [("sleep", "0.5"), ORCA_CONT], ["OK"],
         absent=["°C"])
    box_open("the box is open after where-am-I with Orca's word late")
    step("the box closed: back on the button, and no weather", [("key", "Return")],
         ["Szukaj"], absent=["°C"])
    step("Orca's title command: the window's title",
         [("keydown", "KP_Insert"), ("key", "KP_Enter"), ("keyup", "KP_Insert")], ["Pogoda"])
    # Qt holds keys back for the screen reader but not clicks: the click waits for the echo
    step("a click into the entry, and Poznań typed",
         [("mousemove", "--window", window_id, "680", "25", "click", "1"),
          ("type", "--delay", "30", "Poznań")], CLICKED_INTO_ENTRY + ["ń"])
    step("a click on the button: Poznań's weather, the focus left in the entry",
         [("mousemove", "--window", window_id, "765", "25", "click", "1")],
         ["Poznań, 17°C", "Zamglenie", "Wilgotność: 64%", "Ciśnienie: 1015 hPa",
          "Prędkość wiatru: 3.09 m/s", SAID_DATE], absent=["Szukaj"])


KONIN = ["Konin", "12°C", "Pochmurno", "Wilgotność: 81%", "Ciśnienie: 998 hPa",
         "Prędkość wiatru: 3.6 m/s", SAID_DATE]
GDANSK = ["Gdańsk", "15°C", "Deszcz", "Wilgotność: 93%", "Ciśnienie: 1003 hPa",
          "Prędkość wiatru: 7.2 m/s", SAID_DATE]
POZNAN = ["Poznań", "17°C", "Zamglenie", "Wilgotność: 64%", "Ciśnienie: 1015 hPa",
          "Prędkość wiatru: 3.09 m/s", SAID_DATE]
WHERE_AM_I = [("key", "KP_Enter")]
ORCA_STOP, ORCA_CONT = ("orca", signal.SIGSTOP), ("orca", signal.SIGCONT)
# twice within Orca's double-press time
DETAILED = [("key", "--delay", "150", "KP_Enter", "KP_Enter")]
SAY_ALL = [("key", "KP_Add")]


def asked():
    step("the window opens: its title, then Konin's weather unasked, once", [],
         ["Pogoda"] + KONIN, once=["Konin, 12°C"])
    xdotool("windowfocus", "--sync", window_id)
    step("where-am-I, the focus on the panel: the weather as the screen shows it", WHERE_AM_I,
         KONIN)
    step("where-am-I in detail: the weather", DETAILED, KONIN)
    # Orca 48's Say All reads the text of the nodes from the focus on, and leaves its focus on
    # the last it read: the panel has no text of its own yet
    step("Say All: the weather", SAY_ALL, KONIN)
    step("Tab after all that: the entry's name", [("key", "Tab")], ["tab", "Miasto"],
         absent=["Szukaj miasta"])
    # once: Orca, behind, must not find it on the button as well when it tells the button
    step("typing Gdańsk, Tab and Space: Gdańsk's weather unasked, once",
         [("type", "--delay", "30", "Gdańsk"), ("key", "Tab", "space")], GDANSK,
         once=["Gdańsk, 15°C"])
    step("where-am-I on the button: its name, then the weather", WHERE_AM_I,
         ["Szukaj"] + GDANSK)
    step("Say All on the button: the weather", SAY_ALL, GDANSK)
    step("shift+Tab after Say All: the entry's name", [("key", "shift+Tab")], ["Miasto"],
         absent=["Gdańsk,"])
    step("Tab back to the button: its name alone", [("key", "Tab")], ["Szukaj", "button"],
         absent=["Gdańsk,"])
    # a click on the button leaves the focus in the entry
    step("a search by a click: Poznań's weather unasked, once",
         [("key", "shift+Tab"), ("said", "Miasto"), ("type", "--delay", "30", "Poznań"),
          ("said", "ń"), ("mousemove", "--window", window_id, "765", "25", "click", "1")], POZNAN,
         once=["Poznań, 17°C"])
    step("where-am-I in the entry: the weather", WHERE_AM_I, POZNAN)
    # Orca 43 reads the entry's own text on from the caret, and Qt 6.4 tells no node it flows to
    step("Say All in the entry: the weather", SAY_ALL, POZNAN,
         todo="Orca 43 reads the entry alone" if orca_version() < 48 else "")
    step("Tab and shift+Tab: the button's name, then the entry's",
         [("key", "Tab"), ("sleep", "0.5"), ("key", "shift+Tab")],
         ["Szukaj", "button", "Miasto"], absent=["Poznań,"])
    # flat review from the top, line by line: the temperature with the picture before the
    # details beside it, and not again among them
    step("flat review: the temperature, then the details",
         [("keydown", "KP_Insert"), ("key", "KP_Home"), ("keyup", "KP_Insert")] +
         [("key", "--delay", "400", *["KP_Page_Up"] * 8)],
         ["Poznań Miasto Szukaj Zamglenie, 17°C Wilgotność: 64% Ciśnienie: 1015 hPa "
          "Prędkość wiatru: 3.09 m/s"])
    # a key Orca does not take, last: Orca 43 takes the next window's opening for a side
    # effect of the key it took last
    step("Tab after flat review: the button's name", [("key", "Tab")], ["Szukaj", "button"])


# Where a user rests the pointer, in the window: the middle of each thing on the weather screen
# (the button over the entry's end)
AT = {"temperature": (370, 185), "picture": (245, 205), "humidity": (540, 143),
      "pressure": (540, 183), "wind": (540, 223), "city": (50, 25), "date": (380, 352),
      "entry": (680, 25), "button": (765, 25), "panel": (60, 300)}


def point(name, at, words, absent=(), once=(), todo=""):
    x, y = AT[at]
    step(name, [("mousemove", "--window", window_id, str(x), str(y))], words, absent=absent,
         once=once, todo=todo)


def pointed():
    step("the window opens: its title, then Konin's weather unasked", [], ["Pogoda"] + KONIN)
    # the temperature first, from outside the window: its sky with it, and the figure once
    for name, at, words, absent, once in [
            ("the temperature: its sky with it, once", "temperature", ["Pochmurno, 12°C"], [],
             ["12°C"]),
            ("the picture, from the temperature: nothing again", "picture", [], ["°C"], []),
            ("the humidity", "humidity", ["Wilgotność: 81%"], ["°C"], []),
            ("the pressure", "pressure", ["Ciśnienie: 998 hPa"], ["°C", "Wilgotność"], []),
            ("the wind", "wind", ["Prędkość wiatru: 3.6 m/s"], ["°C", "Ciśnienie"], []),
            ("the city", "city", ["Konin"], ["°C"], []),
            ("the date", "date", [SAID_DATE], ["°C"], []),
            ("the picture: its name and the temperature", "picture", ["Pochmurno, 12°C"], [],
             ["12°C"]),
            ("the panel beside the picture: not the weather", "panel", [], ["°C"], []),
            ("the entry", "entry", ["Miasto"], ["°C"], [])]:
        point(f"the pointer on {name}", at, words, absent, once)
    old_orca = orca_version() < 48
    point("the pointer on the button: its name", "button", ["Szukaj", "button"],
          todo="Orca 43 takes the first node there, the entry" if old_orca else "")
    # a search by the keys, the pointer left where it is; then the pointer on the weather again
    # (the entry clears as it takes the focus: from the panel by Tab, from the button back)
    # Zakopane's word shows where Konin's and Gdańsk's picture was: Orca 43 keeps what it read of
    # a node, and Qt 6.4 tells it "showing" when the word shows, not "visible"
    for city, to_entry, said, sky, humidity, before, todo in [
            ("Gdańsk", "Tab", "Gdańsk, 15°C", "Deszcz, 15°C", "Wilgotność: 93%",
             ["Pochmurno", "12°C"], ""),
            ("Zakopane", "shift+Tab", "Zakopane, -8°C", "Snow, -8°C", "Wilgotność: 85%",
             ["Deszcz", "15°C"], "Orca 43 holds the word as not visible" if old_orca else "")]:
        step(f"{city} looked up by the keys", [("windowfocus", "--sync", window_id),
                                              ("key", to_entry), ("said", "Miasto"),
                                              ("type", "--delay", "30", city),
                                              ("key", "Tab", "space")], [said, humidity])
        point(f"the pointer on the temperature after {city}'s: the new one, once", "temperature",
              [sky], absent=before, once=[sky.split(", ")[1]], todo=todo)
        point(f"the pointer on the humidity after {city}'s", "humidity", [humidity],
              absent=before)
        point(f"the pointer on the city after {city}'s", "city", [city], absent=before)


def offline():
    step("the window opens offline: its title, then what went wrong and what to do", [],
         ["Pogoda", "Nie udało się pobrać pogody", "Sprawdź połączenie z siecią",
          "pogoda.ini"])
    step("Tab reaches nothing, and the window is not told again",
         [("windowfocus", "--sync", window_id), ("key", "Tab")], ["tab"],
         absent=["Nie udało"])
    step("where-am-I: what went wrong and what to do", WHERE_AM_I,
         ["Nie udało się pobrać pogody", "Sprawdź połączenie z siecią", "pogoda.ini"])


{"weather": weather, "asked": asked, "pointed": pointed, "offline": offline}[sys.argv[1]]()
sys.exit(1 if failures else 0)
