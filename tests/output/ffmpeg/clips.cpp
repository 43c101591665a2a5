/*
 * Makes test clips by building ffmpeg command lines and running them, and reads frame numbers back
 * from decoded pictures. The clip makers describe a synthetic source, and encode() turns it into a
 * file. centreLuma measures a picture and lumaToFrameNumber maps that value back to the number
 * painted by makeNumberedClip, so the two formulas must change together.
 */
#include "clips.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "test_env.h"

namespace kavlo::testing {
namespace {

bool encode(const std::string& source, const std::string& path, const ClipFormat& format) {
  std::ostringstream command;
  command << "ffmpeg -nostdin -v error -y -f lavfi -i \"" << source << "\" -t " << format.seconds
          << " -c:v " << format.codec << " -pix_fmt " << format.pixelFormat;
  if (format.codec == "libx264") {
    // Equal keyint and min-keyint with scene cuts off put keyframes exactly gop frames apart: 0,
    // 30, 60 for a gop of 30.
    command << " -preset veryfast -x264-params keyint=" << format.gop
            << ":min-keyint=" << format.gop << ":scenecut=0";
  } else {
    command << " -g " << format.gop;
  }
  command << " " << format.extra << " \"" << path << "\" 2>&1";
  return runCommand(command.str()).status == 0;
}

std::string size(const ClipFormat& format) {
  return std::to_string(format.width) + "x" + std::to_string(format.height);
}

}  // namespace

bool makeNumberedClip(const std::string& path, const ClipFormat& format) {
  std::ostringstream source;
  source << "color=c=gray:s=" << size(format) << ":r=" << format.fps
         << ",format=yuv420p,geq=lum='16+mod(N\\,32)*7':cb=128:cr=128";
  return encode(source.str(), path, format);
}

bool makeColourClip(const std::string& path, const std::string& colour, const ClipFormat& format) {
  std::ostringstream source;
  source << "color=c=" << colour << ":s=" << size(format) << ":r=" << format.fps;
  return encode(source.str(), path, format);
}

bool makeToneFile(const std::string& path) {
  return runCommand(
             "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a aac \"" +
             path + "\" 2>&1")
             .status == 0;
}

bool makeOversizedClip(const std::string& path) {
  ClipFormat format;
  format.width = 320;
  format.height = 320;
  format.seconds = 1;
  format.codec = "mjpeg";
  format.pixelFormat = "yuvj420p";
  if (!makeColourClip(path, "red", format)) return false;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // 320 = 0x0140 and 16000 = 0x3E80. Matroska PixelWidth (0xB0) and PixelHeight (0xBA) with a
  // two-byte value; every JPEG start of frame (0xFFC0, length 17, 8 bits, height, width).
  auto replaceAll = [&bytes](const std::string& from, const std::string& to) {
    size_t count = 0;
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
      // Each replacement has the length of its pattern, so the container's sizes and offsets stay
      // true.
      bytes.replace(at, from.size(), to);
      at += to.size();
      ++count;
    }
    return count;
  };
  using namespace std::string_literals;
  // The container fields must each match exactly once, while the JPEG header recurs with every
  // picture. The s suffix keeps the zero byte inside the JPEG pattern, which would otherwise end
  // the string.
  if (replaceAll("\xB0\x82\x01\x40"s, "\xB0\x82\x3E\x80"s) != 1 ||
      replaceAll("\xBA\x82\x01\x40"s, "\xBA\x82\x3E\x80"s) != 1 ||
      replaceAll("\xFF\xC0\x00\x11\x08\x01\x40\x01\x40"s,
                 "\xFF\xC0\x00\x11\x08\x3E\x80\x3E\x80"s) == 0) {
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

int lumaToFrameNumber(double luma) {
  const double n = (luma - 16) / 7;
  const long rounded = std::lround(n);
  // The tolerance is 0.3 of a 7-wide step, about 2 luma levels: 25 still reads as frame 1, but 26
  // gives -1.
  if (rounded < 0 || rounded > 31 || std::fabs(n - static_cast<double>(rounded)) > 0.3) return -1;
  return static_cast<int>(rounded);
}

// The picture must be at least 16 pixels each way, with one byte per luma sample in plane 0.
double centreLuma(const kavlo::output::VideoFrame& frame) {
  const int x0 = frame.width / 2 - 8;
  const int y0 = frame.height / 2 - 8;
  double sum = 0;
  for (int y = y0; y < y0 + 16; ++y) {
    // Rows are stepped by pitch, as they may be padded beyond the width.
    const uint8_t* row = frame.planes[0] + static_cast<ptrdiff_t>(y) * frame.pitches[0];
    for (int x = x0; x < x0 + 16; ++x) sum += row[x];
  }
  return sum / 256;
}

}  // namespace kavlo::testing
