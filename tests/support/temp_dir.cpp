/*
 * Makes a uniquely named folder on each call and remembers its path in one process-wide list. The
 * first success registers an exit handler, which walks that list and deletes the folders when the
 * exiting process is the list's owner and its tests passed.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace kavlo::testing {
namespace {

struct MadeFolders {
  pid_t owner = 0;  // a forked child that exits must not remove its parent's folders
  std::vector<std::string> paths;
};

MadeFolders& madeFolders() {
  static auto* folders = new MadeFolders{::getpid(), {}};  // outlives every static destructor
  return *folders;
}

void removeFoldersOfAPassingRun() {
  MadeFolders& folders = madeFolders();
  if (::getpid() != folders.owner || !::testing::UnitTest::GetInstance()->Passed()) return;
  for (const std::string& path : folders.paths) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

}  // namespace

std::string makeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy; buf holds the
  // real path afterwards.
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return "";
  MadeFolders& folders = madeFolders();
  // The list is empty only until the first success, so the handler is registered once.
  if (folders.paths.empty()) std::atexit(removeFoldersOfAPassingRun);
  folders.paths.emplace_back(buf.data());
  return std::string(buf.data());
}

}  // namespace kavlo::testing
