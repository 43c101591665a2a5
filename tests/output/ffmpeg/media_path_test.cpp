// The rules by which the FFmpeg backend turns a media path into what it opens: paths are
// file-system paths (made absolute, opened through the file protocol alone), only regular files
// are opened, a NUL character names no file, and pictures stop at 8K UHD.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "output/platform/ffmpeg/av_util.h"
#include "output/platform/ffmpeg/media_source.h"
#include "test_env.h"

namespace kavlo::output::ffmpeg {
namespace {

using namespace std::string_literals;

// The expected values show a purely textual join: an absolute path comes back unchanged, and
// anything else goes behind the working directory with exactly one slash between them. Dot
// segments are kept, so "../clips/./red.mp4" in "/work" stays "/work/../clips/./red.mp4". Only a
// leading slash makes a path absolute, so a scheme-like prefix never does.
TEST(MediaPathTest, PathsAreMadeAbsoluteAgainstTheWorkingDirectoryAndNeverReadAsAddresses) {
  struct Case {
    std::string path;
    std::string workingDirectory;
    std::string absolute;
  };
  // The second row has no working directory at all: an absolute path must resolve without one.
  const Case cases[] = {
      {"/clips/red.mp4", "/work", "/clips/red.mp4"},
      {"/clips/red.mp4", "", "/clips/red.mp4"},
      {"red.mp4", "/work", "/work/red.mp4"},
      {"red.mp4", "/work/", "/work/red.mp4"},
      {"red.mp4", "/", "/red.mp4"},
      {"../clips/./red.mp4", "/work", "/work/../clips/./red.mp4"},
      // What FFmpeg would take for a protocol is a relative name like any other.
      {"a:b.mp4", "/work", "/work/a:b.mp4"},
      {"pipe:0", "/work", "/work/pipe:0"},
      {"http://127.0.0.1:9/x.mp4", "/work", "/work/http://127.0.0.1:9/x.mp4"},
      {"file:/clips/red.mp4", "/work", "/work/file:/clips/red.mp4"},
      {"concat:/a.mp4|/b.mp4", "/work", "/work/concat:/a.mp4|/b.mp4"},
      {"subfile:,,start,0,end,10,:/a.mp4", "/work", "/work/subfile:,,start,0,end,10,:/a.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.workingDirectory);
    const kavlo::Result<std::string> resolved = resolveMediaPath(c.path, c.workingDirectory);
    // Comparing the message with "" instead of testing for success makes a failed case print its
    // reason.
    EXPECT_EQ(resolved ? "" : resolved.error().message, "");
    EXPECT_EQ(resolved ? *resolved : "", c.absolute);
  }
  // With the protocol spelled out in front, the colon inside the name can no longer be taken for
  // the end of one.
  EXPECT_EQ(fileUrl("/work/a:b.mp4"), "file:/work/a:b.mp4");
}

TEST(MediaPathTest, APathThatNamesNoFileIsRefusedWithAReason) {
  struct Case {
    std::string path;
    std::string workingDirectory;
    std::string failure;
  };
  // Shared by three cases below: a working directory that is empty, one that is itself relative,
  // and one that holds a NUL.
  const std::string noDirectory =
      "The working directory is unknown, so the relative path names no file.";
  // The s suffix matters: a plain literal converted to std::string ends at its first NUL, so
  // "/clips/red.mp4\0.txt" would arrive as a valid path and "\0" as the empty one.
  const Case cases[] = {
      {"", "/work", "The path is empty; it names no file."},
      {"/clips/red.mp4\0.txt"s, "/work", kNulInPathMessage},
      {"\0"s, "/work", kNulInPathMessage},
      {"red.mp4\0"s, "/work", kNulInPathMessage},
      {"red.mp4", "", noDirectory},
      {"red.mp4", "work", noDirectory},
      {"red.mp4", "/wo\0rk"s, noDirectory},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the NUL characters, so the trace tells these paths apart.
    SCOPED_TRACE(::testing::PrintToString(c.path));
    const kavlo::Result<std::string> resolved = resolveMediaPath(c.path, c.workingDirectory);
    EXPECT_EQ(resolved ? "" : resolved.error().message, c.failure);
    EXPECT_EQ(resolved ? *resolved : "", "");
  }
}

// One "file:" prefix may be taken off, and what remains must start with a slash.
// "file:file:/clips/red.mp4" leaves "file:/clips/red.mp4", which does not, so it is refused.
TEST(MediaPathTest, TheDemuxerMayOpenOnlyLocalFilesByAbsolutePath) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:/clips/red.mp4", "/clips/red.mp4"},
      {"/clips/red.mp4", "/clips/red.mp4"},
      {"file:/clips/a:b.mp4", "/clips/a:b.mp4"},
      {"file:red.mp4", std::nullopt},
      {"red.mp4", std::nullopt},
      {"file:file:/clips/red.mp4", std::nullopt},
      {"pipe:0", std::nullopt},
      {"http://127.0.0.1/red.mp4", std::nullopt},
      {"concat:/a.mp4|/b.mp4", std::nullopt},
      {"subfile:,,start,0,end,0,:/a.mp4", std::nullopt},
      {"", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const auto& [url, local] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(localPathOfUrl(url), local);
  }
}

TEST(MediaPathTest, PicturesStopAt8kUhdInEitherOrientation) {
  EXPECT_EQ(kMaxFramePixels, 7680LL * 4320);
  // The limit holds for each side and not just for the area: 8000x100 is only 800,000 pixels, yet
  // it is refused. 0x0 passes, while a negative side does not.
  const std::tuple<int, int, bool> cases[] = {
      {1920, 1080, true},  {7680, 4320, true},    {4320, 7680, true},  {0, 0, true},
      {7681, 4320, false}, {7680, 4321, false},   {4321, 7680, false}, {8000, 100, false},
      {100, 8000, false},  {16000, 16000, false}, {-1, 100, false},
  };
  for (const auto& [width, height, allowed] : cases) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    EXPECT_EQ(frameSizeAllowed(width, height), allowed);
  }
  EXPECT_EQ(frameTooLargeMessage(16000, 16000),
            "The video's pictures are 16000x16000 pixels, larger than the 7680x4320 (8K UHD) "
            "the output plays.");
}

TEST(MediaPathTest, OnlyRegularFilesPassTheFileCheckWhichNeverBlocks) {
  const std::string dir = kavlo::testing::makeTempDir("kavlo-media-path");
  const std::string file = dir + "/clip.mp4";
  const std::string fifo = dir + "/fifo.mp4";
  const std::string socketPath = dir + "/socket.mp4";
  const std::string linkToFile = dir + "/link.mp4";
  const std::string linkToFifo = dir + "/link-fifo.mp4";
  const std::string unreadable = dir + "/unreadable.mp4";
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs("x", f);
    std::fclose(f);
  }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Binding is enough to create the socket's entry in the directory; nothing has to listen or
  // connect.
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminator: copy() writes none, and the zeroed address
  // supplies it.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(symlink(file.c_str(), linkToFile.c_str()), 0);
  // A link is judged by what it points to, so this one must fail with the FIFO's own message and
  // the link to the clip must pass.
  ASSERT_EQ(symlink(fifo.c_str(), linkToFifo.c_str()), 0);

