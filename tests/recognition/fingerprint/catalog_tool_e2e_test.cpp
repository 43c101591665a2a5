// kavlo-recognition-catalog end to end, on generated music written to files at test time: add
// (tags, options, bad files, re-add), list, info, remove, match of excerpts at their offsets and
// of a sped-up excerpt, unknown music, a missing catalog, an add killed half way, a first add
// killed at any moment, catalog paths that are no regular file, two adds at once, and a catalog
// created with a hashing of its choice and converted to the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "synthetic_music.h"
#include "test_env.h"

namespace kavlo::recognition {
namespace {

using kavlo::testing::ChildProcess;
using kavlo::testing::LaunchOptions;
using kavlo::testing::Seconds;

// Runs the catalog tool as a separate process and judges it by its exit code, the JSON lines on
// stdout and the text on stderr. The audio is synthesised once for the whole suite, while each
// test works on catalogs of its own, so tests share input files but no stored tracks. Most runs go
// through one helper that waits for the tool to end; tests that must kill the tool or overlap two
// runs start the process themselves. The exit codes expected are 0 for success, 1 for a failed
// operation, 2 for wrong usage and 3 for a match run that recognises nothing.
struct ToolRun {
  int code = -1;
  std::vector<nlohmann::json> lines;  // stdout, parsed
  std::string errors;                 // stderr
};

// Runs the tool to its end and collects its output. A run that does not exit normally within 180
// seconds fails the calling test and leaves the code at -1, which no test expects.
ToolRun runTool(const std::vector<std::string>& args) {
  LaunchOptions options;
  options.executable = kavlo::testing::binPath("kavlo-recognition-catalog");
  options.args = args;
  // Removes the variable from the child's environment, so a catalog configured on the test machine
  // cannot influence a run.
  options.env["KAVLO_RECOGNITION_CATALOG"] = std::nullopt;
  ChildProcess child(options);
  EXPECT_TRUE(child.started());
  child.closeStdin();
  ToolRun run;
  const auto status = child.waitExit(Seconds(180));
  EXPECT_TRUE(status && status->exited);
  if (status && status->exited) run.code = status->code;
  while (auto line = child.readStdoutLine(Seconds(1))) {
    // With exceptions switched off, a line that is not JSON becomes a discarded value. The check
    // below then reports the raw line instead of the parse throwing out of the test.
    run.lines.push_back(nlohmann::json::parse(*line, nullptr, false));
    EXPECT_FALSE(run.lines.back().is_discarded()) << *line;
  }
  while (auto line = child.readStderrLine(Seconds(0.2))) run.errors += *line + "\n";
  return run;
}

// Keeps the lines in the order printed, which the tests on the last line and on a change of track
// rely on.
std::vector<nlohmann::json> matchLines(const ToolRun& run) {
  std::vector<nlohmann::json> matches;
  for (const auto& line : run.lines) {
    if (line.value("type", "") == "match") matches.push_back(line);
  }
  return matches;
}

class CatalogToolTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since synthesis and encoding are slow. It writes
  // three 40 second melodies from seeds 1 to 3, a tagged FLAC copy of the third, and 20 seconds
  // from seed 12 that no test adds to a catalog.
  static void SetUpTestSuite() {
    dir = kavlo::testing::makeTempDir("kavlo-catalog-e2e");
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const std::string wav = dir + "/melody" + std::to_string(seed) + ".wav";
      ASSERT_TRUE(testing::writeWav(wav, testing::synthesiseMusic(seed, 40, 44100), 44100));
    }
    // One track in another format, with a title tag.
    ASSERT_EQ(kavlo::testing::runCommand("ffmpeg -loglevel quiet -y -i " + dir +
                                         "/melody3.wav -metadata title='Tagged Tune' " + dir +
                                         "/tagged.flac")
                  .status,
              0);
    ASSERT_TRUE(
        testing::writeWav(dir + "/unknown.wav", testing::synthesiseMusic(12, 20, 44100), 44100));
  }
  // Static because SetUpTestSuite fills it before a fixture object exists. The folder is shared,
  // so a file written by one test remains there for the next and needs a name that does not clash.
  static inline std::string dir;
  std::string catalog() const { return dir + "/" + name + ".sqlite"; }
  // Read while the fixture is constructed, when the current test is already known. Test names
  // differ within the suite, so each test gets a catalog file of its own.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(CatalogToolTest, AddsListsAndMatchesExcerptsAtTheirOffsets) {
  // The options apply to all three files of the run. No title is given, so titles must come from
  // the tag or, for the untagged WAV files, from the file name.
  const ToolRun add = runTool({"--catalog", catalog(), "add", dir + "/melody1.wav",
                               dir + "/melody2.wav", dir + "/tagged.flac", "--artist", "Kavlo Band",
                               "--genre", "Test", "--genre", "Synth", "--shazam-id", "42"});
  ASSERT_EQ(add.code, 0) << add.errors;
  ASSERT_EQ(add.lines.size(), 3u);
  const ToolRun list = runTool({"--catalog", catalog(), "list"});
  ASSERT_EQ(list.code, 0);
  ASSERT_EQ(list.lines.size(), 3u);
  std::vector<std::string> titles;
  for (const auto& track : list.lines) {
    titles.push_back(track["title"]);
    EXPECT_EQ(track["artist"], "Kavlo Band");
    EXPECT_EQ(track["genres"], nlohmann::json({"Test", "Synth"}));
    EXPECT_EQ(track["shazamID"], "42");
    EXPECT_NEAR(track["durationSeconds"].get<double>(), 40.0, 0.05);
  }
  // Sorted so that the check does not depend on the order in which list prints the tracks.
  // Capitals sort before small letters, which puts the tagged title first.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Tagged Tune", "melody1", "melody2"}));

