// The recogniser's reports follow the audio it is given: a match within two seconds of a known
// track and then once a second while it plays, non-matches every few seconds of audio that
// matches nothing, catalog errors on every non-match, and the same reports whatever the buffer
// sizes. Driven with generated music; the session's thread is exercised last.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <cmath>

#include <mutex>

#include "recognition/dsp/short_time_fourier.h"
#include "recognition/fingerprint/fingerprint_index.h"
#include "recognition/fingerprint/fingerprint_session.h"
#include "recognition/fingerprint/newest_audio_check.h"
#include "recognition/fingerprint/reference_fingerprinter.h"
#include "recognition/fingerprint/stream_recognizer.h"
#include "recognition/index/catalog_writer.h"
#include "recognition/index/index_reader.h"
#include "synthetic_music.h"
#include "temp_dir.h"

namespace kavlo::recognition {
namespace {

using testing::interleave;
using testing::synthesiseMusic;

constexpr int kTrackRate = 44100;
constexpr int kMicRate = 48000;
constexpr double kTrackSeconds = 40;

std::shared_ptr<const FingerprintIndex> syntheticIndex(const FingerprintConfig& config) {
  std::vector<CatalogTrack> tracks;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const std::vector<float> music = synthesiseMusic(seed, kTrackSeconds, kTrackRate);
    ReferenceFingerprinter fingerprinter(config);
    fingerprinter.feed(music.data(), music.size(), 1, kTrackRate);
    CatalogTrack track;
    track.id = seed;
    track.metadata.title = "Track " + std::to_string(seed);
    track.metadata.durationSeconds = kTrackSeconds;
    track.peaks = fingerprinter.finish();
    tracks.push_back(std::move(track));
  }
  return std::make_shared<FingerprintIndex>(config, std::move(tracks));
}

// Track `seed` from startSeconds for seconds, as the microphone hears it: 48 kHz stereo.
std::vector<float> excerpt(uint32_t seed, double startSeconds, double seconds) {
  const std::vector<float> music = synthesiseMusic(seed, kTrackSeconds, kMicRate);
  const size_t from = size_t(startSeconds * kMicRate);
  const size_t count = size_t(seconds * kMicRate);
  return interleave(std::vector<float>(music.begin() + std::ptrdiff_t(from),
                                       music.begin() + std::ptrdiff_t(from + count)),
                    2);
}

std::vector<Report> feed(StreamRecognizer& recognizer, const std::vector<float>& stereo,
                         size_t bufferFrames) {
  std::vector<Report> reports;
  const size_t frames = stereo.size() / 2;
  for (size_t at = 0; at < frames; at += bufferFrames) {
    recognizer.process(stereo.data() + 2 * at, std::min(bufferFrames, frames - at), 2, kMicRate,
                       [&](const Report& r) { reports.push_back(r); });
  }
  return reports;
}

class RecognizerCadence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { index = syntheticIndex(FingerprintConfig{}); }
  static inline std::shared_ptr<const FingerprintIndex> index;
  FingerprintConfig config;
};

TEST_F(RecognizerCadence, KnownTrackMatchesWithinTwoSecondsThenEverySecond) {
  StreamRecognizer recognizer(config, index, "");
  const std::vector<Report> reports = feed(recognizer, excerpt(2, 12.0, 9.0), 2048);
  ASSERT_FALSE(reports.empty());
  ASSERT_TRUE(reports.front().match);
  EXPECT_LE(reports.front().audioSeconds, 2.0 + 1e-9);
  double previous = 0;
  for (const Report& r : reports) {
    SCOPED_TRACE(r.audioSeconds);
    ASSERT_TRUE(r.match);
    if (previous > 0) {
      EXPECT_NEAR(r.audioSeconds - previous, 1.0, 1e-9);
    }
    previous = r.audioSeconds;
    const MatchedMediaItem& item = r.match->mediaItems.at(0);
    EXPECT_EQ(item.title, "Track 2");
    EXPECT_FALSE(item.artist.has_value());
    EXPECT_NEAR(item.matchOffset, 12.0, 0.03);
    EXPECT_NEAR(item.predictedCurrentMatchOffset, 12.0 + r.audioSeconds, 0.05);
    EXPECT_NEAR(item.frequencySkew, 0.0, 0.002);
    ASSERT_TRUE(item.confidence);
    EXPECT_GE(*item.confidence, config.minConfidence);
    EXPECT_LE(*item.confidence, 1.0f);
  }
  EXPECT_GE(reports.size(), 8u);
}

