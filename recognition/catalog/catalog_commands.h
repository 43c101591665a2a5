// The catalog tool's commands: create, add, list, remove, info, reindex and match. Each takes its
// parsed arguments, writes its results to standard output (JSON lines) and its errors to standard
// error, and returns the process exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recognition/fingerprint/reference_postings.h"

namespace kavlo::recognition {

// Exit statuses of the catalog tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a file or the catalog could not be used
constexpr int kExitUsage = 2;    // bad command line
constexpr int kExitNoMatch = 3;  // match: the excerpt matched nothing

// Metadata given on the command line; each present field overrides the file's tags.
struct MetadataOverrides {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> artist;
  std::optional<std::vector<std::string>> genres;
  std::optional<std::string> webURL;
  std::optional<std::string> appleMusicID;
  std::optional<std::string> shazamID;
};

// A plain-pairs catalog larger than this many hours gets a hint to convert it to guided pairs
// (plain pairs' lookups grow with the catalog).
constexpr double kGuidedHintHours = 150.0;

// Makes a new, empty catalog whose index files the given kind of hashes.
int runCreate(const std::string& catalogPath, Hashing hashing);
int runAdd(const std::string& catalogPath, const std::vector<std::string>& files,
           const MetadataOverrides& overrides);
int runList(const std::string& catalogPath);
int runRemove(const std::string& catalogPath, long long id);
int runInfo(const std::string& catalogPath);
// Rebuilds the catalog's fingerprint index from the peaks it stores; with hashing, under that kind
// (a conversion), else under the kind the catalog holds.
int runReindex(const std::string& catalogPath, std::optional<Hashing> hashing);
int runMatch(const std::string& catalogPath, const std::string& file, double startSeconds,
             double durationSeconds);

}  // namespace kavlo::recognition
