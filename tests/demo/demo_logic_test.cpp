// The demo's pure pieces (frame lines, meter bars, options, command building, sound server info)
// and its child-process handling, which runs real short-lived processes.
#include <signal.h>

#include <gtest/gtest.h>
#include <cmath>
#include <fstream>

#include "child_process.h"
#include "clips.h"
#include "environment.h"
#include "level_meter.h"
#include "options.h"
#include "output_client.h"
#include "system_audio_client.h"

namespace kavlo::demo {
namespace {

using nlohmann::json;

// A frame line must be an object with the right type, and its numbers must come through unrounded.
TEST(FrameLine, ParsesTheHelpersFormatAndRejectsEverythingElse) {
  std::optional<Frame> f = parseFrame(
      R"({"type":"frame","energy":0.35355339,"bands":{"low":0.989949,"mid":0.600000,"high":0.263604},"buffers":812})");
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->energy, 0.35355339);
  EXPECT_DOUBLE_EQ(f->low, 0.989949);
  EXPECT_DOUBLE_EQ(f->mid, 0.6);
  EXPECT_DOUBLE_EQ(f->high, 0.263604);
  EXPECT_EQ(f->buffers, 812u);

  // Several of these are one step away from a valid frame: "high" is missing, energy is a string,
  // buffers is negative, or bands is an array. A parser that filled in defaults or converted types
  // would let them through.
  const char* bad[] = {
      "",
      "frame",
      R"({"type":"ready","sampleRate":48000,"channels":2})",
      R"({"type":"frame","energy":0.1,"bands":{"low":0.1,"mid":0.1},"buffers":1})",
      R"({"type":"frame","energy":"0.1","bands":{"low":0.1,"mid":0.1,"high":0},"buffers":1})",
      R"({"type":"frame","energy":0.1,"bands":{"low":0.1,"mid":0.1,"high":0},"buffers":-1})",
      R"({"type":"frame","energy":0.1,"bands":[0.1,0.1,0],"buffers":1})",
      R"([{"type":"frame"}])",
  };
  for (const char* line : bad) EXPECT_FALSE(parseFrame(line)) << line;
}

// The filled cells are the value times the width, rounded to nearest: 0.5 of 5 is 2.5 and gives 3,
// while 0.29 gives 1.45 and so 1. Finite values outside 0 to 1 are clamped, but infinity draws an
// empty bar like NaN, not a full one.
TEST(Meter, BarsRoundClampAndTreatNanAsSilence) {
  struct Case {
    double value;
    const char* bar;
  } cases[] = {{0, "[.....]"},   {1, "[#####]"},    {0.5, "[###..]"}, {0.29, "[#....]"},
               {1.7, "[#####]"}, {-0.2, "[.....]"}, {NAN, "[.....]"}, {INFINITY, "[.....]"}};
  for (const Case& c : cases) EXPECT_EQ(renderBar(c.value, 5), c.bar) << c.value;

  // The energy bar has 20 cells and the band bars have 10: 0.354 fills 7 of 20 (7.08), and 0.26
  // fills 3 of 10 (2.6). Energy is printed with three decimals, the bands with two.
  std::string line = renderMeter(Frame{0.354, 0.99, 0.6, 0.26, 7});
  EXPECT_NE(line.find("energy [#######.............] 0.354"), std::string::npos) << line;
  EXPECT_NE(line.find("low [##########] 0.99"), std::string::npos) << line;
  EXPECT_NE(line.find("mid [######....] 0.60"), std::string::npos) << line;
  EXPECT_NE(line.find("high [###.......] 0.26"), std::string::npos) << line;
}

TEST(Options, DefaultsAndEveryOption) {
  // The list starts at the first option, without the program name. With no options, all three
  // helpers run and no display is chosen.
  ParsedOptions none = parseOptions({});
  ASSERT_TRUE(none.options);
  EXPECT_TRUE(none.options->runOutput && none.options->runRecognition &&
              none.options->runSystemAudio);
  EXPECT_FALSE(none.options->displayId);

  // The -3 shows that a value may begin with a dash without being taken for an option. The
  // --helpers list replaces the default set instead of adding to it, so recognition, which isn't
  // named, is off.
  ParsedOptions all =
      parseOptions({"--clip-a", "a.mp4", "--clip-b", "b.mov", "--display-id", "-3", "--fullscreen",
                    "--duration", "1.5", "--listen", "20", "--helpers", "system-audio,output",
                    "--screenshots", "shots", "--bin-dir", "bin", "--keep-files"});
  ASSERT_TRUE(all.options) << all.error;
  const DemoOptions& o = *all.options;
  EXPECT_EQ(o.clipA, "a.mp4");
  EXPECT_EQ(o.clipB, "b.mov");
  EXPECT_EQ(o.displayId, -3);
  EXPECT_TRUE(o.fullscreen);
  EXPECT_DOUBLE_EQ(o.holdSeconds, 1.5);
  EXPECT_DOUBLE_EQ(o.listenSeconds, 20);
  EXPECT_TRUE(o.runOutput && o.runSystemAudio);
  EXPECT_FALSE(o.runRecognition);
  EXPECT_EQ(o.screenshotDir, "shots");
  EXPECT_EQ(o.binDir, "bin");
  EXPECT_TRUE(o.keepFiles);
}

TEST(Options, WrongCommandLinesAreRejectedWithAReason) {
  // These cover a missing value, empty values, trailing characters after a number ("1x", "2s"),
  // numbers out of range or not finite, an unknown helper beside a known one, and an unknown
  // option. Each must leave options unset and give an error text.
  const std::vector<std::vector<std::string>> bad = {
      {"--clip-a"},         {"--clip-a", ""},      {"--display-id", "1x"},
      {"--display-id", ""}, {"--duration", "0.1"}, {"--duration", "nan"},
      {"--duration", "2s"}, {"--listen", "0"},     {"--helpers", "output,video"},
      {"--helpers", ""},    {"--screenshots", ""}, {"--verbose"},
  };
  for (const auto& args : bad) {
    ParsedOptions parsed = parseOptions(args);
    EXPECT_FALSE(parsed.options) << args[0];
    EXPECT_FALSE(parsed.error.empty()) << args[0];
  }
}

TEST(OutputCommands, StateCarriesEveryKeyAndLayersOnlyWhatIsDeclared) {
  LayerInput a{"/clips/a.mp4", std::string(64, 'a'), 30, "cfr", 0, 4.0};
  // An empty hash, a zero frame rate, an empty mode and an absent end time mean "not declared", so
  // layer B's JSON has no such keys. Its start time is still written.
  LayerInput b{"/clips/b.mp4", "", 0, "", 1.5, std::nullopt};
  StateInput state{a, b, 1, 2000, true, false};
  json command = stateCommand(state);
  // Parsed values are compared, so key order and spacing don't matter here. The dump() checks
  // below compare exact text, where the library sorts object keys: "path" comes before "type".
  EXPECT_EQ(command, json::parse(R"({"type":"state","crossfade":1.0,"transitionMs":2000.0,
      "playing":true,"blackout":false,"layers":{
      "A":{"path":"/clips/a.mp4","proxySha256":")" +
                                 std::string(64, 'a') + R"(",
           "sourceFrameRate":30.0,"sourceFrameRateMode":"cfr","startSeconds":0.0,"endSeconds":4.0},
      "B":{"path":"/clips/b.mp4","startSeconds":1.5}}})"));

  // A deck without input gets no entry in "layers", not even a null one.
  StateInput onlyB{std::nullopt, b, 1, 0, false, true};
  EXPECT_EQ(stateCommand(onlyB)["layers"].size(), 1u);
  EXPECT_EQ(prepareCommand("/x y/\"q\".mp4").dump(),
            R"({"path":"/x y/\"q\".mp4","type":"prepare"})");
  EXPECT_EQ(closeCommand().dump(), R"({"type":"close"})");
}

