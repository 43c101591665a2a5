// README.md documents every command, event and line of the three helpers with example lines.
// These tests keep it honest: every example is valid JSON, the output helper's example commands
// run against the real helper and get the answers the README shows, and every line the real
// helpers print has exactly the members of the README's example for that kind of line.
//
// README.md marks each helper's part with an HTML comment "<!-- helper: NAME -->"; examples are
// the JSON objects written in backticks or on their own line in a code block. An example holding
// "..." is an abridged illustration and is only checked to be present.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "child_process.h"
#include "test_env.h"

namespace kavlo::testing {
namespace {

using nlohmann::json;

std::string readReadme() {
  std::ifstream in(sourcePath("README.md"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README text between the helper's marker and the next marker.
std::string helperSection(const std::string& readme, const std::string& helper) {
  std::string marker = "<!-- helper: " + helper + " -->";
  size_t start = readme.find(marker);
  if (start == std::string::npos) return "";
  size_t end = readme.find("<!-- helper: ", start + marker.size());
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct Example {
  std::string text;
  bool abridged = false;
  json value;
};

// JSON objects in backticks, and code-block lines that are JSON objects.
std::vector<Example> examplesIn(const std::string& section) {
  std::vector<Example> out;
  auto add = [&out](const std::string& candidate) {
    Example e;
    e.text = candidate;
    e.abridged = candidate.find("...") != std::string::npos;
    if (!e.abridged) e.value = json::parse(candidate, nullptr, false);
    out.push_back(e);
  };
  static const std::regex inlineCode("`(\\{\"[^`]*\\})`");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), inlineCode);
       it != std::sregex_iterator(); ++it) {
    add((*it)[1].str());
  }
  std::istringstream lines(section);
  std::string line;
  bool inBlock = false;
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock;
      continue;
    }
    if (inBlock && line.rfind("{\"", 0) == 0) add(line);
  }
  return out;
}

// The shape of a JSON value: member names, recursively for nested objects.
json shapeOf(const json& value) {
  if (!value.is_object()) return nullptr;
  json shape = json::object();
  for (const auto& [key, member] : value.items()) shape[key] = shapeOf(member);
  return shape;
}

// Documented shapes per kind of line ("type" or "event" value).
std::map<std::string, std::vector<json>> documentedShapes(const std::vector<Example>& examples,
                                                          const std::string& discriminator) {
  std::map<std::string, std::vector<json>> shapes;
  for (const Example& e : examples) {
    if (e.abridged || !e.value.is_object() || !e.value.contains(discriminator)) continue;
    shapes[e.value[discriminator].get<std::string>()].push_back(shapeOf(e.value));
  }
  return shapes;
}

// Every printed line of a documented kind has the members of one of its examples.
void expectDocumentedShapes(const std::vector<std::string>& printed,
                            const std::map<std::string, std::vector<json>>& documented,
                            const std::string& discriminator, std::set<std::string>* seen) {
  for (const std::string& line : printed) {
    json value = json::parse(line, nullptr, false);
    ASSERT_TRUE(value.is_object()) << line;
    ASSERT_TRUE(value.contains(discriminator)) << line;
    std::string kind = value[discriminator].get<std::string>();
    auto it = documented.find(kind);
    ASSERT_NE(it, documented.end()) << "README has no example of \"" << kind << "\": " << line;
    json shape = shapeOf(value);
    bool matches = false;
    for (const json& candidate : it->second) matches = matches || candidate == shape;
    EXPECT_TRUE(matches) << "members differ from the README's example of \"" << kind
                         << "\": " << line;
    seen->insert(kind);
  }
}

TEST(ReadmeExamples, EveryHelperIsDocumentedWithValidJsonExamples) {
  std::string readme = readReadme();
  ASSERT_FALSE(readme.empty());
  for (const char* helper :
       {"kavlo-native-output-helper", "kavlo-shazamkit-helper", "kavlo-system-audio-helper"}) {
    std::vector<Example> examples = examplesIn(helperSection(readme, helper));
    EXPECT_GE(examples.size(), 3u) << helper;
    for (const Example& e : examples) {
      if (e.abridged) continue;
      EXPECT_TRUE(e.value.is_object()) << helper << ": " << e.text;
    }
  }
}

TEST(ReadmeExamples, OutputHelperAnswersTheExampleCommandsAsDocumented) {
  ASSERT_FALSE(envOr("DISPLAY").empty()) << "needs the private X server of scripts/test.sh";
  std::vector<Example> examples =
      examplesIn(helperSection(readReadme(), "kavlo-native-output-helper"));
  auto documented = documentedShapes(examples, "event");
  ASSERT_TRUE(documented.count("ready"));

  LaunchOptions options;
  options.executable = binPath("kavlo-native-output-helper");
  options.env["KAVLO_NATIVE_VISIBLE_PROOF"] = std::nullopt;
  ChildProcess helper(options);
  ASSERT_TRUE(helper.started());
  std::vector<std::string> printed;
  auto ready = helper.waitForStdout(
      [](const std::string& l) { return l.find("\"ready\"") != std::string::npos; }, Seconds(20),
      &printed);
  ASSERT_TRUE(ready.has_value());
  printed.push_back(*ready);

  std::set<std::string> commandTypes;
  std::set<std::string> sentCommands;
  for (const Example& e : examples) {
    if (e.abridged || !e.value.contains("type")) continue;
    std::string type = e.value["type"].get<std::string>();
    if (type == "close") continue;  // sent last
    // The same example may stand in several places; a repeated "prepare" of one path would
    // silence the first one's answer, so each distinct command goes once.
    if (!sentCommands.insert(e.text).second) continue;
    commandTypes.insert(type);
    ASSERT_TRUE(helper.writeLine(e.text));
  }
  EXPECT_TRUE(commandTypes.count("state"));
  EXPECT_TRUE(commandTypes.count("prepare"));
  EXPECT_TRUE(commandTypes.count("raise"));
  // Give the answers time to arrive (prepare of a missing file, the state's settle), then close.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(helper.writeLine(R"({"type":"close"})"));
  auto status = helper.waitExit(Seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0);
  while (auto line = helper.readStdoutLine(Seconds(1))) printed.push_back(*line);
  EXPECT_TRUE(helper.drainStderr().empty());

  std::set<std::string> seen;
  expectDocumentedShapes(printed, documented, "event", &seen);
  for (const char* answer : {"ready", "decoder-state", "raise-rejected"}) {
    EXPECT_TRUE(seen.count(answer)) << "no \"" << answer << "\" in answer to the examples";
  }
  EXPECT_TRUE(seen.count("prepared") || seen.count("prepare-error"));
}

TEST(ReadmeExamples, SystemAudioHelperLinesHaveTheDocumentedMembers) {
  ASSERT_FALSE(envOr("PULSE_SERVER").empty()) << "needs the private sound server";
  auto documented = documentedShapes(
      examplesIn(helperSection(readReadme(), "kavlo-system-audio-helper")), "type");
  ChildProcess helper({binPath("kavlo-system-audio-helper"), {}, {}, false});
  ASSERT_TRUE(helper.started());
  std::vector<std::string> printed;
  for (int i = 0; i < 10; ++i) {
    auto line = helper.readStdoutLine(Seconds(10));
    ASSERT_TRUE(line.has_value());
    printed.push_back(*line);
  }
  helper.sendSignal(SIGTERM);
  auto status = helper.waitExit(Seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0);
  std::set<std::string> seen;
  expectDocumentedShapes(printed, documented, "type", &seen);
  EXPECT_TRUE(seen.count("ready"));
  EXPECT_TRUE(seen.count("frame"));
}

TEST(ReadmeExamples, RecognitionHelperLinesHaveTheDocumentedMembers) {
  ASSERT_FALSE(envOr("PULSE_SERVER").empty()) << "needs the private sound server";
  auto documented =
      documentedShapes(examplesIn(helperSection(readReadme(), "kavlo-shazamkit-helper")), "type");
  std::set<std::string> seen;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--status"}, std::vector<std::string>{"--duration", "4"}}) {
    LaunchOptions options;
    options.executable = binPath("kavlo-shazamkit-helper");
    options.args = args;
    options.env["KAVLO_RECOGNITION_CATALOG"] = makeTempDir("kavlo-readme") + "/missing.sqlite";
    ChildProcess helper(options);
    ASSERT_TRUE(helper.started());
    auto status = helper.waitExit(Seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0);
    std::vector<std::string> printed;
    while (auto line = helper.readStdoutLine(Seconds(1))) printed.push_back(*line);
    expectDocumentedShapes(printed, documented, "type", &seen);
  }
  for (const char* kind : {"status", "ready", "no-match", "stopped"}) {
    EXPECT_TRUE(seen.count(kind)) << "no \"" << kind << "\" line was printed";
  }
}

}  // namespace
}  // namespace kavlo::testing
