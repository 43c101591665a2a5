#!/usr/bin/env bash
# Reliability of the audio helpers when the sound server goes away: starts a private PulseAudio,
# runs each audio helper on it, kills the server (SIGKILL) and starts it again several times, and
# prints how long after the server answers again capture resumes:
#   system audio   the first frame whose "buffers" has grown again
#   recognition    the helper's record stream is back on the server, and the first evaluation
#                  (a no-match line; no catalog is given) after that
# A plain recorder started when the server answers shows when the server itself first delivers
# audio; the helper's own share is the time from then until its "buffers" grow.
# Then the SIGTERM time of the system audio helper while the server is stopped (SIGSTOP).
#   bench/reliability/sound-server/run.sh [BUILD_DIR] [ROUNDS]
# BUILD_DIR defaults to $KAVLO_BUILD_DIR or build/ (the helpers in BUILD_DIR/bin); ROUNDS to 5.
# Medians are printed, then the goals: capture back within 2 s of the server delivering audio
# again, in every round, and SIGTERM with the server stopped under 100 ms (median); the exit
# status is 0 only when they hold.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-${KAVLO_BUILD_DIR:-$root/build}}
rounds=${2:-5}
bin=$(cd "$build/bin" && pwd)
exec python3 - "$bin" "$rounds" <<'PY'
import json, os, signal, statistics, subprocess, sys, tempfile, threading, time

bin_dir, rounds = sys.argv[1], int(sys.argv[2])
work = tempfile.mkdtemp(prefix="kavlo-sound-server-bench-")
socket = os.path.join(work, "native")
address = "unix:" + socket
for sub in ("home", "runtime", "state", "client-home", "tool-home"):
    os.makedirs(os.path.join(work, sub), exist_ok=True)
os.chmod(os.path.join(work, "runtime"), 0o700)
env = dict(os.environ, PULSE_SERVER=address, HOME=os.path.join(work, "client-home"))
env.pop("XDG_CONFIG_HOME", None)
# pactl keeps a cookie file of its own: it gets a home of its own.
tool_env = dict(env, HOME=os.path.join(work, "tool-home"))
server = None
goals = []  # (text, held)

def stream_listed():
    """Whether a helper's record stream is on the server (the reference recorder aside)."""
    out = subprocess.run(["pactl", "list", "source-outputs"], env=tool_env,
                         capture_output=True, text=True).stdout
    return any("protocol-native" in block and "kavlo-reference" not in block
               for block in out.split("Source Output #")[1:])

def wait_stream(back):
    while time.monotonic() - back < 10:
        if stream_listed():
            return time.monotonic()
        time.sleep(0.01)
    return None

