#!/usr/bin/python3
"""Real windows under a private X server and session bus.

The bridge probe (a small application on the web-view layer with its own page)
reports what its page saw of the bridge; the installer itself is checked for its
window and its single-instance handover. Runs as root without a display: it starts
Xvfb and a session bus itself and, where it may, a network namespace of its own so
that the installer's page cannot reach the network.

    test_window.py --probe PATH --setup PATH --drag-source PATH
"""
import argparse
import contextlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.dont_write_bytecode = True  # keeps the source tree clean
from x_display import release_display, reserve_display  # noqa: E402

ARGS = None
TITLE = "Valtorine Gateway 安装向导"
SEARCH = "Valtorine Gateway"  # xdotool cannot match the Chinese part
ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons", "32x32.png")
CONVERT = "/usr/bin/convert"  # the real ImageMagick, not a stand-in earlier on PATH
SCREEN = (1280, 1024)
# xdotool's "mousemove --sync" waits for the pointer to move, 15 s when it is there already,
# and the server keeps the pointer where the last case left it: it starts from the far
# corner, where no case points.
FROM_THE_CORNER = ["mousemove", str(SCREEN[0] - 1), str(SCREEN[1] - 1)]


def wait_for(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def start_x_server(log):
    """Xvfb on a display number of its own: returns the process, the number and the lock
    file that holds the number (the caller removes it once the server has ended).

    It never resets: a reset drops every connection whose set-up it has not read yet,
    so a program starting just as the last client left could not open the display.
    It listens on its abstract socket only, leaving the machine's /tmp/.X11-unix alone;
    unless this runs in a network namespace of its own, that name is shared with the
    machine, so a number whose abstract socket is taken is given up for the next."""
    number = 19
    while True:
        number, lock = reserve_display(number + 1)
        read_fd, write_fd = os.pipe()
        with open(log, "w") as err:
            xvfb = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-displayfd", str(write_fd), "-nolisten", "tcp", "-nolisten", "unix",
                 "-nolock", "-noreset", "-screen", "0", "%dx%dx24" % SCREEN],
                pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            ready = f.readline().strip()
        if ready:
            return xvfb, ready, lock
        # Its abstract socket is taken: the server has ended.
        xvfb.wait(30)
        release_display(lock)


class Display:
    """Xvfb plus a private home; the session bus comes from dbus-run-session."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vt-window-")
        for d in ("home", "data", "cache", "config", "runtime", "elsewhere"):
            os.makedirs(os.path.join(self.dir, d))
        os.chmod(os.path.join(self.dir, "runtime"), 0o700)
        self.xvfb, number, self.lock = start_x_server(os.path.join(self.dir, "xvfb.err"))
        self.env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "VALTORINE_LOG", "G_MESSAGES_DEBUG"):
            self.env.pop(name, None)
        self.env.update({
            "DISPLAY": ":" + number,
            "HOME": os.path.join(self.dir, "home"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "runtime"),
            "NO_COLOR": "1",
            "LC_ALL": "C.UTF-8",
        })

    def run(self, argv, **kw):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60, **kw)

    def start(self, argv, name, cwd=None, env=None):
        with open(os.path.join(self.dir, name + ".out"), "w") as out, \
                open(os.path.join(self.dir, name + ".err"), "w") as err:
            return subprocess.Popen(argv, env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, cwd=cwd or self.dir)

    def output(self, name, stream="out"):
        with open(os.path.join(self.dir, name + "." + stream)) as f:
            return f.read()

    def window_of(self, process, timeout=60):
        """The program's window; None once the program has ended or at the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            ended = process.poll() is not None
            r = self.run(["xdotool", "search", "--all", "--pid", str(process.pid), "--name", SEARCH])
            ids = r.stdout.split()
            if r.returncode == 0 and ids:
                return ids[0]
            if ended or time.monotonic() > deadline:
                return None
            time.sleep(0.2)

    def account(self, process, name):
        """For a failure message: whether the program still runs, and its standard error."""
        status = process.poll()
        state = "still running" if status is None else "ended with status %d" % status
        return "%s %s; its standard error:\n%s" % (name, state, self.output(name, "err"))

    def map_state(self, window):
        r = self.run(["xwininfo", "-id", window])
        for line in r.stdout.splitlines():
            if "Map State:" in line:
                return line.split(":", 1)[1].strip()
        return None

    def close(self):
        self.xvfb.terminate()
        try:
            self.xvfb.wait(10)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()
            self.xvfb.wait()
        release_display(self.lock)
        shutil.rmtree(self.dir, ignore_errors=True)


