// kavlo-demo: one command that shows the three Kavlo helpers at work, as a host application would
// use them. In order:
//   1. the system audio helper starts and its frames drive a live level meter, while the demo's
//      tune plays into the default output;
//   2. the output helper runs a short show (see show.h) with two clips made at run time;
//   3. the recognition helper reports its microphone status, then listens for a few seconds
//      against a catalog made from the demo's own tune while the tune plays where the default
//      microphone hears it;
//   4. the system audio helper is ended with SIGTERM.
// What cannot run on this machine (no display server, no sound server) is skipped with the reason.
// The last line says whether everything behaved; the exit status is 0 only then.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clips.h"
#include "common/json/bounded_json.h"
#include "common/process/standard_descriptors.h"
#include "environment.h"
#include "helper_lookup.h"
#include "kavlo/build_info.h"
#include "options.h"
#include "recognition_client.h"
#include "run_report.h"
#include "show.h"
#include "system_audio_client.h"
#include "terminal.h"
#include "tune.h"

namespace kavlo::demo {
namespace {

namespace fs = std::filesystem;

// Written into the catalog and compared with the reported match, so both uses have to share this
// constant.
constexpr const char* kTuneTitle = "Kavlo Demo Tune";
constexpr const char* kTuneArtist = "kavlo-demo";

std::atomic<bool> gInterrupted{false};  // set by SIGINT/SIGTERM; read by the show's waits

// Storing a flag is all a signal handler may comfortably do; the waiting loops poll it and the
// steps in run test it between one another.
void onSignal(int) {
  gInterrupted = true;
}

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Resolves the running program through /proc, so it also works when started by way of PATH or a
// link. On failure "." makes the search relative to the current folder.
std::string ownBinDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "." : self.parent_path().string();
}

// The programs this run starts.
std::vector<std::string> neededPrograms(const DemoOptions& options) {
  // These names have to match the ones later passed to Context::helper exactly; a name missing
  // from this list looks the same as a program that was not found.
  std::vector<std::string> names;
  if (options.runOutput) names.push_back("kavlo-native-output-helper");
  if (options.runSystemAudio) names.push_back("kavlo-system-audio-helper");
  if (options.runRecognition) {
    names.push_back("kavlo-shazamkit-helper");
    names.push_back("kavlo-recognition-catalog");
  }
  return names;
}

// A new folder under $TMPDIR (or /tmp); "" when it cannot be made.
std::string makeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return mkdtemp(buffer.data()) ? std::string(buffer.data()) : "";
}

// State shared by the steps of one run. run fills in the helpers and probes first and prepareFiles
// the paths; the steps then read them and add to the report. tunePath stays empty when neither
// system audio nor recognition is wanted.
struct Context {
  DemoOptions options;
  HelperLookup helpers;
  std::string workDir;
  std::string tunePath;
  DisplayProbe display;
  SoundProbe sound;
  Terminal terminal;
  RunReport report;
  TunePlayer tune;
  bool tuneIntoDefaultOutput = false;  // the tune has played into the default output

  std::string helper(const char* name) const { return helpers.path(name); }
  void say(const std::string& line) { terminal.announce(line); }
};

// Records and prints the failure itself, so callers simply return on false.
bool helperPresent(Context& c, const char* name) {
  if (!c.helper(name).empty()) return true;
  c.report.fail(std::string(name) + " was not found");
  c.say("kavlo-demo: " + std::string(name) + " was not found (looked " + c.helpers.searched() +
        ")");
  return false;
}