TEST_F(RecognizerCadence, SilenceAfterTheMusicEndsTheMatchThenNoMatchEveryThreeSeconds) {
  StreamRecognizer recognizer(config, index, "");
  std::vector<float> audio = excerpt(1, 5.0, 6.0);
  audio.resize(audio.size() + size_t(15 * kMicRate * 2), 0.0f);
  const std::vector<Report> reports = feed(recognizer, audio, 2048);
  double lastMatch = 0;
  std::vector<double> noMatches;
  for (const Report& r : reports) {
    if (r.match) {
      EXPECT_TRUE(noMatches.empty()) << "match after a no-match at " << r.audioSeconds;
      lastMatch = r.audioSeconds;
    } else {
      EXPECT_FALSE(r.noMatchError.has_value());
      noMatches.push_back(r.audioSeconds);
    }
  }
  EXPECT_GE(lastMatch, 5.0);
  EXPECT_LE(lastMatch, 6.0 + config.holdSeconds + 1.0);
  ASSERT_GE(noMatches.size(), 3u);
  EXPECT_NEAR(noMatches[0], lastMatch + 3.0, 1e-9);
  for (size_t i = 1; i < noMatches.size(); ++i)
    EXPECT_NEAR(noMatches[i] - noMatches[i - 1], 3.0, 1e-9);
}

TEST_F(RecognizerCadence, ReportsDoNotDependOnBufferSizes) {
  const std::vector<float> audio = excerpt(3, 20.0, 5.0);
  StreamRecognizer a(config, index, "");
  StreamRecognizer b(config, index, "");
  const std::vector<Report> large = feed(a, audio, 2048);
  const std::vector<Report> small = feed(b, audio, 441);
  ASSERT_EQ(large.size(), small.size());
  ASSERT_FALSE(large.empty());
  for (size_t i = 0; i < large.size(); ++i) {
    EXPECT_EQ(large[i].audioSeconds, small[i].audioSeconds);
    ASSERT_EQ(bool(large[i].match), bool(small[i].match));
    if (large[i].match) {
      EXPECT_EQ(large[i].match->mediaItems[0].title, small[i].match->mediaItems[0].title);
      EXPECT_NEAR(large[i].match->mediaItems[0].matchOffset,
                  small[i].match->mediaItems[0].matchOffset, 0.01);
    }
  }
}

TEST_F(RecognizerCadence, UnknownMusicAndSilenceGiveNoMatchEveryThreeSeconds) {
  for (uint32_t seed : {7u, 0u}) {
    SCOPED_TRACE(seed);
    StreamRecognizer recognizer(config, index, "");
    std::vector<float> audio =
        seed ? excerpt(seed, 0, 10.0) : std::vector<float>(size_t(10 * kMicRate * 2), 0.0f);
    const std::vector<Report> reports = feed(recognizer, audio, 2048);
    ASSERT_EQ(reports.size(), 3u);
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_FALSE(reports[i].match);
      EXPECT_FALSE(reports[i].noMatchError);
      EXPECT_NEAR(reports[i].audioSeconds, 3.0 * double(i + 1), 1e-9);
    }
  }
}

