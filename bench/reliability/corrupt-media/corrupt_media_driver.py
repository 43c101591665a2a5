#!/usr/bin/env python3
"""Makes a set of damaged and hostile media files and runs kavlo-native-output-helper over them.

  corrupt_media_driver.py HELPER WORKDIR [--seed S] [--flips N]

WORKDIR must hold good.mp4 (a clip that plays), tone.m4a (audio only), huge.mkv (a real
16000x16000 picture) and wide.mkv (8000x8000); run.sh makes them with ffmpeg. From them the driver
derives truncated copies, bit-flipped copies, a zero-length file, files with the wrong extension or
no media at all, a copy whose size fields claim 16000x16000, and adds a FIFO, a directory, a
socket, a symbolic link to the FIFO and devices. For each path it sends "prepare" and waits for
the answer, then shows the path on deck B while deck A plays good.mp4, and checks that the helper
still answers at once. A helper that ends (signal, status, text on standard error) is a crash and
is started again; one that does not answer (the prepare within 15 s, the check at once) is a hang and is killed and
started again. Prints: files tried, prepare-error answers, prepared, crashes, hangs, threads of
the helper at the start and at the end, whether deck A kept playing, and wall time. Exit status 0
only with no crash, no hang and no thread left behind (beyond those of the two decoders the
backend may keep parked between items).
"""

import argparse
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import threading
import time

# The backend keeps up to two decoders parked between items, each with up to 4 threads of its own;
# beyond those, the helper must end with the threads it started with.
PARKED_THREADS = 2 * 4
ANSWER_SECONDS = 15  # a prepare must be answered within this (the helper gives up opening at 10 s)
ALIVE_SECONDS = 5  # an empty prepare is answered at once; this long is a hang


