// The machine's hardware video decoding device: a VA-API device on a DRM render node
// (/dev/dri/renderD128 and so on), opened through FFmpeg's hardware device API and shared by
// every decoder of the process.
//
// The device is opened on the DRM node itself, never through the X server, so a decode worker
// makes no display connection of its own. A machine without render nodes makes no FFmpeg or
// VA-API call at all: its decoders open exactly as they would without hardware support. VA-API's
// own messages go to FFmpeg's log, which the backend silences.
#pragma once

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
}

namespace kavlo::output::ffmpeg {

// A reference to a reference-counted FFmpeg buffer (a hardware device context here).
struct AvBufferUnref {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using BufferHandle = std::unique_ptr<AVBufferRef, AvBufferUnref>;

struct HardwareDevice {
  BufferHandle context;  // null when no device opened
  std::string node;      // the render node it was opened on
};

// The render nodes in directory ("renderD" followed by digits), in the order of their numbers;
// empty when the directory does not exist or holds none.
std::vector<std::string> renderNodes(const std::string& directory);

// A VA-API device on the first of nodes that opens; an empty HardwareDevice when none does.
// Blocks while the driver loads (tens of milliseconds). Any thread.
HardwareDevice openDecodeDevice(const std::vector<std::string>& nodes);

// The process's device, opened from /dev/dri's render nodes on the first call (which blocks
// while it opens; later calls return at once) and kept until the process ends. Any thread.
const HardwareDevice& sharedDecodeDevice();

}  // namespace kavlo::output::ffmpeg
