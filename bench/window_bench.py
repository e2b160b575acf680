#!/usr/bin/python3
"""Benchmarks of the web-view layer under a private X server and session bus.

Each figure of ours is set beside a bare GTK 3 + WebKit2GTK window (bench_bare_webview)
measured in the same run, alternating, so that the ratio holds on a busy machine too.

events:     bench_event_burst's bursts of 100,000 "setup-task-progress" payloads from a
            worker thread through the installer's emitter into a listener in a real web
            view, against the bare window receiving the same payloads in one script
            evaluation. Median rate of each; ours / bare.
start-up:   the installer from process start to its page's first command (the layer's
            debug line for that request) against the bare window from process start to
            its page's first message. Median of each; ours / bare.
log bursts: bench_log_burst: the real wizard page on the same layer, walked to its
            progress step, given 1,000, 10,000 and 100,000 "setup-log" lines in one
            burst, each timed from the first emission to the page showing the last line
            at the end of the scrolled log box, against the bare window's log box under
            the page's own styles given the same lines in one script evaluation, timed
            from the start of the burst to the same report. One burst per program and
            size in turns, each after an untimed warm-up burst. Median of each, ours /
            bare per size, and the growth of the cost per line for each. Both report
            how many lines their box holds and whether the last one is in view; any
            other count, or a last line out of view, fails the run. A burst not shown
            within --log-limit seconds (or twice what the smaller burst's cost per line
            predicts, when that is longer) is cut, and the larger ones are skipped.

    window_bench.py --burst PATH --setup PATH --bare PATH --log PATH [--page PATH] [--count N]
                    [--runs N] [--pairs N] [--starts N] [--log-sizes A,B,C] [--log-runs N]
                    [--log-limit S]
"""
import argparse
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))
from test_window import Display  # noqa: E402

RATE = re.compile(r"^(?:bare )?run \d+: (\d+) of (\d+) events .*: (\d+) events/s(.*)$")
BURST = re.compile(r"^(?:bare )?burst (\d+) run \d+: (?:shown after ([0-9.]+) s .*, (\d+) lines in the box, "
                   r"the last one (in view|NOT IN VIEW)|CUT)")


def end_group(p, first=signal.SIGTERM):
    """Ends a program started in its own session, with the web processes it started."""
    if p.poll() is None:
        try:
            os.killpg(p.pid, first)
            p.wait(10)
        except (subprocess.TimeoutExpired, ProcessLookupError):
            pass
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait()


def run_program(display, argv, timeout):
    """Runs one program to its end (or the timeout); returns its output lines."""
    p = subprocess.Popen(argv, env=display.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, cwd=display.dir, start_new_session=True)
    lines = []
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([p.stdout], [], [], 0.5)
            if not ready:
                if p.poll() is not None:
                    break
                continue
            line = p.stdout.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
            print("  " + lines[-1], flush=True)
    finally:
        end_group(p)
        p.stdout.close()
    return lines


def rates(lines):
    out, complete = [], True
    for line in lines:
        m = RATE.match(line)
        if m:
            out.append(int(m.group(3)))
            complete = complete and m.group(1) == m.group(2) and "LOST" not in m.group(4)
    return out, complete


def events(display, args):
    print("events: %d payloads per run, %d runs per program, %d alternating pairs" % (args.count, args.runs, args.pairs))
    ours, bare, complete = [], [], True
    for _ in range(args.pairs):
        r, ok = rates(run_program(display, [args.burst, str(args.count), str(args.runs)], 600))
        ours += r
        complete = complete and ok and len(r) == args.runs
        r, ok = rates(run_program(display, [args.bare, str(args.count), str(args.runs)], 600))
        bare += r
        complete = complete and ok and len(r) == args.runs
    if not ours or not bare:
        print("events: no figures")
        return
    mo, mb = statistics.median(ours), statistics.median(bare)
    print("events: ours median %.0f events/s, bare single call median %.0f events/s over %d runs each%s"
          % (mo, mb, min(len(ours), len(bare)), "" if complete else "; SOME RUNS LOST EVENTS OR FAILED"))
    print("events: ours / bare = %.2f (target: at least 0.80)" % (mo / mb))