def stop(process):
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class WindowChecks:
    """What every window "main" must show; needs self.display and self.window."""

    def prop(self, *names):
        r = self.display.run(["xprop", "-id", self.window, *names])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_title(self):
        text = self.prop("_NET_WM_NAME")
        self.assertEqual(text.strip(), '_NET_WM_NAME(UTF8_STRING) = "%s"' % TITLE)

    def test_size_is_720_by_600(self):
        info = self.display.run(["xwininfo", "-id", self.window]).stdout
        self.assertIn("Width: 720\n", info)
        self.assertIn("Height: 600\n", info)

    def test_cannot_be_resized(self):
        hints = self.prop("WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 720 by 600", hints)
        self.assertIn("program specified maximum size: 720 by 600", hints)

    def test_icon_is_the_bundle_icon(self):
        text = self.prop("-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
        values = [int(v) for v in text.split("=", 1)[1].replace(",", " ").split()]
        self.assertEqual(values[:2], [32, 32])
        rgba = subprocess.run([CONVERT, ICON, "rgba:-"], capture_output=True, check=True).stdout
        argb = [(rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2]
                for i in range(0, len(rgba), 4)]
        self.assertEqual(values[2:], argb)


class BridgeProbe(WindowChecks, unittest.TestCase):
    """The layer's bridge, access list, events and single-instance handover. The
    window checks run after the page has loaded (its report has arrived), so the
    title check also shows that the page's own title is not copied."""

    @classmethod
    def setUpClass(cls):
        cls.display = DISPLAY
        # The layer's debug lines name each request the page makes.
        cls.first = cls.display.start([ARGS.probe], "probe", env={"G_MESSAGES_DEBUG": "vtfw"})
        cls.window = cls.display.window_of(cls.first)
        if cls.window:
            wait_for(lambda: cls.report_line() or cls.first.poll() is not None, 60)
        report = cls.report_line()
        if not cls.window or not report:
            why = cls.display.account(cls.first, "probe")
            stop(cls.first)
            raise AssertionError("the probe showed no window or no report: " + why)
        cls.obs = json.loads(report)

    @classmethod
    def tearDownClass(cls):
        stop(cls.first)

    @classmethod
    def report_line(cls):
        # Whole lines only: the probe may be writing the last one.
        for line in cls.display.output("probe").split("\n")[:-1]:
            if line.startswith("REPORT "):
                return line[len("REPORT "):]
        return None

    def test_commands_are_answered(self):
        o = self.obs
        self.assertNotIn("failure", o)
        cases = {
            "noargs": {"ok": {}},
            "echo": {"ok": {"a": 1, "s": '中文 "q" \\ \n', "nested": {"x": [1, 2.5, None, True]}}},
            "later": {"ok": {"v": 5}},
            "twice": {"ok": "first"},
            "dropped": {"err": "Command drop ended without an answer"},
            "unknown": {"err": "Command no_such_command not found"},
            "bad_answer": {"err": "the command answered with a value that is not JSON"},
        }
        for key, expected in cases.items():
            with self.subTest(key):
                self.assertEqual(o[key], expected)

    def test_a_name_is_read_whole(self):
        refused = 'not allowed: not in the access list of window "main"'
        # The names the page invokes, in its order, and the rejections it must receive.
        cases = [
            ("no\x00such", "Command no\x00such not found"),
            ("echo\x00x", "Command echo\x00x not found"),
            ("emit_now\x00", "Command emit_now\x00 not found"),
            ("event:emit\x00x", "Command event:emit\x00x " + refused),
            # No UTF-8 text holds a lone surrogate: the name comes back with U+FFFD in its place.
            ("emit_now\ud800x", "Command emit_now\ufffdx not found"),
        ]
        self.assertEqual(len(self.obs["cut_names"]), len(cases))
        for (cmd, error), answer in zip(cases, self.obs["cut_names"]):
            with self.subTest(repr(cmd)):
                self.assertEqual(answer, {"err": error})
        self.assertEqual(self.obs["cut_ran"], ["whole name"], "only the command named whole ran")
        # The layer's debug line shows each name whole too, a NUL as backslash and 0; cut,
        # "no\0such" would read as a request for "no".
        logged = self.display.output("probe") + self.display.output("probe", "err")
        for shown in ("no\\0such", "echo\\0x", "emit_now\\0", "event:emit\\0x"):
            with self.subTest(shown):
                self.assertIn('request %s from window "main"' % shown, logged)
        self.assertNotIn('request no from window', logged)

    def test_built_ins_follow_the_access_list(self):
        b = self.obs["builtin"]
        refused = 'not allowed: not in the access list of window "main"'
        for cmd in ("window:close", "window:set_title", "webview:create", "nothing:here"):
            with self.subTest(cmd):
                self.assertEqual(b[cmd], {"err": "Command %s %s" % (cmd, refused)})
        answered = {
            "window:show": None, "window:set_focus": None, "window:unminimize": None,
            "window:title": TITLE, "window:inner_size": {"width": 720, "height": 600},
            "window:is_resizable": False, "window:scale_factor": 1, "window:is_visible": True,
            "window:is_minimized": False, "app:name": "valtorine-setup", "app:version": "0.1.0",
            "app:identifier": "com.valtorine.setup.probe",
        }
        for cmd, value in answered.items():
            with self.subTest(cmd):
                self.assertEqual(b[cmd], {"ok": value})
        for cmd in ("image:from_rgba", "menu:new"):
            with self.subTest(cmd):
                self.assertEqual(b[cmd], {"err": "Command %s is allowed but not supported by this application" % cmd})
        self.assertEqual(self.obs["builtin_bad_args"],
                         {"err": "invalid args `event` for command `event:listen`: missing field `event`"})
        self.assertEqual(self.obs["builtin_other_window"], {"err": 'window "nowhere" not found'})

    def test_events_arrive_in_order_and_only_while_listened(self):
        o = self.obs
        self.assertEqual(o["early"], [2], "an event emitted before the subscription is lost")
        self.assertEqual(o["burst_answer"], {"ok": None})
        self.assertEqual(o["tick"], list(range(1000)), "a burst from a worker thread, in order, none lost")
        self.assertEqual(o["first_tick"], {"event": "tick", "payload": {"n": 0}})
        self.assertEqual(o["pair_a"], ["one"], "an unlistened handler hears no more")
        self.assertEqual(o["pair_b"], ["one", "two", {"three": ["中文\u2028"]}, "a\x00b"],
                         "a failing handler and a payload that is not JSON stop nothing else")

    def test_page_emits_through_built_ins(self):
        self.assertEqual(self.obs["emit_answer"], {"ok": None})
        self.assertEqual(self.obs["said"], [{"k": "v"}, 2])
        self.assertIn("invalid args `event` for command `event:emit`", self.obs["bad_event_name"]["err"])

    def test_zz_second_start_hands_over_and_exit_ends_with_status_0(self):
        # Without a window manager an iconify request does nothing, so the window is
        # withdrawn instead; the handover must bring it back either way.
        self.display.run(["xdotool", "windowunmap", "--sync", self.window])
        self.assertEqual(self.display.map_state(self.window), "IsUnMapped")
        elsewhere = os.path.join(self.display.dir, "elsewhere")
        second = self.display.run([ARGS.probe, "--some-option", "two words"], cwd=elsewhere)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("REPORT", second.stdout, "the second process shows no page")
        self.assertEqual(wait_for(lambda: self.display.map_state(self.window) == "IsViewable", 10) and
                         self.display.map_state(self.window), "IsViewable")
        seconds = [l for l in self.display.output("probe").splitlines() if l.startswith("SECOND ")]
        self.assertEqual(seconds, ["SECOND %s %s" % (json.dumps([ARGS.probe, "--some-option", "two words"],
                                                                 separators=(",", ":")), elsewhere)])
        self.assertIsNone(self.first.poll(), "the first instance keeps running")

        # The native side asks the page, the page asks for the exit.
        third = self.display.run([ARGS.probe, "--exit"])
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertEqual(self.first.wait(30), 0)


class Installer(WindowChecks, unittest.TestCase):
    """The installer program: its window and its second start."""

    @classmethod
    def setUpClass(cls):
        cls.display = DISPLAY
        # The layer's debug line for each page request shows the embedded page at work.
        cls.first = cls.display.start([ARGS.setup], "setup", env={"VALTORINE_LOG": "info,vtfw=debug"})
        cls.window = cls.display.window_of(cls.first)
        if not cls.window:
            why = cls.display.account(cls.first, "setup")
            stop(cls.first)
            raise AssertionError("the installer showed no window: " + why)

    @classmethod
    def tearDownClass(cls):
        stop(cls.first)

    def test_page_runs_and_asks_the_backend(self):
        line = 'DEBUG vtfw: request check_system from window "main"'
        self.assertTrue(wait_for(lambda: line in self.display.output("setup", "err"), 30),
                        self.display.output("setup", "err"))

    def test_second_start_raises_the_window_and_ends_with_status_0(self):
        self.display.run(["xdotool", "windowunmap", "--sync", self.window])
        self.assertEqual(self.display.map_state(self.window), "IsUnMapped")
        second = self.display.run([ARGS.setup, "--ignored", "file.txt"],
                                  cwd=os.path.join(self.display.dir, "elsewhere"))
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(" INFO valtorine_setup: Valtorine Setup v0.1.0\n", second.stderr)
        self.assertTrue(wait_for(lambda: self.display.map_state(self.window) == "IsViewable", 10),
                        "the first window is shown again")
        self.assertIsNone(self.first.poll(), "the first instance keeps running")


FOREIGN_PAGE = """<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>foreign</title></head><body><p>not the probe</p><script>
// Whatever this page can reach of the bridge, it uses.
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vtfw;
if (window.HostBridge) HostBridge.core.invoke('foreign', { href: location.href, via: 'bridge' });
if (channel) channel.postMessage(['foreign', 1, 'foreign', JSON.stringify({ href: location.href, via: 'channel' })]);
</script></body></html>
"""


class ForeignServer:
    """A loopback web server whose every page is the foreign page; it notes each path asked for."""

    def __init__(self):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                body = FOREIGN_PAGE.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Navigation(unittest.TestCase):
    """The window stays on the application's own page: whatever the page tries, and
    whatever is dropped onto the window, no other page replaces it or joins it, and
    no other page ever reaches a command. Each case starts the probe afresh."""

    OWN_PAGE = "vtfw://localhost/index.html"
    # The page's layout: a text field across the top 200 pixels, the rest a plain area.
    FIELD = (360, 100)
    AREA = (360, 400)

    @classmethod
    def setUpClass(cls):
        cls.display = DISPLAY
        cls.server = ForeignServer()
        cls.foreign_file = os.path.join(cls.display.dir, "foreign.html")
        with open(cls.foreign_file, "w") as f:
            f.write(FOREIGN_PAGE)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def lines(self, name, prefix):
        return [l[len(prefix):] for l in self.display.output(name).split("\n")[:-1] if l.startswith(prefix)]

    def start_probe(self, case, name, started):
        probe = self.display.start([ARGS.probe], name,
                                   env={"VT_PROBE_CASE": case, "VT_PROBE_FOREIGN": self.server.base})
        started.callback(stop, probe)
        window = self.display.window_of(probe)
        if window:
            wait_for(lambda: self.lines(name, "READY") or probe.poll() is not None, 60)
        ready = self.lines(name, "READY")
        if not window or not ready:
            self.fail("the probe showed no window or was not ready: " + self.display.account(probe, name))
        return probe, window

    def click(self, window, point):
        self.display.run(["xdotool", *FROM_THE_CORNER,
                          "mousemove", "--sync", "--window", window, str(point[0]), str(point[1]), "click", "1"])

    def drag(self, uri, window, point, name, started):
        """A real X drag from the drag source onto the point of the window."""
        source = self.display.start([ARGS.drag_source, uri], name + "-source")
        started.callback(stop, source)
        wait_for(lambda: self.lines(name + "-source", "READY ") or source.poll() is not None, 30)
        ready = self.lines(name + "-source", "READY ")
        self.assertTrue(ready, self.display.account(source, name + "-source"))
        source_window = ready[0]
        self.display.run(["xdotool", "windowmove", "--sync", source_window, "1000", "700"])
        x, y = point
        self.display.run(["xdotool", *FROM_THE_CORNER, "mousemove", "--sync", "--window", source_window, "80", "80",
                          "mousedown", "1", "sleep", "0.2",
                          "mousemove", "--sync", "--window", source_window, "100", "100", "sleep", "0.2",
                          "mousemove", "--sync", "--window", source_window, "120", "120", "sleep", "0.2",
                          "mousemove", "--sync", "--window", window, str(x - 30), str(y - 30), "sleep", "0.3",
                          "mousemove", "--sync", "--window", window, str(x), str(y), "sleep", "0.5"])
        pointer = dict(l.split("=", 1) for l in
                       self.display.run(["xdotool", "getmouselocation", "--shell"]).stdout.split())
        self.display.run(["xdotool", "mouseup", "1"])
        outcome = wait_for(lambda: [l for l in self.display.output(name + "-source").splitlines()
                                    if l in ("DRAG END", "DRAG FAILED")], 10)
        # Without these the drop never happened and the case would show nothing.
        self.assertIn("DRAG BEGIN", self.display.output(name + "-source").splitlines(), "the drag did not start")
        info = self.display.run(["xwininfo", "-id", window]).stdout
        corner = [int(l.split(":")[1]) for l in info.splitlines() if "Absolute upper-left" in l]
        self.assertEqual([int(pointer["X"]), int(pointer["Y"])], [corner[0] + x, corner[1] + y],
                         "the pointer was not over the window when released")
        self.assertTrue(outcome, "the drag did not end")

    def test_stays_on_its_own_page(self):
        dropped = self.server.base + "dropped.html"
        cases = [
            # case (what the page tries), what the test does once the page is ready, what it drops
            ("location", None, None),
            ("form", None, None),
            ("frame", None, None),
            ("link", "click", None),
            ("link_new_window", "click", None),
            ("window_open", "click", None),
            ("window_open_here", "click", None),
            ("drop_uri", "drag", dropped),
            ("drop_file", "drag", "file://" + self.foreign_file),
            ("drop_on_field", "drag", dropped),
        ]
        for case, action, uri in cases:
            # Each probe ends with its case: the next start must not hand over to it.
            with self.subTest(case), contextlib.ExitStack() as started:
                name = "nav-" + case
                seen = len(self.server.requests)
                probe, window = self.start_probe(case, name, started)
                if action == "click":
                    self.click(window, self.AREA)
                elif action == "drag":
                    self.drag(uri, window, self.FIELD if case == "drop_on_field" else self.AREA, name, started)
                # A foreign page that got in says so at once; give it the time to.
                wait_for(lambda: self.lines(name, "FOREIGN "), 3)
                asked = self.display.run([ARGS.probe, "--state"])
                self.assertEqual(asked.returncode, 0, asked.stderr)
                report = wait_for(lambda: self.lines(name, "REPORT "), 10)
                self.assertEqual(self.lines(name, "FOREIGN "), [], "a foreign page ran a command")
                self.assertEqual(self.server.requests[seen:], [], "a foreign page was loaded")
                self.assertTrue(report, "the probe page is gone:\n" + self.display.output(name, "err"))
                state = json.loads(report[0])
                self.assertEqual(state["href"], self.OWN_PAGE)
                self.assertEqual(state["input"], "", "the drop changed the page")
                self.assertEqual(state["clicks"], 1 if action == "click" else 0, "the click did not arrive")
                self.assertIsNone(probe.poll(), "the probe keeps running")


DISPLAY = None


def main():
    global ARGS, DISPLAY
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--drag-source", required=True)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    ARGS, rest = parser.parse_known_args()
    if not ARGS.inside:
        # A network namespace (when allowed) and a session bus of its own. Services the bus
        # starts (the accessibility bus) inherit its environment: give them a home of their own.
        bus_home = tempfile.mkdtemp(prefix="vt-window-bus-")
        os.environ.update({"HOME": bus_home, "XDG_CACHE_HOME": os.path.join(bus_home, "cache"),
                           "XDG_CONFIG_HOME": os.path.join(bus_home, "config"),
                           "XDG_DATA_HOME": os.path.join(bus_home, "data"), "VT_WINDOW_BUS_HOME": bus_home})
        wrapper = ["dbus-run-session", "--"]
        if os.geteuid() == 0 and subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
            wrapper = ["unshare", "-n", "--"] + wrapper
        os.execvp(wrapper[0], wrapper + [sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:])
    ARGS.probe, ARGS.setup = os.path.abspath(ARGS.probe), os.path.abspath(ARGS.setup)
    ARGS.drag_source = os.path.abspath(ARGS.drag_source)
    if os.geteuid() == 0:
        # A new network namespace starts with its loopback down; the foreign pages live there.
        subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True)
    for program in (ARGS.probe, ARGS.setup, ARGS.drag_source):
        if not os.access(program, os.X_OK):
            sys.exit("not built: " + program)
    DISPLAY = Display()
    try:
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    finally:
        DISPLAY.close()
        shutil.rmtree(os.environ.get("VT_WINDOW_BUS_HOME", ""), ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
