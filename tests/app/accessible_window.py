#!/usr/bin/python3
"""The window as a screen reader and a keyboard meet it: AT-SPI (libatspi through pyatspi) and
xdotool against the real program on its own X display, session bus and accessibility bus.

Run by AccessibleWindowTest with the program started; each scenario prints what it checked and
exits 1 on the first fault, saying what was found.
  accessible_window.py <scenario> <program pid> <program output file>
"""
import hashlib
import os
import hmac
import json
import re
import secrets
import subprocess
import sys
import time
import urllib.request

import pyatspi

LIMIT = 30.0  # seconds any awaited state may take on a loaded machine


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


def wait_for(what, check, limit=LIMIT):
    end = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            fail("timed out waiting for " + what)
        time.sleep(0.1)


# ---- the phone API, signed as a paired page signs ----

class Phone:
    def __init__(self, output):
        link = wait_for("the phone link", lambda: re.search(r"http://[^/]*:(\d+)/#t=([0-9a-f]+)", open(output).read()))
        self.port, self.token = link.group(1), link.group(2)
        self.page = "pg" + secrets.token_hex(6)
        self.count = 0

    def state(self):
        self.count += 1
        stamp = int(time.time() * 1000)
        body = hashlib.sha256(b"").hexdigest()
        text = f"QSIG1\nGET\n/state\n{body}\n{self.page}\n{self.count}\n{stamp}"
        mac = hmac.new(self.token.encode(), text.encode(), hashlib.sha256).hexdigest()
        header = f"QSIG1 page={self.page},n={self.count},ts={stamp},body={body},sig={mac}"
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/state", headers={"Authorization": header})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)

    def wait(self, what, check):
        return wait_for(what + " in /state", lambda: check(self.state()))


# ---- the accessible tree ----

def application(pid):
    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                pass
        return None
    return wait_for("the program on the accessibility bus", find)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def nodes(root, only_showing=True):
    out = []

    def walk(node):
        for child in node:
            if child is None or (only_showing and not showing(child)):
                continue
            out.append(child)
            walk(child)
    walk(root)
    return out


def find(root, role, name, only_showing=True):
    for node in nodes(root, only_showing):
        if node.getRoleName() == role and node.name == name:
            return node
    return None


def need(root, role, name):
    return wait_for(f"{role} '{name}'", lambda: find(root, role, name))


def actions(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def press(node):
    action = node.queryAction()
    names = actions(node)
    for wanted in ("Press", "Toggle"):
        if wanted in names:
            if not action.doAction(names.index(wanted)):
                fail(f"'{node.name}' refused its {wanted} action")
            return
    fail(f"'{node.name}' ({node.getRoleName()}) has no press action: {names}")


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def selected(node):
    return node.getState().contains(pyatspi.STATE_SELECTED)


def focusable(node):
    return node.getState().contains(pyatspi.STATE_FOCUSABLE)


def value(node):
    try:
        return node.queryValue()
    except NotImplementedError:
        return None


def description_is(node, pattern):
    return re.fullmatch(pattern, node.description or "") is not None


# ---- the program's windows and the keyboard ----

def focused(app):
    """The focused control, among those showing (a focus on something hidden is None)."""
    def walk(node):
        for child in node:
            if child is None:
                continue
            try:
                state = child.getState()
            except Exception:
                continue
            if not state.contains(pyatspi.STATE_SHOWING):
                continue
            found = walk(child)  # a painted view's element holds the focus within its view
            if found is not None:
                return found
            if state.contains(pyatspi.STATE_FOCUSED):
                return child
        return None
    return walk(app)


def key(*keys):
    subprocess.run(["xdotool", "key", "--delay", "40", *keys], check=True)


def focus_window(pid, title):
    def window():
        found = subprocess.run(["xdotool", "search", "--pid", str(pid)], capture_output=True, text=True).stdout.split()
        for window in found:
            name = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True).stdout.strip()
            if name == title:
                return window
        return None
    window = wait_for("the window '" + title + "'", window)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)


def close_setup(app):
    done = find(app, "push button", "Done")
    if done is not None:
        press(done)
        wait_for("the Setup sheet to close", lambda: find(app, "dialog", "Setup") is None)


def show_mode(app, mode):
    tab = need(app, "page tab", mode)
    if not selected(tab):
        press(tab)
    wait_for(mode + " selected", lambda: selected(tab))


# ---- the scenarios ----