def first_line_seconds(display, argv, marker, env=None):
    start = time.monotonic()
    p = subprocess.Popen(argv, env=dict(display.env, **(env or {})), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=display.dir, start_new_session=True)
    seen = None
    buffer = b""
    deadline = start + 30
    try:
        while seen is None and time.monotonic() < deadline:
            ready, _, _ = select.select([p.stderr], [], [], 0.5)
            if not ready:
                continue
            chunk = os.read(p.stderr.fileno(), 65536)
            if not chunk:
                break
            buffer += chunk
            if marker in buffer:
                seen = time.monotonic() - start
    finally:
        end_group(p)
        p.stderr.close()
    return seen


def startup(display, args):
    ours, bare = [], []
    for i in range(args.starts):
        for name, times, argv, marker, env in (
                ("ours", ours, [args.setup], b"vtfw: request ", {"VALTORINE_LOG": "vtfw=debug"}),
                ("bare", bare, [args.bare, "0"], b"bare: first message", None)):
            t = first_line_seconds(display, argv, marker, env)
            if t is None:
                print("  start %d %s: no first message within 30 s" % (i + 1, name))
                continue
            times.append(t)
            print("  start %d %s: first message after %.3f s" % (i + 1, name, t), flush=True)
    if not ours or not bare:
        print("start-up: no figures")
        return
    mo, mb = statistics.median(ours), statistics.median(bare)
    print("start-up: ours median %.3f s (min %.3f, max %.3f), bare median %.3f s (min %.3f, max %.3f) over %d starts"
          % (mo, min(ours), max(ours), mb, min(bare), max(bare), len(ours)))
    print("start-up: ours / bare = %.2f (target: at most 1.10)" % (mo / mb))


class BenchFault(Exception):
    """A figure that would measure something else than it says."""


def page_styles(page):
    """The wizard page's style sheet, for the bare window's log box."""
    with open(page, encoding="utf-8") as f:
        styles = re.findall(r"<style>(.*?)</style>", f.read(), re.S)
    if not styles or ".log-box" not in "".join(styles):
        raise BenchFault("no log box styles in %s" % page)
    return "\n".join(styles)


def one_burst(display, argv, size, limit):
    """One program's measured burst: its seconds, or None when it was cut or gave no figure."""
    lines = run_program(display, argv, limit + 90)
    for line in lines:
        m = BURST.match(line)
        if m and m.group(2) is None:
            return None, True  # the warm-up's or the measured burst's
        if not m or int(m.group(1)) != size:
            continue
        if int(m.group(3)) != size or m.group(4) != "in view":
            raise BenchFault("%s: the box holds %s lines of %d, the last one %s"
                             % (os.path.basename(argv[0]), m.group(3), size, m.group(4)))
        return float(m.group(2)), False
    return None, False