// An empty path in a prepared event means the preparation was dropped, and a count of 1 takes the
// singular "decoder".
TEST(OutputEvents, SummariesNameWhatTheHostNeeds) {
  EXPECT_EQ(summarizeEvent(json::parse(R"({"event":"decoder-state","phase":"settled","count":1})")),
            "decoder-state: settled, 1 active decoder");
  EXPECT_EQ(summarizeEvent(json::parse(R"({"event":"prepared","path":""})")),
            "prepared: nothing (preparation dropped)");
  // The summary rounds 2.081 s to 2.08 and a ratio of 0.998 to 1.00. A dropped-frame count of -1
  // is shown as n/a, so it can't be read as a real count.
  std::string cadence = summarizeEvent(json::parse(
      R"({"event":"cadence","layer":"B","decoderPhase":"transition","phaseComplete":true,
          "playing":true,"elapsedSeconds":2.081,"displayCallbackFps":59.6,
          "playbackProgressRatio":0.998,"stalls":0,"networkAccessLogDroppedFrames":-1,
          "frameProbeEnabled":false})"));
  EXPECT_EQ(cadence,
            "cadence B (transition, complete, playing): 2.08 s, 59.6 display callbacks/s, "
            "progress 1.00, 0 stalls, dropped n/a");
}

// The first line has three outcomes: ready with the stream's format, an error the helper reported
// itself, or a problem when the line is neither. A reported error leaves problem empty, so callers
// can tell the last two apart.
TEST(SystemAudioStartLine, ReadyErrorOrAProblem) {
  SystemAudioStart ready =
      parseSystemAudioStart(R"({"type":"ready","sampleRate":44100,"channels":2})");
  ASSERT_TRUE(ready.ready);
  EXPECT_DOUBLE_EQ(ready.ready->sampleRate, 44100);
  EXPECT_EQ(ready.ready->channels, 2u);

  SystemAudioStart error =
      parseSystemAudioStart(R"({"type":"error","message":"default-output:noErr"})");
  EXPECT_FALSE(error.ready);
  EXPECT_EQ(error.errorMessage, "default-output:noErr");
  EXPECT_TRUE(error.problem.empty());

  // A ready line without its channel count is a problem too, not a ready state with a default.
  for (const char* line : {"", R"({"type":"frame"})", R"({"type":"ready","sampleRate":48000})"}) {
    SystemAudioStart bad = parseSystemAudioStart(line);
    EXPECT_FALSE(bad.ready) << line;
    EXPECT_FALSE(bad.problem.empty()) << line;
  }
}