  const ToolRun info = runTool({"--catalog", catalog(), "info"});
  ASSERT_EQ(info.code, 0);
  EXPECT_EQ(info.lines.at(0)["tracks"], 3);
  // Three tracks of 40 seconds are 120 seconds, or about 0.033 hours.
  EXPECT_NEAR(info.lines.at(0)["hours"].get<double>(), 120.0 / 3600, 1e-3);

  struct Excerpt {
    std::string file;
    std::string title;
    double start;
  };
  // The third excerpt is cut from the WAV, but the catalog holds only its FLAC copy. It must
  // therefore be recognised by its sound and reported under the tagged title.
  for (const Excerpt& e :
       {Excerpt{"melody1.wav", "melody1", 12.0}, Excerpt{"melody2.wav", "melody2", 3.5},
        Excerpt{"melody3.wav", "Tagged Tune", 25.25}}) {
    SCOPED_TRACE(e.file);
    const ToolRun match = runTool({"--catalog", catalog(), "match", dir + "/" + e.file, "--start",
                                   std::to_string(e.start), "--duration", "5"});
    EXPECT_EQ(match.code, 0) << match.errors;
    const auto matches = matchLines(match);
    ASSERT_FALSE(matches.empty());
    for (const auto& m : matches) {
      EXPECT_EQ(m["title"], e.title);
      EXPECT_EQ(m["artist"], "Kavlo Band");
      EXPECT_EQ(m["subtitle"], "");
      EXPECT_EQ(m["appleMusicID"], "");
      EXPECT_EQ(m["shazamID"], "42");
      EXPECT_EQ(m["webURL"], "");
      // The match offset is where the excerpt begins in the stored track, so it stays at the start
      // position on every line, however late the line comes.
      EXPECT_NEAR(m["matchOffsetSeconds"].get<double>(), e.start, 0.03);
      // The predicted offset moves on with the audio. For the excerpt starting at 12.0 it must lie
      // above 12.0 and at most at 17.05, which is the five seconds of audio plus a small margin.
      EXPECT_GT(m["predictedOffsetSeconds"].get<double>(), e.start);
      EXPECT_LE(m["predictedOffsetSeconds"].get<double>(), e.start + 5.05);
      EXPECT_NEAR(m["frequencySkew"].get<double>(), 0.0, 0.002);
      EXPECT_GE(m["confidence"].get<double>(), 0.5);
      EXPECT_LE(m["confidence"].get<double>(), 1.0);
    }
  }
}