// Problems here are skips or warnings, not failures: the system audio helper can still be judged
// by its frames without a tune.
void playTuneIntoDefaultOutput(Context& c) {
  if (c.tunePath.empty()) return;
  if (!haveTool("paplay")) {
    c.report.skip("tune: paplay (pulseaudio-utils) is not installed, so nothing plays");
    return;
  }
  Result<void> playing = c.tune.start(c.tunePath, "", true);
  if (!playing) {
    c.report.warn("cannot play the tune: " + playing.error().message);
    return;
  }
  // Set only once playback has started, because stopSystemAudio takes it as grounds to expect a
  // moving meter.
  c.tuneIntoDefaultOutput = true;
  c.say("audio: the demo's tune plays into the default output (" + c.sound.info.defaultSink +
        "), so the meter moves");
  const char* privateSound = std::getenv("KAVLO_DEMO_PRIVATE_SOUND");
  if (privateSound && std::string(privateSound) == "1") {
    c.say("  (the sound server is a private one started for the demo: nothing is audible)");
  }
}

// Step 1: start the system audio helper and the meter. Returns the running client or nothing.
std::unique_ptr<SystemAudioClient> startSystemAudio(Context& c) {
  // A null result has two meanings, not requested or failed; in the second case the report already
  // holds the reason.
  if (!c.options.runSystemAudio) return nullptr;
  if (!helperPresent(c, "kavlo-system-audio-helper")) return nullptr;
  c.say("system audio: starting kavlo-system-audio-helper");
  auto client = std::make_unique<SystemAudioClient>(c.terminal);
  Result<void> started = client->start(c.helper("kavlo-system-audio-helper"));
  if (!started) {
    c.report.fail("system audio helper: " + started.error().message);
    return nullptr;
  }
  // Three outcomes follow: ready, an error line from the helper, or a problem such as no usable
  // answer. They are tested in that order.
  SystemAudioStart start = client->waitReady(Seconds(10));
  for (const std::string& line : client->diagnostics())
    c.say("  system audio helper (stderr) " + line);
  if (start.ready) {
    c.say("  system audio helper -> ready: " + fixed(start.ready->sampleRate, 0) + " Hz, " +
          std::to_string(start.ready->channels) + " channels");
    // The tune starts after the helper is ready, so the meter is already running when sound
    // begins.
    if (c.sound.available) playTuneIntoDefaultOutput(c);
    return client;
  }
  if (!start.errorMessage.empty()) {
    c.say("  system audio helper -> error: " + start.errorMessage);
    std::optional<ExitStatus> status = client->awaitExit(Seconds(3));
    // Without a sound server, an error line followed by exit status 1 is the expected behaviour
    // and becomes a skip. Any other ending, a signal or no exit at all, fails even then.
    bool exitedWithOne = status && status->exited && status->code == 1;
    if (!c.sound.available && exitedWithOne) {
      c.report.skip("level meter: " + c.sound.reason + " (the helper says \"" + start.errorMessage +
                    "\")");
    } else if (!c.sound.available) {
      c.report.fail("system audio helper: error line, then " +
                    (status ? describe(*status) : std::string("it did not exit")));
    } else {
      // The probe did find a sound server, so the helper's error counts against it.
      c.report.fail("system audio helper: " + start.errorMessage);
    }
    return nullptr;
  }
  c.report.fail("system audio helper " + start.problem);
  return nullptr;
}

// Step 4: SIGTERM, exit status 0, and a look at what the meter saw.
void stopSystemAudio(Context& c, SystemAudioClient& client, double runSeconds) {
  // The figures are read after stop returns, so the summary is taken once the run is over.
  std::optional<ExitStatus> status = client.stop(Seconds(3));
  SystemAudioFigures f = client.figures();
  c.say("system audio: sent SIGTERM; the helper " +
        (status ? "ended (" + describe(*status) + ")" : std::string("did not end within 3 s")));
  c.say("  " + std::to_string(f.frames) + " frames in " + fixed(runSeconds, 1) + " s (" +
        fixed(runSeconds > 0 ? f.frames / runSeconds : 0, 1) + " a second), buffers " +
        std::to_string(f.firstBuffers) + " -> " + std::to_string(f.lastBuffers) + ", peak energy " +
        fixed(f.peakEnergy, 3));
  // The first matching branch gives the verdict: how the process ended comes before what it wrote,
  // and missing frames before frames without sound.
  if (!status) {
    c.report.fail("system audio helper did not end within 3 s of SIGTERM");
  } else if (!status->exited || status->code != 0) {
    c.report.fail("system audio helper ended with " + describe(*status) + " after SIGTERM");
  } else if (!f.badLines.empty()) {
    c.report.fail("system audio helper wrote a line that is no frame: " + f.badLines.front());
  } else if (f.frames == 0) {
    // Zero frames has to be caught before the buffer test, which compares the first frame with the
    // last.
    c.report.fail("system audio helper wrote no frame lines");
  } else if (runSeconds > 2 && f.lastBuffers <= f.firstBuffers) {
    // Runs of 2 s or less are exempt, as the counter may not have had time to move.
    c.report.fail("system audio helper's frames show no captured audio (buffers did not grow)");
  } else if (c.tuneIntoDefaultOutput && runSeconds > 3 && f.peakEnergy < 0.01) {
    // A muted output is a legitimate setting, so a flat meter is only a warning.
    c.report.warn("the meter stayed at zero while the tune played (is the default output muted?)");
  }
}

