/*
 * Locates built programs and source files, runs shell commands and turns the X screen into pixels
 * a test can check. The screenshot code rests on runCommand: captureScreen has xwd and
 * ImageMagick's convert send a binary PPM through the command's output and parses it, while
 * savePng writes the same format to a side file for convert to turn into a PNG.
 */
#include "test_env.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavlo::testing {

std::string binPath(const std::string& name) {
#ifdef KAVLO_BIN_DIR
  return std::string(KAVLO_BIN_DIR) + "/" + name;
#else
  return "build/bin/" + name;
#endif
}

std::string sourcePath(const std::string& relative) {
#ifdef KAVLO_SOURCE_DIR
  return std::string(KAVLO_SOURCE_DIR) + "/" + relative;
#else
  return relative;
#endif
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

CommandResult runCommand(const std::string& shellCommand) {
  CommandResult result;
  FILE* pipe = popen(shellCommand.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int status = pclose(pipe);
  // A shell ended by a signal has no exit code, so it reports -1 too.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Rgb Screenshot::at(int x, int y) const {
  // Points outside the capture read as black, so a black result alone does not prove the pixel
  // exists.
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  // Index of the pixel's red byte: at width 200, (5, 2) gives (2 * 200 + 5) * 3 = 1215.
  size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::optional<Screenshot> captureScreen(const std::string& display) {
  std::string target = display.empty() ? "" : " -display " + display;
  CommandResult r =
      runCommand("xwd -root -silent" + target + " 2>/dev/null | convert xwd:- ppm:- 2>/dev/null");
  // A pipeline's status is that of its last command, here convert.
  if (r.status != 0) return std::nullopt;
  std::istringstream in(r.output);
  // The header's fields may be separated by comment lines ("#..."), which convert writes.
  auto nextField = [&in]() {
    std::string field;
    while (in >> field && field[0] == '#') {
      std::string rest;
      std::getline(in, rest);
    }
    return field;
  };
  std::string magic = nextField();
  int w = std::atoi(nextField().c_str());
  int h = std::atoi(nextField().c_str());
  int maxval = std::atoi(nextField().c_str());
  // A missing field reads as 0 and is refused here. With maxval 255 each sample is one byte, which
  // the buffer size below relies on.
  if (magic != "P6" || w <= 0 || h <= 0 || maxval != 255) return std::nullopt;
  // One whitespace byte ends the header; skipping more could swallow pixel bytes that look like
  // whitespace.
  in.get();
  Screenshot shot;
  shot.width = w;
  shot.height = h;
  shot.rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  in.read(reinterpret_cast<char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
  if (in.gcount() != static_cast<std::streamsize>(shot.rgb.size())) return std::nullopt;
  return shot;
}

bool savePng(const Screenshot& shot, const std::string& path) {
  std::string ppm = path + ".ppm";
  {
    // The inner scope closes the file, and so flushes it, before convert reads it.
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(shot.rgb.data()),
              static_cast<std::streamsize>(shot.rgb.size()));
  }
  CommandResult r = runCommand("convert '" + ppm + "' '" + path + "' && rm -f '" + ppm + "'");
  return r.status == 0;
}

}  // namespace kavlo::testing