TEST_F(CatalogToolTest, CreateChoosesTheHashingAndReindexConvertsIt) {
  // Reads the hashing back from the catalog through a separate info run. A missing line or key
  // gives an empty string, which equals neither kind.
  const auto hashingOf = [&] {
    const ToolRun info = runTool({"--catalog", catalog(), "info"});
    EXPECT_EQ(info.code, 0) << info.errors;
    return info.lines.empty() ? std::string() : info.lines[0].value("hashing", std::string());
  };
  // Called before and after the conversion, to show that the stored tracks can still be found
  // under either hashing and not merely that the label changed.
  const auto matchesMelody2 = [&] {
    const ToolRun match = runTool({"--catalog", catalog(), "match", dir + "/melody2.wav", "--start",
                                   "10", "--duration", "5"});
    EXPECT_EQ(match.code, 0) << match.errors;
    const auto matches = matchLines(match);
    EXPECT_FALSE(matches.empty());
    for (const auto& m : matches) EXPECT_EQ(m["title"], "melody2");
  };
  const ToolRun created = runTool({"--catalog", catalog(), "create", "--hashing", "guided"});
  ASSERT_EQ(created.code, 0) << created.errors;
  EXPECT_EQ(created.lines.at(0)["hashing"], "guided");
  EXPECT_EQ(runTool({"--catalog", catalog(), "create"}).code, 1);  // exists already
  // The add names no hashing, so it has to take over the one the catalog was created with.
  ASSERT_EQ(
      runTool({"--catalog", catalog(), "add", dir + "/melody1.wav", dir + "/melody2.wav"}).code, 0);
  EXPECT_EQ(hashingOf(), "guided");
  matchesMelody2();

  // Converts a catalog that already holds two tracks. The audio files are not passed again.
  const ToolRun converted = runTool({"--catalog", catalog(), "reindex", "--hashing", "pairs"});
  ASSERT_EQ(converted.code, 0) << converted.errors;
  EXPECT_EQ(converted.lines.at(0)["hashing"], "pairs");
  EXPECT_EQ(hashingOf(), "pairs");
  matchesMelody2();
  // A plain reindex keeps the kind; an add keeps it too.
  ASSERT_EQ(runTool({"--catalog", catalog(), "reindex"}).code, 0);
  // Adding after the conversion shows that a new track does not bring the default or the earlier
  // hashing back.
  ASSERT_EQ(runTool({"--catalog", catalog(), "add", dir + "/melody3.wav"}).code, 0);
  EXPECT_EQ(hashingOf(), "pairs");

  // Three usage errors: an unknown kind of hashing, the hashing option on a command that does not
  // take it, and a surplus argument. Each must end with code 2 before anything is created.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"create", "--hashing", "triplets"},
        std::vector<std::string>{"add", dir + "/melody1.wav", "--hashing", "pairs"},
        std::vector<std::string>{"create", "extra"}}) {
    std::vector<std::string> args = {"--catalog", dir + "/never-made.sqlite"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(runTool(args).code, 2) << bad[0];
  }
  // The arguments are valid here but the catalog is missing, so the code is 1 rather than 2.
  // Reindex must not create the file either, which the next check confirms for all four runs.
  EXPECT_EQ(runTool({"--catalog", dir + "/never-made.sqlite", "reindex"}).code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir + "/never-made.sqlite"));
}

TEST_F(CatalogToolTest, SpedUpExcerptMatchesWithItsSkew) {
  ASSERT_EQ(
      runTool({"--catalog", catalog(), "add", dir + "/melody1.wav", dir + "/melody2.wav"}).code, 0);
  const std::string fast = dir + "/fast.wav";
  // Takes 8 seconds from 10 seconds in and plays them 1.04 times as fast. The speed effect of sox
  // raises the pitch along with the tempo, so the result lasts about 7.7 seconds and each
  // frequency is 4 percent higher.
  ASSERT_EQ(kavlo::testing::runCommand("sox " + dir + "/melody2.wav " + fast +
                                       " trim 10 8 speed 1.04 2>/dev/null")
                .status,
            0);
  const ToolRun match = runTool({"--catalog", catalog(), "match", fast});
  EXPECT_EQ(match.code, 0) << match.errors;
  const auto matches = matchLines(match);
  ASSERT_FALSE(matches.empty());
  // Only the last line is checked, as it is based on the most audio.
  const auto& last = matches.back();
  EXPECT_EQ(last["title"], "melody2");
  // A speed factor of 1.04 is a skew of 0.04. The offset is counted in the stored track's own
  // time, so it is still the 10 seconds at which the excerpt was cut.
  EXPECT_NEAR(last["frequencySkew"].get<double>(), 0.04, 0.003);
  EXPECT_NEAR(last["matchOffsetSeconds"].get<double>(), 10.0, 0.05);
}

