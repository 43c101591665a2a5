/*
 * Works out where the catalog lives and what its path names, using environment variables and file
 * system queries that never open the file. The answers let a caller refuse or choose a way of
 * opening before SQLite touches the path, but they describe only the moment of the call.
 */
#include "recognition/fingerprint/catalog_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "recognition/fingerprint/fingerprint_session.h"

namespace kavlo::recognition {

std::string catalogPathFromEnvironment() {
  const char* explicitPath = std::getenv("KAVLO_RECOGNITION_CATALOG");
  // An empty value counts as unset; any other is returned as it stands, relative or not.
  if (explicitPath && *explicitPath) return explicitPath;
  std::string dataHome;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Relative values are invalid by the XDG rules and are ignored.
  if (xdg && *xdg == '/') {
    dataHome = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return "";
    dataHome = std::string(home) + "/.local/share";
  }
  return dataHome + "/kavlo/recognition-catalog.sqlite";
}

std::optional<std::string> nonRegularFileKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // Unlike stat, lstat does not follow links, so a symbolic link whose target is missing still
  // counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool folderIsWritable(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a.db" gives ".", "/a.db" gives "/" and "/x/a.db" gives "/x".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Creating or deleting an entry needs search permission on the folder as well as write
  // permission.
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string sqliteUri(const std::string& path, const std::string& query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "file://" plus an absolute path gives an empty authority; a relative path follows "file:".
  std::string uri = path.empty() || path[0] != '/' ? "file:" : "file://";
  // Unsigned, so bytes from 0x80 up give valid table indexes: 0xC3 becomes "%C3", and a '?'
  // becomes "%3F" instead of starting the query.
  for (const unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += char(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?" + query;
}

}  // namespace kavlo::recognition