def log_bursts(display, args):
    sizes = [int(s) for s in args.log_sizes.split(",")]
    styles = os.path.join(display.dir, "page.css")
    with open(styles, "w", encoding="utf-8") as f:
        f.write(page_styles(args.page))
    print("log bursts: the wizard page against the bare window's log box under the page's styles, "
          "%s lines, %d bursts of each in turns, each program after an untimed warm-up burst"
          % (", ".join(str(s) for s in sizes), args.log_runs))
    programs = {
        "ours": lambda size, limit: [args.log, str(size), "1", "%.1f" % limit],
        "bare": lambda size, limit: [args.bare, "--log", styles, str(size), "1", "%.1f" % limit],
    }
    per_line = {name: {} for name in programs}
    cut = None
    for size in sizes:
        if cut is not None:
            print("log %d lines: SKIPPED (the %d-line burst was cut)" % (size, cut[0]))
            continue
        # Bounded for a page whose cost grows faster than the number of lines: a burst
        # gets the limit or twice what the smaller one's cost per line predicts.
        limits = {}
        for name in programs:
            known = [s for s in per_line[name] if per_line[name][s]]
            limits[name] = (max(args.log_limit, 2 * per_line[name][known[-1]] * size) if known
                            else args.log_limit)
        times = {name: [] for name in programs}
        for _ in range(args.log_runs):
            for name, argv in programs.items():
                t, was_cut = one_burst(display, argv(size, limits[name]), size, limits[name])
                if was_cut:
                    cut = (size, name)
                    break
                if t is not None:
                    times[name].append(t)
            if cut is not None:
                break
        medians = {name: statistics.median(times[name]) if times[name] else None for name in programs}
        for name in programs:
            if cut is not None and cut[1] == name:
                print("log %d lines: %s CUT, not shown within %.1f s" % (size, name, limits[name]))
                per_line[name][size] = None
            elif medians[name] is None:
                if cut is not None:
                    continue  # not run: the other one's burst was cut first
                print("log %d lines: %s no figure" % (size, name))
                per_line[name][size] = None
            else:
                per_line[name][size] = medians[name] / size
        mo, mb = medians["ours"], medians["bare"]
        if cut is None and mo is not None and mb is not None:
            counts = sorted(set((len(times["ours"]), len(times["bare"]))))
            print("log %d lines: ours median %.3f s (%.2f us per line), bare median %.3f s (%.2f us per line)"
                  " over %s bursts each" % (size, mo, per_line["ours"][size] * 1e6, mb, per_line["bare"][size] * 1e6,
                                            " and ".join(str(n) for n in counts)))
            print("log %d lines: ours / bare = %.2f (target: at most 1.10)" % (size, mo / mb))
        elif cut is not None and cut[1] == "ours" and mb is not None:
            print("log %d lines: ours / bare at least %.2f (cut; target: at most 1.10)" % (size, limits["ours"] / mb))
        elif cut is not None and cut[1] == "bare" and mo is not None:
            print("log %d lines: ours / bare at most %.2f (the bare window's burst was cut; target: at most 1.10)"
                  % (size, mo / limits["bare"]))
    # The growth of the cost per line from the smallest size to the largest one tried.
    growth = []
    for name in programs:
        measured = [s for s in sizes if per_line[name].get(s)]
        tried = [s for s in sizes if s in per_line[name]]
        if not measured or tried[-1] == measured[0]:
            continue
        small, large = measured[0], tried[-1]
        if per_line[name][large]:
            growth.append((large, small, "%s %.2f" % (name, per_line[name][large] / per_line[name][small])))
        elif cut is not None and cut[1] == name:
            bound = (limits[name] / large) / per_line[name][small]
            growth.append((large, small, "%s %s (cut)" % (name, "at least %.2f" % bound if bound > 1 else "not known")))
    if growth:
        spans = sorted(set((large, small) for large, small, _ in growth))
        for large, small in spans:
            print("log cost per line, %d lines / %d lines: %s"
                  % (large, small, ", ".join(text for lg, sm, text in growth if (lg, sm) == (large, small))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--burst", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--page", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                       "frontend-dist", "index.html"))
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--starts", type=int, default=11)
    parser.add_argument("--log-sizes", default="1000,10000,100000")
    parser.add_argument("--log-runs", type=int, default=3)
    parser.add_argument("--log-limit", type=float, default=20)
    parser.add_argument("--only", choices=("events", "startup", "log"), action="append")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.inside:
        # Its own session bus, and no network for the installer's page when allowed.
        wrapper = ["dbus-run-session", "--"]
        if os.geteuid() == 0 and subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
            wrapper = ["unshare", "-n", "--"] + wrapper
        os.execvp(wrapper[0], wrapper + [sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:])
    for name in ("burst", "setup", "bare", "log", "page"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    display = Display()
    try:
        parts = args.only or ["events", "startup", "log"]
        if "events" in parts:
            events(display, args)
        if "startup" in parts:
            startup(display, args)
        if "log" in parts:
            log_bursts(display, args)
    except BenchFault as e:
        print("log bursts: FAILED: %s" % e, flush=True)
        sys.exit(1)
    finally:
        display.close()


if __name__ == "__main__":
    main()
