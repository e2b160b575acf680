"""The desktop the suite runs in: a private X server, the accessibility bus inside the
session bus that dbus-run-session gave us, and the X-side look at windows
(title, map state, stacking, focus, screenshots)."""
import os
import re
import subprocess
import time

IMPORT = "/usr/bin/import"    # ImageMagick; another "import" or "convert" may come first on PATH
CONVERT = "/usr/bin/convert"
A11Y_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


class NotYet(Exception):
    """Raised by a predicate of wait_for whose look came to no answer this time (a read
    of the page that did not complete): it counts as not yet, and the last one is
    reported at the deadline."""


def wait_for(predicate, timeout, step=0.1, what=None):
    """Polls until predicate() gives a true value and returns it; raises after timeout.
    The failure names what was awaited: what, or what() when it is callable, which is
    asked only then, so that it can tell the state at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value, missed = predicate(), None
        except NotYet as e:
            value, missed = None, e
        if value:
            return value
        if time.monotonic() > deadline:
            text = what() if callable(what) else what or predicate
            if missed is not None:
                text = "%s; the last look came to no answer: %s" % (text, missed)
            raise AssertionError("timed out after %ss waiting for %s" % (timeout, text))
        time.sleep(step)


def run(argv, env=None, timeout=60, check=True):
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%s): %s" % (" ".join(argv), r.returncode, r.stderr.strip()))
    return r


class Desktop:
    """Xvfb on the given display number (ready once it reports the number through
    -displayfd), on its abstract socket only and never resetting (a reset drops the
    connections it has not set up yet), plus at-spi-bus-launcher on the current
    session bus. Afterwards os.environ carries DISPLAY, so that pyatspi, xdotool and
    the programs under test all reach this display and its accessibility bus."""

    def __init__(self, workdir, display):
        self.workdir = workdir
        self.processes = []
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", ":%d" % display, "-displayfd", str(write_fd), "-nolisten", "tcp", "-nolisten", "unix",
             "-nolock", "-noreset", "-screen", "0", "1280x1024x24"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(workdir, "xvfb.err"), "w"))
        self.processes.append(self.xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.xvfb.wait(30)
            raise RuntimeError("Xvfb did not start:\n" + open(os.path.join(workdir, "xvfb.err")).read())
        os.environ["DISPLAY"] = ":" + number
        os.environ.pop("WAYLAND_DISPLAY", None)
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        # Toolkits stay silent towards assistive technology when told to.
        os.environ.pop("NO_AT_BRIDGE", None)
        os.environ.pop("GTK_A11Y", None)

        self.a11y = subprocess.Popen([A11Y_LAUNCHER, "--launch-immediately"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(workdir, "a11y.err"), "w"))
        self.processes.append(self.a11y)
        # Asked without activation, so that the bus daemon starts no launcher of its own.
        wait_for(lambda: "true" in run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                        "--object-path", "/org/freedesktop/DBus", "--method",
                                        "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus"]).stdout,
                 30, what="the accessibility bus launcher")

    def close(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


# ---- X windows ----

def windows_named(ascii_part, pid=None):
    """Mapped top-level windows whose name holds ascii_part (xdotool cannot match the
    Chinese part of a title: it reads the COMPOUND_TEXT name)."""
    argv = ["xdotool", "search", "--all", "--onlyvisible"]
    if pid is not None:
        argv += ["--pid", str(pid)]
    r = run(argv + ["--name", ascii_part], check=False)
    return r.stdout.split() if r.returncode == 0 else []


def all_windows_named(ascii_part):
    """Like windows_named, mapped or not."""
    r = run(["xdotool", "search", "--name", ascii_part], check=False)
    return r.stdout.split() if r.returncode == 0 else []


def net_wm_name(window):
    r = run(["xprop", "-id", window, "_NET_WM_NAME"], env=dict(os.environ, LC_ALL="C.UTF-8"), check=False)
    text = r.stdout.strip()
    prefix = "_NET_WM_NAME(UTF8_STRING) = "
    if not text.startswith(prefix):
        return None
    return text[len(prefix):].strip('"')


def window_info(window):
    """xwininfo's fields: 'Map State', 'Width', 'Height', ..."""
    info = {}
    for line in run(["xwininfo", "-id", window]).stdout.splitlines():
        if ":" in line:
            key, value = line.split(":", 1)
            info[key.strip()] = value.strip()
    return info


def toplevel(window):
    """The child of the root window that holds window."""
    current = int(window, 0) if isinstance(window, str) else window
    while True:
        info = run(["xwininfo", "-children", "-id", str(current)]).stdout
        root = parent = None
        for line in info.splitlines():
            line = line.strip()
            if line.startswith("Root window id:"):
                root = int(line.split()[3], 16)
            elif line.startswith("Parent window id:"):
                parent = int(line.split()[3], 16)
        if parent is None or parent == root:
            return current
        current = parent


def stacking_order():
    """Top-level windows of the root, bottom first (xwininfo lists them top first)."""
    ids = []
    for line in run(["xwininfo", "-root", "-children"]).stdout.splitlines():
        line = line.strip()
        if line.startswith("0x"):
            ids.append(int(line.split()[0], 16))
    return list(reversed(ids))


def focused_window():
    return int(run(["xdotool", "getwindowfocus", "-f"]).stdout.strip())


def hold_key(key, seconds):
    """Holds key down for that long with real X key events, as a finger does; the X
    server auto-repeats it meanwhile (after 660 ms, 25 a second, by default)."""
    run(["xdotool", "keydown", key])
    try:
        time.sleep(seconds)
    finally:
        run(["xdotool", "keyup", key])


