// Where kavlo-demo takes its helpers from (next to itself, the installed folder, PATH, or
// --bin-dir alone), on real folders holding executable and non-executable files, and the demo's
// --version option.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "helper_lookup.h"
#include "options.h"

namespace kavlo::demo {
namespace {

namespace fs = std::filesystem;

// Checks which folder each helper program is taken from, using real files in a scratch tree that
// is built before each fixture test and removed after it. The tests put programs into some of the
// folders, build a HelperLookup from the list made by helperSearchPlaces, and compare the chosen
// paths, the announcement lines and the description of the places searched. Two tests need no
// files: one looks at the search list alone, the other at the parsing of the version option.
const std::vector<std::string> kPrograms = {"kavlo-native-output-helper",
                                            "kavlo-system-audio-helper", "kavlo-shazamkit-helper",
                                            "kavlo-recognition-catalog"};
const std::vector<std::string> kHelpers = {"kavlo-native-output-helper",
                                           "kavlo-system-audio-helper", "kavlo-shazamkit-helper"};

// A scratch tree shaped like an installed prefix: usr/bin, usr/libexec/kavlo, and opt/bin for PATH.
class HelperLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavlo-lookup-XXXXXX").string();
    // mkdtemp creates the folder and overwrites the X characters in place, which is why the
    // pattern is a mutable string; root_ takes its own copy of the result.
    root_ = mkdtemp(pattern.data());
    fs::create_directories(bin());
    fs::create_directories(libexec());
    fs::create_directories(pathDir());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string bin() const { return root_ + "/usr/bin"; }
  std::string libexec() const { return root_ + "/usr/libexec/kavlo"; }
  std::string pathDir() const { return root_ + "/opt/bin"; }

  // The mode is the only difference between a usable and an unusable program here, 0755 against
  // 0644; the content is the same. The folder must already exist, because the stream does not
  // create it.
  static void put(const std::string& dir, const std::string& name, bool executable = true) {
    std::ofstream(dir + "/" + name) << "#!/bin/sh\n";
    chmod((dir + "/" + name).c_str(), executable ? 0755 : 0644);
  }

  // By default the configured install folder does not exist, so only the scratch tree can supply
  // programs. A test that passes its own folder replaces that place, and one that passes binDir
  // tests the exclusive mode.
  HelperLookup lookup(const std::optional<std::string>& binDir = std::nullopt,
                      const std::string& installed = "/nonexistent/libexec/kavlo") const {
    // Holds four kinds of PATH entry: a relative one, an empty one between the two colons, the
    // scratch folder, and an absolute one that does not exist.
    std::string path = "relative/bin::" + pathDir() + ":/nonexistent";
    return HelperLookup(
        helperSearchPlaces(bin(), binDir, "../libexec/kavlo", installed, path.c_str()), kPrograms);
  }