TEST_F(CatalogToolTest, UnknownMusicAndAMissingCatalogGiveNoMatchLines) {
  ASSERT_EQ(runTool({"--catalog", catalog(), "add", dir + "/melody1.wav"}).code, 0);
  const ToolRun unknown = runTool({"--catalog", catalog(), "match", dir + "/unknown.wav"});
  EXPECT_EQ(unknown.code, 3);
  ASSERT_FALSE(unknown.lines.empty());
  for (const auto& line : unknown.lines) {
    // Compares the whole object, so an additional field would fail too. The empty error sets music
    // that is simply unknown apart from a catalog that cannot be used.
    EXPECT_EQ(line, nlohmann::json({{"type", "no-match"}, {"error", ""}}));
  }

  // Neither the folder nor the file exists. The run must end with code 1 instead of 3, and its
  // no-match lines must carry an error.
  const ToolRun missing = runTool({"--catalog", dir + "/absent/catalog.sqlite", "match",
                                   dir + "/melody1.wav", "--duration", "4"});
  EXPECT_EQ(missing.code, 1);
  ASSERT_FALSE(missing.lines.empty());
  for (const auto& line : missing.lines) {
    EXPECT_EQ(line["type"], "no-match");
    // The error on stdout has to name the variable that selects a catalog, while stderr names the
    // path that was tried.
    EXPECT_NE(line["error"].get<std::string>().find("KAVLO_RECOGNITION_CATALOG"),
              std::string::npos);
  }
  EXPECT_NE(missing.errors.find("absent/catalog.sqlite"), std::string::npos) << missing.errors;
}

TEST_F(CatalogToolTest, BadFilesAreReportedWhileTheOthersGoIn) {
  kavlo::testing::runCommand("echo 'not audio' > " + dir + "/notes.mp3");
  // The two bad files come before the good one, so the add must carry on past both failures. The
  // code is still 1, because not everything went in.
  const ToolRun add = runTool({"--catalog", catalog(), "add", dir + "/missing.wav",
                               dir + "/notes.mp3", dir + "/melody1.wav"});
  EXPECT_EQ(add.code, 1);
  EXPECT_NE(add.errors.find("missing.wav"), std::string::npos) << add.errors;
  EXPECT_NE(add.errors.find("notes.mp3"), std::string::npos) << add.errors;
  ASSERT_EQ(add.lines.size(), 1u);
  EXPECT_EQ(add.lines[0]["title"], "melody1");

  // Re-adding replaces the entry under the same id.
  const ToolRun again =
      runTool({"--catalog", catalog(), "add", dir + "/melody1.wav", "--title", "Renamed"});
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(again.lines.at(0)["id"], add.lines[0]["id"]);
  const ToolRun list = runTool({"--catalog", catalog(), "list"});
  ASSERT_EQ(list.lines.size(), 1u);
  EXPECT_EQ(list.lines[0]["title"], "Renamed");

  // The id is taken from the list output and passed back as text, as a user would do it.
  const std::string id = std::to_string(list.lines[0]["id"].get<int64_t>());
  EXPECT_EQ(runTool({"--catalog", catalog(), "remove", id}).code, 0);
  // Removing the same id twice fails the second time, since the track is gone by then.
  EXPECT_EQ(runTool({"--catalog", catalog(), "remove", id}).code, 1);
  EXPECT_TRUE(runTool({"--catalog", catalog(), "list"}).lines.empty());
  // An unknown command and a match without a file are both usage errors, hence 2 and not 1.
  EXPECT_EQ(runTool({"--catalog", catalog(), "frobnicate"}).code, 2);
  EXPECT_EQ(runTool({"--catalog", catalog(), "match"}).code, 2);
}