def answers():
    return subprocess.run(["pactl", "info"], env=tool_env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0

def start_server():
    """Starts the server; returns the moment it answers."""
    global server
    if os.path.exists(socket):
        os.unlink(socket)
    server_env = dict(os.environ, HOME=os.path.join(work, "home"),
                      XDG_RUNTIME_DIR=os.path.join(work, "runtime"),
                      PULSE_STATE_PATH=os.path.join(work, "state"))
    server_env.pop("PULSE_SERVER", None)
    server = subprocess.Popen(
        ["pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
         "--use-pid-file=no",
         "--load=module-native-protocol-unix socket=%s auth-anonymous=1" % socket,
         "--load=module-null-sink sink_name=kavlo_out format=float32le rate=48000 channels=2"],
        env=server_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        if answers():
            return time.monotonic()
        time.sleep(0.01)
    raise SystemExit("the private PulseAudio did not start")

def kill_server():
    server.send_signal(signal.SIGCONT)
    server.kill()
    server.wait()

class Lines:
    """Reads a child's standard output with the time each line arrived."""
    def __init__(self, proc):
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()
    def _read(self, proc):
        for raw in proc.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").strip()))
                self.cond.notify_all()
    def wait(self, predicate, after, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines:
                    if t >= after and predicate(line):
                        return t, line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, None
                self.cond.wait(left)

def parse(line):
    try:
        j = json.loads(line)
        return j if isinstance(j, dict) else {}
    except ValueError:
        return {}

def median_ms(values):
    return "%.0f ms" % (statistics.median(values) * 1000) if values else "n/a"

def report(name, values, misses):
    shown = ", ".join("%.0f" % (v * 1000) for v in values)
    print("%-44s median %s  (%s ms; %d of %d rounds without resumption within 10 s)"
          % (name, median_ms(values), shown, misses, rounds))

player = None

def start_player():
    """Plays silence into the sink with a small buffer, as a music player would: the sink then
    renders in small blocks instead of the idle null sink's long ones."""
    global player
    player = subprocess.Popen(
        ["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
         "--latency-msec=20", "-d", "kavlo_out", "/dev/zero"],
        env=tool_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def reference_recorder(times):
    """A plain recorder on the sink's monitor, started when the server answers: when its first
    audio comes is when the server first delivers audio to any new recorder."""
    def run():
        rec = subprocess.Popen(["parec", "--client-name=kavlo-reference", "-d", "kavlo_out.monitor",
                                "--latency-msec=10", "--raw"],
                               env=tool_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        rec.stdout.read(64)
        times.append(time.monotonic())
        rec.kill()
        rec.wait()
    threading.Thread(target=run, daemon=True).start()

def stop_player():
    global player
    if player is not None:
        player.kill()
        player.wait()
        player = None

def system_audio(playing):
    proc = subprocess.Popen([os.path.join(bin_dir, "kavlo-system-audio-helper")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = Lines(proc)
    frame = lambda l: parse(l).get("type") == "frame"
    t, _ = lines.wait(lambda l: parse(l).get("buffers", 0) > 0, 0, 10)
    if t is None:
        raise SystemExit("system audio helper: no capture at all")
    results, streams, beyond, misses = [], [], [], 0
    for _ in range(rounds):
        kill_server()
        time.sleep(1.5)
        _, last = lines.wait(frame, time.monotonic(), 2)
        frozen = parse(last).get("buffers", 0) if last else 0
        stop_player()
        back = start_server()
        reference = []
        reference_recorder(reference)
        if playing:
            start_player()
        stream_at = wait_stream(back)
        t, _ = lines.wait(lambda l: parse(l).get("buffers", 0) > frozen, back, 10)
        if t is None or stream_at is None:
            misses += 1
        else:
            results.append(t - back)
            streams.append(stream_at - back)
            for _ in range(500):
                if reference:
                    break
                time.sleep(0.01)
            if reference:
                beyond.append(max(0.0, t - reference[0]))
        time.sleep(0.5)
    what = "sound playing" if playing else "idle sink"
    report("system audio (%s): server back -> stream back" % what, streams, misses)
    report("system audio (%s): server back -> buffers grow" % what, results, misses)
    report("system audio (%s): server's first audio -> buffers grow" % what, beyond, misses)
    goals.append(("system audio (%s): buffers grow within 2 s of the server's first audio, "
                  "every round" % what, misses == 0 and all(v <= 2.0 for v in beyond)))
    if not playing:
        print("  (a freshly started null sink delivers its first audio to any new recorder about")
        print("   2 s after it starts; the last figure is the helper's own share)")
    stop_player()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)

def recognition():
    renv = dict(env, KAVLO_RECOGNITION_CATALOG=os.path.join(work, "no-catalog.sqlite"))
    proc = subprocess.Popen([os.path.join(bin_dir, "kavlo-shazamkit-helper"), "--duration", "600"],
                            env=renv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = Lines(proc)
    no_match = lambda l: parse(l).get("type") == "no-match"
    if lines.wait(no_match, 0, 20)[0] is None:
        raise SystemExit("recognition helper: no evaluation at all")
    streams, evaluations, misses = [], [], 0
    for _ in range(rounds):
        kill_server()
        time.sleep(1.5)
        back = start_server()
        stream_at = wait_stream(back)
        t, _ = lines.wait(no_match, back, 15)
        if stream_at is None or t is None:
            misses += 1
            continue
        streams.append(stream_at - back)
        evaluations.append(t - back)
    report("recognition: server back -> stream back", streams, misses)
    report("recognition: server back -> next evaluation", evaluations, misses)
    goals.append(("recognition: record stream back within 2 s of the server answering, every "
                  "round", misses == 0 and all(v <= 2.0 for v in streams)))
    print("  (an evaluation comes every few seconds of audio, so the second figure includes up")
    print("   to one evaluation period of the recogniser)")
    proc.kill()
    proc.wait()

def sigterm_stopped():
    times = []
    for _ in range(rounds):
        proc = subprocess.Popen([os.path.join(bin_dir, "kavlo-system-audio-helper")], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = Lines(proc)
        if lines.wait(lambda l: parse(l).get("type") == "frame", 0, 10)[0] is None:
            raise SystemExit("system audio helper: no frames")
        server.send_signal(signal.SIGSTOP)
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        times.append(time.monotonic() - sent)
        server.send_signal(signal.SIGCONT)
        time.sleep(0.2)
    print("%-44s median %s  (%s ms)" % ("system audio: SIGTERM, server stopped",
          median_ms(times), ", ".join("%.0f" % (v * 1000) for v in times)))
    goals.append(("system audio: SIGTERM with the server stopped under 100 ms (median)",
                  statistics.median(times) < 0.1))
    running = []
    for _ in range(rounds):
        proc = subprocess.Popen([os.path.join(bin_dir, "kavlo-system-audio-helper")], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = Lines(proc)
        lines.wait(lambda l: parse(l).get("type") == "frame", 0, 10)
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        running.append(time.monotonic() - sent)
    print("%-44s median %s" % ("system audio: SIGTERM, server running", median_ms(running)))

try:
    start_server()
    print("sound server restarts: %d rounds each, the server down 1.5 s each time" % rounds)
    system_audio(playing=False)
    system_audio(playing=True)
    recognition()
    sigterm_stopped()
    written = [os.path.join(d, f) for d, _, fs in os.walk(env["HOME"]) for f in fs]
    print("files the helpers wrote in their home: %s" % (", ".join(written) or "none"))
    goals.append(("no files written in the helpers' home", not written))
    for text, held in goals:
        print("goal: %s: %s" % (text, "pass" if held else "FAIL"))
finally:
    stop_player()
    if server is not None and server.poll() is None:
        kill_server()
sys.exit(0 if goals and all(held for _, held in goals) else 1)
PY