  // An empty failure text means the path is accepted. The last two rows expect the system's own
  // error text, since there the lookup itself fails.
  const std::pair<std::string, std::string> cases[] = {
      {file, ""},
      {linkToFile, ""},
      {fifo, "The path names a FIFO, not a regular media file."},
      {linkToFifo, "The path names a FIFO, not a regular media file."},
      {socketPath, "The path names a socket, not a regular media file."},
      {dir, "The path names a directory, not a regular media file."},
      {"/dev/null", "The path names a character device, not a regular media file."},
      {"/dev/zero", "The path names a character device, not a regular media file."},
      {dir + "/missing.mp4", "No such file or directory"},
      {file + "/inside.mp4", "Not a directory"},
  };
  for (const auto& [path, failure] : cases) {
    SCOPED_TRACE(path);
    // Taken anew for each case, so a slow one is reported under its own path.
    const auto started = std::chrono::steady_clock::now();
    const kavlo::Result<void> check = checkRegularFile(path);
    EXPECT_EQ(check.ok(), failure.empty());
    EXPECT_EQ(check ? "" : check.error().message, failure);
    if (!check.ok()) {
      EXPECT_LT(check.error().code, 0);
    }
    // A FIFO without a writer would block a plain open for good.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  // This frees the descriptor only; the socket's entry stays in the directory.
  close(listener);
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