// With only the system audio helper asked for, the meter runs on its own for a while.
void showMeterAlone(Context& c) {
  // With a hold time of 2.5 s the meter runs for 10 s.
  const double seconds = 4 * c.options.holdSeconds;
  c.say("system audio: showing the meter for " + fixed(seconds, 1) + " s");
  auto end = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
  while (std::chrono::steady_clock::now() < end && !gInterrupted) {
    // The 100 ms sleep bounds how long an interrupt goes unnoticed and sets how often the tune
    // player gets its turn.
    c.tune.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<LayerInput> clipFor(Context& c, char deck, const std::optional<std::string>& user) {
  // Starts out as the error and is replaced when a source exists, so it remains only when no file
  // was given and ffmpeg is missing.
  Result<Clip> clip =
      makeError("ffmpeg is not installed, so the demo cannot make its clips (or pass --clip-a/-b)");
  if (user) {
    // A file from the user takes precedence and does not need the ffmpeg tool.
    clip = describeUserClip(*user);
  } else if (haveTool("ffmpeg")) {
    clip = generateClip(c.workDir, deck);
    if (clip && clip->fellBackToPattern) {
      c.say("  (ffmpeg's drawtext is unavailable here: the frame number shows as binary blocks)");
    }
  }
  if (!clip) {
    c.report.fail("clip " + std::string(1, deck) + ": " + clip.error().message);
    return std::nullopt;
  }
  c.say("  deck " + std::string(1, deck) + ": " + clip->layer.path + " (sha256 " +
        clip->layer.proxySha256.substr(0, 12) + "...)");
  return clip->layer;
}

// Step 2: the show on the output helper.
void runOutputShow(Context& c) {
  if (!c.options.runOutput) return;
  if (!helperPresent(c, "kavlo-native-output-helper")) return;
  c.say("output: making the clips");
  std::optional<LayerInput> a = clipFor(c, 'A', c.options.clipA);
  // Clip B is attempted only after A succeeded, so a shared cause is reported once and a second
  // ffmpeg run is saved.
  std::optional<LayerInput> b = a ? clipFor(c, 'B', c.options.clipB) : std::nullopt;
  if (!a || !b) return;

  // The folder the user chose wins; otherwise a private display gets a new temporary one, and any
  // other display gets no screenshots. That folder lies outside workDir, so finish does not delete
  // it with the clips.
  std::optional<std::string> shots = c.options.screenshotDir;
  const char* privateDisplay = std::getenv("KAVLO_DEMO_PRIVATE_DISPLAY");
  if (!shots && privateDisplay && std::string(privateDisplay) == "1") {
    std::string dir = makeTempDir("kavlo-demo-screenshots");
    if (!dir.empty()) shots = dir;
  }
  if (shots) {
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(*shots, ec);
    if (ec) {
      c.report.fail("cannot make the screenshot folder " + *shots + ": " + ec.message());
      return;
    }
  }

  c.say("output: starting kavlo-native-output-helper" +
        (c.display.available ? " on DISPLAY=" + c.display.name
                             : std::string(" (") + c.display.reason + ")"));
  OutputClient client;
  OutputLaunch launch{c.helper("kavlo-native-output-helper"), c.options.displayId,
                      c.options.fullscreen, true};
  Result<void> started = client.start(launch);
  if (!started) {
    c.report.fail("output helper: " + started.error().message);
    return;
  }
  // The config points at the interrupt flag and its callback captures the context by reference, so
  // both have to outlive the show. The callback is how the tune keeps getting ticks while the show
  // runs.
  ShowConfig config{
      *a, *b, c.options.holdSeconds, shots, c.display.name, &gInterrupted, [&c] { c.tune.tick(); }};
  Show show(client, c.terminal, c.report, config);
  bool noDisplay = false;
  if (!show.awaitReady(&noDisplay)) {
    // The helper's answer is checked against the demo's own probe. Both finding no display is a
    // skip; the helper finding none where the probe saw one is a failure.
    if (noDisplay && !c.display.available) {
      c.report.skip("video show: " + c.display.reason +
                    " (the output helper answers \"No display is available.\")");
    } else if (noDisplay) {
      c.report.fail("output helper found no display although DISPLAY=" + c.display.name +
                    " answers");
    }
    // Applies to the skip as well: after saying there is no display, the helper still has to exit
    // within 5 s.
    if (noDisplay && !client.waitExit(Seconds(5))) {
      c.report.fail("output helper did not end after \"No display is available.\"");
    }
    return;
  }
  // The opposite disagreement: the helper became ready although the probe had ruled the display
  // out.
  if (!c.display.available) {
    c.report.fail("output helper opened a window although " + c.display.reason);
  }
  // A failure recorded earlier, even by the system audio step, keeps the show from running; close
  // is called either way.
  bool completed = !c.report.failed() && show.run();
  show.close();
  if (completed && !show.screenshots().empty()) {
    c.say("output: screenshots of the show are in " + *shots);
  }
  // Anything the helper wrote to stderr is only a warning and does not undo a completed show.
  for (const std::string& line : client.stderrLines()) {
    c.report.warn("output helper wrote to stderr: " + line);
  }
}

// Step 3: the recognition helper.
void runRecognition(Context& c) {
  if (!c.options.runRecognition) return;
  if (!helperPresent(c, "kavlo-shazamkit-helper")) return;
  const std::string helper = c.helper("kavlo-shazamkit-helper");
  c.say("recognition: kavlo-shazamkit-helper --status");
  // Asked before the sound check, so the helper is exercised on a machine without a sound server
  // too.
  StatusResult status = queryStatus(helper, Seconds(10));
  if (!status.authorizationStatus) {
    c.report.fail("recognition helper " + status.problem);
    return;
  }
  c.say("  recognition helper -> " +
        summarizeRecognitionLine(kavlo::common::parseBoundedJson(status.line)));
  if (!c.sound.available) {
    c.report.skip("recognition run: " + c.sound.reason);
    return;
  }
  // "not_determined" goes on like "authorized"; any other status skips the listening part.
  if (*status.authorizationStatus != "authorized" &&
      *status.authorizationStatus != "not_determined") {
    c.report.skip("recognition run: the microphone is " + *status.authorizationStatus);
    return;
  }
  // Looked for only now, so a missing catalog tool does not fail a run that would have been
  // skipped anyway.
  if (!helperPresent(c, "kavlo-recognition-catalog")) return;
  std::string catalog = (fs::path(c.workDir) / "catalog.sqlite").string();
  c.say("recognition: adding the demo's tune to a new catalog " + catalog);
  Result<void> added = addToCatalog(c.helper("kavlo-recognition-catalog"), catalog, c.tunePath,
                                    kTuneTitle, kTuneArtist);
  if (!added) {
    c.report.fail("catalog: " + added.error().message);
    return;
  }

  // A default source "kavlo_mic.monitor" gives sink "kavlo_mic", and whatever plays there reaches
  // the microphone directly. An empty name means the sound has to travel through the room.
  std::string micSink = sinkOfMonitor(c.sound.info.defaultSource);
  bool exactPath = !micSink.empty();
  if (exactPath) {
    c.say("recognition: the default microphone is " + c.sound.info.defaultSource +
          ", so the tune plays into sink " + micSink);
    if (micSink != c.sound.info.defaultSink && c.options.runSystemAudio) {
      c.say("  (the meter follows the default output, so it rests while the tune plays there)");
    }
  } else {
    c.say("recognition: the tune plays through the default output; the microphone (" +
          c.sound.info.defaultSource + ") has to hear it, so a match may not happen");
  }
  // Ends the playback begun for the meter, because the same player is started again below,
  // possibly on another sink.
  c.tune.stop();
  c.say("recognition: listening for " + fixed(c.options.listenSeconds, 1) +
        " s (KAVLO_RECOGNITION_CATALOG=" + catalog + ")");
  // The first callback starts the tune, the second prints each line received, and the third ticks
  // the player and returns false once a signal has arrived.
  ListenResult run = listen(
      helper, c.options.listenSeconds, catalog,
      [&] {
        // An empty sink name stands for the default output, as in playTuneIntoDefaultOutput.
        Result<void> playing = c.tune.start(c.tunePath, exactPath ? micSink : "", true);
        if (!playing) c.report.warn("cannot play the tune: " + playing.error().message);
      },
      [&](const nlohmann::json& line) {
        c.say("  recognition helper -> " + summarizeRecognitionLine(line));
      },
      [&] {
        c.tune.tick();
        return !gInterrupted;
      });
  c.tune.stop();
  if (auto failure = c.tune.failure()) c.report.warn("tune: " + *failure);
  // Tested first, since a run cut short would otherwise be reported as a missing match.
  if (gInterrupted) {
    c.report.fail("interrupted");
  } else if (!run.problem.empty()) {
    c.report.fail("recognition helper " + run.problem);
  } else if (!run.errorMessage.empty()) {
    c.report.fail("recognition helper: " + run.errorMessage);
  } else if (run.matches.empty()) {
    std::string what = "recognition helper reported no match for the tune in " +
                       fixed(c.options.listenSeconds, 1) + " s";
    // With the direct path nothing outside the programs can explain a missing match, so it fails;
    // through speakers and a real microphone it is a warning.
    if (exactPath) {
      c.report.fail(what + " although it played straight into the microphone");
    } else {
      c.report.warn(what + " (the microphone may not hear the speakers)");
    }
  } else {
    // Only the first match is compared. A match without a title yields an empty string and so
    // fails the comparison.
    std::string title = run.matches.front().value("title", std::string());
    if (title != kTuneTitle) {
      c.report.fail("recognition helper matched \"" + title + "\", expected \"" + kTuneTitle +
                    "\"");
    } else {
      c.say("recognition: matched \"" + title + "\" (" + std::to_string(run.matches.size()) +
            " match line(s), " + std::to_string(run.noMatches) + " no-match line(s))");
    }
  }
}

bool prepareFiles(Context& c) {
  // Stored before anything else can fail, so finish can remove the folder on every later path.
  c.workDir = makeTempDir("kavlo-demo");
  if (c.workDir.empty()) {
    c.report.fail("cannot make a temporary folder");
    return false;
  }
  // A run of the output helper alone plays nothing and skips the synthesis.
  if (c.options.runSystemAudio || c.options.runRecognition) {
    c.tunePath = (fs::path(c.workDir) / "kavlo-demo-tune.wav").string();
    Result<void> written =
        writeWav(c.tunePath, synthesizeTune(kTuneSampleRate, kTuneSeconds), kTuneSampleRate, 2);
    if (!written) {
      c.report.fail("tune: " + written.error().message);
      return false;
    }
  }
  return true;
}

int finish(Context& c) {
  // Playback has to end before the folder holding its WAV file is removed.
  c.tune.stop();
  if (!c.workDir.empty()) {
    if (c.options.keepFiles) {
      c.say("kavlo-demo: generated files kept in " + c.workDir);
    } else {
      std::error_code ec;
      // The error code is ignored on purpose here: leftover files do not change the exit status.
      fs::remove_all(c.workDir, ec);
    }
  }
  for (const std::string& s : c.report.skipped) c.say("kavlo-demo: skipped " + s);
  for (const std::string& w : c.report.warnings) c.say("kavlo-demo: warning: " + w);
  // Skips and warnings are printed but leave the status at 0; only a recorded failure gives 1.
  if (c.report.failed()) {
    c.say("kavlo-demo: FAILED: " + *c.report.failure);
    return 1;
  }
  // The stronger closing line needs all three steps requested and none skipped. Warnings do not
  // prevent it.
  bool everything = c.report.skipped.empty() && c.options.runOutput && c.options.runRecognition &&
                    c.options.runSystemAudio;
  c.say(everything ? "kavlo-demo: the show completed and every helper behaved"
                   : "kavlo-demo: done; every helper that ran behaved");
  return 0;
}

int run(const DemoOptions& options) {
  Context c;
  c.options = options;
  // Built before anything is started, so the announcement comes ahead of the first helper.
  c.helpers = HelperLookup(helperSearchPlaces(ownBinDir(), options.binDir, kHelperDirFromToolDir,
                                              kInstalledHelperDir, std::getenv("PATH")),
                           neededPrograms(options));
  c.display = probeDisplay();
  c.sound = probeSoundServer();
  for (const std::string& line : c.helpers.announcement()) c.say(line);
  c.say(c.display.available ? "kavlo-demo: display " + c.display.name
                            : "kavlo-demo: " + c.display.reason);
  c.say(c.sound.available
            ? "kavlo-demo: sound server with default output " + c.sound.info.defaultSink +
                  " and microphone " + c.sound.info.defaultSource
            : "kavlo-demo: " + c.sound.reason);
  // Early failures go through finish as well, so cleanup and the closing report still happen.
  if (!prepareFiles(c)) return finish(c);

  auto started = std::chrono::steady_clock::now();
  // Started first and kept running through the show and recognition, so the meter covers both; it
  // is stopped after them.
  std::unique_ptr<SystemAudioClient> systemAudio = startSystemAudio(c);
  // A signal skips the steps that have not begun, but stopping the helper and finish still run.
  if (!gInterrupted) runOutputShow(c);
  if (!gInterrupted) runRecognition(c);
  // The other steps normally give the meter its running time; without them it would be stopped at
  // once.
  if (systemAudio && !c.options.runOutput && !c.options.runRecognition) {
    showMeterAlone(c);
  }
  if (systemAudio) {
    // The span is measured from before the helper was started, so the printed rate includes its
    // start-up: 300 frames in 12 s shows as 25.0 a second.
    stopSystemAudio(c, *systemAudio, Seconds(std::chrono::steady_clock::now() - started).count());
  }
  // Catches a signal that arrived during any step, so an interrupted run does not exit with 0.
  if (gInterrupted) c.report.fail("interrupted");
  return finish(c);
}

}  // namespace
}  // namespace kavlo::demo

int main(int argc, char** argv) {
  // Has to run before any file is opened: POSIX hands out the lowest free descriptor, so if 0, 1
  // or 2 were closed, a later file could end up receiving the program's own output.
  kavlo::common::openMissingStandardDescriptors();
  using namespace kavlo::demo;
  ParsedOptions parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    std::fprintf(stderr, "kavlo-demo: %s\n", parsed.error.c_str());
    // Status 2 marks a bad command line, distinct from 1 for a demo that failed.
    return 2;
  }
  if (parsed.options->help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (parsed.options->version) return kavlo::printVersion("kavlo-demo");
  // A helper may exit while the demo still writes to its pipe; ignored, the signal turns into a
  // write error and does not kill the demo.
  signal(SIGPIPE, SIG_IGN);
  // The flags stay zero, so without SA_RESTART a signal can also cut a blocking system call short.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return run(*parsed.options);
}
