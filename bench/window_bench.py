#!/usr/bin/python3
"""Benchmarks of the web-view layer under a private X server and session bus.

events:   bench_event_burst's bursts of 100,000 "setup-task-progress" payloads from a
          worker thread into a listener in a real web view (rate, order, losses).
start-up: the installer from process start to its page's first command, seen as the
          layer's debug line for that request; several starts, median reported.

    window_bench.py --burst PATH --setup PATH [--count N] [--runs N] [--starts N]
"""
import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))
from test_window import Display, stop  # noqa: E402


def events(display, args):
    r = subprocess.run([args.burst, str(args.count), str(args.runs)], env=display.env, capture_output=True,
                       text=True, timeout=600)
    sys.stdout.write(r.stdout)
    if r.returncode != 0:
        sys.stdout.write(r.stderr)


def first_command_seconds(display, program):
    env = dict(display.env, VALTORINE_LOG="vtfw=debug")
    start = time.monotonic()
    p = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, cwd=display.dir)
    seen = None
    buffer = b""
    deadline = start + 30
    while seen is None and time.monotonic() < deadline:
        ready, _, _ = select.select([p.stderr], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(p.stderr.fileno(), 65536)
        if not chunk:
            break
        buffer += chunk
        if b"vtfw: request " in buffer:
            seen = time.monotonic() - start
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    p.stderr.close()
    return seen


def startup(display, args):
    times = []
    for i in range(args.starts):
        t = first_command_seconds(display, args.setup)
        if t is None:
            print("start %d: no command within 30 s" % (i + 1))
            continue
        times.append(t)
        print("start %d: first command after %.3f s" % (i + 1, t))
    if times:
        print("start-up: median %.3f s, min %.3f s, max %.3f s over %d starts (target: median at most 0.5 s)"
              % (statistics.median(times), min(times), max(times), len(times)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--burst", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--starts", type=int, default=11)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.inside:
        # Its own session bus, and no network for the installer's page when allowed.
        wrapper = ["dbus-run-session", "--"]
        if os.geteuid() == 0 and subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
            wrapper = ["unshare", "-n", "--"] + wrapper
        os.execvp(wrapper[0], wrapper + [sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:])
    args.burst, args.setup = os.path.abspath(args.burst), os.path.abspath(args.setup)
    display = Display()
    try:
        events(display, args)
        startup(display, args)
    finally:
        display.close()


if __name__ == "__main__":
    main()