def presses_of_held_key(key, seconds):
    """How many presses of key a window of its own sees while key is held that long:
    more than one when the X server auto-repeats held keys. (The installer's window
    cannot be watched for them: its toolkit takes the key events in a form that other
    clients of the window then do not get.) Leaves the input focus on that window,
    which is gone afterwards."""
    name = "vt-key-repeat-probe"
    probe = subprocess.Popen(["stdbuf", "-oL", "xev", "-name", name, "-event", "keyboard"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        window = wait_for(lambda: (windows_named(name) or [None])[0], 30, 0.2, "the key probe's window")
        run(["xdotool", "windowfocus", "--sync", window])
        hold_key(key, seconds)
        time.sleep(0.3)
    finally:
        probe.terminate()
    out = probe.communicate(timeout=30)[0]
    return sum(1 for event in out.split("\n\n")
               if event.startswith("KeyPress event") and ", %s)" % key in event)


def _capture(window):
    return subprocess.run([IMPORT, "-window", window, "ppm:-"], capture_output=True, check=True, timeout=60).stdout


class Pixels:
    """A binary PPM capture, read: its size and its pixels, each `size` bytes."""

    def __init__(self, ppm):
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
        if not header:
            raise ValueError("not a binary PPM capture: %r" % ppm[:16])
        self.width, self.height, self.maxval = (int(f) for f in header.groups())
        self.size = 3 if self.maxval < 256 else 6
        self.data = ppm[header.end():header.end() + self.width * self.height * self.size]
        self.whole = len(self.data) == self.width * self.height * self.size

    def at(self, x, y):
        i = (y * self.width + x) * self.size
        return self.data[i:i + self.size]


def one_colour(ppm):
    """The colour of a binary PPM capture (as "#RRGGBB") when every pixel has it, else
    None: what a window shows before its view first paints is its toolkit's background
    alone."""
    image = Pixels(ppm)
    first = image.data[:image.size]
    if not image.whole or image.data != first * (image.width * image.height):
        return None
    samples = first if image.size == 3 else [int.from_bytes(first[i:i + 2], "big") for i in (0, 2, 4)]
    return "#" + "".join("%02X" % round(v * 255 / image.maxval) for v in samples)


def changed_around(before, after, box, width=6):
    """The share of the edge of box (x, y, width, height, in the captures' coordinates)
    along which some pixel up to `width` pixels outside it differs between two captures
    of one window: all of it where a focus ring is drawn around the box, none where
    nothing outside the box changed."""
    a, b = Pixels(before), Pixels(after)
    if not (a.whole and b.whole) or (a.width, a.height) != (b.width, b.height):
        raise ValueError("two whole captures of one size are compared, not %dx%d%s and %dx%d%s"
                         % (a.width, a.height, "" if a.whole else " cut short", b.width, b.height,
                            "" if b.whole else " cut short"))
    x, y, w, h = box
    if x - width < 0 or y - width < 0 or x + w + width > a.width or y + h + width > a.height:
        raise ValueError("%r and its surroundings do not fit in a capture of %dx%d" % (box, a.width, a.height))
    out = range(1, width + 1)
    edge = ([[(i, y - d) for d in out] for i in range(x, x + w)] +
            [[(i, y + h - 1 + d) for d in out] for i in range(x, x + w)] +
            [[(x - d, j) for d in out] for j in range(y, y + h)] +
            [[(x + w - 1 + d, j) for d in out] for j in range(y, y + h)])
    return sum(any(a.at(*p) != b.at(*p) for p in outward) for outward in edge) / len(edge)


class NotPainted(AssertionError):
    """A picture that could not be taken of a painted, settled window in time."""


def settled_capture(window, deadline=30.0):
    """(capture, None) once two captures in a row agree and show more than one colour:
    a page still painting its last change is not caught halfway, and a view that has
    not painted at all (its accessibility tree can be read before that) is never taken
    for a settled one. (last capture, why) when no such pair came within deadline
    seconds."""
    give_up = time.monotonic() + deadline
    previous = _capture(window)
    while True:
        time.sleep(0.3)
        current = _capture(window)
        colour = one_colour(current)
        if current == previous and colour is None:
            return current, None
        if time.monotonic() > give_up:
            if colour:
                return current, ("the window still showed one colour alone (%s) after %gs: the page had not painted"
                                 % (colour, deadline))
            return current, "the window still changed after %gs" % deadline
        previous = current


def screenshot(window, path, small=False, deadline=30.0, keep_blank=False):
    """The window's pixels as a PNG, from a settled capture (settled_capture). No time
    stamps are written, so the same picture gives the same file; small ones have a
    palette of 256 colours.

    Raises NotPainted, writing nothing, when the window did not settle within deadline
    seconds. With keep_blank (a picture for the logs of a case) the last capture is
    written all the same: under a name that ends in "-blank.png" when it shows one
    colour, and with a line that says so. Returns the path written."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    current, why = settled_capture(window, deadline)
    if why:
        if not keep_blank:
            raise NotPainted("picture %s not taken: %s" % (path, why))
        if one_colour(current):
            path = path[:-len(".png")] + "-blank.png" if path.endswith(".png") else path + "-blank"
        print("screenshot %s: %s" % (path, why), flush=True)
    reduce = ["-dither", "None", "-colors", "256"] if small else []
    target = ("PNG8:" if small else "") + path
    subprocess.run([CONVERT, "ppm:-", "-strip", *reduce, "-define", "png:exclude-chunks=date,time", target],
                   input=current, check=True, timeout=60)
    return path
