// Screenshots of the X display while the show runs: "xwd -root" into a temporary file, then
// "convert" (ImageMagick) into a PNG. Both run as plain argument vectors. Main thread only; a
// capture blocks for about 150 ms.
#pragma once

#include <string>

namespace kavlo::demo {

// Saves the whole screen of `display` as `pngPath`. "" on success, else the reason.
std::string captureScreenPng(const std::string& display, const std::string& pngPath);

}  // namespace kavlo::demo