// Starts the tool directly, because the usual helper would wait for it to finish. What is left
// must be listable, must accept another add and must still give matches.
TEST_F(CatalogToolTest, KilledAddLeavesAUsableCatalog) {
  // Many long files keep the tool busy; it is killed once the first track is stored.
  std::vector<std::string> args = {"--catalog", catalog(), "add"};
  const std::string longTrack = dir + "/long.wav";
  ASSERT_TRUE(testing::writeWav(longTrack, testing::synthesiseMusic(5, 300, 44100), 44100));
  for (int i = 0; i < 40; ++i) {
    const std::string copy = dir + "/long" + std::to_string(i) + ".wav";
    // Hard links give 40 names for one file without 40 copies of the audio. The names must differ,
    // since adding the same source again replaces its track.
    kavlo::testing::runCommand("ln -f " + longTrack + " " + copy);  // distinct names
    args.push_back(copy);
  }
  LaunchOptions options;
  options.executable = kavlo::testing::binPath("kavlo-recognition-catalog");
  options.args = args;
  ChildProcess child(options);
  ASSERT_TRUE(child.started());
  // A printed line means that a track has been stored, so the kill comes after the first one and
  // while many files are still waiting.
  ASSERT_TRUE(child.readStdoutLine(Seconds(120)));
  child.sendSignal(SIGKILL);
  const auto status = child.waitExit(Seconds(10));
  ASSERT_TRUE(status && status->signaled);

  const ToolRun list = runTool({"--catalog", catalog(), "list"});
  ASSERT_EQ(list.code, 0) << list.errors;
  EXPECT_GE(list.lines.size(), 1u);
  // Fewer than 40 tracks proves that the kill really interrupted the run. If the tool ever gets
  // through all the files before the signal arrives, this check fails and the test needs more work
  // to do.
  EXPECT_LT(list.lines.size(), 40u);
  const ToolRun add = runTool({"--catalog", catalog(), "add", dir + "/melody1.wav"});
  EXPECT_EQ(add.code, 0) << add.errors;
  const ToolRun match = runTool(
      {"--catalog", catalog(), "match", dir + "/melody1.wav", "--start", "5", "--duration", "4"});
  ASSERT_FALSE(matchLines(match).empty());
  EXPECT_EQ(matchLines(match)[0]["title"], "melody1");
}