TEST_F(RecognizerCadence, WithoutACatalogEveryNoMatchCarriesTheError) {
  StreamRecognizer recognizer(config, nullptr, "catalog missing; set KAVLO_RECOGNITION_CATALOG");
  const std::vector<Report> reports = feed(recognizer, excerpt(1, 0, 7.0), 2048);
  ASSERT_EQ(reports.size(), 2u);
  for (const Report& r : reports) {
    EXPECT_FALSE(r.match);
    ASSERT_TRUE(r.noMatchError);
    EXPECT_NE(r.noMatchError->find("KAVLO_RECOGNITION_CATALOG"), std::string::npos);
  }
}

TEST_F(RecognizerCadence, FinishEvaluatesAShortExcerptOnce) {
  StreamRecognizer recognizer(config, index, "");
  std::vector<Report> reports = feed(recognizer, excerpt(2, 30.0, 2.5), 2048);
  recognizer.finish([&](const Report& r) { reports.push_back(r); });
  ASSERT_FALSE(reports.empty());
  ASSERT_TRUE(reports.back().match);
  EXPECT_NEAR(reports.back().audioSeconds, 2.5, 1e-9);
  EXPECT_EQ(reports.back().match->mediaItems[0].title, "Track 2");
  EXPECT_NEAR(reports.back().match->mediaItems[0].matchOffset, 30.0, 0.03);

  StreamRecognizer silent(config, index, "");
  std::vector<Report> none;
  silent.finish([&](const Report& r) { none.push_back(r); });
  ASSERT_EQ(none.size(), 1u);  // nothing heard: one plain no-match
  EXPECT_FALSE(none[0].match);
}

// A DJ's change of track: X for a while, then Y. From the first evaluation after the change X is
// never reported again (its predicted offsets would be audio never heard), and Y is reported
// within two seconds, after a long stretch of X as after a short one; with pairs looked up over
// the whole speed range and with pairs guided by triplets, whose Y hits arrive only once Y has
// become a target. A change 0.2 s before an evaluation leaves the analysis proper nothing of Y:
// only the newest frames can tell that X has stopped. After a change 0.6 s before one, the
// newest frames of this sparse music hold too few pairs to tell on their own; X's evidence has
// broken off as well, which together tells.
TEST(RecognizerTrackChange, ReportsTheNewTrackAtOnceAndTheOldOneNoMore) {
  for (const bool guided : {false, true}) {
    FingerprintConfig config;
    config.guidedPairs = guided;
    const auto index = syntheticIndex(config);
    for (double lead : {10.0, 3.0, 9.8, 6.4}) {
      SCOPED_TRACE(::testing::Message() << (guided ? "guided" : "plain") << ", " << lead << " s");
      StreamRecognizer recognizer(config, index, "");
      std::vector<float> audio = excerpt(1, 4.0, lead);
      const std::vector<float> next = excerpt(3, 20.0, 15.0);
      audio.insert(audio.end(), next.begin(), next.end());
      const std::vector<Report> reports = feed(recognizer, audio, 2048);
      double firstNew = -1;
      bool oldSeen = false;
      for (const Report& r : reports) {
        if (!r.match) continue;
        const MatchedMediaItem& item = r.match->mediaItems.at(0);
        if (item.title == "Track 1") {
          oldSeen = true;
          EXPECT_LE(r.audioSeconds, lead + 1e-9) << "old track reported after the change";
          EXPECT_LE(item.predictedCurrentMatchOffset, 4.0 + lead + 0.05);
        } else {
          EXPECT_EQ(item.title, "Track 3");
          if (firstNew < 0) firstNew = r.audioSeconds;
          EXPECT_NEAR(item.predictedCurrentMatchOffset, 20.0 + r.audioSeconds - lead, 0.05);
        }
      }
      EXPECT_TRUE(oldSeen);
      ASSERT_GT(firstNew, lead);
      EXPECT_LE(firstNew - lead, 2.0 + 1e-9);
    }
  }
}