TEST(SoundServer, DefaultsFromPactlInfoAndTheSinkBehindAMonitor) {
  SoundServerInfo info = parsePactlInfo(
      "Server String: unix:/tmp/x/native\nDefault Sink: kavlo_out\n"
      "Default Source: kavlo_mic.monitor\nCookie: 1234:abcd\n");
  EXPECT_EQ(info.defaultSink, "kavlo_out");
  EXPECT_EQ(info.defaultSource, "kavlo_mic.monitor");
  // The sink's name is what stands before the ".monitor" suffix. A source without the suffix, or
  // with nothing before it, gives an empty string.
  EXPECT_EQ(sinkOfMonitor("kavlo_mic.monitor"), "kavlo_mic");
  EXPECT_EQ(sinkOfMonitor("alsa_input.pci-0000_00_1f.3.analog-stereo"), "");
  EXPECT_EQ(sinkOfMonitor(".monitor"), "");
}

TEST(Sha256, DigestOfAKnownFile) {
  std::string path = testing::TempDir() + "/demo-sha-abc";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed. No newline is written, as it would change the digest.
  std::ofstream(path) << "abc";
  EXPECT_EQ(sha256File(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256File(path + "-missing"), "");
}

// The shell waits in read until writeLine sends it a line, then echoes that line with the variable
// from the given environment, which shows that both reached it.
TEST(ChildProcess, LinesEnvironmentAndExitStatusOfARealChild) {
  ChildProcess child;
  Result<void> started =
      child.start(helperLaunch("/bin/sh",
                               {"-c",
                                "read cmd; echo \"got $cmd $KAVLO_X\"; echo oops >&2; "
                                "printf tail; exit 3"},
                               {{"KAVLO_X", "42"}}));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(child.writeLine("{\"type\":\"close\"}"));
  EXPECT_EQ(child.readStdoutLine(Seconds(5)), "got {\"type\":\"close\"} 42");
  // "tail" has no newline, so it counts as a line only because the output ended.
  EXPECT_EQ(child.readStdoutLine(Seconds(5)), "tail");
  EXPECT_EQ(child.readStderrLine(Seconds(5)), "oops");
  std::optional<ExitStatus> status = child.waitExit(Seconds(5));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);
  // Once the output has ended and its lines are taken, a read gives nothing, and stdoutExhausted()
  // tells this from a mere timeout.
  EXPECT_FALSE(child.readStdoutLine(Seconds(0.1)));
  EXPECT_TRUE(child.stdoutExhausted());
}

TEST(ChildProcess, TerminateEscalatesToKillAndMissingProgramsFailToStart) {
  ChildProcess stubborn;
  ASSERT_TRUE(stubborn.start(
      helperLaunch("/bin/sh", {"-c", "trap '' TERM; echo up; while :; do sleep 1; done"})));
  // Waiting for "up" makes sure the trap is set. A SIGTERM sent earlier could end the shell, and
  // the signal would then not be SIGKILL.
  ASSERT_EQ(stubborn.readStdoutLine(Seconds(5)), "up");
  ExitStatus status = stubborn.terminate(Seconds(0.3));
  EXPECT_TRUE(status.signaled);
  EXPECT_EQ(status.signal, SIGKILL);

  ChildProcess missing;
  Result<void> notStarted = missing.start(helperLaunch("/nonexistent/kavlo-helper"));
  // A program that can't be run is reported by start() itself, with its path in the message.
  ASSERT_FALSE(notStarted);
  EXPECT_NE(notStarted.error().message.find("/nonexistent/kavlo-helper"), std::string::npos);

  // Text on stderr doesn't make a tool fail: exit status 0 is enough for ok() here. The two
  // streams are kept apart, with their newlines.
  ToolResult tool = runTool({"/bin/sh", "-c", "echo out; echo err >&2; exit 0"}, Seconds(5));
  EXPECT_TRUE(tool.ok());
  EXPECT_EQ(tool.output, "out\n");
  EXPECT_EQ(tool.errorOutput, "err\n");
  // The limit of 0.3 s passes long before the 5 s sleep ends, so the run is marked as timed out
  // and isn't ok().
  ToolResult slow = runTool({"/bin/sh", "-c", "sleep 5"}, Seconds(0.3));
  EXPECT_TRUE(slow.timedOut);
  EXPECT_FALSE(slow.ok());
}

}  // namespace
}  // namespace kavlo::demo