// The first add on a new catalog killed at moments spread over its start (before, while and after
// it creates the file): the catalog is then either not there at all or readable by the read-only
// readers at once, and holds every track the add had printed.
TEST_F(CatalogToolTest, AFirstAddKilledAtAnyMomentLeavesNoUnreadableCatalog) {
  // The delays lie close together up to 100 ms, around the start of the process and the creation
  // of the file, and further apart after that.
  for (const int delayMs : {0, 2, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 120, 160, 320}) {
    // A path of its own for each delay, so that each add is the first on its catalog.
    const std::string path = catalog() + "-" + std::to_string(delayMs);
    LaunchOptions options;
    options.executable = kavlo::testing::binPath("kavlo-recognition-catalog");
    options.args = {"--catalog", path, "add", dir + "/melody1.wav", dir + "/melody2.wav"};
    ChildProcess child(options);
    ASSERT_TRUE(child.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    child.sendSignal(SIGKILL);
    // Only the end of the process is required, not death by the signal, because with a long delay
    // the add may already have finished.
    ASSERT_TRUE(child.waitExit(Seconds(30)));
    // Drained after the process has ended, so that lines printed just before the kill are counted
    // as well.
    const std::vector<std::string> added = child.drainStdout();

    // Runs before the check for the file, so a catalog wrongly created by info would show up
    // there. When no file exists, the result of this run is not looked at.
    const ToolRun info = runTool({"--catalog", path, "info"});
    if (!std::filesystem::exists(path)) {
      EXPECT_TRUE(added.empty()) << delayMs << " ms: tracks printed, but no catalog";
      continue;
    }
    EXPECT_EQ(info.code, 0) << delayMs << " ms: " << info.errors;
    EXPECT_EQ(info.errors.find("not a recognition catalog"), std::string::npos) << info.errors;
    const ToolRun list = runTool({"--catalog", path, "list"});
    EXPECT_EQ(list.code, 0) << delayMs << " ms: " << list.errors;
    // More tracks than printed lines are allowed: the kill can fall between storing a track and
    // printing its line. Fewer would mean that a reported track was lost.
    EXPECT_GE(list.lines.size(), added.size()) << delayMs << " ms";
  }
}

// A catalog path that is a FIFO (opening it would wait for a writer forever) or a folder gets a
// clear error from every command at once.
TEST_F(CatalogToolTest, CatalogPathsThatAreNoRegularFileAreRefused) {
  const std::string fifo = dir + "/fifo.sqlite";
  // Removes a leftover first, since mkfifo fails when the name is taken.
  ASSERT_EQ(kavlo::testing::runCommand("rm -f '" + fifo + "' && mkfifo '" + fifo + "'").status, 0);
  // The shared test folder itself serves as the folder case. With five commands on each path this
  // makes ten runs.
  for (const auto& [path, kind] : {std::pair<std::string, std::string>{fifo, "FIFO"},
                                   std::pair<std::string, std::string>{dir, "folder"}}) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"list"},
          {"info"},
          {"add", dir + "/melody1.wav"},
          {"remove", "1"},
          {"match", dir + "/melody1.wav", "--duration", "2"}}) {
      // Begins afresh for each command, with the catalog option in front of the command and its
      // arguments.
      std::vector<std::string> args = {"--catalog", path};
      args.insert(args.end(), command.begin(), command.end());
      const ToolRun run = runTool(args);
      // A tool that opened the FIFO and waited would be caught by the time limit of the helper,
      // leaving -1 here instead of 1.
      EXPECT_EQ(run.code, 1) << command[0] << " on " << path;
      EXPECT_NE(run.errors.find("it is a " + kind), std::string::npos) << run.errors;
    }
  }
}

// Two adds at once on one catalog, new and existing: each waits for the other's transactions and
// both tracks are stored.
TEST_F(CatalogToolTest, TwoAddsAtOnceBothStoreTheirTrack) {
  for (int round = 0; round < 6; ++round) {
    // Odd rounds begin with a catalog that already holds melody3. Even rounds let both adds race
    // to create the file, so each situation is tried three times.
    const bool existing = round % 2 == 1;
    const std::string path = dir + "/concurrent" + std::to_string(round) + ".sqlite";
    if (existing) {
      ASSERT_EQ(runTool({"--catalog", path, "add", dir + "/melody3.wav"}).code, 0);
    }
    // Both processes are started before either is waited for. Waiting inside the starting loop
    // would run them one after the other and test nothing.
    std::vector<std::unique_ptr<ChildProcess>> adds;
    for (const char* file : {"/melody1.wav", "/melody2.wav"}) {
      LaunchOptions options;
      options.executable = kavlo::testing::binPath("kavlo-recognition-catalog");
      options.args = {"--catalog", path, "add", dir + file};
      adds.push_back(std::make_unique<ChildProcess>(options));
    }
    for (auto& add : adds) {
      const auto status = add->waitExit(Seconds(120));
      ASSERT_TRUE(status && status->exited);
      std::string errors;
      for (const std::string& line : add->drainStderr()) errors += line + "\n";
      EXPECT_EQ(status->code, 0) << errors;
    }
    const ToolRun list = runTool({"--catalog", path, "list"});
    // The two added tracks, plus melody3 in the odd rounds. A smaller number would mean that one
    // add overwrote or lost the work of the other.
    EXPECT_EQ(list.lines.size(), existing ? 3u : 2u) << "round " << round;
  }
}