// The newest spectrum frames on their own: while X plays they support X where it is aligned, and
// within 0.4 s of Y they support X no more, though they have pairs enough to tell.
TEST(NewestAudioCheck, SupportsTheTrackStillHeardAndNotTheOneThatStopped) {
  for (const bool guided : {false, true}) {
    SCOPED_TRACE(guided ? "guided" : "plain");
    FingerprintConfig config;
    config.guidedPairs = guided;
    const auto index = syntheticIndex(config);
    const double fps = config.framesPerSecond();
    NewestAudioCheck check(*index, config);
    ASSERT_TRUE(check.usable());
    Spectrogram spectrogram(config);
    auto hear = [&](uint32_t seed, double from, double seconds) {
      const std::vector<float> music = synthesiseMusic(seed, kTrackSeconds, config.sampleRate);
      const auto begin = music.begin() + std::ptrdiff_t(from * config.sampleRate);
      const std::vector<float> part(begin, begin + std::ptrdiff_t(seconds * config.sampleRate));
      spectrogram.push(part.data(), part.size(),
                       [&](const float* db, int bins) { check.addFrame(db, bins); });
    };
    // Query frame 0 is track 1 at 4 s; the query goes on with track 3 at 20 s from 6 s on.
    const AlignedItem x{0, 4.0 * fps, 1.0, 0.0, 0};
    const AlignedItem y{2, (20.0 - 6.0) * fps, 1.0, 0.0, 0};
    hear(1, 4.0, 6.0);
    const NewestSupport playing = check.supportOf(std::span(&x, 1), 0);
    EXPECT_GE(playing.moments, 2);
    EXPECT_EQ(check.supportOf(std::span(&y, 1), 0).moments, 0);
    hear(3, 20.0, 0.4);
    const NewestSupport stopped = check.supportOf(std::span(&x, 1), 0);
    EXPECT_GT(stopped.pairs, 10);
    EXPECT_EQ(stopped.moments, 0);
    EXPECT_GE(check.supportOf(std::span(&y, 1), 0).moments, 1);
  }
}

// A catalog that holds one recording twice (here track 2 and, after track 3, a copy made from
// the same music at another sample rate): its audio is one match naming both, the lower one
// first, at each one's own offset; neither copy counts as the other's competition.
TEST(RecognizerDuplicates, ARecordingStoredTwiceMatchesWithBothItemsLowestFirst) {
  const FingerprintConfig config;
  std::vector<CatalogTrack> tracks;
  auto add = [&](uint32_t seed, int rate, const std::string& title) {
    const std::vector<float> music = synthesiseMusic(seed, kTrackSeconds, rate);
    ReferenceFingerprinter fingerprinter(config);
    fingerprinter.feed(music.data(), music.size(), 1, rate);
    CatalogTrack track;
    track.id = int64_t(tracks.size() + 1);
    track.metadata.title = title;
    track.metadata.durationSeconds = kTrackSeconds;
    track.peaks = fingerprinter.finish();
    tracks.push_back(std::move(track));
  };
  add(1, kTrackRate, "Track 1");
  add(2, kTrackRate, "Track 2");
  add(3, kTrackRate, "Track 3");
  add(2, 32000, "Track 2 (copy)");
  const auto twice = std::make_shared<FingerprintIndex>(config, std::move(tracks));
  StreamRecognizer recognizer(config, twice, "");
  const std::vector<Report> reports = feed(recognizer, excerpt(2, 12.0, 6.0), 2048);
  ASSERT_FALSE(reports.empty());
  EXPECT_LE(reports.front().audioSeconds, 2.0 + 1e-9);
  for (const Report& r : reports) {
    SCOPED_TRACE(r.audioSeconds);
    ASSERT_TRUE(r.match);
    ASSERT_EQ(r.match->mediaItems.size(), 2u);
    EXPECT_EQ(r.match->mediaItems[0].title, "Track 2");
    EXPECT_EQ(r.match->mediaItems[1].title, "Track 2 (copy)");
    for (const MatchedMediaItem& item : r.match->mediaItems) {
      EXPECT_NEAR(item.matchOffset, 12.0, 0.05);
      ASSERT_TRUE(item.confidence);
      EXPECT_GE(*item.confidence, config.minConfidence);
    }
  }
  EXPECT_LT(recognizer.lastAlignment().runnerUp, recognizer.lastAlignment().evidence / 4);
}

