#!/usr/bin/python3
"""End to end in the real window: the built installer under Xvfb and a private session
bus, driven through the accessibility bus, installing real .deb packages made at test
time, with the install script run for real by a stand-in pkexec.

    e2e.py --case NAME --program PATH --online-program PATH --support DIR
           [--online-port PORT] [--artifacts DIR] [--shots DIR]

NAME is one of: offline, online, failure, cancel, double-click, triple-click, double-enter,
double-space, double-next, held-keys, single-instance. The online test
build is the program with https://127.0.0.1:PORT/manifest.json (--online-port) as
its manifest endpoint; the suite serves that manifest and the packages itself.

Isolation, from the outside in:
  1. a network namespace with only loopback: nothing leaves the machine, and the fixed
     port of the online test build is free in every case; a PID namespace, so that
     nothing started here outlives the case;
  2. a mount namespace in which /opt is a test folder and /run an empty tmpfs. The
     installer, its install script (through tests/support/fake-pkexec, which binds the
     same folder over /opt once more) and the launched gateway all see that one /opt,
     so the installer's own launcher check, its template copies and launch_app read
     what the script installed, and the machine's /opt is never written;
  3. dbus-run-session, then Xvfb (on its abstract socket only, with a private
     /tmp/.X11-unix all the same) and the accessibility bus started here, with a
     home and runtime folder of their own;
  4. a temporary HOME and TMPDIR for the installer.
It needs root (the namespaces); without it, it reports a skip (status 77).
"""
import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.dont_write_bytecode = True  # keeps the source tree clean

import desktop  # noqa: E402
import fixtures as fx  # noqa: E402
from desktop import wait_for  # noqa: E402
from x_display import release_display, reserve_display  # noqa: E402

