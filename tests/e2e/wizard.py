"""Drives the installer's window through the accessibility bus, as a user of a screen
reader would: controls are found by their role and accessible name, buttons pressed
through their action, keys typed through the X server, texts read from the page.

A read of the page is whole or it is no answer: a call that fails or gets no reply in
time, or an object that goes away while it is read (the page changing its step), makes
the read a PartialRead, never a smaller tree. Waits count such a read as not yet; the
page's one-off reads (nodes, buttons, texts, heading) read again until one completes,
so that a check for something's absence is judged on the whole page.

Import after desktop.Desktop has started: pyatspi finds the bus when imported."""
import subprocess

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402  (needs the display and the bus first)

from desktop import NotYet, wait_for  # noqa: E402

TITLE = "Valtorine Gateway 安装向导"

# How long one call on the accessibility bus may wait for its answer, from an
# application's start on. The library's own 800 ms (after an application's first 15 s)
# is too short for a sanitizer build and its web process on a loaded machine, whose
# answers took up to 8 s.
CALL_TIMEOUT_MS = 25000
Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)

# How long a one-off read of the page may take to come out whole.
READ_TIMEOUT = 60


class PartialRead(NotYet):
    """A read that did not come to its end; its text says which call failed and why."""


def _call(what, fn, *args):
    try:
        return fn(*args)
    except GLib.Error as e:
        raise PartialRead("%s: %s" % (what, e.message)) from None


def _children(acc, what):
    count = _call("the child count of " + what, acc.get_child_count)
    out = []
    for i in range(count):
        child = _call("child %d of %s" % (i, what), acc.get_child_at_index, i)
        if child is None:
            raise PartialRead("child %d of %d of %s: gone" % (i, count, what))
        out.append(child)
    return out


def _text(acc, what):
    """The object's text, or None for an object without the text interface."""
    if acc.get_text_iface() is None:
        # A failed look at the interfaces also says "not text"; only an answer is kept.
        if not acc.cached_properties & Atspi.Cache.INTERFACES:
            raise PartialRead("the interfaces of %s: no answer" % what)
        return None
    return _call("the text of " + what, Atspi.Text.get_text, acc, 0, -1)


def _label_texts(acc, what):
    """Texts of the objects that label acc: a checkbox's <label for> shows up as a
    relation whose target has no name of its own, only text."""
    out = []
    for rel in _call("the relations of " + what, acc.get_relation_set) or []:
        if rel.get_relation_type() != Atspi.RelationType.LABELLED_BY:
            continue
        for i in range(rel.get_n_targets()):
            target = rel.get_target(i)
            label = "a label of " + what
            out += [s for s in (_call("the name of " + label, target.get_name), _text(target, label)) if s]
    return out


def extents(acc, what):
    """(x, y, width, height) of the object on the screen, through its Component
    interface; for an object inside a box that scrolls, where it stands, shown or not."""
    rect = _call("the extents of " + what, Atspi.Component.get_extents, acc, Atspi.CoordType.SCREEN)
    return rect.x, rect.y, rect.width, rect.height


def complete(read, timeout=READ_TIMEOUT, what="a complete read of the page"):
    """read()'s result, read again after each PartialRead until one comes out whole."""
    return wait_for(lambda: (read(),), timeout, 0.2, what)[0]


def _frames_titled(title):
    desktop = Atspi.get_desktop(0)
    found = []
    for app in _children(desktop, "the desktop"):
        for frame in _children(app, "an application"):
            if _call("the name of a top-level object", frame.get_name) == title:
                found.append((app, frame))
    return found


def frames_titled(title=TITLE, timeout=READ_TIMEOUT):
    """(application, frame) for every top-level frame on the desktop with that title,
    from a read of every application that came out whole."""
    return complete(lambda: _frames_titled(title), timeout, "a complete read of the desktop's applications")


