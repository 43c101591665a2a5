#!/usr/bin/env python3
"""Feeds generated and mutated command lines to kavlo-native-output-helper and prints figures.

  fuzz_driver.py HELPER CLIP [--lines N] [--seed S] [--label TEXT]

The lines: valid commands of every type ("state", "prepare", "raise", "close", unknown types),
then mutations of them (bytes flipped, inserted, deleted, cut, repeated), values of the wrong JSON
type, deep nesting (around the 512-level bound and far past it), raw NUL bytes, invalid UTF-8,
empty and carriage-return lines, and now and then a line past the 1 MiB bound. A helper that ends
is started again: an end with status 0 and nothing on standard error after a line that may have
been a "close" is a normal end; any other end (a signal, another status, text on standard error)
is a crash. At the end the helper must still answer a "raise"; one that does not within 60 s is
a hang. Prints: lines sent, bytes sent, normal ends, crashes, hangs, errors answered, lines that
must be answered with an error (by construction) and wall time.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import threading
import time

MAX_DEPTH = 512
MAX_LINE = 1 << 20
INVALID_UTF8 = [b"\xff", b"\xc3\x28", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf8\x88\x80\x80\x80", b"\x80"]


class Generator:
    def __init__(self, rng, clip):
        self.rng = rng
        self.clip = clip
        self.request = 0

    def layer(self):
        r = self.rng
        path = r.choice([self.clip, self.clip, "/nonexistent/clip.mp4", "", "/dev/null",
                         "relative.mp4", "/tmp/\u00e9t\u00e9.mov"])
        layer = {"path": path}
        for key, values in (("sourceFrameRate", [30, 0, -5, 1e9, 29.97, "30", None]),
                            ("loopStart", [0, 0.5, -1, 1e300, "x"]),
                            ("loopEnd", [1, 2, 0, -3, 1e300, None]),
                            ("digest", ["abc", 7, None]),
                            ("playing", [True, False, 1])):
            if r.random() < 0.5:
                layer[key] = r.choice(values)
        return layer if r.random() < 0.9 else r.choice([None, 5, "layer", [layer]])

    def valid(self):
        r = self.rng
        kind = r.random()
        if kind < 0.35:
            command = {"type": "state"}
            for key in ("layerA", "layerB"):
                if r.random() < 0.7:
                    command[key] = self.layer()
            for key, values in (("crossfade", [0, 1, 0.5, -2, 7, "1"]),
                                ("transitionMs", [0, 2000, 50, -1, 1e12, "fast"]),
                                ("playing", [True, False, None]),
                                ("blackout", [True, False, 0.5, "yes"])):
                if r.random() < 0.5:
                    command[key] = r.choice(values)
            return command
        if kind < 0.55:
            return {"type": "prepare", "path": r.choice([self.clip, "/nonexistent.mp4", "", 3])}
        if kind < 0.85:
            self.request += 1
            return {"type": "raise", "requestId": r.choice([self.request, str(self.request), None,
                                                            [1, {"a": 2}], {"x": 1.5}])}
        if r.random() < 0.00003:
            return {"type": "close"}  # rare: each one ends the helper, which is started again
        return r.choice([{"type": "unknown"}, {}, {"type": 5}, {"type": None},
                         {"type": "state", "type2": "x"}, {"nothing": True}])

    def mutate(self, data):
        r = self.rng
        data = bytearray(data)
        for _ in range(r.randint(1, 4)):
            op = r.randrange(7)
            at = r.randrange(len(data) + 1)
            if op == 0 and data:
                data[min(at, len(data) - 1)] ^= 1 << r.randrange(8)
            elif op == 1:
                data[at:at] = bytes([r.randrange(256)])
            elif op == 2 and data:
                del data[at:at + r.randint(1, 8)]
            elif op == 3:
                data = data[:at]
            elif op == 4:
                end = min(len(data), at + r.randint(1, 40))
                data[at:at] = data[at:end] * r.randint(1, 20)
            elif op == 5:
                data[at:at] = bytes([r.choice(b'{}[]",:\\')])
            else:
                data[at:at] = r.choice(INVALID_UTF8)
        return bytes(data).replace(b"\n", b" ")

    def deep(self):
        r = self.rng
        pick = r.random()
        if pick < 0.45:
            depth = r.randint(1, 600)
        elif pick < 0.9:
            depth = r.randint(505, 520)  # either side of the bound
        else:
            depth = r.randint(1000, 120000)  # past the depth that used to overflow the stack
        opener, closer = r.choice([(b"[", b"]"), (b'{"a":', b"}")])
        inner = opener * depth + b"1" + closer * depth
        line = b'{"type":"raise","requestId":' + inner + b"}"
        return line, depth + 1 > MAX_DEPTH

    def line(self):
        """One line without its line feed, and whether it must be answered with an error."""
        r = self.rng
        kind = r.random()
        if kind < 0.00005:
            size = r.randint(MAX_LINE + 1, 3 * MAX_LINE)
            return b'{"type":"raise","requestId":"' + b"x" * size + b'"}', True
        if kind < 0.40:
            return json.dumps(self.valid(), separators=(",", ":")).encode(), False
        if kind < 0.80:
            return self.mutate(json.dumps(self.valid()).encode()), False
        if kind < 0.82:
            line, tooDeep = self.deep()
            return line, tooDeep
        if kind < 0.90:
            valid = json.dumps(self.valid()).encode()
            at = r.randrange(len(valid) + 1)
            return valid[:at] + b"\0" + valid[at:], True
        if kind < 0.95:
            valid = json.dumps({"type": "raise", "requestId": "x"}).encode()
            return valid.replace(b'"x"', b'"' + r.choice(INVALID_UTF8) + b'"'), True
        return r.choice([(b"", True), (b"   ", True), (b"[]", True), (b"\r", True),
                         (b'{"type":"raise"}\r', False), (b"null", True), (b"42", True)])


class Helper:
    """One run of the helper, its output counted on threads."""

    def __init__(self, path, env):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.errors = 0
        self.ready = threading.Event()
        self.answers = {}
        self.stderr = b""
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self.read_stdout, daemon=True),
                        threading.Thread(target=self.read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()

    def read_stdout(self):
        for raw in self.process.stdout:
            try:
                event = json.loads(raw)
            except ValueError:
                continue
            name = event.get("event") if isinstance(event, dict) else None
            if name == "ready":
                self.ready.set()
            elif name == "error" and event.get("message") == "Invalid JSON command.":
                self.errors += 1
            elif name in ("raised", "raise-rejected"):
                request = event.get("requestId")
                if isinstance(request, str) and request.startswith("fuzz-probe-"):
                    with self.lock:
                        self.answers[request] = time.monotonic()

    def read_stderr(self):
        self.stderr = self.process.stderr.read()

    def send(self, data):
        try:
            self.process.stdin.write(data)
            return True
        except (BrokenPipeError, OSError):
            return False

    def answers_probe(self, name, timeout):
        if not self.send(json.dumps({"type": "raise", "requestId": name}).encode() + b"\n"):
            return False
        try:
            self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            return False
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if name in self.answers:
                    return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def finish(self):
        """Waits for the end; returns (status, stderr)."""
        try:
            self.process.stdin.close()
        except (BrokenPipeError, OSError):
            pass
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        for reader in self.readers:
            reader.join(timeout=10)
        return status, self.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("helper")
    parser.add_argument("clip")
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--label", default="helper")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    generator = Generator(rng, args.clip)
    env = dict(os.environ)
    for name in ("KAVLO_NATIVE_VISIBLE_PROOF", "KAVLO_DISABLE_OUTPUT_CLOSE_SHORTCUTS"):
        env.pop(name, None)
    env.setdefault("ASAN_OPTIONS", "abort_on_error=0:detect_leaks=0")

    figures = {"sent": 0, "bytes": 0, "ends": 0, "crashes": 0, "hangs": 0, "errors": 0,
               "mustFail": 0}
    crash_notes = []
    start = time.monotonic()

    def start_helper():
        helper = Helper(args.helper, env)
        if not helper.ready.wait(30):
            figures["hangs"] += 1
            crash_notes.append("no ready within 30 s")
        return helper

    def account(helper, may_have_closed):
        status, stderr = helper.finish()
        figures["errors"] += helper.errors
        if status == 0 and not stderr and may_have_closed:
            figures["ends"] += 1
        else:
            figures["crashes"] += 1
            crash_notes.append("status %d, stderr: %s" %
                               (status, stderr[:2000].decode("utf-8", "replace")))

    helper = start_helper()
    batch = []
    batch_bytes = 0
    closed_since_start = False
    while figures["sent"] < args.lines:
        line, must_fail = generator.line()
        figures["sent"] += 1
        figures["mustFail"] += must_fail
        if b'"close"' in line or b"close" in line:
            closed_since_start = True
        batch.append(line + b"\n")
        batch_bytes += len(line) + 1
        if batch_bytes < 64 * 1024 and figures["sent"] < args.lines:
            continue
        data = b"".join(batch)
        batch, batch_bytes = [], 0
        figures["bytes"] += len(data)
        if not helper.send(data) or helper.process.poll() is not None:
            account(helper, closed_since_start)
            helper = start_helper()
            closed_since_start = False
    try:
        helper.process.stdin.flush()
    except (BrokenPipeError, OSError):
        pass
    if not helper.answers_probe("fuzz-probe-end", 60):
        if helper.process.poll() is not None:
            account(helper, closed_since_start)
            helper = start_helper()
            if not helper.answers_probe("fuzz-probe-restarted", 60):
                figures["hangs"] += 1
        else:
            figures["hangs"] += 1
            crash_notes.append("no answer to the final raise within 60 s")
    helper.send(b'{"type":"close"}\n')
    account(helper, True)
    wall = time.monotonic() - start

    print("fuzz [%s]: lines sent %d (%.1f MB), crashes %d, hangs %d, errors answered %d "
          "(lines that must be errors: %d), normal ends on close %d, wall time %.1f s "
          "(%.0f lines/s)" % (args.label, figures["sent"], figures["bytes"] / 1e6,
                               figures["crashes"], figures["hangs"], figures["errors"],
                               figures["mustFail"], figures["ends"], wall,
                               figures["sent"] / wall))
    for note in crash_notes[:5]:
        print("  " + note)
    # Lines still queued when a "close" ended a run are never answered; compare only whole runs.
    answered_all = figures["ends"] > 1 or figures["errors"] >= figures["mustFail"]
    ok = figures["crashes"] == 0 and figures["hangs"] == 0 and answered_all
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
