// Screenshots of an X display for the window tests.
//
// ImageMagick writes a comment line ("#xwdump") into the PPM it makes from an xwd dump, which a
// plain header parser reads as garbage; this capture asks it to strip that first. Same result type
// as the shared test helper.
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include "test_env.h"

namespace kavlo::output::sdl {

inline std::optional<kavlo::testing::Screenshot> captureDisplay(const std::string& display = "") {
  const std::string target = display.empty() ? "" : " -display " + display;
  const auto result = kavlo::testing::runCommand(
      "xwd -root -silent" + target + " 2>/dev/null | convert xwd:- -strip ppm:- 2>/dev/null");
  if (result.status != 0) return std::nullopt;
  std::istringstream in(result.output);
  std::string magic;
  int width = 0;
  int height = 0;
  int maximum = 0;
  in >> magic >> width >> height >> maximum;
  if (magic != "P6" || width <= 0 || height <= 0 || maximum != 255) return std::nullopt;
  in.get();
  kavlo::testing::Screenshot shot;
  shot.width = width;
  shot.height = height;
  shot.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  in.read(reinterpret_cast<char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
  if (in.gcount() != static_cast<std::streamsize>(shot.rgb.size())) return std::nullopt;
  return shot;
}

}  // namespace kavlo::output::sdl