class Node:
    """One object of the page as read at one moment, with its children's references."""

    def __init__(self, acc):
        self.acc = acc
        self.role = _call("the role of an object", acc.get_role_name)
        what = "[%s]" % self.role
        self.name = _call("the name of " + what, acc.get_name) or ""
        what = "[%s] %r" % (self.role, self.name)
        states = acc.get_state_set()
        # The library answers a failed or unanswered look at the states with "defunct"
        # alone, which a live object never shows.
        if states.contains(Atspi.StateType.DEFUNCT):
            raise PartialRead("the states of %s: gone or no answer" % what)
        self.enabled = states.contains(Atspi.StateType.ENABLED)
        self.checked = states.contains(Atspi.StateType.CHECKED)
        self.focused = states.contains(Atspi.StateType.FOCUSED)
        self.text = _text(acc, what)
        self.labels = _label_texts(acc, what) if self.role in ("check box", "entry", "spin button") else []
        self.children = _children(acc, what)

    def called(self, name):
        return self.name == name or name in self.labels

    def __repr__(self):
        return "[%s] %r %r" % (self.role, self.name, self.text)


# What a read of the page shows, from its nodes.

def find_in(nodes, role, name):
    for n in nodes:
        if n.role == role and n.called(name):
            return n
    return None


def buttons_in(nodes):
    """The toolbar as shown: {name: enabled} of every push button in view."""
    return {n.name: n.enabled for n in nodes if n.role == "push button"}


def texts_in(nodes):
    return [n.text for n in nodes if n.text]


def heading_in(nodes):
    """The heading of the step in view (the banner's title is no heading)."""
    heads = [n.text or n.name for n in nodes if n.role == "heading"]
    return heads[0] if heads else None


