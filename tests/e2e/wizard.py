"""Drives the installer's window through the accessibility bus, as a user of a screen
reader would: controls are found by their role and accessible name, buttons pressed
through their action, keys typed through the X server, texts read from the page.

Import after desktop.Desktop has started: pyatspi finds the bus when imported."""
import subprocess

import gi

gi.require_version("Atspi", "2.0")
import pyatspi  # noqa: E402  (needs the display and the bus first)

from desktop import wait_for  # noqa: E402

TITLE = "Valtorine Gateway 安装向导"


def _safe(call, default=None):
    try:
        return call()
    except Exception:  # an object that went away while we looked at it
        return default


def _text(acc):
    def read():
        t = acc.queryText()
        return t.getText(0, -1)
    return _safe(read)


def _label_texts(acc):
    """Texts of the objects that label acc: a checkbox's <label for> shows up as a
    relation whose target has no name of its own, only text."""
    out = []
    for rel in _safe(acc.getRelationSet, []) or []:
        if rel.getRelationType() != pyatspi.RELATION_LABELLED_BY:
            continue
        for i in range(rel.getNTargets()):
            target = rel.getTarget(i)
            out += [s for s in (_safe(lambda: target.name), _text(target)) if s]
    return out


def frames_titled(title=TITLE):
    """(application, frame) for every top-level frame on the desktop with that title."""
    found = []
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(_safe(lambda: desktop.childCount, 0)):
        app = _safe(lambda: desktop.getChildAtIndex(i))
        if app is None:
            continue
        for j in range(_safe(lambda: app.childCount, 0)):
            frame = _safe(lambda: app.getChildAtIndex(j))
            if frame is not None and _safe(lambda: frame.name) == title:
                found.append((app, frame))
    return found


class Node:
    """One object of the page as read at one moment."""

    def __init__(self, acc):
        self.acc = acc
        self.role = _safe(acc.getRoleName, "")
        self.name = _safe(lambda: acc.name, "") or ""
        self.text = _text(acc)
        self.labels = _label_texts(acc) if self.role in ("check box", "entry", "spin button") else []
        states = _safe(acc.getState)
        self.enabled = bool(states and states.contains(pyatspi.STATE_ENABLED))
        self.checked = bool(states and states.contains(pyatspi.STATE_CHECKED))
        self.focused = bool(states and states.contains(pyatspi.STATE_FOCUSED))

    def called(self, name):
        return self.name == name or name in self.labels

    def __repr__(self):
        return "[%s] %r %r" % (self.role, self.name, self.text)


class Wizard:
    """The wizard in the window "main" of the installer process with this pid."""

    def __init__(self, pid, timeout=120):
        self.pid = pid

        def mine():
            for app, frame in frames_titled():
                if _safe(app.get_process_id) == pid:
                    return frame
            return None
        self.frame = wait_for(mine, timeout, 0.25, "the window %r of process %d on the accessibility bus" % (TITLE, pid))

    def nodes(self):
        """Every object of the page in document order; hidden parts of the page are
        not in the tree, so this is what the window shows."""
        _safe(self.frame.clear_cache)
        out = []

        def walk(acc, depth):
            out.append(Node(acc))
            if depth > 60:
                return
            for i in range(_safe(lambda: acc.childCount, 0)):
                child = _safe(lambda: acc.getChildAtIndex(i))
                if child is not None:
                    walk(child, depth + 1)
        walk(self.frame, 0)
        return out

    def find(self, role, name, timeout=30):
        def look():
            for n in self.nodes():
                if n.role == role and n.called(name):
                    return n
            return None
        return wait_for(look, timeout, 0.2, "%s %r" % (role, name))

    def buttons(self):
        """The toolbar as shown: {name: enabled} of every push button in view."""
        return {n.name: n.enabled for n in self.nodes() if n.role == "push button"}

    def texts(self):
        return [n.text for n in self.nodes() if n.text]

    def wait_text(self, predicate_or_text, timeout=60, what=None):
        """Waits until one text of the page is the given text (or satisfies the given
        test) and returns it."""
        if callable(predicate_or_text):
            test = predicate_or_text
        else:
            def test(t):
                return t == predicate_or_text

        def look():
            for t in self.texts():
                if test(t):
                    return t
            return None
        return wait_for(look, timeout, 0.2, what or repr(predicate_or_text))

    def heading(self):
        """The heading of the step in view (the banner's title is no heading)."""
        heads = [n.text or n.name for n in self.nodes() if n.role == "heading"]
        return heads[0] if heads else None

    def wait_heading(self, text, timeout=60):
        return wait_for(lambda: self.heading() == text, timeout, 0.2, "the heading %r (now %r)" % (text, self.heading()))

    def enabled_button(self, name, timeout=30):
        """Waits for the enabled push button of that name."""
        def ready():
            for n in self.nodes():
                if n.role == "push button" and n.name == name and n.enabled:
                    return n
            return None
        return wait_for(ready, timeout, 0.2, "an enabled button %r (buttons now %r)" % (name, self.buttons()))

    def press(self, name, timeout=30):
        """Presses the enabled push button of that name."""
        button = self.enabled_button(name, timeout)
        action = button.acc.queryAction()
        if not action.doAction(0):
            raise AssertionError("the button %r did not take the press" % name)

    def click(self, name, repeat=1, timeout=30):
        """Clicks the enabled push button of that name with the X server's pointer, as
        a mouse does; repeat=2 is a double click (120 ms apart, well inside the
        toolkit's double-click time), both clicks at the same point."""
        button = self.enabled_button(name, timeout)
        x, y, width, height = button.acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if width <= 0 or height <= 0:
            raise AssertionError("the button %r has no extents on the screen" % name)
        # "mousemove --sync" waits 15 s when the pointer is there already (the last click
        # may have been on a button at the same place): it starts from the far corner.
        subprocess.run(["xdotool", "mousemove", "1279", "1023",
                        "mousemove", "--sync", str(x + width // 2), str(y + height // 2),
                        "click", "--repeat", str(repeat), "--delay", "120", "1"], check=True, timeout=30)

    def tick(self, name, timeout=30):
        box = self.find("check box", name, timeout)
        if not box.checked:
            box.acc.queryAction().doAction(0)
        wait_for(lambda: self.find("check box", name).checked, timeout, 0.2, "%r ticked" % name)

    def focus(self, role, name, x_window, timeout=30):
        """Gives the keyboard focus to the control of that role and name, with the X
        input focus on the X window x_window (without a window manager the keyboard
        would otherwise follow the pointer), so that real key events reach it."""
        subprocess.run(["xdotool", "windowfocus", "--sync", x_window], check=True, timeout=30)
        control = self.find(role, name, timeout)
        control.acc.queryComponent().grabFocus()
        wait_for(lambda: self.find(role, name).focused, timeout, 0.2, "focus in %r" % name)

    def type_into(self, name, text, x_window, timeout=30):
        """Focuses the entry of that name, selects what it holds and types text over it
        with real key events."""
        self.focus("entry", name, x_window, timeout)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"], check=True, timeout=30)
        subprocess.run(["xdotool", "type", "--delay", "40", text], check=True, timeout=60)
        wait_for(lambda: self.find("entry", name).text == text, timeout, 0.2, "%r in %r" % (text, name))

    def entry_text(self, name):
        return self.find("entry", name).text

    def dump(self):
        return "\n".join(repr(n) for n in self.nodes())
