// What the catalog's path names on disk, asked before SQLite opens it: whether it is a regular
// file (opening a FIFO would block until something writes into it, a device would be read as a
// database), the companion files SQLite keeps beside it, whether its folder takes new files, and
// the URI form that carries open parameters. catalogPathFromEnvironment (where the catalog lives)
// is declared in fingerprint_session.h.
//
// Pure queries of the file system; any thread.
#pragma once

#include <optional>
#include <string>

namespace kavlo::recognition {

// What the path names when it exists and is not a regular file ("a FIFO", "a folder", ...),
// following symbolic links; nothing when it is a regular file, is missing or cannot be examined
// (opening it then reports why).
std::optional<std::string> nonRegularFileKind(const std::string& path);

bool fileExists(const std::string& path);

// True when the folder holding path lets this process create and delete files in it.
bool folderIsWritable(const std::string& path);

// The SQLite URI that names path with the given query ("immutable=1"); every byte of the path
// that a URI could read as syntax is percent-encoded.
std::string sqliteUri(const std::string& path, const std::string& query);

}  // namespace kavlo::recognition
