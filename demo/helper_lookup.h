// Where kavlo-demo takes each helper program from.
//
// With --bin-dir DIR, from DIR only. Otherwise from the first of these folders that holds it:
//   1. the folder of kavlo-demo itself (build/bin/ holds every program);
//   2. the installed helpers' folder: relative to kavlo-demo's folder (../libexec/kavlo, so an
//      installed or unpacked tree finds its own helpers), then as configured at build time;
//   3. each folder on PATH, in order (empty entries, which mean the current folder, are skipped).
// The demo says which folder it used for each program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavlo::demo {

struct SearchPlace {
  std::string dir;
  std::string label;  // "--bin-dir", "next to kavlo-demo", "installed path", "PATH"
};

// The folders to search, in order, without repeats.
std::vector<SearchPlace> helperSearchPlaces(const std::string& ownDir,
                                            const std::optional<std::string>& binDir,
                                            const std::string& helperDirFromOwnDir,
                                            const std::string& installedHelperDir,
                                            const char* pathVariable);

struct FoundProgram {
  std::string name;
  std::string path;  // empty when no place holds an executable file of that name
  std::string dir;
  std::string label;
};

class HelperLookup {
 public:
  HelperLookup() = default;
  HelperLookup(std::vector<SearchPlace> places, const std::vector<std::string>& names);

  // The program's path, or "" when it was not found.
  std::string path(const std::string& name) const;
  // "kavlo-demo: helpers from DIR (LABEL)" when every found program came from one folder, else
  // one "kavlo-demo: NAME, NAME from DIR (LABEL)" line per folder.
  std::vector<std::string> announcement() const;
  // Where a missing program was looked for: "next to kavlo-demo (DIR), installed path (DIR), PATH".
  std::string searched() const;

 private:
  std::vector<SearchPlace> places_;
  std::vector<FoundProgram> programs_;
};

}  // namespace kavlo::demo