// The threaded session delivers what the recogniser reports, on its own thread.
class RecordingDelegate final : public SessionDelegate {
 public:
  void didFindMatch(const Match& match) override {
    std::lock_guard lock(mutex);
    titles.push_back(match.mediaItems.at(0).title.value_or(""));
  }
  void didNotFindMatch(const std::optional<std::string>& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error.value_or(""));
  }
  std::mutex mutex;
  std::vector<std::string> titles;
  std::vector<std::string> errors;
};

TEST(FingerprintSession, MissingCatalogStillConsumesAudioAndNamesTheVariable) {
  RecordingDelegate delegate;
  FingerprintSessionOptions options;
  options.catalogPath = "/nonexistent/folder/catalog.sqlite";
  options.openCatalog = index::openCatalogIndex;
  options.blockWhenFull = true;
  auto session = openFingerprintSession(delegate, options);
  const std::vector<float> audio = excerpt(1, 0, 6.5);
  for (size_t at = 0; at + 2048 <= audio.size() / 2; at += 2048) {
    session->matchStreamingBuffer(AudioBufferView{audio.data() + 2 * at, 2048, 2, kMicRate}, {});
  }
  session->drain();
  {
    std::lock_guard lock(delegate.mutex);
    EXPECT_TRUE(delegate.titles.empty());
    ASSERT_EQ(delegate.errors.size(), 2u);
    for (const std::string& e : delegate.errors) {
      EXPECT_NE(e.find("KAVLO_RECOGNITION_CATALOG"), std::string::npos) << e;
      EXPECT_NE(e.find("/nonexistent/folder/catalog.sqlite"), std::string::npos) << e;
    }
  }
  EXPECT_EQ(session->stats().framesDropped, 0);
}

TEST(FingerprintSession, LoadsTheCatalogFileAndReportsMatchesOnItsThread) {
  const std::string folder = kavlo::testing::makeTempDir("kavlo-session");
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/catalog.sqlite";
  const FingerprintConfig config;
  {
    auto writer = index::CatalogWriter::open(path, config);
    ASSERT_TRUE(writer) << writer.error().message;
    for (uint32_t seed = 1; seed <= 2; ++seed) {
      const std::vector<float> music = synthesiseMusic(seed, kTrackSeconds, kTrackRate);
      ReferenceFingerprinter fingerprinter(config);
      fingerprinter.feed(music.data(), music.size(), 1, kTrackRate);
      TrackMetadata m;
      m.title = "Track " + std::to_string(seed);
      m.sourceFile = "/generated/" + std::to_string(seed);
      auto id = (*writer)->addTrack(m, fingerprinter.finish());
      ASSERT_TRUE(id) << id.error().message;
    }
  }
  RecordingDelegate delegate;
  FingerprintSessionOptions options;
  options.catalogPath = path;
  options.openCatalog = index::openCatalogIndex;
  options.blockWhenFull = true;
  auto session = openFingerprintSession(delegate, options);
  const std::vector<float> audio = excerpt(2, 8.0, 5.0);
  for (size_t at = 0; at + 2048 <= audio.size() / 2; at += 2048) {
    session->matchStreamingBuffer(AudioBufferView{audio.data() + 2 * at, 2048, 2, kMicRate}, {});
  }
  session->finish();
  std::lock_guard lock(delegate.mutex);
  ASSERT_GE(delegate.titles.size(), 3u);
  for (const std::string& title : delegate.titles) EXPECT_EQ(title, "Track 2");
  EXPECT_TRUE(delegate.errors.empty());
}

}  // namespace
}  // namespace kavlo::recognition
