// The index folder's files on a POSIX system: segments mapped read-only in place, new segments
// written under a scratch name, flushed and renamed into place, the writers' lock, listing and
// removing. Every call says what failed in its error; none keeps global state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result/result.h"
#include "recognition/index/segment.h"

namespace kavlo::recognition::index {

// A file mapped read-only; the bytes stay valid while the object lives, even when the file is
// removed meanwhile. Any thread.
class MappedFile {
 public:
  // Error code ENOENT when the file is missing.
  static Result<std::unique_ptr<MappedFile>> open(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A new file written under a scratch name in the same folder; commit() flushes it to disk and
// renames it to its final name, so the final name only ever names a whole file. Destroyed
// uncommitted, the scratch file is removed.
class NewFile final : public ByteSink {
 public:
  static Result<std::unique_ptr<NewFile>> create(const std::string& path);
  ~NewFile() override;
  Result<void> write(const void* data, size_t bytes) override;
  Result<void> commit();

 private:
  NewFile(int fd, std::string path, std::string scratch)
      : fd_(fd), path_(std::move(path)), scratch_(std::move(scratch)) {}
  int fd_ = -1;
  std::string path_;
  std::string scratch_;
  bool committed_ = false;
};

// An exclusive lock that serialises the writers of one index folder (held while a writer
// changes segments). Blocks until the lock is free.
class FolderLock {
 public:
  static Result<std::unique_ptr<FolderLock>> acquire(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the folder when missing.
Result<void> ensureFolder(const std::string& folder);
// Names of the regular files in the folder.
Result<std::vector<std::string>> listFiles(const std::string& folder);
// Removes a file; a missing one is no error.
Result<void> removeFile(const std::string& path);
// Bytes a file takes (0 when missing).
uint64_t fileBytes(const std::string& path);

}  // namespace kavlo::recognition::index
