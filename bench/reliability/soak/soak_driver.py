#!/usr/bin/env python3
"""Soak driver for kavlo-native-output-helper: feeds random commands, samples resident memory.

  soak_driver.py HELPER CLIP_A CLIP_B [--minutes M] [--rate N] [--warmup S] [--seed K]

Starts HELPER (DISPLAY must name an X server), waits for "ready", then writes N commands a second
(state, transition, blackout and prepare commands picked at random from a fixed seed) for M
minutes. Every 10 s it reads VmRSS and RssAnon from /proc/PID/status. Samples start after a warm-up
(default 30 s, while the decoders' pools and the loop-head cache fill for the first time).
Prints the figures and the verdict against the goals; exits 1 when a goal is missed or the helper
died.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time

SAMPLE_SECONDS = 10
WINDOW_SECONDS = 300
GOAL_GROWTH_MB_PER_HOUR = 5.0
GOAL_SPREAD_MB = 50.0


def read_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "Threads"):
                values[key] = int(rest.split()[0])
    return values


class Commands:
    """Random commands of the four kinds a show sends, from one seeded generator."""

    def __init__(self, clips, seed):
        self.rng = random.Random(seed)
        self.clips = clips
        self.crossfade = 0.0
        self.layers = {}
        self.blackout = False
        self.counts = {"state": 0, "transition": 0, "blackout": 0, "prepare": 0}

    def layer(self):
        start = self.rng.choice([0.0, 0.0, 1.0, 2.0])
        return {"path": self.rng.choice(self.clips), "startSeconds": start,
                "endSeconds": start + self.rng.choice([1.5, 2.0, 3.0])}

    def state(self, crossfade, transition_ms, playing=True):
        self.crossfade = crossfade
        return {"type": "state", "layers": self.layers, "crossfade": crossfade,
                "transitionMs": transition_ms, "playing": playing, "blackout": self.blackout}

    def next(self):
        roll = self.rng.random()
        if roll < 0.4:
            self.counts["state"] += 1
            self.layers = {"A": self.layer(), "B": self.layer()}
            crossfade = self.rng.choice([0.0, 1.0, round(self.rng.random(), 3)])
            return self.state(crossfade, self.rng.choice([0, 0, 300]),
                              playing=self.rng.random() < 0.9)
        if roll < 0.6:
            self.counts["transition"] += 1
            if self.rng.random() < 0.5:
                self.layers = {"A": self.layer(), "B": self.layer()}
            return self.state(1.0 - round(self.crossfade), self.rng.choice([500, 1000, 2000]))
        if roll < 0.8:
            self.counts["blackout"] += 1
            self.blackout = not self.blackout
            return self.state(self.crossfade, 0)
        self.counts["prepare"] += 1
        return {"type": "prepare", "path": self.rng.choice(self.clips)}


def percentile(sorted_values, fraction):
    index = min(len(sorted_values) - 1, max(0, round(fraction * (len(sorted_values) - 1))))
    return sorted_values[index]


def slope_per_hour(times, values):
    mean_t = statistics.fmean(times)
    mean_v = statistics.fmean(values)
    den = sum((t - mean_t) ** 2 for t in times)
    if den == 0:
        return 0.0
    return sum((t - mean_t) * (v - mean_v) for t, v in zip(times, values)) / den * 3600


def describe(name, times, values_mb):
    ordered = sorted(values_mb)
    window = min(WINDOW_SECONDS, (times[-1] - times[0]) / 4) if len(times) > 1 else 0
    first = [v for t, v in zip(times, values_mb) if t - times[0] <= window]
    last = [v for t, v in zip(times, values_mb) if times[-1] - t <= window]
    span_hours = max(1e-9, (times[-1] - times[0] - window) / 3600)
    growth = (statistics.median(last) - statistics.median(first)) / span_hours
    spread = ordered[-1] - ordered[0]
    p_spread = percentile(ordered, 0.95) - percentile(ordered, 0.05)
    print(f"{name}: min {ordered[0]:.1f} MB, median {statistics.median(ordered):.1f} MB, "
          f"max {ordered[-1]:.1f} MB")
    print(f"{name}: 10-second spread max-min {spread:.1f} MB, p95-p5 {p_spread:.1f} MB")
    print(f"{name}: median of first {window / 60:.1f} min {statistics.median(first):.1f} MB, "
          f"of last {window / 60:.1f} min {statistics.median(last):.1f} MB: "
          f"growth {growth:+.1f} MB/h by medians, {slope_per_hour(times, values_mb):+.1f} MB/h "
          f"by a linear fit")
    return growth, spread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("helper")
    parser.add_argument("clips", nargs=2)
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--rate", type=float, default=60)
    parser.add_argument("--warmup", type=float, default=30)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--samples-out", default="")
    args = parser.parse_args()

    helper = subprocess.Popen([args.helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, bufsize=1)
    events = {}
    ready = threading.Event()

    def read_events():
        for line in helper.stdout:
            try:
                kind = json.loads(line).get("event", "?")
            except ValueError:
                kind = "unparsed"
            events[kind] = events.get(kind, 0) + 1
            if kind == "ready":
                ready.set()

    threading.Thread(target=read_events, daemon=True).start()
    if not ready.wait(30):
        print("the helper did not write ready", file=sys.stderr)
        helper.kill()
        return 1

    commands = Commands([os.path.abspath(c) for c in args.clips], args.seed)
    start = time.monotonic()
    end = start + args.warmup + args.minutes * 60
    next_sample = start + args.warmup
    interval = 1.0 / args.rate
    next_command = start
    times, rss, anon, threads = [], [], [], []
    sent = 0
    died = False
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if helper.poll() is not None:
            died = True
            break
        if now >= next_sample:
            status = read_status(helper.pid)
            times.append(now - start)
            rss.append(status["VmRSS"] / 1024)
            anon.append(status.get("RssAnon", 0) / 1024)
            threads.append(status.get("Threads", 0))
            next_sample += SAMPLE_SECONDS
        if now >= next_command:
            try:
                helper.stdin.write(json.dumps(commands.next()) + "\n")
                helper.stdin.flush()
            except BrokenPipeError:
                died = True
                break
            sent += 1
            next_command += interval
        time.sleep(max(0.0, min(next_command, next_sample) - time.monotonic()))
    elapsed = time.monotonic() - start

    if not died:
        helper.stdin.write(json.dumps({"type": "close"}) + "\n")
        helper.stdin.flush()
        try:
            helper.wait(15)
        except subprocess.TimeoutExpired:
            helper.kill()
    if args.samples_out:
        with open(args.samples_out, "w") as out:
            out.write("seconds rss_mb rss_anon_mb threads\n")
            for row in zip(times, rss, anon, threads):
                out.write("%.1f %.1f %.1f %d\n" % row)

    print(f"duration: {elapsed / 60:.1f} min ({args.warmup:.0f} s warm-up not sampled), "
          f"{sent} commands ({sent / elapsed:.1f}/s: {commands.counts})")
    print(f"events: {dict(sorted(events.items()))}")
    print(f"samples: {len(times)} every {SAMPLE_SECONDS} s; threads "
          f"{min(threads, default=0)}..{max(threads, default=0)}")
    if died or len(times) < 3:
        print(f"FAIL: {'the helper ended during the soak' if died else 'too few samples'}")
        return 1
    growth, spread = describe("VmRSS", times, rss)
    describe("RssAnon", times, anon)
    growth_ok = growth < GOAL_GROWTH_MB_PER_HOUR
    spread_ok = spread < GOAL_SPREAD_MB
    print(f"goal: growth under {GOAL_GROWTH_MB_PER_HOUR:.0f} MB/h by medians: "
          f"{'pass' if growth_ok else 'FAIL'} ({growth:+.1f})")
    print(f"goal: 10-second spread under {GOAL_SPREAD_MB:.0f} MB: "
          f"{'pass' if spread_ok else 'FAIL'} ({spread:.1f})")
    return 0 if growth_ok and spread_ok else 1


if __name__ == "__main__":
    sys.exit(main())