class Helper:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.cond = threading.Condition()
        self.stderr = b""
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                event = json.loads(raw)
            except ValueError:
                event = {"unparsable": raw.decode("utf-8", "replace")}
            with self.cond:
                self.lines.append(event)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of output
            self.cond.notify_all()

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    def send(self, command):
        try:
            self.proc.stdin.write((json.dumps(command) + "\n").encode())
            self.proc.stdin.flush()
            return True
        except (BrokenPipeError, OSError):
            return False

    def wait_for(self, match, seconds):
        """The first event from now on that matches; None on timeout or when the output ends."""
        deadline = time.monotonic() + seconds
        with self.cond:
            start = len(self.lines)
            while True:
                for event in self.lines[start:]:
                    if event is None:
                        return None
                    if match(event):
                        return event
                start = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def ended(self):
        return self.proc.poll() is not None

    def threads(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/task"))
        except OSError:
            return -1

    def thread_names(self):
        names = {}
        try:
            for task in os.listdir(f"/proc/{self.proc.pid}/task"):
                with open(f"/proc/{self.proc.pid}/task/{task}/comm") as f:
                    name = f.read().strip()
                names[name] = names.get(name, 0) + 1
        except OSError:
            pass
        return names

    def events(self, name):
        with self.cond:
            return [e for e in self.lines if e is not None and e.get("event") == name]

    def stop(self):
        if not self.ended():
            self.send({"type": "close"})
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def answered_prepare(path):
    return lambda e: e.get("event") in ("prepared", "prepare-error") and e.get("path") == path


def make_files(work, rng, flips):
    good = os.path.join(work, "good.mp4")
    data = open(good, "rb").read()
    files = []

    def write(name, content):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(content)
        files.append(path)

    write("zero-length.mp4", b"")
    for share in (0.01, 0.1, 0.5, 0.9, 0.99):
        write(f"truncated-{int(share * 100)}.mp4", data[: int(len(data) * share)])
    write("header-only.mp4", data[:64])
    for i in range(flips):
        damaged = bytearray(data)
        for _ in range(rng.choice([1, 8, 64, 512])):
            at = rng.randrange(len(damaged))
            damaged[at] ^= 1 << rng.randrange(8)
        write(f"flipped-{i}.mp4", bytes(damaged))
    for i in range(4):
        damaged = bytearray(data)
        start = rng.randrange(len(damaged))
        for at in range(start, min(len(damaged), start + rng.choice([16, 256, 4096]))):
            damaged[at] = rng.randrange(256)
        write(f"garbled-run-{i}.mp4", bytes(damaged))
    moov = data.find(b"moov")
    if moov > 4:
        damaged = bytearray(data)
        damaged[moov:moov + 4] = b"free"
        write("no-moov.mp4", bytes(damaged))
    write("random.mp4", bytes(rng.randrange(256) for _ in range(1 << 16)))
    write("text.mp4", b"this is not a video\n" * 100)
    write("json.mov", json.dumps({"path": "/dev/zero"}).encode())
    write("good-as.txt", data)
    write("playlist.m3u8", b"#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:9/seg.ts\n#EXTINF:1,\n/dev/zero\n")
    write("concat.ffconcat", b"ffconcat version 1.0\nfile /dev/zero\nfile good.mp4\n")
    shutil.copy(os.path.join(work, "tone.m4a"), os.path.join(work, "audio-only.mp4"))
    files.append(os.path.join(work, "audio-only.mp4"))
    files.append(os.path.join(work, "huge.mkv"))
    files.append(os.path.join(work, "wide.mkv"))
    small = os.path.join(work, "small-mjpeg.mkv")
    if os.path.exists(small):
        claimed = open(small, "rb").read()
        claimed = claimed.replace(b"\xB0\x82\x01\x40", b"\xB0\x82\x3E\x80")
        claimed = claimed.replace(b"\xBA\x82\x01\x40", b"\xBA\x82\x3E\x80")
        claimed = claimed.replace(b"\xFF\xC0\x00\x11\x08\x01\x40\x01\x40",
                                  b"\xFF\xC0\x00\x11\x08\x3E\x80\x3E\x80")
        write("claims-16000.mkv", claimed)
    fifo = os.path.join(work, "fifo.mp4")
    os.mkfifo(fifo)
    files.append(fifo)
    link = os.path.join(work, "link-to-fifo.mp4")
    os.symlink(fifo, link)
    files.append(link)
    directory = os.path.join(work, "folder.mp4")
    os.mkdir(directory)
    files.append(directory)
    sock_path = os.path.join(work, "socket.mp4")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(sock_path)
    listener.listen(1)
    files.append(sock_path)
    files += ["/dev/zero", "/dev/urandom", "/dev/null", "/dev/tty", "/proc/self/mem",
              good + "\u0000.txt", "pipe:0", "http://127.0.0.1:9/clip.mp4",
              "concat:" + good + "|" + good, "subfile:,,start,0,end,0,:" + good, "file:" + good]
    return files, listener


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("helper")
    parser.add_argument("work")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--flips", type=int, default=12)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    good = os.path.join(args.work, "good.mp4")
    files, listener = make_files(args.work, rng, args.flips)
    started = time.monotonic()
    figures = {"tried": 0, "prepare-error": 0, "prepared": 0, "crashes": 0, "hangs": 0}
    crashed_on = []
    hung_on = []

    def start():
        helper = Helper(args.helper)
        if helper.wait_for(lambda e: e.get("event") == "ready", 20) is None:
            sys.exit("the helper did not start: " + helper.stderr.decode("utf-8", "replace"))
        helper.send({"type": "state", "layers": {"A": {"path": good}}, "crossfade": 0,
                     "transitionMs": 0, "playing": True})
        return helper

    helper = start()
    time.sleep(2)
    threads_start = helper.threads()
    names_start = helper.thread_names()
    for path in files:
        figures["tried"] += 1
        helper.send({"type": "prepare", "path": path})
        answer = helper.wait_for(answered_prepare(path), ANSWER_SECONDS)
        if answer is not None:
            figures[answer["event"]] += 1
        helper.send({"type": "state", "layers": {"A": {"path": good}, "B": {"path": path}},
                     "crossfade": 0.5, "transitionMs": 0, "playing": True})
        time.sleep(1.0)
        helper.send({"type": "prepare", "path": ""})
        alive = helper.wait_for(answered_prepare(""), ALIVE_SECONDS)
        if helper.ended():
            figures["crashes"] += 1
            crashed_on.append(path)
            helper = start()
        elif alive is None or answer is None:
            figures["hangs"] += 1
            hung_on.append(path)
            helper.proc.kill()
            helper.proc.wait()
            helper = start()
    # Deck B back to nothing; deck A alone.
    helper.send({"type": "state", "layers": {"A": {"path": good}}, "crossfade": 0,
                 "transitionMs": 0, "playing": True})
    time.sleep(4)
    threads_end = helper.threads()
    names_end = helper.thread_names()
    reports_a = [e for e in helper.events("cadence") if e.get("layer") == "A"]
    playing_a = sum(1 for e in reports_a if e.get("playing"))
    helper.stop()
    stderr_text = helper.stderr.decode("utf-8", "replace").strip()
    if helper.proc.returncode not in (0, None) or stderr_text:
        figures["crashes"] += 1
        crashed_on.append("(at close) status %s %s" % (helper.proc.returncode, stderr_text[:200]))
    listener.close()

    print(f"files tried:            {figures['tried']}")
    print(f"prepare-error answers:  {figures['prepare-error']}")
    print(f"prepared:               {figures['prepared']}")
    print(f"crashes:                {figures['crashes']} (goal 0) {crashed_on}")
    print(f"hangs:                  {figures['hangs']} (goal 0) {hung_on}")
    print(f"threads start / end:    {threads_start} / {threads_end} (goal: at most "
          f"{PARKED_THREADS + 1} more, for the decoders parked between items)")
    if threads_end > threads_start:
        more = {n: c - names_start.get(n, 0) for n, c in names_end.items()
                if c > names_start.get(n, 0)}
        print(f"threads added, by name: {more}")
    print(f"deck A reports playing: {playing_a} of {len(reports_a)} (last helper)")
    print(f"wall time:              {time.monotonic() - started:.1f} s")
    ok = (figures["crashes"] == 0 and figures["hangs"] == 0
          and threads_end <= threads_start + PARKED_THREADS + 1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
