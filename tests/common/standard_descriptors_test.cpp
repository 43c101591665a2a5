// Closed standard descriptors are opened on /dev/null at start; open ones are left alone. Each case
// runs in a child process, which closes descriptors of its own and reports through its exit code.
#include "common/process/standard_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kavlo::common {
namespace {

bool isDevNull(int fd) {
  struct stat opened {};
  struct stat devNull {};
  return ::fstat(fd, &opened) == 0 && ::stat("/dev/null", &devNull) == 0 &&
         S_ISCHR(opened.st_mode) && opened.st_rdev == devNull.st_rdev;
}

// The exit code of body run in a child (0 when it returned true, 1 when false).
int inChild(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(OpenMissingStandardDescriptors, OpensEachClosedOneOnDevNull) {
  for (const auto& closed : {std::string("0"), std::string("1"), std::string("2"),
                             std::string("01"), std::string("012"), std::string("12")}) {
    SCOPED_TRACE("closed: " + closed);
    EXPECT_EQ(inChild([&] {
                for (char c : closed) ::close(c - '0');
                openMissingStandardDescriptors();
                for (int fd = 0; fd <= 2; ++fd) {
                  const bool wasClosed = closed.find(char('0' + fd)) != std::string::npos;
                  if (wasClosed && !isDevNull(fd)) return false;
                  if (::fcntl(fd, F_GETFD) == -1) return false;
                }
                // The next file opened gets a number past the standard ones.
                const int next = ::open("/dev/null", O_RDONLY);
                return next > 2;
              }),
              0);
  }
}

TEST(OpenMissingStandardDescriptors, LeavesOpenOnesAsTheyAre) {
  EXPECT_EQ(inChild([] {
              int fds[2];
              if (::pipe(fds) != 0 || ::dup2(fds[1], 1) != 1) return false;
              ::close(0);
              openMissingStandardDescriptors();
              // Standard output is still the pipe: what is written there arrives.
              if (::write(1, "x", 1) != 1) return false;
              char c = 0;
              return ::read(fds[0], &c, 1) == 1 && c == 'x' && isDevNull(0);
            }),
            0);
}

}  // namespace
}  // namespace kavlo::common
