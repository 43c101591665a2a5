/*
 * Checks the JSON line protocol in both directions. Outgoing events pass through encodeEventLine,
 * and JsonLineChannel hands an encoded line to its byte output as one write. Incoming lines pass
 * through parseCommandLine, and CommandReader posts the resulting commands to the run loop from a
 * thread of its own. The reader tests share fakes for input, output, clock and run loop; they must
 * close the input before the reader is destroyed, because its destructor joins that thread.
 */
#include "output/controller/json_line_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "output/controller/command_reader.h"
#include "tests/output/fakes/fake_platform.h"

namespace kavlo::output {
namespace {

using nlohmann::json;
using testing::FakeByteOutput;
using testing::FakeHostClock;
using testing::FakeLineInput;
using testing::FakeRunLoop;

// The text value holds a real line feed, which has to leave as an escape: a raw one would cut the
// event in two for a host that splits on line feeds. The first line feed found must therefore be
// the last byte.
TEST(EncodeEventLine, WritesOneCompactObjectEndedByOneLineFeed) {
  const json event = {
      {"event", "ready"}, {"text", "a\nb \"q\" \xC3\xA9"}, {"nested", {{"x", {1, 2}}}}};
  const std::optional<std::string> line = encodeEventLine(event);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->back(), '\n');
  EXPECT_EQ(line->find('\n'), line->size() - 1);
  EXPECT_EQ(json::parse(*line), event);
}

// nlohmann's dump writes NaN and infinity as null and by default throws on invalid UTF-8, so the
// encoder has to turn both cases into nullopt itself, in nested values and keys too. An array is
// refused even though it is valid JSON.
TEST(EncodeEventLine, DropsWhatJsonCannotRepresent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    json event;
  } cases[] = {
      {"NaN", {{"event", "cadence"}, {"fps", nan}}},
      {"infinity", {{"event", "cadence"}, {"fps", -inf}}},
      {"NaN inside an array", {{"event", "x"}, {"values", {1.0, nan}}}},
      {"invalid UTF-8 value", {{"event", "x"}, {"text", "\xC3\x28"}}},
      {"invalid UTF-8 key", {{"event", "x"}, {"\xFF", 1}}},
      {"not an object", json::array({"event", "x"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeEventLine(c.event), std::nullopt);
  }
}

TEST(JsonLineChannel, ADroppedEventLeavesTheNextOneIntact) {
  auto output = std::make_shared<FakeByteOutput>();
  JsonLineChannel channel(output);
  channel.emit({{"event", "cadence"}, {"fps", std::nan("")}});
  channel.emit({{"event", "ready"}, {"displayId", 1}});
  // Two emits, one write: the dropped event leaves no partial line or stray line feed in front of
  // the next.
  ASSERT_EQ(output->writes().size(), 1u);
  EXPECT_EQ(json::parse(output->writes()[0]), (json{{"event", "ready"}, {"displayId", 1}}));
}

// A sink whose writes, if not serialised, overlap: it yields between bytes and flags overlap.
class SlowByteOutput : public ByteOutput {
 public:
  void writeAll(std::string_view bytes) override {
    // exchange returns the old value, so true means another thread is still between this line and
    // the reset of busy_ below.
    if (busy_.exchange(true)) overlapped_ = true;
    for (char c : bytes) {
      text_.push_back(c);
      // An event of the test below has four keys and so three commas, which gives the other thread
      // three chances to break into each line.
      if (c == ',') std::this_thread::yield();
    }
    ++writes_;
    busy_ = false;
  }
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
  std::string text_;
  std::atomic<int> writes_{0};
};

TEST(JsonLineChannel, ConcurrentEmitsNeverInterleave) {
  auto output = std::make_shared<SlowByteOutput>();
  JsonLineChannel channel(output);
  auto writer = [&](const char* name) {
    for (int i = 0; i < 300; ++i) channel.emit({{"event", name}, {"i", i}, {"a", 1}, {"b", 2}});
  };
  std::thread other(writer, "reader");
  writer("main");
  // text_ is a plain string without a lock of its own, so it may be read here only once the second
  // writer has ended.
  other.join();
  EXPECT_FALSE(output->overlapped_);
  EXPECT_EQ(output->writes_, 600);
  size_t lines = 0;
  size_t start = 0;
  // Cuts the text at its line feeds and parses the pieces one by one, so two mixed lines would
  // show as invalid JSON even if the overlap flag had missed them.
  for (size_t end; (end = output->text_.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_TRUE(json::accept(output->text_.substr(start, end - start)));
    ++lines;
  }
  EXPECT_EQ(lines, 600u);
}

// A trailing carriage return and surrounding blanks are JSON whitespace and do no harm, but a
// second value after the object spoils the whole line. The empty object counts as a command here;
// its missing type is not the parser's concern.
TEST(ParseCommandLine, OnlyJsonObjectsAreCommands) {
  const struct {
    const char* line;
    bool command;
  } cases[] = {
      {"{\"type\":\"state\"}", true},
      {"{}", true},
      {"{\"type\":\"close\"}\r", true},
      {"  {\"type\":\"close\"}  ", true},
      {"", false},
      {"   ", false},
      {"[]", false},
      {"[{\"type\":\"close\"}]", false},
      {"42", false},
      {"\"close\"", false},
      {"null", false},
      {"{\"type\":", false},
      {"{\"type\":\"close\"} {}", false},
      {"{\"type\":\"\xC3\x28\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseCommandLine(c.line).has_value(), c.command);
  }
  EXPECT_EQ(*parseCommandLine("{\"type\":\"close\"}\r"), (json{{"type", "close"}}));
}

TEST(ParseCommandLine, DeepNestingIsBoundedAndNulBytesBelongToTheLine) {
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_EQ(parseCommandLine(nested(100000)), std::nullopt);
  // A raise whose request id is nested that deep was copied into its answer and overflowed the
  // stack; 512 levels in all are the most a command may hold.
  const std::string raise = "{\"type\":\"raise\",\"requestId\":";
  EXPECT_EQ(parseCommandLine(raise + nested(100000) + "}"), std::nullopt);
  EXPECT_EQ(parseCommandLine(raise + nested(512) + "}"), std::nullopt);
  // The raise object is itself one level, so 511 nested arrays make exactly 512 levels and pass,
  // while the 512 arrays above make 513 and fail.
  const std::optional<json> deepest = parseCommandLine(raise + nested(511) + "}");
  ASSERT_TRUE(deepest);
  EXPECT_EQ(json(*deepest)["requestId"], json::parse(nested(511))) << "copies like any value";

  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows in the string. Through a plain char pointer the
  // text would end at the NUL and pass as a valid command.
  EXPECT_EQ(parseCommandLine("{\"type\":\"raise\",\"requestId\":1}\0garbage"s), std::nullopt);
  EXPECT_EQ(parseCommandLine("{\"type\":\"close\"}\0"s), std::nullopt);
}

class CommandReaderTest : public ::testing::Test {
 protected:
  void TearDown() override { input->close(); }

  FakeHostClock clock;
  // Built from clock, which must therefore be declared first: members are initialised in order of
  // declaration.
  FakeRunLoop runLoop{clock};
  std::shared_ptr<FakeLineInput> input = std::make_shared<FakeLineInput>();
  std::shared_ptr<FakeByteOutput> output = std::make_shared<FakeByteOutput>();
  std::shared_ptr<JsonLineChannel> channel = std::make_shared<JsonLineChannel>(output);
  std::vector<json> applied;
};

// Of the seven lines, the empty one, the array and "not json" give three errors, written without
// the run loop having run. The other four, the empty object included, wait as posted work.
TEST_F(CommandReaderTest, BadLinesAreAnsweredFromTheReaderAndGoodOnesPostedInOrder) {
  auto reader = std::make_unique<CommandReader>();
  reader->start(input, channel, runLoop, [&](json command) { applied.push_back(command); });
  for (const char* line : {"", "[1]", "{\"type\":\"a\"}", "not json", "{\"type\":\"b\"}\r",
                           "{\"type\":\"c\"}", "{}"}) {
    input->pushLine(line);
  }
  input->close();
  ASSERT_TRUE(runLoop.waitForPostCount(4, 10));
  reader.reset();  // joins: the reader has reached the end of input
  EXPECT_TRUE(applied.empty()) << "commands are applied on the main thread, not the reader's";
  runLoop.runDueWork();
  EXPECT_EQ(applied,
            (std::vector<json>{{{"type", "a"}}, {{"type", "b"}}, {{"type", "c"}}, json::object()}));
  const json error = {{"event", "error"}, {"message", "Invalid JSON command."}};
  EXPECT_EQ(output->events(), (std::vector<json>{error, error, error}));
  EXPECT_EQ(runLoop.postCount(), 4u) << "each command gets its own main-queue work item";
}

// The command was posted before the input ended, so its work item must still run after the reader
// has been destroyed.
TEST_F(CommandReaderTest, EndOfInputEndsOnlyTheReaderSilently) {
  {
    CommandReader reader;
    reader.start(input, channel, runLoop, [&](json command) { applied.push_back(command); });
    input->pushLine("{\"type\":\"x\"}");
    input->close();
  }  // joins
  runLoop.runDueWork();
  EXPECT_EQ(applied.size(), 1u);
  EXPECT_TRUE(output->writes().empty());
}

}  // namespace
}  // namespace kavlo::output