  std::string root_;
};

// All programs exist in all three places, so the result depends on the search order alone. Since
// they come from the same folder, one announcement line without program names is enough.
TEST_F(HelperLookupTest, ProgramsNextToTheDemoComeFirstAndAreAnnouncedAsOneFolder) {
  for (const std::string& name : kPrograms) {
    put(bin(), name);
    put(libexec(), name);
    put(pathDir(), name);
  }
  HelperLookup found = lookup();
  for (const std::string& name : kPrograms) EXPECT_EQ(found.path(name), bin() + "/" + name);
  EXPECT_EQ(found.announcement(), std::vector<std::string>{"kavlo-demo: helpers from " + bin() +
                                                           " (next to kavlo-demo)"});
}

TEST_F(HelperLookupTest, TheInstalledLayoutTakesHelpersFromLibexecAndTheCatalogToolFromBin) {
  for (const std::string& name : kHelpers) put(libexec(), name);
  put(bin(), "kavlo-recognition-catalog");
  for (const std::string& name : kPrograms) put(pathDir(), name);
  HelperLookup found = lookup();
  for (const std::string& name : kHelpers) EXPECT_EQ(found.path(name), libexec() + "/" + name);
  EXPECT_EQ(found.path("kavlo-recognition-catalog"), bin() + "/kavlo-recognition-catalog");
  // One line per folder, naming its programs. The libexec line is expected first even though bin
  // is searched earlier; kPrograms also lists those three helpers before the catalog tool.
  EXPECT_EQ(found.announcement(),
            (std::vector<std::string>{
                "kavlo-demo: kavlo-native-output-helper, kavlo-system-audio-helper, "
                "kavlo-shazamkit-helper from " +
                    libexec() + " (installed path)",
                "kavlo-demo: kavlo-recognition-catalog from " + bin() + " (next to kavlo-demo)"}));
}

// The scratch libexec folder exists but stays empty, so the search has to go on to the configured
// folder.
TEST_F(HelperLookupTest, TheConfiguredInstallFolderServesWhenNothingIsBesideTheDemo) {
  std::string configured = root_ + "/configured/libexec/kavlo";
  fs::create_directories(configured);
  put(configured, "kavlo-shazamkit-helper");
  EXPECT_EQ(lookup(std::nullopt, configured).path("kavlo-shazamkit-helper"),
            configured + "/kavlo-shazamkit-helper");
}

TEST_F(HelperLookupTest, PathIsTheLastResortAndOnlyExecutableFilesCount) {
  put(bin(), "kavlo-native-output-helper", false);                    // not executable
  // A folder normally carries execute permission too, so a check of the permission bits alone
  // would wrongly accept this entry.
  fs::create_directories(libexec() + "/kavlo-native-output-helper");  // a folder, not a file
  put(pathDir(), "kavlo-native-output-helper");
  HelperLookup found = lookup();
  EXPECT_EQ(found.path("kavlo-native-output-helper"), pathDir() + "/kavlo-native-output-helper");
  // A program found nowhere has an empty path, and the announcement below does not mention it.
  EXPECT_EQ(found.path("kavlo-system-audio-helper"), "");
  EXPECT_EQ(found.announcement(),
            std::vector<std::string>{"kavlo-demo: kavlo-native-output-helper from " + pathDir() +
                                     " (PATH)"});
  // The relative and empty PATH entries (the current folder) are never searched.
  EXPECT_EQ(found.searched(), "next to kavlo-demo (" + bin() + "), installed path (" + libexec() +
                                  "), installed path (/nonexistent/libexec/kavlo), PATH");
}

TEST_F(HelperLookupTest, BinDirIsTheOnlyPlaceWhenGiven) {
  for (const std::string& name : kPrograms) put(bin(), name);
  std::string mine = root_ + "/mine";
  fs::create_directories(mine);
  put(mine, "kavlo-system-audio-helper");
  // The trailing slash is deliberate: both the resulting path and the searched text must come out
  // without a doubled or leftover slash.
  HelperLookup found = lookup(mine + "/");
  EXPECT_EQ(found.path("kavlo-system-audio-helper"), mine + "/kavlo-system-audio-helper");
  // The program does exist in bin, yet it is not found: a given folder is not supplemented by the
  // usual places.
  EXPECT_EQ(found.path("kavlo-native-output-helper"), "");
  EXPECT_EQ(found.searched(), "--bin-dir (" + mine + ")");
}

// Six candidates shrink to three. From /usr/bin the relative folder resolves to
// /usr/libexec/kavlo, which the configured folder names again with a trailing slash and PATH names
// once more; PATH also repeats /usr/bin. Only /bin is new.
TEST(HelperSearchPlaces, AFolderReachedTwiceIsSearchedOnce) {
  std::vector<SearchPlace> places =
      helperSearchPlaces("/usr/bin", std::nullopt, "../libexec/kavlo", "/usr/libexec/kavlo/",
                         "/usr/bin:/usr/libexec/kavlo:/bin");
  std::vector<std::string> dirs;
  for (const SearchPlace& p : places) dirs.push_back(p.dir);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/usr/bin", "/usr/libexec/kavlo", "/bin"}));
  // The first mention keeps its label, so the later PATH entry does not turn this place into a
  // PATH one.
  EXPECT_EQ(places[1].label, "installed path");
}

TEST(DemoOptions, VersionIsAnOptionOfItsOwn) {
  ParsedOptions parsed = parseOptions({"--version"});
  ASSERT_TRUE(parsed.options);
  EXPECT_TRUE(parsed.options->version);
  EXPECT_FALSE(parsed.options->help);
  // A longer word that merely starts with the option's name must be refused.
  EXPECT_FALSE(parseOptions({"--versions"}).options);
  EXPECT_NE(usageText().find("  --version  "), std::string::npos);
}

}  // namespace
}  // namespace kavlo::demo
