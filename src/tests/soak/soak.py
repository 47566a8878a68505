#!/usr/bin/python3
"""Soak: the program (with a front end whose pages send a steady stream of commands) runs for a
while under a display while a browser host relay sends it autofill requests. Prints the program's
resident memory and open descriptors at the start and at the end; fails when either grew beyond the
tolerance, when the pages counted an error, when a request went unanswered or when the program died.
Halfway through, the pages and the relay fall quiet for a while (the program's child processes are
stopped): an idle program drops state that busy traffic keeps alive, such as the script engine's
context that carried the pages' answers.

  soak.py --program PATH --extension-id ID [--seconds N, default QUARN_SOAK_SECONDS or 600]
          [--quiet-seconds N, default 15]
"""
import argparse
import glob
import json
import os
import select
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

# Growth allowed from the first figures (taken after a warm-up) to the last.
RSS_TOLERANCE_FRACTION = 0.20
RSS_TOLERANCE_KIB = 16 * 1024
FD_TOLERANCE = 8
WARM_UP_SECONDS = 30
REQUEST_TIMEOUT_SECONDS = 20


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(child) for child in listing.read().split()]
    except OSError:
        return []


def quiet_spell(program, seconds):
    """Stops the program's children (the web and network processes) for SECONDS, so that the program
    itself sees no page traffic at all; then lets them go on."""
    stopped = children(program.pid)
    for child in stopped:
        os.kill(child, signal.SIGSTOP)
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and program.poll() is None:
            time.sleep(0.2)
    finally:
        for child in stopped:
            try:
                os.kill(child, signal.SIGCONT)
            except ProcessLookupError:
                pass
    return len(stopped)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def figures(pid):
    return {"rss_kib": rss_kib(pid), "fds": open_fds(pid)}


def page_counts(home):
    """The counters the main page stores every 200 rounds, or None before the first."""
    for path in glob.glob(os.path.join(home, "**", "offline", "soak", "cache.sqlite"), recursive=True):
        try:
            db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
            try:
                row = db.execute("SELECT value FROM records WHERE tbl = 'meta' AND key = 'progress'").fetchone()
            finally:
                db.close()
        except sqlite3.Error:
            return None
        if row and row[0] is not None:
            return json.loads(bytes(row[0]).decode())
    return None


class Relay:
    """The browser's side: native-messaging frames to the host relay and back."""

    def __init__(self, program, extension_id, env):
        self.proc = subprocess.Popen([program, f"chrome-extension://{extension_id}/"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        self.buffer = b""

    def send(self, message):
        body = json.dumps(message).encode()
        self.proc.stdin.write(struct.pack("<I", len(body)) + body)
        self.proc.stdin.flush()

    def receive(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack("<I", self.buffer[:4])
                if len(self.buffer) >= 4 + length:
                    body = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    return json.loads(body)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return None
                self.buffer += chunk

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--extension-id", required=True)
    parser.add_argument("--seconds", type=int, default=int(os.environ.get("QUARN_SOAK_SECONDS") or 600))
    parser.add_argument("--quiet-seconds", type=int, default=15)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("soak: needs a display (scripts/soak runs it under Xvfb)")
        return 1

    home = tempfile.mkdtemp(prefix="quarn-soak-")
    env = dict(os.environ, HOME=home)
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        env.pop(name, None)
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    # Setup writes the browser's host manifest once the application runs.
    support = os.path.join(home, "Library", "Application Support")
    os.makedirs(os.path.join(support, "Chromium"))
    program = subprocess.Popen([args.program], env=env)
    relay = None
    problems = []
    try:
        deadline = time.monotonic() + 120
        while page_counts(home) is None:
            if program.poll() is not None:
                print(f"soak: the program ended with {program.returncode} before its page ran")
                return 1
            if time.monotonic() > deadline:
                print("soak: the page stored no counters within 120 s")
                return 1
            time.sleep(0.5)

        relay = Relay(args.program, args.extension_id, env)
        sent = answered = 0
        start_figures = None
        started = time.monotonic()
        warm_up = min(WARM_UP_SECONDS, args.seconds / 5)
        end = started + args.seconds
        quiet_at = started + args.seconds / 2 if args.quiet_seconds > 0 else None
        while time.monotonic() < end:
            if quiet_at is not None and start_figures is not None and time.monotonic() >= quiet_at:
                quiet_at = None
                stopped = quiet_spell(program, args.quiet_seconds)
                print(f"soak: {stopped} child processes stopped for {args.quiet_seconds} s", flush=True)
                if program.poll() is not None:
                    print("soak: the program ended while its pages were quiet", flush=True)
                    break
                if stopped == 0:
                    problems.append("the program had no child processes to stop")
                end += args.quiet_seconds
            if start_figures is None and time.monotonic() - started >= warm_up:
                start_figures = figures(program.pid)
                start_counts = page_counts(home)
                print(f"soak: start rss {start_figures['rss_kib']} KiB, {start_figures['fds']} descriptors, "
                      f"page rounds {start_counts['rounds']}", flush=True)
            sent += 1
            relay.send({"type": "fill", "n": sent, "url": "https://soak.example/login", "pad": "x" * (sent % 2000)})
            reply = relay.receive(REQUEST_TIMEOUT_SECONDS)
            if reply is None:
                problems.append(f"request {sent} got no answer")
                break
            if reply.get("type") != "ok" or reply.get("n") != sent:
                problems.append(f"request {sent} was answered {reply}")
                break
            answered += 1
            if program.poll() is not None:
                break
            time.sleep(0.01)

        if program.poll() is not None:
            problems.append(f"the program ended with {program.returncode}")
        else:
            end_figures = figures(program.pid)
            end_counts = page_counts(home)
            print(f"soak: end rss {end_figures['rss_kib']} KiB, {end_figures['fds']} descriptors, "
                  f"page rounds {end_counts['rounds']}, events {end_counts['events']}, relay requests {answered}",
                  flush=True)
            if start_figures is None:
                problems.append("the run was too short for a first measurement")
            else:
                allowed = start_figures["rss_kib"] * (1 + RSS_TOLERANCE_FRACTION) + RSS_TOLERANCE_KIB
                if end_figures["rss_kib"] > allowed:
                    problems.append(f"resident memory grew from {start_figures['rss_kib']} to "
                                    f"{end_figures['rss_kib']} KiB (allowed {int(allowed)})")
                if end_figures["fds"] > start_figures["fds"] + FD_TOLERANCE:
                    problems.append(f"open descriptors grew from {start_figures['fds']} to {end_figures['fds']}")
                if end_counts["rounds"] <= start_counts["rounds"]:
                    problems.append("the page stopped sending commands")
            if end_counts["errors"]:
                problems.append(f"the page counted {end_counts['errors']} errors, the last: {end_counts['last_error']}")
            if end_counts["events"] == 0:
                problems.append("no event reached the page")
    finally:
        if relay is not None:
            relay.close()
        if program.poll() is None:
            program.send_signal(signal.SIGTERM)
            try:
                if program.wait(timeout=20) != 0:
                    problems.append(f"the program ended with {program.returncode} after SIGTERM")
            except subprocess.TimeoutExpired:
                problems.append("the program did not end within 20 s of SIGTERM")
                program.kill()
                program.wait()
        shutil.rmtree(home, ignore_errors=True)

    for problem in problems:
        print(f"soak: {problem}")
    print("soak: " + ("FAILED" if problems else "passed"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
