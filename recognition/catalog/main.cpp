// kavlo-recognition-catalog: builds, inspects and queries the recognition catalog.
//
//   kavlo-recognition-catalog [--catalog PATH] create [--hashing pairs|guided]
//   kavlo-recognition-catalog [--catalog PATH] add FILE... [--title T] [--subtitle S]
//       [--artist A] [--genre G]... [--web-url U] [--apple-music-id ID] [--shazam-id ID]
//   kavlo-recognition-catalog [--catalog PATH] list | remove ID | info
//   kavlo-recognition-catalog [--catalog PATH] reindex [--hashing pairs|guided]
//   kavlo-recognition-catalog [--catalog PATH] match FILE [--start S] [--duration D]
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <string>
#include <vector>

#include "common/process/standard_descriptors.h"
#include "kavlo/build_info.h"
#include "recognition/catalog/catalog_commands.h"
#include "recognition/fingerprint/fingerprint_session.h"

using namespace kavlo::recognition;

namespace {

// The synopsis, printed on standard error with every command-line error.
constexpr const char* kUsage =
    "usage: kavlo-recognition-catalog [--catalog PATH] COMMAND\n"
    "  create [--hashing pairs|guided]\n"
    "  add FILE... [--title T] [--subtitle S] [--artist A] [--genre G]... [--web-url U]\n"
    "      [--apple-music-id ID] [--shazam-id ID]\n"
    "  list\n"
    "  remove ID\n"
    "  info\n"
    "  reindex [--hashing pairs|guided]\n"
    "  match FILE [--start SECONDS] [--duration SECONDS]\n"
    "Try 'kavlo-recognition-catalog --help' for more.\n";

// The answer to --help, on standard output (a printf format: the default hashing).
constexpr const char* kHelp =
    "Usage: kavlo-recognition-catalog [--catalog PATH] COMMAND [ARGUMENTS] [OPTIONS]\n"
    "Builds, inspects and queries the music recognition catalog that kavlo-shazamkit-helper\n"
    "matches against. Results go to standard output, one JSON object a line.\n"
    "\n"
    "Commands:\n"
    "  create               make a new, empty catalog (add makes one too, with the default\n"
    "                       hashing)\n"
    "  add FILE...          decode each audio FILE and store its fingerprint and tags\n"
    "  list                 print every track, in ID order\n"
    "  remove ID            remove the track with this ID\n"
    "  info                 print the catalog's size and hashing in one line\n"
    "  reindex              rebuild the catalog's fingerprint index from the stored peaks\n"
    "  match FILE           print the lines the helper would print on hearing FILE\n"
    "\n"
    "Options:\n"
    "  --catalog PATH       the catalog file; default $KAVLO_RECOGNITION_CATALOG, else\n"
    "                       $XDG_DATA_HOME/kavlo/recognition-catalog.sqlite\n"
    "                       (XDG_DATA_HOME defaults to ~/.local/share)\n"
    "  --title T, --subtitle S, --artist A, --genre G (repeatable), --web-url U,\n"
    "  --apple-music-id ID, --shazam-id ID\n"
    "                       (add) use these instead of the files' tags\n"
    "  --hashing KIND       (create, reindex) the kind of hashes the index files:\n"
    "                         pairs   peak pairs: best in noise; for catalogs up to about\n"
    "                                 150 hours (lookups and memory grow with the catalog)\n"
    "                         guided  pairs and triplets: quick and lean at any size, a\n"
    "                                 little weaker in loud noise\n"
    "                       create's default: %s. reindex --hashing converts a\n"
    "                       catalog (no audio is decoded again); readers follow the catalog\n"
    "  --start SECONDS      (match) where the excerpt begins; default 0\n"
    "  --duration SECONDS   (match) how long the excerpt lasts; default to the end\n"
    "  --                   end of the options (for file names that begin with --)\n"
    "  -h, --help           print this text and exit\n"
    "  --version            print the program's name and version and exit\n"
    "\n"
    "Examples:\n"
    "  kavlo-recognition-catalog add ~/Music/*.ogg --genre Soundtrack\n"
    "  kavlo-recognition-catalog create --hashing guided   (a large library)\n"
    "\n"
    "Exit status:\n"
    "  0  done (match: at least one match line was printed)\n"
    "  1  a file or the catalog could not be used (add: a file was not added;\n"
    "     remove: no such ID)\n"
    "  2  bad command line\n"
    "  3  match ran but the excerpt matched nothing\n";

// Returns the status so that a caller can report and leave main in one statement.
int usageError(const std::string& message) {
  std::fprintf(stderr, "kavlo-recognition-catalog: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// Accepts the text only if strtod consumed all of it, so "1.5s" is refused. strtod also reads
// "inf" and "nan", which isfinite turns away, and sets errno for "1e999". Negative numbers pass
// and are left to the caller. The value may be overwritten even when the result is false.
bool parseSeconds(const std::string& text, double& value) {
  // Without this an empty text would pass as 0, because strtod then stops at the start, which is
  // also the end.
  if (text.empty()) return false;
  char* end = nullptr;
  // Library calls set errno on failure but don't clear it on success, so an old value would look
  // like a failure of this one.
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

// Works like parseSeconds, in base 10. It refuses "12abc", "0" and "-3", and numbers too large for
// a long long, for which strtoll sets errno.
bool parseId(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size() && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything opens a file. The system hands out the lowest free descriptor, so with
  // standard output closed the catalog could become descriptor 1 and receive the printed lines.
  kavlo::common::openMissingStandardDescriptors();
  // Keeps the decimal point a dot for strtod and printf; in a locale with a decimal comma "--start
  // 1.5" would be refused.
  std::setlocale(LC_ALL, "C");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string catalogPath;
  std::string command;
  std::vector<std::string> positional;
  MetadataOverrides overrides;
  // Optional, so that "--start 0" can be told from no --start at all when the options are checked
  // against the command.
  std::optional<double> start, duration;
  std::optional<Hashing> hashing;
  bool optionsEnded = false;
  // Options, command and files may come in any order. Whether an option suits the command is
  // therefore checked only after the loop, when the command is known.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" is special. What follows is taken as plain arguments, so "add --
    // --odd.ogg" adds a file of that name.
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Answered as soon as it is reached, whatever follows on the line; a mistake before it has
    // already ended the run.
    if (!optionsEnded && (arg == "-h" || arg == "--help")) {
      // kHelp is the format string here, so a literal percent sign added to it has to be doubled.
      std::printf(kHelp, hashingName(kDefaultHashing));
      return kExitOk;
    }
    if (!optionsEnded && arg == "--version")
      return kavlo::printVersion("kavlo-recognition-catalog");
    // Arguments with a single dash, apart from -h, aren't options here and fall through to the
    // command or file names.
    if (!optionsEnded && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      // Each option handled below takes a value, so the next argument is consumed without looking
      // at it: "--title --artist" sets the title to "--artist". The "--title=X" form isn't split
      // and ends as an unknown option.
      if (i + 1 >= args.size()) return usageError(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--catalog") {
        catalogPath = value;
      } else if (arg == "--title") {
        overrides.title = value;
      } else if (arg == "--subtitle") {
        overrides.subtitle = value;
      } else if (arg == "--artist") {
        overrides.artist = value;
      } else if (arg == "--genre") {
        // The first --genre creates the list and later ones append to it, whereas repeating
        // another option keeps its last value. Once present, the list replaces the files' genres
        // and doesn't add to them.
        if (!overrides.genres) overrides.genres.emplace();
        overrides.genres->push_back(value);
      } else if (arg == "--web-url") {
        overrides.webURL = value;
      } else if (arg == "--apple-music-id") {
        overrides.appleMusicID = value;
      } else if (arg == "--shazam-id") {
        overrides.shazamID = value;
      } else if (arg == "--hashing") {
        hashing = parseHashing(value);
        if (!hashing) return usageError("--hashing needs pairs or guided (" + value + ")");
      } else if (arg == "--start" || arg == "--duration") {
        double seconds = 0;
        // A start of 0 is the beginning of the file, but a duration of 0 would leave nothing to
        // match. Negative values must be refused because -1 is passed on below to mean "to the
        // end".
        if (!parseSeconds(value, seconds) || seconds < 0 || (arg == "--duration" && seconds == 0)) {
          return usageError(arg + " needs a number of seconds (" + value + ")");
        }
        (arg == "--start" ? start : duration) = seconds;
      } else {
        return usageError("unknown option " + arg);
      }
      continue;
    }
    if (command.empty()) {
      command = arg;
    } else {
      positional.push_back(arg);
    }
  }
  if (command.empty()) return usageError("no command");
  // An empty --catalog value counts as not given and also falls back to the environment.
  if (catalogPath.empty()) catalogPath = catalogPathFromEnvironment();
  if (catalogPath.empty()) {
    return usageError("no catalog path: give --catalog or set KAVLO_RECOGNITION_CATALOG");
  }
  const bool hasMetadata = overrides.title || overrides.subtitle || overrides.artist ||
                           overrides.genres || overrides.webURL || overrides.appleMusicID ||
                           overrides.shazamID;
  // A misplaced option is an error, so that it isn't silently ignored. These checks run before the
  // command name is looked up, so a misspelt command with --title gets this message.
  if (command != "add" && hasMetadata) return usageError("metadata options belong to add");
  if (command != "match" && (start || duration)) {
    return usageError("--start and --duration belong to match");
  }
  if (hashing && command != "create" && command != "reindex") {
    return usageError("--hashing belongs to create and reindex");
  }
  if (command == "create") {
    if (!positional.empty()) return usageError("create takes no arguments");
    // The default is filled in for create only. Reindex passes the optional on as it is, because
    // there a missing value means keeping the catalog's own kind.
    return runCreate(catalogPath, hashing.value_or(kDefaultHashing));
  }
  if (command == "add") {
    if (positional.empty()) return usageError("add needs at least one FILE");
    return runAdd(catalogPath, positional, overrides);
  }
  if (command == "list" || command == "info" || command == "reindex") {
    if (!positional.empty()) return usageError(command + " takes no arguments");
    if (command == "reindex") return runReindex(catalogPath, hashing);
    return command == "list" ? runList(catalogPath) : runInfo(catalogPath);
  }
  if (command == "remove") {
    long long id = 0;
    // The count is tested first, so positional[0] is read only when it exists.
    if (positional.size() != 1 || !parseId(positional[0], id)) {
      return usageError("remove needs one track ID (a positive number)");
    }
    return runRemove(catalogPath, id);
  }
  if (command == "match") {
    if (positional.size() != 1) return usageError("match needs exactly one FILE");
    return runMatch(catalogPath, positional[0], start.value_or(0), duration.value_or(-1));
  }
  // Reached only by a command that no branch above took, as each of them returns.
  return usageError("unknown command " + command);
}
