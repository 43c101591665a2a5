/*
 * Wraps the POSIX calls behind the index folder and turns failed ones into errors that carry the
 * errno value, so that a caller can tell a missing file from an unreadable one. A new file goes
 * through create, any number of writes and then commit. Destructors release mappings, descriptors
 * and the lock, and delete a scratch file that was not committed.
 */
#include "recognition/index/posix/index_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavlo::recognition::index {
namespace {

// The default code is read when the call is made, so errno must be saved first if another system
// call comes in between.
Error systemError(const std::string& what, int code = errno) {
  return makeError(what + ": " + std::strerror(code), code);
}

}  // namespace

Result<std::unique_ptr<MappedFile>> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("cannot open index file " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = errno;
    ::close(fd);
    return systemError("cannot use index file " + path, S_ISREG(st.st_mode) ? code : EINVAL);
  }
  const size_t size = size_t(st.st_size);
  // mmap refuses a length of zero, so an empty file gets a null pointer and an empty span instead.
  void* data = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
  // Saved because close may overwrite errno. The mapping does not need the descriptor once it
  // exists.
  const int code = errno;
  ::close(fd);
  if (data == MAP_FAILED) return systemError("cannot map index file " + path, code);
  // Lookups jump around the file: read ahead as little as possible.
  if (data) ::madvise(data, size, MADV_RANDOM);
  return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const uint8_t*>(data), size));
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Result<std::unique_ptr<NewFile>> NewFile::create(const std::string& path) {
  // The process id keeps processes apart; a leftover under the same name is unlinked first, since
  // O_EXCL would refuse it.
  const std::string scratch = path + ".part-" + std::to_string(::getpid());
  ::unlink(scratch.c_str());
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return systemError("cannot create index file " + scratch);
  return std::unique_ptr<NewFile>(new NewFile(fd, path, scratch));
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(scratch_.c_str());
}

Result<void> NewFile::write(const void* data, size_t bytes) {
  const char* at = static_cast<const char*>(data);
  while (bytes > 0) {
    // write may take only part of the data: of 10000 bytes it may accept 4096, and the loop goes
    // on with the other 5904.
    const ssize_t n = ::write(fd_, at, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError("cannot write index file " + scratch_);
    at += n;
    bytes -= size_t(n);
  }
  return {};
}

Result<void> NewFile::commit() {
  // Flushed before the rename, or a crash could leave the final name on incomplete contents.
  if (::fsync(fd_) != 0) return systemError("cannot flush index file " + scratch_);
  ::close(fd_);
  // Keeps the destructor from closing the descriptor again; if the rename fails, it still removes
  // the scratch file.
  fd_ = -1;
  if (::rename(scratch_.c_str(), path_.c_str()) != 0) {
    return systemError("cannot place index file " + path_);
  }
  committed_ = true;
  return {};
}

// flock belongs to the open file, so a second acquire in the same process also waits; a thread
// already holding the lock would block itself.
Result<std::unique_ptr<FolderLock>> FolderLock::acquire(const std::string& folder) {
  const std::string path = folder + "/writer.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return systemError("cannot open " + path);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const Error error = systemError("cannot lock " + path);
    ::close(fd);
    return error;
  }
  return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

FolderLock::~FolderLock() {
  ::close(fd_);  // releases the lock
}

Result<void> ensureFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st {};
    // EEXIST is also reported for a plain file of that name, hence the check.
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return makeError("cannot use index folder " + folder + ": it is not a folder");
  }
  return systemError("cannot create index folder " + folder);
}

Result<std::vector<std::string>> listFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return systemError("cannot list index folder " + folder);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    // A file that vanishes after readdir named it fails stat and is left out. The lock file and
    // scratch files are listed like any others, in no set order.
    if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return systemError("cannot remove index file " + path);
}

uint64_t fileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace kavlo::recognition::index