def scenario_getall(pid, output):
    """One Properties.GetAll (and a Get short of its property name) on the program's accessible
    root, on the accessibility bus: each is answered and the program lives."""
    session = subprocess.run(["gdbus", "call", "--session", "-d", "org.a11y.Bus", "-o", "/org/a11y/bus",
                              "-m", "org.a11y.Bus.GetAddress"], capture_output=True, text=True, check=True).stdout
    address = re.search(r"'([^']+)'", session).group(1)

    def call(*args):
        return subprocess.run(["gdbus", "call", "--address", address, "--timeout", "20", *args],
                              capture_output=True, text=True)
    application(pid)  # registered on the bus

    def program_name():
        names = call("-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                     "-m", "org.freedesktop.DBus.ListNames").stdout
        for name in re.findall(r"':[0-9.]+'", names):
            name = name.strip("'")
            owner = call("-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                         "-m", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
            if re.search(r"\b%d\b" % pid, owner):
                return name
        return None
    name = wait_for("the program's name on the accessibility bus", program_name)
    root = "/org/a11y/atspi/accessible/root"
    for args in (["org.freedesktop.DBus.Properties.GetAll", "org.a11y.atspi.Accessible"],
                 ["org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible"]):
        answer = call("-d", name, "-o", root, "-m", *args)
        print(args[0], "->", (answer.stdout or answer.stderr).strip())
        if "NoReply" in answer.stderr or "Timeout" in answer.stderr:
            fail(args[0] + " got no answer: " + answer.stderr)
    # The program still answers on the bus: the calls above were handled and it lives.
    alive = call("-d", name, "-o", root, "-m", "org.freedesktop.DBus.Properties.Get",
                 "org.a11y.atspi.Accessible", "Name")
    if "Quillary" not in alive.stdout:
        fail("the program no longer answers: " + alive.stdout + alive.stderr)
    os.kill(pid, 0)
    print("the program lives")


# (role, name, what operates it, the spoken value as Orca reads it (the description), or None)
SETUP = [
    ("push button", "Install the system-audio tap", "press", None),
    ("push button", "Optional: now-playing art, the TV face, and a note on Bluetooth", "press", r"collapsed|expanded"),
    ("push button", "Pair a Bluetooth speaker…", "press", None),
    ("push button", "Play the demo", "press", None),
    ("push button", "Updates", "press", r"collapsed|expanded"),
    ("push button", "Done", "press", None),
]
EVERY_MODE = [
    ("page tab", "Listen", "press", None),
    ("page tab", "Tune", "press", None),
    ("page tab", "Engineer", "press", None),
    ("push button", "Activity", "press", None),
    ("push button", "Scenes", "press", None),
    ("push button", "Phone remote", "press", None),
    ("push button", "Video mode", "press", None),
    ("slider", "Master output level", "value", r"-?\d+\.\d dB|−?\d+\.\d dB|-∞ dB|−∞ dB"),
    ("push button", "Start", "press", None),
    ("slider", "Separation", "value", r"\d+%"),
    ("check box", "Steady volume", "toggle", r"on|off"),
    ("check box", "Full loud", "toggle", None),
    ("slider", "Dialogue enhance", "value", r"off|\d+%"),
    ("push button", "−5 ms", "press", None),
    ("push button", "+5 ms", "press", None),
]
MODES = {
    "Listen": [
        ("push button", "Select all", "press", None),
        ("push button", "Clear", "press", None),
        ("push button", "Rescan", "press", None),
        ("push button", "Solo", "press", None),
        ("push button", "Mute", "press", None),
        ("push button", "Hide", "press", None),
    ],
    "Tune": [
        ("push button", "Flat", "press", None),
        ("push button", "Neutral", "press", None),
        ("push button", "Warm", "press", None),
        ("push button", "Adjust", "press", None),
        ("push button", "Per-channel routing and trim", "press", None),
        ("check box", "Room EQ", "toggle", r"on|off"),
        ("push button", "Rebuild", "press", None),
    ],
    "Engineer": [
        ("spin button", "Wi-Fi uplink budget", "value", r"\d+(\.\d)? megabits per second"),
    ],
}


def check_row(shown, where, row, faults):
    role, name, operated, spoken = row
    node = next((n for n in shown if n.getRoleName() == role and n.name == name), None)
    if node is None:
        others = [n.getRoleName() for n in shown if n.name == name]
        faults.append(f"{where}: no {role} '{name}' showing (as {others or 'nothing'})")
        return
    said = []
    if not focusable(node):
        said.append("not focusable")
    names = actions(node)
    if operated == "press" and "Press" not in names:
        said.append(f"no Press action ({names})")
    if operated == "toggle":
        if "Toggle" not in names:
            said.append(f"no Toggle action ({names})")
    if operated == "value":
        v = value(node)
        if v is None:
            said.append("no Value interface")
        else:
            bounds = (v.minimumValue, v.maximumValue, v.minimumIncrement)
            if not all(abs(b) < 1e300 for b in bounds) or v.minimumValue >= v.maximumValue or v.minimumIncrement <= 0:
                said.append(f"bounds {bounds}")
    if spoken and not description_is(node, spoken):
        said.append(f"spoken value '{node.description}' is not /{spoken}/")
    print(f"{where:8} {role:12} {name:40} {'ok' if not said else '; '.join(said)}  [{node.description}]")
    if said:
        faults.append(f"{where}: {role} '{name}': " + "; ".join(said))


def scenario_table(pid, output):
    app = application(pid)
    faults = []
    need(app, "dialog", "Setup")
    shown = nodes(app)
    for row in SETUP:
        check_row(shown, "Setup", row, faults)
    close_setup(app)
    # A speaker selected on the stage brings its card (Solo, Mute, Hide) into Listen.
    for mode in ("Listen", "Tune", "Engineer"):
        show_mode(app, mode)
        if mode == "Listen":
            wait_for("a speaker's card", lambda: find(app, "push button", "Solo"), limit=10) or None
        shown = nodes(app)
        for row in EVERY_MODE + MODES[mode]:
            check_row(shown, mode, row, faults)
        tabs = [find(app, "page tab", m) for m in ("Listen", "Tune", "Engineer")]
        if [selected(t) for t in tabs] != [m == mode for m in ("Listen", "Tune", "Engineer")]:
            faults.append(f"{mode}: the mode switcher does not say {mode} is selected")
    show_mode(app, "Listen")
    if faults:
        fail("\n  " + "\n  ".join(faults))


def scenario_presses(pid, output):
    app = application(pid)
    phone = Phone(output)
    close_setup(app)
    show_mode(app, "Listen")
    # Steady volume: the switch toggles the leveler.
    before = phone.state()["levelerOn"]
    steady = need(app, "check box", "Steady volume")
    press(steady)
    phone.wait("levelerOn flipped", lambda s: s["levelerOn"] != before)
    wait_for("the switch's checked state", lambda: checked(steady) == (not before))
    press(steady)
    phone.wait("levelerOn back", lambda s: s["levelerOn"] == before)
    # Full loud: checked as the store holds it.
    full = need(app, "check box", "Full loud")
    was = checked(full)
    press(full)
    wait_for("Full loud toggled", lambda: checked(full) != was)
    press(full)
    wait_for("Full loud back", lambda: checked(full) == was)
    # Separation set through the Value interface.
    separation = value(need(app, "slider", "Separation"))
    separation.currentValue = 0.4
    phone.wait("separation 0.4", lambda s: abs(s["separation"] - 0.4) < 1e-6)
    wait_for("the spoken 40%", lambda: need(app, "slider", "Separation").description == "40%")
    dialogue = value(need(app, "slider", "Dialogue enhance"))
    dialogue.currentValue = 0.5
    phone.wait("dialogue 0.5", lambda s: abs(s["dialog"] - 0.5) < 1e-6)
    # The lip-sync steps.
    trim = phone.state()["lipsyncTrimMs"]
    press(need(app, "push button", "+5 ms"))
    phone.wait("lipsync +5", lambda s: abs(s["lipsyncTrimMs"] - (trim + 5)) < 1e-6)
    # Tune: the selected speaker's role chip L routes it; Solo and Mute on its row.
    show_mode(app, "Tune")
    chips = [n for n in nodes(app) if n.getRoleName() == "push button" and n.name == "L"
             and "drag onto" not in (n.description or "")]
    if not chips:
        fail("no role chip L on the selected speaker's row")
    press(chips[0])
    phone.wait("a routed speaker", lambda s: any(sp["routed"] for sp in s["speakers"]) and s["canStart"])
    show_mode(app, "Listen")
    press(need(app, "push button", "Solo"))
    phone.wait("a solo speaker", lambda s: any(sp["solo"] for sp in s["speakers"]))
    press(need(app, "push button", "Solo"))
    phone.wait("no solo speaker", lambda s: not any(sp["solo"] for sp in s["speakers"]))
    press(need(app, "push button", "Mute"))
    phone.wait("a muted speaker", lambda s: any(sp["muted"] for sp in s["speakers"]))
    press(need(app, "push button", "Mute"))
    phone.wait("no muted speaker", lambda s: not any(sp["muted"] for sp in s["speakers"]))
    # Start, then Stop.
    press(need(app, "push button", "Start"))
    phone.wait("live", lambda s: s["live"])
    press(need(app, "push button", "Stop"))
    phone.wait("stopped", lambda s: not s["live"])
    # A popover's contents are in the tree while it shows (Qt leaves popups out of it).
    activity = need(app, "push button", "Activity")
    press(activity)

    def popover():
        for window in app:
            if window is not None and window.getRoleName() != "frame" and find(window, "label", "ACTIVITY"):
                return window
        return None
    wait_for("the Activity popover in the tree", popover)
    press(activity)
    wait_for("the Activity popover gone", lambda: popover() is None)
    # The mode switcher.
    for mode in ("Engineer", "Tune", "Listen"):
        press(need(app, "page tab", mode))
        wait_for(mode + " selected", lambda: selected(find(app, "page tab", mode)))
    print("presses ok")


def scenario_keyboard(pid, output):
    app = application(pid)
    phone = Phone(output)
    close_setup(app)
    show_mode(app, "Listen")
    focus_window(pid, "Quillary")
    # Tab from the mode switcher through Listen: the order on the screen.
    need(app, "page tab", "Listen").queryComponent().grabFocus()
    wait_for("the mode switcher focused", lambda: (focused(app) or app).name == "Listen")
    order = []
    node = focused(app)
    for _ in range(40):
        order.append((node.getRoleName(), node.name) if node else None)
        key("Tab")
        previous = node
        node = wait_for("the focus to move", lambda: (lambda f: f if f is not None and f != previous else None)(focused(app)),
                        limit=10)
        if node.name == "Listen":
            break
    names = [o[1] for o in order if o]
    print("Tab:", names)
    expected = ["Listen", "Tune", "Engineer", "Activity", "Scenes", "Phone remote", "Video mode",
                "Master output level", "Start", "Select all", "Clear", "Rescan", "Solo", "Mute", "Hide",
                "Separation", "Steady volume", "Full loud", "Dialogue enhance", "−5 ms", "+5 ms"]
    positions = [names.index(n) if n in names else -1 for n in expected]
    if -1 in positions or positions != sorted(positions):
        fail("Tab's order is not the screen's: " + str(names))
    if any(o is None for o in order):
        fail("Tab stopped on something a screen reader cannot see: " + str(order))
    # Shift+Tab goes back to the last stops (a toast may have gone meanwhile).
    key("shift+Tab")
    wait_for("Shift+Tab back to one of " + str(names[-3:]),
             lambda: focused(app) is not None and focused(app).name in names[-3:])
    # Space on Start starts the array (a speaker is routed by the presses scenario).
    start = need(app, "push button", "Start")
    start.queryComponent().grabFocus()
    wait_for("Start focused", lambda: focused(app).name == "Start")
    key("space")
    phone.wait("live after Space", lambda s: s["live"])
    # While it starts the button is disabled and hands the focus on; Return presses it as Stop.
    stop = need(app, "push button", "Stop")
    stop.queryComponent().grabFocus()
    wait_for("Stop focused", lambda: focused(app).name == "Stop")
    key("Return")
    phone.wait("stopped after Return", lambda s: not s["live"])
    # Engineer's budget stepper, then Ctrl+1: the focus moves into Listen and Up changes nothing
    # hidden.
    key("ctrl+3")
    wait_for("Engineer shown", lambda: selected(find(app, "page tab", "Engineer")))
    stepper = need(app, "spin button", "Wi-Fi uplink budget")
    stepper.queryComponent().grabFocus()
    wait_for("the stepper focused", lambda: focused(app).name == "Wi-Fi uplink budget")
    budget = phone.state()["link"]["budget_mbps"]
    key("ctrl+1")
    wait_for("Listen shown", lambda: selected(find(app, "page tab", "Listen")))
    here = wait_for("a focused control in Listen", lambda: focused(app))
    if not showing(here):
        fail("after Ctrl+1 the focus is on something hidden: " + here.name)
    before = phone.state()
    key("Up", "Up")
    time.sleep(0.5)
    after = phone.state()
    if after["link"]["budget_mbps"] != budget:
        fail(f"Up after Ctrl+1 changed the hidden budget {budget} -> {after['link']['budget_mbps']}")
    print("after Ctrl+1 the focus is on", here.getRoleName(), here.name)
    # The arrows on the focused slider step it.
    separation = need(app, "slider", "Separation")
    separation.queryComponent().grabFocus()
    wait_for("Separation focused", lambda: focused(app).name == "Separation")
    start_value = phone.state()["separation"]
    key("Right")
    phone.wait("separation stepped up", lambda s: abs(s["separation"] - min(1.0, start_value + 0.05)) < 1e-6)
    key("Left", "Left")
    phone.wait("separation stepped down", lambda s: abs(s["separation"] - max(0.0, min(1.0, start_value + 0.05) - 0.1)) < 1e-6)
    print("keyboard ok")


if __name__ == "__main__":
    name, pid, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    globals()["scenario_" + name](pid, output)