// A library that holds one recording twice (a WAV and an MP3 transcode of it, added one after
// the other) recognises it: every match line names the copy added first, with full confidence.
TEST_F(CatalogToolTest, ARecordingStoredTwiceMatchesAsTheCopyAddedFirst) {
  const std::string mp3 = dir + "/melody1-copy.mp3";
  ASSERT_EQ(kavlo::testing::runCommand("ffmpeg -loglevel quiet -y -i " + dir +
                                       "/melody1.wav -b:a 128k " + mp3)
                .status,
            0);
  ASSERT_EQ(
      runTool({"--catalog", catalog(), "add", dir + "/melody1.wav", dir + "/melody2.wav"}).code, 0);
  // Added in a second run, so the order of the two copies is certain. The title of its own shows
  // which copy a match line names.
  ASSERT_EQ(runTool({"--catalog", catalog(), "add", mp3, "--title", "Melody One (MP3)"}).code, 0);
  const ToolRun match = runTool(
      {"--catalog", catalog(), "match", dir + "/melody1.wav", "--start", "14", "--duration", "6"});
  EXPECT_EQ(match.code, 0) << match.errors;
  const auto matches = matchLines(match);
  // Several lines are required, so that the answer is seen to stay with one copy and not to
  // alternate between two equally good ones.
  ASSERT_GE(matches.size(), 3u);
  for (const auto& m : matches) {
    EXPECT_EQ(m["title"], "melody1");
    EXPECT_NEAR(m["matchOffsetSeconds"].get<double>(), 14.0, 0.05);
    // The second copy fits nearly as well as the first. It must not count as a rival that lowers
    // the confidence.
    EXPECT_GE(m["confidence"].get<double>(), 0.9);
  }
}

// A change of track (10 s of one, then 15 s of another, and 3 s then 15 s): the new track's
// first line comes within two seconds of the change, and the old track is not reported beyond
// the analysis latency after it. A line's predicted offset tells the audio time it was written.
TEST_F(CatalogToolTest, AChangeOfTrackIsReportedWithinTwoSeconds) {
  ASSERT_EQ(runTool({"--catalog", catalog(), "add", dir + "/melody1.wav", dir + "/melody2.wav",
                     dir + "/melody3.wav"})
                .code,
            0);
  for (const int lead : {10, 3}) {
    SCOPED_TRACE(lead);
    const std::string mix = dir + "/change" + std::to_string(lead) + ".wav";
    // Joins two pieces: melody2 from 5 seconds in for the length of lead, then 15 seconds of
    // melody3 from 10 seconds in. At a lead of 10 the change therefore falls at 15 seconds of
    // melody2 and at 10 seconds of melody3.
    ASSERT_EQ(kavlo::testing::runCommand("sox \"|sox " + dir + "/melody2.wav -p trim 5 " +
                                         std::to_string(lead) + "\" \"|sox " + dir +
                                         "/melody3.wav -p trim 10 15\" " + mix + " 2>/dev/null")
                  .status,
              0);
    const ToolRun match = runTool({"--catalog", catalog(), "match", mix});
    EXPECT_EQ(match.code, 0) << match.errors;
    // Stays negative until the first line for the new track, so it also serves as the mark that
    // the change has been reported.
    double firstNew = -1;
    for (const auto& m : matchLines(match)) {
      const double predicted = m["predictedOffsetSeconds"].get<double>();
      if (m["title"] == "melody2") {
        // At most one evaluation that falls within the analysis latency (about half a second)
        // of the change can still see only the old track.
        EXPECT_LE(predicted, 5.0 + lead + 0.55) << "old track after the change";
        // Once the new track has been named, going back to the old one is an error, even within
        // the allowed latency.
        EXPECT_LT(firstNew, 0) << "old track after the new one";
      } else {
        EXPECT_EQ(m["title"], "melody3");
        // The new piece starts at 10 seconds of melody3, so a first line predicting 11.6 was
        // written 1.6 seconds after the change.
        if (firstNew < 0) firstNew = predicted - 10.0;  // audio seconds since the change
      }
    }
    // Also fails when the new track was never reported, since the value is then still -1.
    EXPECT_GT(firstNew, 0);
    // Two seconds as required, plus a margin of 0.05.
    EXPECT_LE(firstNew, 2.05);
  }
}

}  // namespace
}  // namespace kavlo::recognition
