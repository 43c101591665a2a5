/*
 * Captures an X screen to PNG in two tool runs, returning an empty string on success and otherwise
 * the reason, prefixed with the failing tool.
 */
#include "screenshots.h"

#include <cstdio>

#include "child_process.h"

namespace kavlo::demo {

std::string captureScreenPng(const std::string& display, const std::string& pngPath) {
  std::string xwdPath = pngPath + ".xwd";
  ToolResult grab =
      runTool({"xwd", "-root", "-silent", "-display", display, "-out", xwdPath}, Seconds(10));
  if (!grab.ok()) {
    // A failed grab may leave a partial dump behind.
    std::remove(xwdPath.c_str());
    return "xwd: " + (grab.started ? describe(grab.status) : grab.error);
  }
  ToolResult convert = runTool({"convert", "xwd:" + xwdPath, "png:" + pngPath}, Seconds(20));
  std::remove(xwdPath.c_str());
  if (!convert.ok())
    return "convert: " + (convert.started ? describe(convert.status) : convert.error);
  return "";
}

}  // namespace kavlo::demo
