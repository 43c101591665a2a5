/*
 * Lists the DRM render nodes of a directory and opens a VA-API decoding device on the first one
 * that works. Nodes are tried in ascending number, and one that fails to open is passed over. The
 * shared device runs both steps once per process, and an empty result is kept just like an opened
 * device.
 */
#include "output/platform/ffmpeg/hardware_device.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "output/platform/ffmpeg/av_util.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace kavlo::output::ffmpeg {
namespace {

constexpr std::string_view kRenderNodePrefix = "renderD";

// The node's number, or -1 when name is not a render node's.
long renderNodeNumber(const std::string& name) {
  if (name.size() <= kRenderNodePrefix.size() ||
      name.compare(0, kRenderNodePrefix.size(), kRenderNodePrefix) != 0) {
    return -1;
  }
  const std::string digits = name.substr(kRenderNodePrefix.size());
  // Six digits at most, so std::stol cannot overflow and throw: "renderD128" gives 128,
  // "renderD12a" gives -1.
  if (digits.size() > 6 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return -1;
  }
  return std::stol(digits);
}

}  // namespace

std::vector<std::string> renderNodes(const std::string& directory) {
  std::vector<std::pair<long, std::string>> found;
  // With an error_code a missing directory ends the loop instead of throwing.
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const long number = renderNodeNumber(name);
    if (number >= 0) found.emplace_back(number, it->path().string());
  }
  // Pairs compare by number first: renderD99 comes before renderD128, which sorting by name would
  // reverse.
  std::sort(found.begin(), found.end());
  std::vector<std::string> nodes;
  for (auto& [number, path] : found) nodes.push_back(std::move(path));
  return nodes;
}

HardwareDevice openDecodeDevice(const std::vector<std::string>& nodes) {
  if (nodes.empty()) return {};
  silenceLibraryLogging();
  for (const std::string& node : nodes) {
    AVBufferRef* context = nullptr;
    if (av_hwdevice_ctx_create(&context, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) >= 0) {
      return {BufferHandle(context), node};
    }
  }
  return {};
}

const HardwareDevice& sharedDecodeDevice() {
  // A function-local static: concurrent first callers wait for one initialisation.
  static const HardwareDevice device = openDecodeDevice(renderNodes("/dev/dri"));
  return device;
}

}  // namespace kavlo::output::ffmpeg
