/*
 * Decides which folder each helper program is run from. helperSearchPlaces turns the options, the
 * build's folders and PATH into an ordered list without repeats; the HelperLookup constructor then
 * checks the disk once and remembers the first hit for each name. path, announcement and searched
 * answer from that stored result, so a program installed later is not noticed.
 */
#include "helper_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kavlo::demo {
namespace {

namespace fs = std::filesystem;

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // Folders can carry the execute bit too, so the regular-file test is needed. stat follows
  // symbolic links, which lets a linked program count.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

void addPlace(std::vector<SearchPlace>& places, const std::string& dir, const std::string& label) {
  if (dir.empty()) return;
  // Purely textual: "/usr/bin/../libexec/kavlo/" becomes "/usr/libexec/kavlo", and links are not
  // resolved. The trailing slash has to go or the same folder would pass as two; "/" alone is
  // kept.
  std::string normal = fs::path(dir).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  for (const SearchPlace& place : places) {
    // The earlier entry keeps its place and label, so a folder that is also on PATH is still
    // announced as "next to kavlo-demo".
    if (place.dir == normal) return;
  }
  places.push_back({normal, label});
}

}  // namespace

std::vector<SearchPlace> helperSearchPlaces(const std::string& ownDir,
                                            const std::optional<std::string>& binDir,
                                            const std::string& helperDirFromOwnDir,
                                            const std::string& installedHelperDir,
                                            const char* pathVariable) {
  std::vector<SearchPlace> places;
  if (binDir) {
    addPlace(places, *binDir, "--bin-dir");
    // There is no fallback: a program missing from --bin-dir counts as not found even if PATH has
    // it.
    return places;
  }
  addPlace(places, ownDir, "next to kavlo-demo");
  if (!helperDirFromOwnDir.empty()) {
    addPlace(places, (fs::path(ownDir) / helperDirFromOwnDir).string(), "installed path");
  }
  addPlace(places, installedHelperDir, "installed path");
  std::string path = pathVariable ? pathVariable : "";
  size_t start = 0;
  // With <= an empty string or a trailing colon yields one last empty entry, which is then
  // skipped; start passes the size afterwards and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    // Relative entries are dropped along with empty ones, so the result does not depend on the
    // current folder.
    if (!entry.empty() && entry.front() == '/') addPlace(places, entry, "PATH");
    start = end + 1;
  }
  return places;
}

HelperLookup::HelperLookup(std::vector<SearchPlace> places, const std::vector<std::string>& names)
    : places_(std::move(places)) {
  for (const std::string& name : names) {
    FoundProgram found{name, "", "", ""};
    for (const SearchPlace& place : places_) {
      std::string candidate = (fs::path(place.dir) / name).string();
      if (isExecutableFile(candidate)) {
        found = {name, candidate, place.dir, place.label};
        break;
      }
    }
    // Programs that were not found are stored as well, with an empty path, so announcement can
    // compare found against wanted.
    programs_.push_back(found);
  }
}

std::string HelperLookup::path(const std::string& name) const {
  for (const FoundProgram& program : programs_) {
    if (program.name == name) return program.path;
  }
  return "";
}

std::vector<std::string> HelperLookup::announcement() const {
  struct Group {
    std::string dir, label, names;
    size_t count = 0;
  };
  std::vector<Group> groups;
  size_t foundCount = 0;
  for (const FoundProgram& program : programs_) {
    if (program.path.empty()) continue;
    ++foundCount;
    Group* group = nullptr;
    for (Group& g : groups) {
      if (g.dir == program.dir) group = &g;
    }
    // The pointer is used only until the next program is handled, so a later reallocation of
    // groups cannot leave it dangling.
    if (!group) group = &groups.emplace_back(Group{program.dir, program.label, "", 0});
    group->names += (group->count++ ? ", " : "") + program.name;
  }
  std::vector<std::string> lines;
  for (const Group& g : groups) {
    // The short word "helpers" needs one folder and nothing missing; with one of three programs
    // absent the found names are listed instead.
    std::string what = groups.size() == 1 && foundCount == programs_.size() ? "helpers" : g.names;
    lines.push_back("kavlo-demo: " + what + " from " + g.dir + " (" + g.label + ")");
  }
  return lines;
}

std::string HelperLookup::searched() const {
  std::string text;
  bool pathListed = false;
  for (const SearchPlace& place : places_) {
    if (place.label == "PATH") {
      // PATH may contribute many folders but is mentioned once, without their names.
      if (pathListed) continue;
      pathListed = true;
      text += std::string(text.empty() ? "" : ", ") + "PATH";
      continue;
    }
    text += std::string(text.empty() ? "" : ", ") + place.label + " (" + place.dir + ")";
  }
  return text.empty() ? "nowhere" : text;
}

}  // namespace kavlo::demo