class Wizard:
    """The wizard in the window "main" of the installer process with this pid."""

    def __init__(self, pid, timeout=120):
        self.pid = pid
        self._last_click = None
        # Every text that a whole read of the page has shown so far: what the page showed
        # for a moment only (a log line before the done step hides the log) counts too.
        self.seen = set()

        def mine():
            for app, frame in _frames_titled(TITLE):
                if _call("the process of an application", app.get_process_id) == pid:
                    return frame
            return None
        self.frame = wait_for(mine, timeout, 0.25, "the window %r of process %d on the accessibility bus" % (TITLE, pid))

    def read(self):
        """One read of every object of the page in document order, or PartialRead.
        Hidden parts of the page are not in the tree, so this is what the window shows."""
        self.frame.clear_cache()
        out = []

        def walk(acc, depth):
            node = Node(acc)
            out.append(node)
            if depth > 60:
                return
            for child in node.children:
                walk(child, depth + 1)
        walk(self.frame, 0)
        self.seen.update(texts_in(out))
        return out

    def nodes(self, timeout=READ_TIMEOUT):
        """The page from a read that came out whole."""
        return complete(self.read, timeout)

    def until(self, test, timeout, what, show=None):
        """Waits until test(nodes) gives a true value on a whole read of the page and
        returns it. At the deadline the failure names what, with show(nodes) of the
        last whole read, and the last read's failure when it did not come out whole."""
        last = {}

        def look():
            try:
                nodes = self.read()
            except PartialRead:
                last["partial"] = True
                raise
            last.update(nodes=nodes, partial=False)
            return test(nodes)

        def described():
            if show is None or "nodes" not in last:
                return what
            return "%s (%s %s)" % (what, "at the last whole read:" if last["partial"] else "now", show(last["nodes"]))
        return wait_for(look, timeout, 0.2, described)

    def find(self, role, name, timeout=30):
        return self.until(lambda nodes: find_in(nodes, role, name), timeout, "%s %r" % (role, name))

    def buttons(self):
        return buttons_in(self.nodes())

    def texts(self):
        return texts_in(self.nodes())

    def heading(self):
        return heading_in(self.nodes())

    def wait_text(self, predicate_or_text, timeout=60, what=None):
        """Waits until one text of the page is the given text (or satisfies the given
        test) and returns it."""
        if callable(predicate_or_text):
            test = predicate_or_text
        else:
            def test(t):
                return t == predicate_or_text

        def look(nodes):
            for t in texts_in(nodes):
                if test(t):
                    return t
            return None
        return self.until(look, timeout, what or repr(predicate_or_text))

    def wait_heading(self, text, timeout=60):
        return self.until(lambda nodes: heading_in(nodes) == text, timeout, "the heading %r" % text,
                          lambda nodes: repr(heading_in(nodes)))

    def wait_buttons(self, expected, timeout=30):
        """Waits until the toolbar is exactly expected ({name: enabled})."""
        self.until(lambda nodes: buttons_in(nodes) == expected, timeout, "the toolbar %r" % (expected,),
                   lambda nodes: repr(buttons_in(nodes)))

    def enabled_button(self, name, timeout=30):
        """Waits for the enabled push button of that name."""
        def ready(nodes):
            for n in nodes:
                if n.role == "push button" and n.name == name and n.enabled:
                    return n
            return None
        return self.until(ready, timeout, "an enabled button %r" % name, lambda nodes: "buttons %r" % buttons_in(nodes))

    def press(self, name, timeout=30):
        """Presses the enabled push button of that name."""
        button = self.enabled_button(name, timeout)
        try:
            done = button.acc.queryAction().doAction(0)
        except GLib.Error as e:
            raise AssertionError("pressing the button %r: %s" % (name, e.message)) from None
        if not done:
            raise AssertionError("the button %r did not take the press" % name)

    def click(self, name, repeat=1, delay=120, timeout=30):
        """Clicks the enabled push button of that name with the X server's pointer, as
        a mouse does; repeat=2 is a double click, repeat=3 a triple click (delay ms
        apart, well inside the toolkit's double-click time), all at the same point."""
        self._click_middle(self.enabled_button(name, timeout), "the button %r" % name, repeat, delay)

    def click_on(self, role, name, timeout=30):
        """One click with the X server's pointer in the middle of the object of that role
        and name."""
        self._click_middle(self.find(role, name, timeout), "the %s %r" % (role, name), 1, 120)

    def _click_middle(self, node, what, repeat, delay):
        """Each call begins a click sequence of its own: where the last one clicked (a
        button at the same place) it clicks 10 px beside, beyond the toolkit's
        double-click distance (5 px), so that however soon it comes its first click
        counts as one."""
        x, y, width, height = extents(node.acc, what)
        if width <= 0 or height <= 0:
            raise AssertionError("%s has no extents on the screen" % what)
        x, y = x + width // 2, y + height // 2
        last = self._last_click
        if last and abs(x - last[0]) <= 5 and abs(y - last[1]) <= 5:
            x = last[0] + 10 if last[0] <= x else last[0] - 10
        self._last_click = (x, y)
        # "mousemove --sync" waits 15 s when the pointer is there already (the last click
        # may have been on a button at the same place): it starts from the far corner.
        subprocess.run(["xdotool", "mousemove", "1279", "1023",
                        "mousemove", "--sync", str(x), str(y),
                        "click", "--repeat", str(repeat), "--delay", str(delay), "1"], check=True, timeout=30)

    def _state_of(self, role, name, what, test, timeout):
        """Waits until the control of that role and name passes test(node)."""
        def look(nodes):
            n = find_in(nodes, role, name)
            return n is not None and test(n)
        self.until(look, timeout, what, lambda nodes: repr(find_in(nodes, role, name)))

    def tick(self, name, timeout=30):
        box = self.find("check box", name, timeout)
        if not box.checked:
            box.acc.queryAction().doAction(0)
        self._state_of("check box", name, "%r ticked" % name, lambda n: n.checked, timeout)

    def focus(self, role, name, x_window, timeout=30):
        """Gives the keyboard focus to the control of that role and name, with the X
        input focus on the X window x_window (without a window manager the keyboard
        would otherwise follow the pointer), so that real key events reach it."""
        subprocess.run(["xdotool", "windowfocus", "--sync", x_window], check=True, timeout=30)
        control = self.find(role, name, timeout)
        control.acc.queryComponent().grabFocus()
        self._state_of(role, name, "focus in %r" % name, lambda n: n.focused, timeout)

    def type_into(self, name, text, x_window, timeout=30):
        """Focuses the entry of that name, selects what it holds and types text over it
        with real key events."""
        self.focus("entry", name, x_window, timeout)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"], check=True, timeout=30)
        subprocess.run(["xdotool", "type", "--delay", "40", text], check=True, timeout=60)
        self._state_of("entry", name, "%r in %r" % (text, name), lambda n: n.text == text, timeout)

    def entry_text(self, name):
        return self.find("entry", name).text

    def dump(self):
        """The page's tree for a failure report; the reason instead when no read of it
        came out whole."""
        try:
            return "\n".join(repr(n) for n in self.nodes(30))
        except AssertionError as e:
            return str(e)