SKIP = 77
TITLE = "Valtorine Gateway 安装向导"
INSTALL_ROOT = "/opt/valtorine-gateway"
VERSION_LINE = " INFO valtorine_setup: Valtorine Setup v0.1.0\n"
LAUNCH_ENV = {"GDK_BACKEND": "x11", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
              "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "LIBGL_ALWAYS_SOFTWARE": "1"}
ENV_PREFIX = "env " + " ".join("%s=%s" % kv for kv in LAUNCH_ENV.items())
# A sanitizer build prints these on a fault, and nothing else does; every case fails on
# one in an installer's standard error. Leaks are not looked for: the installer ends
# through _Exit, before LeakSanitizer would look, and made to look it finds only what
# fontconfig, GLib and JavaScriptCore keep.
SANITIZER_REPORT = re.compile(r"^\S+: runtime error: |==[0-9]+==(ERROR|WARNING): [A-Za-z]+Sanitizer", re.M)
SANITIZER_ENV = {"UBSAN_OPTIONS": "print_stacktrace=1", "ASAN_OPTIONS": "detect_leaks=0"}

CASES = {}


def case(name):
    def register(fn):
        CASES[name] = fn
        return fn
    return register


def eq(actual, expected, what=""):
    if actual != expected:
        raise AssertionError("%s\n  expected: %r\n  actual:   %r" % (what, expected, actual))


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def read(path):
    with open(path) as f:
        return f.read()


def human_size(n):
    """The backend's own size text in its log lines (1024-based, ties to even)."""
    kb = n / 1024
    mb = kb / 1024
    gb = mb / 1024
    if gb >= 1:
        return "%s GB" % format(gb, ".2f")
    if mb >= 1:
        return "%s MB" % format(mb, ".2f")
    return "%s KB" % format(kb, ".0f")


# ---- one case's world ----

class World:
    """The folders of one case, the stand-in tools and the programs started in it."""

    def __init__(self, work, args):
        self.work = work
        self.args = args
        self.home = os.path.join(work, "home")
        self.tmp = os.path.join(work, "tmp")
        self.bin = os.path.join(work, "bin")
        self.stubs = os.path.join(work, "stubs")
        self.opt = os.path.join(work, "opt")
        self.calls = os.path.join(work, "package-tool-calls.log")
        self.gate = os.path.join(work, "password-dialog")
        self.launch_record = os.path.join(work, "launcher-record")
        self.cache = os.path.join(self.home, ".cache", "valtorine-setup")
        runtime = os.path.join(work, "runtime")
        for d in (self.home, self.tmp, self.bin, self.stubs, runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(runtime, 0o700)
        shutil.copy(os.path.join(args.support, "fake-pkexec"), os.path.join(self.bin, "pkexec"))
        os.chmod(os.path.join(self.bin, "pkexec"), 0o755)
        fx.stubs(self.stubs, self.calls, self.gate)
        self.programs = []
        self.env = dict(os.environ)
        for name in ["XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "VALTORINE_LOG", "SSL_CERT_FILE",
                     "SSL_CERT_DIR", "G_MESSAGES_DEBUG", "VT_SANDBOX_RUN"] + list(LAUNCH_ENV):
            self.env.pop(name, None)
        self.env.update({
            "HOME": self.home,
            "TMPDIR": self.tmp,
            "XDG_RUNTIME_DIR": runtime,
            "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "NO_COLOR": "1",
            "LC_ALL": "C.UTF-8",
            # Mesa finds its shader cache through the password database, not HOME.
            "MESA_SHADER_CACHE_DIR": os.path.join(self.home, ".cache", "mesa_shader_cache"),
            "VT_SANDBOX_OPT": self.opt,
            "VT_SANDBOX_STUBS": self.stubs,
            **SANITIZER_ENV,
        })

    def start(self, program, name, env=None, args=(), cwd=None):
        p = Program(self, program, name, env, args, cwd)
        self.programs.append(p)
        return p

    def cached(self):
        """Everything in the download cache: package files only (the web view keeps its
        own caches elsewhere)."""
        return fx.tree(self.cache)

    def run_dirs(self):
        return sorted(os.path.dirname(p) for p in glob.glob(os.path.join(self.tmp, "*", "valtorine-install.sh")))

    def open_gate(self):
        wait_for(lambda: os.path.exists(self.gate + ".waiting"), 180, 0.2,
                 "the install script to reach the package manager")
        return lambda: open(self.gate, "w").close()

    def close(self):
        for p in self.programs:
            p.stop()

    def sanitizer_reports(self):
        """Each program's standard error from its first sanitizer report on."""
        reports = []
        for p in self.programs:
            text = p.stderr()
            found = SANITIZER_REPORT.search(text)
            if found:
                reports.append("%s:\n%s" % (p.name, text[text.rfind("\n", 0, found.start()) + 1:]))
        return "\n".join(reports)


class Program:
    """One start of the installer, in its own process group."""

    def __init__(self, world, program, name, env, args, cwd):
        self.world = world
        self.name = name
        self.out_path = os.path.join(world.work, name + ".out")
        self.err_path = os.path.join(world.work, name + ".err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.popen = subprocess.Popen([program, *args], env=dict(world.env, **(env or {})),
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                          cwd=cwd or world.work, start_new_session=True)
        self.pid = self.popen.pid
        self._wizard = None
        self._window = None

    def stderr(self):
        return read(self.err_path)

    def wizard(self):
        if self._wizard is None:
            import wizard
            try:
                self._wizard = wizard.Wizard(self.pid)
            except AssertionError as e:
                raise AssertionError("%s\n%s exited with %r; its standard error:\n%s"
                                     % (e, self.name, self.popen.poll(), self.stderr())) from None
        return self._wizard

    def window(self):
        """The X window "main": found by the ASCII part of its title and this process,
        then checked for the whole title and the window's size."""
        if self._window is None:
            def find():
                for w in desktop.windows_named("Valtorine Gateway", self.pid):
                    if desktop.net_wm_name(w) == TITLE:
                        return w
                return None
            self._window = wait_for(find, 60, 0.2, "the X window of %s" % self.name)
            info = desktop.window_info(self._window)
            eq((info.get("Width"), info.get("Height")), ("720", "600"), "the window's size")
        return self._window

    def screenshot(self, path, small=False, keep_blank=True):
        """A picture of the window for the case's artifacts: one that never painted is
        kept all the same, named as blank (see desktop.screenshot)."""
        return desktop.screenshot(self.window(), path, small=small, keep_blank=keep_blank)

    def wait_exit(self, timeout):
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s still runs after %ss" % (self.name, timeout)) from None

    def stop(self):
        if self.popen.poll() is None:
            os.killpg(self.pid, signal.SIGTERM)
            try:
                self.popen.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, signal.SIGKILL)
                self.popen.wait()


# ---- what a user does and sees ----

def wait_buttons(w, expected, timeout=30):
    w.wait_buttons(expected, timeout)


def shot(program, args, name, take=True):
    """One of the README's screenshots, when they are being made: only of a painted page,
    or the case fails."""
    if args.shots and take:
        program.screenshot(os.path.join(args.shots, name + ".png"), small=True, keep_blank=False)


def walk_to_install(program, args, port=None, shots=False, start=None):
    """Welcome, consent, location and port, then "开始安装" (pressed through its action,
    or by start(wizard)); leaves the page on the progress step."""
    w = program.wizard()
    w.wait_heading("欢迎使用 Valtorine")
    wait_buttons(w, {"上一步": True, "下一步": True, "关闭": True})
    shot(program, args, "1-welcome", shots)

    w.press("下一步")
    w.wait_heading("免责声明")
    wait_buttons(w, {"上一步": True, "下一步": False})
    w.tick("我已阅读并同意上述声明")
    wait_buttons(w, {"上一步": True, "下一步": True})
    shot(program, args, "2-disclaimer", shots)

    w.press("下一步")
    w.wait_heading("确认安装位置")
    wait_buttons(w, {"上一步": True, "开始安装": True})
    eq(w.entry_text("安装路径"), INSTALL_ROOT + "  (需管理员密码)", "the install path field")
    eq(w.entry_text("Gateway 端口"), "18789", "the port field's default")
    if port is not None:
        w.type_into("Gateway 端口", str(port), program.window())
    shot(program, args, "3-location", shots)

    if start is None:
        w.press("开始安装")
    else:
        start(w)
    wait_buttons(w, {"取消": True})
    w.wait_text("正在执行系统安装（deb）…")
    return w


def expect_texts(w, lines, what):
    """Every line is one text of the page as it shows now (waits for the last)."""
    w.wait_text(lines[-1], 60, "%s: %r" % (what, lines[-1]))
    shown = w.texts()
    missing = [line for line in lines if line not in shown]
    check(not missing, "%s: not shown: %r\nthe page shows:\n%s" % (what, missing, "\n".join(shown)))
    return shown


def page_size(n):
    """The page's own size text (its task rows)."""
    for unit, scale, digits in (("GB", 1 << 30, 2), ("MB", 1 << 20, 1), ("KB", 1 << 10, 1)):
        if n >= scale:
            return "%.*f %s" % (digits, n / scale, unit)
    return "%d B" % n


def task_row(shown, name_line):
    """(status symbol, meta text) of the task row whose name line is name_line."""
    i = shown.index(name_line) if name_line in shown else None
    check(i is not None and 0 < i < len(shown) - 1, "a task row %r: %r" % (name_line, shown))
    return shown[i - 1], shown[i + 1]


def overall(shown):
    """The overall progress label, which follows its caption."""
    check("总体进度" in shown, "the overall progress row: %r" % shown)
    return shown[shown.index("总体进度") + 1]


def privileged_step_lines(world, files):
    """The lines the page shows while the install script runs (the script's own output
    reaches it only afterwards)."""
    run_dirs = world.run_dirs()
    eq(len(run_dirs), 1, "one private run folder in TMPDIR")
    run_dir = run_dirs[0]
    eq(os.stat(run_dir).st_mode & 0o777, 0o700, "the run folder's mode")
    script = os.path.join(run_dir, "valtorine-install.sh")
    lines = ["  [复制] %s → %s" % (os.path.join(world.cache, f), os.path.join(run_dir, f)) for f in files]
    lines += ["┌─ 系统安装阶段 ─", "│ 正在调用 pkexec 弹出管理员密码框（PolicyKit）", "└─────────────────",
              "  [脚本] 已写 %s (%d bytes)" % (script, os.path.getsize(script))]
    return run_dir, lines


def finish_successfully(program, world, run_dir, files, release):
    """Lets the install script go on and reads the done page."""
    release()
    w = program.wizard()
    w.wait_text("安装完成！", 120)
    for text in ["Valtorine 已以 deb 包形式安装到 /opt/valtorine-gateway。", "📁 " + INSTALL_ROOT,
                 "点击下方「立即启动」按钮启动 Gateway 控制台。", "✓"]:
        w.wait_text(text, 10)
    wait_buttons(w, {"立即启动": True, "关闭": True})
    done_step_focus(program, "安装完成！", "立即启动")
    log = read(os.path.join(run_dir, "valtorine-setup-install.log"))
    check("VERIFY_OK: deb 模式 - /opt/valtorine-gateway/launcher 已就位" in log, "the script's log:\n" + log)
    staged = " ".join(os.path.join(run_dir, f) for f in files)
    check("apt-get install -y --reinstall --allow-downgrades %s\n" % staged in read(world.calls),
          "the package manager got the staged copies:\n" + read(world.calls))
    check(" INFO valtorine_setup: Setup (deb) 完成: %d → /opt/valtorine-gateway\n" % len(files) in program.stderr(),
          "the completion line on standard error:\n" + program.stderr())


def check_user_files(world, program, port):
    home = world.home
    lk = os.path.join(home, ".larkspin")
    token = read(os.path.join(lk, "admin-token"))
    check(re.fullmatch("[0-9a-f]{48}", token) and token != OLD_TOKEN,
          "a fresh token of 48 lower-case hex digits: %r" % token)
    eq(read(os.path.join(lk, ".local-token")), token, "both token files hold the token")
    for f in ("larkspin.json", "admin-token", ".local-token"):
        eq(oct(os.stat(os.path.join(lk, f)).st_mode & 0o777), "0o600", "the mode of ~/.larkspin/" + f)
    config = json.loads(read(os.path.join(lk, "larkspin.json")))
    eq((config["gateway"]["port"], config["canvasHost"]["port"]), (port, port), "the ports in larkspin.json")
    eq(config["gateway"]["auth"]["token"], token, "the token in larkspin.json")
    eq(config["skills"], {"load": {"extraDirs": [INSTALL_ROOT + "/skills"]}, "enabled": True}, "the skills object")
    eq(list(config["skills"]), ["load", "enabled"], "load comes first in skills")
    eq(read(os.path.join(lk, "setup-config.json")), '{\n  "gatewayPort": %d\n}' % port, "setup-config.json")
    check(not os.path.exists(os.path.join(lk, "accounts.json")), "accounts.json is removed")
    eq(fx.tree(os.path.join(lk, "workspace")), {"AGENTS.md": fx.AGENTS_MD.encode(), "SOUL.md": fx.SOUL_MD.encode()},
       "the workspace templates")
    eq(fx.tree(os.path.join(lk, "canvas")), {"valtorine.html": fx.CANVAS_HTML.encode()}, "the canvas page")
    check(all(token not in t for t in program.wizard().seen) and token not in program.stderr(),
          "the token shows nowhere on the page or in the diagnostic log")

    desk = os.path.join(home, "Desktop")
    menu = os.path.join(home, ".local", "share", "applications")
    eq(sorted(os.listdir(desk)), ["valtorine-gateway.desktop", "valtorine.desktop"], "the desktop folder")
    eq(sorted(os.listdir(menu)), ["valtorine-gateway.desktop", "valtorine-next.desktop"], "the menu folder")
    for path, execs in [(os.path.join(desk, "valtorine-gateway.desktop"), INSTALL_ROOT + "/launcher"),
                        (os.path.join(menu, "valtorine-gateway.desktop"), INSTALL_ROOT + "/launcher"),
                        (os.path.join(desk, "valtorine.desktop"), "/opt/valtorine-next/valtorine-next --ensure-launcher"),
                        (os.path.join(menu, "valtorine-next.desktop"),
                         "/opt/valtorine-next/valtorine-next --ensure-launcher")]:
        check("\nExec=%s %s\n" % (ENV_PREFIX, execs) in read(path), "the Exec line of " + path)
    for f in os.listdir(desk):
        eq(oct(os.stat(os.path.join(desk, f)).st_mode & 0o777), "0o755", "the desktop entry's mode: " + f)
    icons = os.path.join(home, ".local", "share", "icons", "hicolor")
    got = {k: v for k, v in fx.tree(icons).items() if k.endswith(".png")}
    eq(got, dict(fx.GATEWAY_ICONS, **fx.CLIENT_ICONS), "the user's hicolor icons")


def launch_and_exit(program, world):
    """"立即启动": the launcher runs with the four variables and no arguments, and the
    installer ends with status 0."""
    program.wizard().press("立即启动")
    wait_for(lambda: os.path.exists(world.launch_record), 60, 0.2, "the launcher to run")
    lines = read(world.launch_record).splitlines()
    eq(lines[0], "argc=0", "the launcher's arguments")
    env = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
    eq({k: env.get(k) for k in LAUNCH_ENV}, LAUNCH_ENV, "the launcher's added environment")
    eq(env.get("HOME"), world.home, "the launcher inherits the installer's environment")
    eq(program.wait_exit(30), 0, "the installer's exit status after the launch")


OLD_TOKEN = "0123456789abcdef" * 3


def seed_home(world):
    """What an earlier installation left: an accounts file, token files open to all
    and old shortcuts."""
    fx.write(os.path.join(world.home, ".larkspin", "accounts.json"), '{"admin": {}}')
    for f in ("admin-token", ".local-token"):
        fx.write(os.path.join(world.home, ".larkspin", f), OLD_TOKEN, 0o644)
    fx.write(os.path.join(world.home, "Desktop", "瓦托林.desktop"), "[Desktop Entry]\n")
    fx.write(os.path.join(world.home, ".local", "share", "applications", "Valtorine.desktop"), "[Desktop Entry]\n")


def verified_line(data):
    return "  [校验] sha256 通过 %s…" % fx.sha256(data)[:16]


# ---- the cases ----

def offline_bundle(world, args):
    """The program in a bundle folder with both packages and its manifest beside it;
    returns the program's path and the two packages' bytes."""
    gw = fx.gateway_deb(world.work, world.launch_record)
    cl = fx.client_deb(world.work)
    doc = fx.manifest("9.8.7", "https://127.0.0.1:9/never-used/", [
        fx.package_entry("valtorine-gateway", fx.GATEWAY_FILE, gw, "Valtorine Gateway 网关"),
        fx.package_entry("valtorine-next", fx.CLIENT_FILE, cl, "Valtorine 桌面终端"),
        fx.package_entry("valtorine-rpm", "valtorine.rpm", b"rpm", "rpm only", modes=("rpm",)),
    ])
    program_path = fx.bundle(world.work, args.program, "bundle", {fx.GATEWAY_FILE: gw, fx.CLIENT_FILE: cl}, doc)
    return program_path, gw, cl


@case("offline")
def offline(world, args):
    program_path, gw, cl = offline_bundle(world, args)
    packages_dir = os.path.join(os.path.dirname(program_path), "packages")
    seed_home(world)

    p = world.start(program_path, "offline")
    w = walk_to_install(p, args, port=8080)
    release = world.open_gate()
    run_dir, step_lines = privileged_step_lines(world, [fx.GATEWAY_FILE, fx.CLIENT_FILE])
    shown = expect_texts(w, [
        "[模式] deb（同机）：将安装 valtorine-gateway + valtorine-next",
        "[模式] 离线 deb 安装（检测到 packages/ 目录: %s）" % packages_dir,
        "[清单] version=9.8.7  共 2 个 deb 包  合计 %s" % human_size(len(gw) + len(cl)),
        "── [1/2] valtorine-gateway (%s) ──" % human_size(len(gw)),
        "  [离线] 从 packages/%s 复制" % fx.GATEWAY_FILE,
        verified_line(gw),
        "── [2/2] valtorine-next (%s) ──" % human_size(len(cl)),
        "  [离线] 从 packages/%s 复制" % fx.CLIENT_FILE,
        verified_line(cl),
        *step_lines,
        "请在弹出的密码框输入管理员密码...",
    ], "the progress page while the password dialog is open")
    eq(overall(shown), "65.0%", "the overall progress while the script runs")
    # Without a network the page has no manifest: no version, no rows.
    check("v—" in shown, "the banner shows no version offline")
    check(not any(t.startswith("valtorine-") for t in shown), "no task rows offline: %r" % shown)

    finish_successfully(p, world, run_dir, [fx.GATEWAY_FILE, fx.CLIENT_FILE], release)
    p.screenshot(os.path.join(args.artifacts, "offline-done.png"))
    eq(world.cached(), {fx.GATEWAY_FILE: gw, fx.CLIENT_FILE: cl}, "the download cache")
    check_user_files(world, p, 8080)
    launch_and_exit(p, world)


@case("online")
def online(world, args):
    from https_server import Resource, Server
    server = Server(world.work, args.online_port)
    try:
        # Large enough for many chunks; held halfway so that the row is seen filling.
        gw = fx.gateway_deb(world.work, world.launch_record, padding=1536 * 1024)
        cl = fx.client_deb(world.work)
        doc = fx.manifest("9.8.7", server.url("/pkgs/"), [
            fx.package_entry("valtorine-gateway", fx.GATEWAY_FILE, gw, "Valtorine Gateway 网关"),
            fx.package_entry("valtorine-rpm", "valtorine.rpm", b"rpm", "rpm only", modes=("rpm",)),
            fx.package_entry("valtorine-next", fx.CLIENT_FILE, cl, "Valtorine 桌面终端"),
        ])
        server.add("/manifest.json", Resource(json.dumps(doc, ensure_ascii=False).encode()))
        held = server.add("/pkgs/" + fx.GATEWAY_FILE, Resource(gw, hold_at=len(gw) // 2))
        server.add("/pkgs/" + fx.CLIENT_FILE, Resource(cl))
        program_path = fx.bundle(world.work, args.online_program, "app")
        seed_home(world)

        p = world.start(program_path, "online", env={"SSL_CERT_FILE": server.cert})
        w = p.wizard()
        w.wait_text("v9.8.7", 60, "the manifest's version in the banner")
        walk_to_install(p, args, shots=True)
        gw_row = "valtorine-gateway — Valtorine Gateway 网关"
        cl_row = "valtorine-next — Valtorine 桌面终端"
        rows = expect_texts(w, [gw_row, cl_row], "the task rows")
        check(not any("rpm only" in t for t in rows), "only the deb packages get rows: %r" % rows)

        wait_for(held.held.is_set, 120, 0.2, "the gateway download to reach its halfway mark")
        meta = re.compile(r"^[0-9.]+ (KB|MB) / %s · [0-9]+\.[0-9] MB/s$" % re.escape(page_size(len(gw))))
        w.wait_text(meta.match, 30, "the gateway row's download progress")
        shown = w.texts()
        icon, progress = task_row(shown, gw_row)
        check(icon == "●" and meta.match(progress), "the gateway row fills: %r %r" % (icon, progress))
        eq(task_row(shown, cl_row), ("○", page_size(len(cl))), "the client row waits")
        eq(overall(shown), "0.0%", "the overall progress during the first download")
        shot(p, args, "4-progress")
        held.release()

        release = world.open_gate()
        run_dir, step_lines = privileged_step_lines(world, [fx.GATEWAY_FILE, fx.CLIENT_FILE])
        shown = expect_texts(w, [
            "[模式] 在线 deb 安装",
            "[清单] version=9.8.7  共 2 个 deb 包  合计 %s" % human_size(len(gw) + len(cl)),
            verified_line(gw), verified_line(cl),
            *step_lines,
            "请在弹出的密码框输入管理员密码...",
        ], "the progress page while the password dialog is open")
        eq(overall(shown), "65.0%", "the overall progress while the script runs")
        eq((task_row(shown, gw_row), task_row(shown, cl_row)), (("✓", "完成"), ("✓", "完成")), "both rows done")

        finish_successfully(p, world, run_dir, [fx.GATEWAY_FILE, fx.CLIENT_FILE], release)
        shot(p, args, "5-done")
        p.screenshot(os.path.join(args.artifacts, "online-done.png"))
        eq(world.cached(), {fx.GATEWAY_FILE: gw, fx.CLIENT_FILE: cl}, "the download cache")
        eq([server.requested("/pkgs/" + f) for f in (fx.GATEWAY_FILE, fx.CLIENT_FILE, "valtorine.rpm")],
           [1, 1, 0], "downloads per package")
        eq(server.requested("/manifest.json"), 2, "the page and the installation each read the manifest")
        check_user_files(world, p, 18789)
        launch_and_exit(p, world)
    finally:
        server.close()


@case("failure")
def failure(world, args):
    from https_server import Resource, Server
    server = Server(world.work, args.online_port)
    try:
        gw = fx.gateway_deb(world.work, world.launch_record)
        cl = fx.client_deb(world.work)
        bad_file = "valtorine-node_9.8.7_amd64.deb"
        bad = fx.noise(300 * 1024, 3)
        listed = fx.sha256(b"what the maker built")
        doc = fx.manifest("9.8.7", server.url("/pkgs/"), [
            fx.package_entry("valtorine-gateway", fx.GATEWAY_FILE, gw, "Valtorine Gateway 网关"),
            fx.package_entry("valtorine-next", fx.CLIENT_FILE, cl, "Valtorine 桌面终端"),
            fx.package_entry("valtorine-node", bad_file, bad, "Node.js 运行时", digest=listed),
        ])
        server.add("/manifest.json", Resource(json.dumps(doc, ensure_ascii=False).encode()))
        server.add("/pkgs/" + fx.GATEWAY_FILE, Resource(gw))
        server.add("/pkgs/" + fx.CLIENT_FILE, Resource(cl))
        again = server.add("/pkgs/" + bad_file, Resource(bad, hold_at=len(bad) // 2, hold_on=2))
        program_path = fx.bundle(world.work, args.online_program, "app")

        p = world.start(program_path, "failure", env={"SSL_CERT_FILE": server.cert})
        w = p.wizard()
        w.wait_text("v9.8.7", 60, "the manifest's version in the banner")
        walk_to_install(p, args)

        # Held during the fresh download, so that the mismatch report can be read.
        wait_for(again.held.is_set, 120, 0.2, "the fresh download after the mismatch")
        expect_texts(w, [verified_line(gw), verified_line(cl), "  [校验] sha256 不匹配，删除缓存重新下载...",
                         "    清单: " + listed, "    缓存: " + fx.sha256(bad)],
                     "the mismatch report")
        again.release()

        w.wait_text("安装失败", 120)
        shown = expect_texts(w, ["安装失败", "✕", "请将上一步的日志发给开发者排查。"], "the failure page")
        desc = [t for t in shown if t.startswith(bad_file)]
        check(len(desc) == 1 and listed in desc[0] and fx.sha256(bad) in desc[0] and "sha256" in desc[0],
              "the rejection names the file and both digests: %r" % shown)
        check(not any(t.startswith("📁") for t in shown), "no install path after a failure: %r" % shown)
        wait_buttons(w, {"关闭": True})
        done_step_focus(p, "安装失败", "关闭")
        shot(p, args, "6-failed")
        p.screenshot(os.path.join(args.artifacts, "failure-done.png"))

        cached = world.cached()
        eq({k: cached.get(k) for k in (fx.GATEWAY_FILE, fx.CLIENT_FILE)}, {fx.GATEWAY_FILE: gw, fx.CLIENT_FILE: cl},
           "the packages verified before the rejected one stay in the cache")
        eq(server.requested("/pkgs/" + bad_file), 2, "one fresh download after the mismatch")
        eq(world.run_dirs(), [], "nothing reached the privileged step")
        check(not os.path.exists(world.calls) and os.listdir(world.opt) == [], "the install script never ran")
        check(not os.path.exists(os.path.join(world.home, ".larkspin")), "no user configuration after a failure")

        w.press("关闭")
        eq(p.wait_exit(30), 0, "the installer's exit status after 关闭")
    finally:
        server.close()


# Where the slow download waits for the case (its first hold point).
SLOW_HOLD = 512 * 1024


def slow_download_server(world, args, seed, holds):
    """An online manifest whose gateway package (8 MiB, at about 160 KiB/s) waits at each
    offset of holds until the case lets it go on, so that a cancel or a double click
    meets it halfway however slowly the case gets there. Returns the server, the
    package's bytes, its resource (to release) and the installer's bundle."""
    from https_server import Resource, Server
    server = Server(world.work, args.online_port)
    try:
        big = fx.noise(8 * 1024 * 1024, seed)
        cl = fx.client_deb(world.work)
        doc = fx.manifest("9.8.7", server.url("/pkgs/"), [
            fx.package_entry("valtorine-gateway", fx.GATEWAY_FILE, big, "Valtorine Gateway 网关"),
            fx.package_entry("valtorine-next", fx.CLIENT_FILE, cl, "Valtorine 桌面终端"),
        ])
        server.add("/manifest.json", Resource(json.dumps(doc, ensure_ascii=False).encode()))
        gateway = server.add("/pkgs/" + fx.GATEWAY_FILE, Resource(big, chunk=16 * 1024, interval=0.1, hold_at=holds))
        server.add("/pkgs/" + fx.CLIENT_FILE, Resource(cl))
        return server, big, gateway, fx.bundle(world.work, args.online_program, "app")
    except BaseException:
        server.close()
        raise


def file_size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def wait_size(path, size, what):
    wait_for(lambda: file_size(path) == size, 60, 0.2,
             lambda: "%s: %d bytes (now %d)" % (what, size, file_size(path)))


def cancel_after_hold(p, gateway):
    """Once the page has sent cancel_install (the flag is set as the bridge takes the
    request), lets the held download go on: the cancel must end it at its next chunk."""
    wait_for(lambda: requests(p, "cancel_install"), 30, 0.2, "cancel_install")
    gateway.release()


def expect_cancelled(p, w, server, partial, shot):
    """The failure page of a download cancelled by "取消", the partial cache file gone,
    nothing after the package fetched, and "关闭" ending the installer with 0."""
    w.wait_text("安装失败", 60)
    w.wait_text("下载 %s 失败: 已取消" % fx.GATEWAY_FILE, 10)
    wait_buttons(w, {"关闭": True})
    p.screenshot(shot)
    check(not os.path.exists(partial), "the partly written cache file is removed")
    eq(server.requested("/pkgs/" + fx.CLIENT_FILE), 0, "nothing after the cancelled package is fetched")


@case("cancel")
def cancel(world, args):
    server, big, gateway, program_path = slow_download_server(world, args, 5, [SLOW_HOLD])
    try:
        p = world.start(program_path, "cancel", env=dict(COMMAND_LOG, SSL_CERT_FILE=server.cert))
        w = p.wizard()
        w.wait_text("v9.8.7", 60, "the manifest's version in the banner")
        walk_to_install(p, args)
        wait_for(gateway.held.is_set, 120, 0.2, "the gateway download to reach its hold")
        meta = re.compile(r"^[0-9.]+ (B|KB|MB) / %s · [0-9]+\.[0-9] MB/s$" % re.escape(page_size(len(big))))
        w.wait_text(meta.match, 60, "the gateway row's download progress")
        partial = os.path.join(world.cache, fx.GATEWAY_FILE)
        wait_size(partial, SLOW_HOLD, "the partly written cache file")

        w.press("取消")
        cancel_after_hold(p, gateway)
        expect_cancelled(p, w, server, partial, os.path.join(args.artifacts, "cancel-done.png"))
        eq(world.run_dirs(), [], "nothing reached the privileged step")

        w.press("关闭")
        eq(p.wait_exit(30), 0, "the installer's exit status after 关闭")
    finally:
        server.close()


# The toolkit takes a press for the next click of a multi-click when it comes within its
# double-click time (400 ms unless the desktop says otherwise) of the one before. On a
# busy machine the X server may stamp two presses sent 40 ms apart some 800 ms apart, and a
# triple click would come as a single and a double one; the cases that make multi-clicks
# give the installer's desktop a double-click time that such a delay stays well inside.
DOUBLE_CLICK_TIME_MS = 3000


def slow_double_click(world):
    fx.write(os.path.join(world.home, ".config", "gtk-3.0", "settings.ini"),
             "[Settings]\ngtk-double-click-time = %d\n" % DOUBLE_CLICK_TIME_MS)


def multi_click(count, delay, cancel):
    """A real double or triple click (count clicks delay ms apart) on each button that
    changes the step: "下一步" of the welcome step (the later clicks land on the disabled
    "下一步" of the disclaimer), "下一步" of the disclaimer (they land on "开始安装") and
    "开始安装" (they land on "取消", which takes its place on the progress step). Each
    changes the step once, and the later clicks leave the focus where the step change
    put it, on the step's heading: Tab goes on from there to the step's own content, and
    on the progress step an Enter first sends nothing. A deliberate press of "取消"
    afterwards cancels: a single click (cancel "click"), or Enter on it, where the Tab
    put the focus (cancel "enter")."""
    kind = {2: "double", 3: "triple"}[count]
    clicks, name = "a %s click" % kind, kind + "-click"

    def run_case(world, args):
        second = 2 * SLOW_HOLD
        server, big, gateway, program_path = slow_download_server(world, args, 6, [SLOW_HOLD, second])
        try:
            slow_double_click(world)
            p = world.start(program_path, name, env=dict(COMMAND_LOG, SSL_CERT_FILE=server.cert))
            w = p.wizard()
            window = p.window()
            w.wait_text("v9.8.7", 60, "the manifest's version in the banner")

            def cancelled():
                shown = w.texts()
                if "安装失败" in shown:
                    return "%s and what followed it cancelled the installation:\n%s" % (clicks, "\n".join(shown))
                return None

            def reach(offset, what):
                try:
                    wait_for(lambda: gateway.held_at == offset, 120, 0.2, what)
                except AssertionError:
                    if cancelled():
                        raise AssertionError(cancelled()) from None
                    raise

            def click_to(button, heading):
                """The clicks on button show the step with that heading, and the focus on it."""
                w.click(button, count, delay)
                w.wait_heading(heading)
                expect_focus(w, "heading", heading, "after %s on %s" % (clicks, button))
                # Real key events go to the X window with the input focus.
                desktop.run(["xdotool", "windowfocus", "--sync", window])

            w.wait_heading("欢迎使用 Valtorine")
            click_to("下一步", "免责声明")
            tab_to(w, "landmark", "免责声明")
            tab_to(w, "check box", "我已阅读并同意上述声明")
            w.tick("我已阅读并同意上述声明")
            click_to("下一步", "确认安装位置")
            tab_to(w, "entry", "安装路径")
            wait_buttons(w, {"上一步": True, "开始安装": True})

            w.click("开始安装", count, delay)
            wait_buttons(w, {"取消": True})
            what = "after %s on 开始安装" % clicks
            expect_focus(w, "heading", "正在执行系统安装（deb）…", what)
            desktop.run(["xdotool", "windowfocus", "--sync", window])
            # Key events reach the page in order: once the Tab has moved the focus, the
            # Enter has been handled too.
            desktop.run(["xdotool", "key", "Return"])
            tab_to(w, "push button", "取消")

            # A cancel ends the download at its next chunk: after the clicks and the Enter
            # the download is let go on to its second hold, and all of it must come.
            partial = os.path.join(world.cache, fx.GATEWAY_FILE)
            reach(SLOW_HOLD, "the gateway download to reach its first hold")
            gateway.release()
            reach(second, "the gateway download to go on to its second hold " + what)
            wait_size(partial, second, "the cache file " + what)
            on_progress_step(w, what)
            eq((requests(p, "start_install"), requests(p, "cancel_install")), (1, 0),
               "start_install and cancel_install sent by the clicks and the Enter")
            eq(server.requested("/pkgs/" + fx.GATEWAY_FILE), 1, "one download of the gateway package")

            if cancel == "click":
                w.click("取消")
            else:
                desktop.run(["xdotool", "key", "Return"])
            cancel_after_hold(p, gateway)
            expect_cancelled(p, w, server, partial, os.path.join(args.artifacts, name + "-done.png"))
            # Requests arrive in the order they were sent: one sent by the clicks or the
            # first Enter would be in by now.
            eq(requests(p, "cancel_install"), 1, "cancel_install sent by the end of the run (the press of 取消)")

            w.press("关闭")
            eq(p.wait_exit(30), 0, "the installer's exit status after 关闭")
        finally:
            server.close()
    return run_case


case("double-click")(multi_click(2, 120, "click"))
case("triple-click")(multi_click(3, 40, "enter"))


# The bridge's debug line for each request the page makes shows which commands it sent.
COMMAND_LOG = {"VALTORINE_LOG": "info,vtfw=debug"}


def requests(program, command):
    return program.stderr().count('request %s from window "main"' % command)


def on_progress_step(w, what):
    """The progress step with "取消" alone (and not the done step, whose texts fill in
    only when the installation ends)."""
    eq(w.buttons(), {"取消": True}, "the toolbar " + what)
    shown = w.texts()
    check("正在执行系统安装（deb）…" in shown and "总体进度" in shown,
          "the progress step %s; the page shows:\n%s" % (what, "\n".join(shown)))


def at_password_dialog(p, world):
    """Waits until the install script of an offline run waits at the password dialog
    and returns what lets it go on: the installation then succeeds, and "关闭" ends the
    installer with 0."""
    files = [fx.GATEWAY_FILE, fx.CLIENT_FILE]
    release = world.open_gate()
    run_dir, _ = privileged_step_lines(world, files)
    p.wizard().wait_text("请在弹出的密码框输入管理员密码...", 60)

    def finish():
        finish_successfully(p, world, run_dir, files, release)
        p.wizard().press("关闭")
        eq(p.wait_exit(30), 0, "the installer's exit status after 关闭")
    return finish


def double_press(key):
    """Two presses of key 30 ms apart, real X key events, on "开始安装" focused through
    the accessibility bus: the first starts the installation and hides the button; the
    second, arriving while the focus may still sit on the hidden button, must reach
    nothing: neither the hidden "下一步" (it would show the done step while the password
    dialog is open) nor "取消"."""
    def run_case(world, args):
        program_path, _, _ = offline_bundle(world, args)
        p = world.start(program_path, "double-" + key.lower(), env=COMMAND_LOG)

        def start(w):
            w.focus("push button", "开始安装", p.window())
            desktop.run(["xdotool", "key", "--delay", "30", key, key])
        w = walk_to_install(p, args, start=start)
        expect_focus(w, "heading", "正在执行系统安装（deb）…", "after the presses")
        finish = at_password_dialog(p, world)
        on_progress_step(w, "while the password dialog is open")
        finish()
        eq((requests(p, "start_install"), requests(p, "cancel_install")), (1, 0),
           "start_install and cancel_install sent")
    return run_case


case("double-enter")(double_press("Return"))
case("double-space")(double_press("space"))


def focus_holders(nodes):
    """The objects of a read of the page that have the keyboard focus: each one's role
    and name, which a screen reader speaks, and what it shows where that differs."""
    out = []
    for n in nodes:
        if n.focused:
            shows = n.text if len(n.text or "") <= 60 else n.text[:60] + "…"
            out.append("[%s] %r" % (n.role, n.name) + (" showing %r" % shows if n.text and n.text != n.name else ""))
    return out


def done_step_focus(program, heading, first_button):
    """The done step has the focus on its heading, and Tab goes on to its first button."""
    w = program.wizard()
    expect_focus(w, "heading", heading, "on the done step")
    # Real key events go to the X window with the input focus.
    desktop.run(["xdotool", "windowfocus", "--sync", program.window()])
    tab_to(w, "push button", first_button)


def expect_focus(w, role, text, what):
    """The keyboard focus is on the object of that role that shows text and is named
    by it, and on nothing else: a step change hands it to the step's own content, never
    to a toolbar button, and a screen reader speaks what the step shows."""
    # The web view's own objects show the focus whenever anything in the page has it.
    want = ["[scroll pane] ''", "[document web] 'Valtorine 安装向导'", "[%s] %r" % (role, text)]
    w.until(lambda nodes: focus_holders(nodes) == want, 30, "the focus on %s alone %s" % (want[-1], what),
            lambda nodes: "on %r" % focus_holders(nodes))


def wait_focus_on(w, role, name, what, timeout=30):
    """Waits until the control of that role and name has the keyboard focus."""
    w.until(lambda nodes: any(n.focused and n.role == role and n.called(name) for n in nodes), timeout,
            what, lambda nodes: "the focus on %r" % focus_holders(nodes))


def tab_to(w, role, name, timeout=30):
    """One press of Tab (a real X key event) takes the focus to the control of that
    role and name."""
    desktop.run(["xdotool", "key", "Tab"])
    wait_focus_on(w, role, name, "Tab to reach the %s %r" % (role, name), timeout)


def on_disclaimer_ticked(p):
    """From the welcome step to the disclaimer with the consent ticked; returns the
    wizard and its X window."""
    w = p.wizard()
    window = p.window()
    w.wait_heading("欢迎使用 Valtorine")
    w.press("下一步")
    w.wait_heading("免责声明")
    w.tick("我已阅读并同意上述声明")
    return w, window


def disclaimer_view(nodes):
    """(top, bottom) of the disclaimer's last item and (top, bottom) of the box's shown
    part on the screen, from their Component interface; None without the box."""
    import wizard
    box = wizard.find_in(nodes, "landmark", "免责声明")
    if box is None or not box.children:
        return None
    _, top, _, height = wizard.extents(box.acc, "the disclaimer box")
    # The last code piece, in the last item's last line.
    _, item_top, _, item_height = wizard.extents(box.children[-1], "the disclaimer's last item")
    return (item_top, item_top + item_height), (top, top + height)


def around_disclaimer(p, w, what):
    """A settled capture of the window and the disclaimer box's extents in it."""
    import wizard
    capture, why = desktop.settled_capture(p.window())
    check(why is None, "a settled picture of the window %s: %s" % (what, why))
    box = w.until(lambda nodes: wizard.find_in(nodes, "landmark", "免责声明"), 30, "the disclaimer box")
    x, y, width, height = w.until(lambda nodes: wizard.extents(box.acc, "the disclaimer box"), 30,
                                  "the disclaimer box's extents")
    info = desktop.window_info(p.window())
    return capture, (x - int(info["Absolute upper-left X"]), y - int(info["Absolute upper-left Y"]), width, height)


def expect_ring(p, w, plain, shown, what):
    """The focus ring around the disclaimer box, judged on the pixels just outside it
    against plain (a capture with the focus elsewhere): they change all along its edge
    when the ring shows (but where the corners round it off), nowhere when it does not."""
    capture, box = around_disclaimer(p, w, what)
    changed = desktop.changed_around(plain, capture, box)
    print("around the disclaimer box %s: changed along %.1f%% of its edge" % (what, 100 * changed))
    if shown:
        check(changed >= 0.9, "the focus ring around the disclaimer box %s: changed along %.0f%% of its edge"
              % (what, 100 * changed))
    else:
        check(changed == 0, "no focus ring around the disclaimer box %s: changed along %.0f%% of its edge"
              % (what, 100 * changed))


def read_disclaimer(w):
    """With the focus on the disclaimer box, Down, Page Down and End (real X key events)
    each scroll it on, End until its last item shows inside the box; the box itself
    stays where it is."""
    import wizard

    def shown(nodes):
        try:
            return "(the last item, the box) at %r" % (disclaimer_view(nodes),)
        except wizard.PartialRead as e:
            return "no whole look at the box: %s" % e
    first = w.until(disclaimer_view, 30, "the disclaimer box and its last item")
    (item_top, item_bottom), box = first
    check(item_bottom > box[1], "the disclaimer's last item below the box's shown part at first: %r" % (first,))
    for key, test, what in [
            ("Down", lambda item: item[0] < item_top, "scroll the disclaimer box"),
            ("Next", lambda item: item[0] < item_top, "scroll the disclaimer box on"),
            ("End", lambda item: box[0] <= item[0] and item[1] <= box[1], "bring the disclaimer's last item into the box")]:
        desktop.run(["xdotool", "key", key])

        def moved(nodes):
            at = disclaimer_view(nodes)
            return at if at is not None and at[1] == box and test(at[0]) else None
        item, _ = w.until(moved, 30, "%s to %s" % (key, what), shown)
        item_top = item[0]


@case("double-next")
def double_next(world, args):
    """Enter and Space, each pressed twice 30 ms apart with real X key events on "下一步"
    of the disclaimer: the first press shows the install location, and the second must
    reach nothing, least of all "开始安装", which the pressed button has become; the focus
    is on the step's heading, and Tab goes from there to its fields. The same twice on
    "上一步" goes back one step, not two. After a step change made with Enter on the
    welcome step, Tab reaches the disclaimer box, which the keyboard scrolls to its end,
    then the consent box, and Space unticks it."""
    program_path = fx.bundle(world.work, args.program, "app")
    p = world.start(program_path, "double-next", env=COMMAND_LOG)
    w, window = on_disclaimer_ticked(p)

    for key in ("Return", "space"):
        wait_buttons(w, {"上一步": True, "下一步": True})
        w.focus("push button", "下一步", window)
        desktop.run(["xdotool", "key", "--delay", "30", key, key])
        what = "after %s pressed twice on 下一步" % key
        wait_for(lambda: w.heading() == "确认安装位置" or requests(p, "start_install"), 60, 0.2,
                 "the install location or an installation " + what)
        eq(requests(p, "start_install"), 0, "start_install sent " + what)
        expect_focus(w, "heading", "确认安装位置", what)
        # Key events reach the page in order: once the Tab has moved the focus, the second
        # press has been handled too.
        tab_to(w, "entry", "安装路径")
        eq(w.heading(), "确认安装位置", "the step " + what)
        wait_buttons(w, {"上一步": True, "开始安装": True})
        eq(requests(p, "start_install"), 0, "start_install sent " + what)
        tab_to(w, "entry", "Gateway 端口")
        # Twice on "上一步", which the disclaimer shows too: one step back.
        w.focus("push button", "上一步", window)
        desktop.run(["xdotool", "key", "--delay", "30", key, key])
        what = "after %s pressed twice on 上一步" % key
        expect_focus(w, "heading", "免责声明", what)
        tab_to(w, "landmark", "免责声明")
        eq(w.heading(), "免责声明", "the step " + what)

    w.press("上一步")
    w.wait_heading("欢迎使用 Valtorine")
    expect_focus(w, "heading", "欢迎使用 Valtorine", "after 上一步 on the disclaimer")
    w.focus("push button", "下一步", window)
    desktop.run(["xdotool", "key", "Return"])
    w.wait_heading("免责声明")
    expect_focus(w, "heading", "免责声明", "after Enter on 下一步 of the welcome step")
    plain, _ = around_disclaimer(p, w, "with the focus on the heading")
    tab_to(w, "landmark", "免责声明")
    expect_ring(p, w, plain, True, "reached with Tab")
    p.screenshot(os.path.join(args.artifacts, "double-next-disclaimer.png"))
    read_disclaimer(w)
    tab_to(w, "check box", "我已阅读并同意上述声明")
    desktop.run(["xdotool", "key", "space"])
    wait_buttons(w, {"上一步": True, "下一步": False})
    # Focused with the mouse, the box shows no ring: the page looks as before.
    w.click_on("landmark", "免责声明")
    wait_focus_on(w, "landmark", "免责声明", "a click to give the disclaimer box the focus")
    expect_ring(p, w, plain, False, "clicked")
    eq(requests(p, "start_install"), 0, "start_install sent by the end")


@case("held-keys")
def held_keys(world, args):
    """Enter held down (the X server repeats it) acts once: on "下一步" of the disclaimer
    it moves on one step and starts nothing; on "取消" while the password dialog is open
    it sends cancel_install once, and the privileged step, which nothing cancels, goes on."""
    program_path, _, _ = offline_bundle(world, args)
    p = world.start(program_path, "held-keys", env=COMMAND_LOG)
    w, window = on_disclaimer_ticked(p)

    # Two repeats or more show that a hold reaches a window as repeated presses; how
    # many come in 1.5 s depends on how busy the machine is.
    presses = desktop.presses_of_held_key("Return", 1.5)
    check(presses >= 3, "the X server repeats a held Enter 1.5 s long: %d presses" % presses)

    def hold_enter(button):
        w.focus("push button", button, window)
        desktop.hold_key("Return", 1.5)
    hold_enter("下一步")
    w.wait_heading("确认安装位置")
    wait_buttons(w, {"上一步": True, "开始安装": True})
    eq(requests(p, "start_install"), 0, "start_install sent after the hold")

    w.press("开始安装")
    wait_buttons(w, {"取消": True})
    finish = at_password_dialog(p, world)
    hold_enter("取消")
    wait_for(lambda: requests(p, "cancel_install"), 30, 0.2, "cancel_install")
    on_progress_step(w, "after the hold on 取消")
    eq(requests(p, "cancel_install"), 1, "cancel_install sent for the hold")
    finish()
    # A repeat that acted late would show only now.
    eq(requests(p, "cancel_install"), 1, "cancel_install sent by the end of the run")


@case("single-instance")
def single_instance(world, args):
    program_path = fx.bundle(world.work, args.program, "app")
    first = world.start(program_path, "first")
    w = first.wizard()
    w.wait_heading("欢迎使用 Valtorine")
    w.press("下一步")
    w.tick("我已阅读并同意上述声明")
    w.press("下一步")
    w.wait_heading("确认安装位置")
    window = first.window()
    w.type_into("Gateway 端口", "4321", window)

    # Another window on top with the focus, then the installer's window withdrawn
    # (without a window manager an iconify request does nothing).
    cover = subprocess.Popen(["xmessage", "-geometry", "+0+0", "another window"], env=world.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        other = wait_for(lambda: (desktop.windows_named("xmessage") or [None])[0], 30, 0.2, "the other window")
        subprocess.run(["xdotool", "windowfocus", "--sync", other], check=True, timeout=30)
        subprocess.run(["xdotool", "windowunmap", "--sync", window], check=True, timeout=30)
        eq(desktop.window_info(window)["Map State"], "IsUnMapped", "the installer's window is withdrawn")

        def raised():
            order = desktop.stacking_order()
            return order.index(desktop.toplevel(window)) > order.index(desktop.toplevel(other))
        check(not raised() and desktop.focused_window() != int(window), "the other window is on top, focused")

        elsewhere = os.path.join(world.work, "elsewhere")
        os.makedirs(elsewhere)
        second = world.start(program_path, "second", args=["--ignored", "two words"], cwd=elsewhere)
        eq(second.wait_exit(60), 0, "the second start's exit status")
        check(VERSION_LINE in second.stderr(), "the second start writes its version line:\n" + second.stderr())

        wait_for(lambda: desktop.window_info(window)["Map State"] == "IsViewable", 30, 0.2, "the window shown again")
        wait_for(raised, 30, 0.2, "the window raised above the other")
        wait_for(lambda: desktop.focused_window() == int(window), 30, 0.2,
                 lambda: "the input focus on the installer's window (now %#x)" % desktop.focused_window())
        first.screenshot(os.path.join(args.artifacts, "single-instance.png"))

        import wizard
        eq(len(wizard.frames_titled()), 1, "one wizard window on the desktop")
        eq(desktop.all_windows_named("Valtorine Gateway"), [window], "one installer window on the display")
        eq(w.heading(), "确认安装位置", "the wizard keeps its step")
        eq(w.entry_text("Gateway 端口"), "4321", "the wizard keeps what was typed")
        check(first.popen.poll() is None, "the first instance keeps running")
        w.press("上一步")
        w.wait_heading("免责声明")
    finally:
        cover.terminate()
        cover.wait(10)


# ---- stages: namespaces, session bus, desktop ----

def outer(args):
    if os.geteuid() != 0:
        print("SKIP: the end-to-end suite needs root for its namespaces")
        return SKIP
    probe = subprocess.run(UNSHARE + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("SKIP: %s is not permitted here: %s" % (" ".join(UNSHARE), probe.stderr.strip()))
        return SKIP
    for program in (args.program, args.online_program):
        if not os.access(program, os.X_OK):
            print("not built: " + program)
            return 1
    before = sorted(os.listdir("/opt"))
    display, lock = reserve_display()
    try:
        rc = subprocess.run(UNSHARE + [sys.executable, os.path.abspath(__file__), "--stage", "namespace",
                                       "--display", str(display)] + sys.argv[1:]).returncode
    finally:
        release_display(lock)
    after = sorted(os.listdir("/opt"))
    if before != after:
        print("FAIL: the machine's /opt changed: %r -> %r" % (before, after))
        return 1
    return rc


# Network (loopback only), mount and PID namespaces: when the suite's first process in
# them ends, so does every process it left behind.
UNSHARE = ["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
           "--mount-proc", "--"]


def in_namespace(args):
    """PID 1 of the namespaces: the private mounts, loopback, a home and runtime
    folder for the desktop's own processes, then the session bus."""
    work = tempfile.mkdtemp(prefix="vt-e2e-%s-" % args.case)
    try:
        for d in ("opt", "x11-unix", "session-home", "session-runtime"):
            os.makedirs(os.path.join(work, d))
        desktop.run(["mount", "--bind", os.path.join(work, "opt"), "/opt"])
        st, mine = os.stat("/opt"), os.stat(os.path.join(work, "opt"))
        if (st.st_dev, st.st_ino) != (mine.st_dev, mine.st_ino):
            print("FAIL: /opt is not the test's folder; refusing to run")
            return 1
        desktop.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "vt-e2e-run", "/run"])
        # The X server's sockets stay out of the machine's /tmp/.X11-unix.
        os.chmod(os.path.join(work, "x11-unix"), 0o1777)
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        desktop.run(["mount", "--bind", os.path.join(work, "x11-unix"), "/tmp/.X11-unix"])
        desktop.run(["ip", "link", "set", "lo", "up"])
        os.chmod(os.path.join(work, "session-runtime"), 0o700)
        for name in ("XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
            os.environ.pop(name, None)
        os.environ["HOME"] = os.path.join(work, "session-home")
        os.environ["XDG_RUNTIME_DIR"] = os.path.join(work, "session-runtime")
        argv = list(sys.argv[1:])
        argv[argv.index("--stage") + 1] = "session"
        return subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                               "--work", work] + argv).returncode
    finally:
        end_everything_else()
        shutil.rmtree(work, ignore_errors=True)


def end_everything_else():
    """As PID 1: kill every other process of the namespace and reap it."""
    try:
        os.kill(-1, signal.SIGKILL)
    except ProcessLookupError:
        return
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def in_session(args):
    os.makedirs(args.artifacts, exist_ok=True)
    desk = desktop.Desktop(args.work, args.display)
    world = None
    try:
        world = World(args.work, args)
        started = time.monotonic()
        CASES[args.case](world, args)
        world.close()
        check(not world.sanitizer_reports(), "no sanitizer report in the installers' standard error")
        print("e2e %s: passed in %.1fs" % (args.case, time.monotonic() - started))
        return 0
    except Exception:
        traceback.print_exc()
        if world and world.sanitizer_reports():
            print("the installer's sanitizer report:\n" + world.sanitizer_reports())
        keep = os.path.join(args.artifacts, args.case + "-failure")
        shutil.rmtree(keep, ignore_errors=True)
        os.makedirs(keep)
        for f in glob.glob(os.path.join(args.work, "*.err")) + glob.glob(os.path.join(args.work, "*.out")):
            shutil.copy(f, keep)
        if world:
            for p in world.programs:
                if p.popen.poll() is None and p._wizard is not None:
                    try:
                        with open(os.path.join(keep, p.name + ".page.txt"), "w") as f:
                            f.write(p._wizard.dump())
                        p.screenshot(os.path.join(keep, p.name + ".png"))
                    except Exception:
                        traceback.print_exc()
        print("e2e %s: FAILED; logs, the page's tree and a screenshot are in %s" % (args.case, keep))
        return 1
    finally:
        if world:
            world.close()
        desk.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--program", required=True, help="the installer as built")
    parser.add_argument("--online-program", required=True,
                        help="the test build whose manifest URL is https://127.0.0.1:PORT/manifest.json")
    parser.add_argument("--online-port", type=int, default=18443, help="that PORT")
    parser.add_argument("--support", required=True, help="tests/support (the stand-in pkexec)")
    parser.add_argument("--artifacts", default=os.path.join(os.getcwd(), "e2e-artifacts"),
                        help="where the screenshots of the final pages go")
    parser.add_argument("--shots", help="also save the README's screenshots of the wizard's steps here")
    parser.add_argument("--stage", default="outer", choices=["outer", "namespace", "session"], help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    parser.add_argument("--display", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    for name in ("program", "online_program", "support", "artifacts", "shots"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    stage = {"outer": outer, "namespace": in_namespace, "session": in_session}[args.stage]
    sys.exit(stage(args))


if __name__ == "__main__":
    main()
