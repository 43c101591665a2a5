/*
 * Builds the demo's two clips by running ffmpeg on a synthetic colour source, and describes these
 * or a user's file as a LayerInput. generateClip assembles one argument list per attempt: first
 * with drawtext, then, if that run fails, with a frame number computed by arithmetic.
 * describeUserClip opens the file through the FFmpeg libraries instead and overrides the layer's
 * defaults where the probed values are usable. Both take the digest from sha256File, and problems
 * come back as Result errors with text for the user.
 */
#include "clips.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "child_process.h"
#include "common/ffmpeg/handles.h"
#include "common/ffmpeg/library_setup.h"

namespace kavlo::demo {
namespace {

// Each channel has to lie in 0..255 to fill exactly two digits; {210, 80, 30} becomes "0xD2501E".
std::string hexColour(Rgb8 c) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X%02X%02X", c.r, c.g, c.b);
  return text;
}

// The moving element of each clip, as an ffmpeg drawbox filter.
std::string motion(char deck) {
  // The escaped commas belong to the expression; a bare one would end the filter. The square's x
  // starts at 20, is 170 after one second and wraps before 540, so its right edge stays inside the
  // 640-pixel picture.
  if (deck == 'A') return "drawbox=x='20+mod(t*150\\,520)':y=260:w=80:h=80:color=white:t=fill";
  // The bar's y falls from 280 to 0 and climbs back: 280 at t=0, 160 at t=1, 200 at t=4. At 280
  // its 80 pixels end exactly at the bottom of the 360-pixel picture.
  return "drawbox=x=540:y='abs(mod(t*120\\,560)-280)':w=60:h=80:color=white:t=fill";
}

std::string frameNumberText(char deck) {
  return std::string("drawtext=text='") + deck +
         " %{frame_num}':fontcolor=white:fontsize=44:x=20:y=16:box=1:boxcolor=black@0.4";
}

// Fallback where drawtext has no font: the frame number as ten binary blocks (white = 1), most
// significant on the left, in a strip at the top-left.
std::string frameNumberPattern() {
  // Block floor(X/30) shows bit 9 minus its index, so frame 5 (binary 101) lights blocks 7 and 9.
  // Ten bits reach 1023, ample for the 120 frames of a clip. The product of two lt() terms acts as
  // a logical AND.
  return "geq=lum='if(lt(Y\\,28)*lt(X\\,300)\\,if(mod(floor(N/pow(2\\,9-floor(X/30)))\\,2)\\,"
         "235\\,16)\\,lum(X\\,Y))'"
         // the chroma planes are half size: the strip is 150 x 14 there, and grey
         ":cb='if(lt(Y\\,14)*lt(X\\,150)\\,128\\,cb(X\\,Y))'"
         ":cr='if(lt(Y\\,14)*lt(X\\,150)\\,128\\,cr(X\\,Y))'";
}

std::vector<std::string> ffmpegArgs(char deck, const std::string& frameNumber,
                                    const std::string& out) {
  Rgb8 colour = deck == 'A' ? kClipAColour : kClipBColour;
  char source[128];
  // The rate is rounded to a whole number and the length to one decimal, while generateClip
  // declares the unrounded constants. A rate such as 29.97 would need more digits here to match.
  std::snprintf(source, sizeof source, "color=c=%s:s=640x360:r=%.0f:d=%.1f",
                hexColour(colour).c_str(), kClipFrameRate, kClipSeconds);
  // clang-format off
  return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
          "-f", "lavfi", "-i", source,
          "-vf", "format=yuv420p," + motion(deck) + "," + frameNumber,
          "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-pix_fmt", "yuv420p", out};
  // clang-format on
}

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

Result<Clip> generateClip(const std::string& dir, char deck) {
  Clip clip;
  std::string path = dir + "/clip-" + deck + ".mp4";
  ToolResult run = runTool(ffmpegArgs(deck, frameNumberText(deck), path), Seconds(60));
  // A tool that did not start would not start with another filter either, so there is no retry.
  if (!run.started) return makeError("ffmpeg: " + run.error);
  // A failure of any kind leads to the pattern, not just a missing font; a lasting problem shows
  // up again in the retry.
  if (!run.ok()) {
    clip.fellBackToPattern = true;
    ToolResult retry = runTool(ffmpegArgs(deck, frameNumberPattern(), path), Seconds(60));
    if (!retry.ok()) {
      return makeError("ffmpeg could not make clip " + std::string(1, deck) + ": " +
                       firstLine(retry.errorOutput.empty() ? run.errorOutput : retry.errorOutput));
    }
  }
  LayerInput& layer = clip.layer;
  layer.path = path;
  layer.proxySha256 = sha256File(path);
  layer.sourceFrameRate = kClipFrameRate;
  layer.sourceFrameRateMode = "cfr";
  layer.startSeconds = 0;
  layer.endSeconds = kClipSeconds;
  return clip;
}

Result<Clip> describeUserClip(const std::string& path) {
  if (!isJsonText(path)) {
    return makeError("the file name is not valid UTF-8, which JSON commands cannot carry");
  }
  Clip clip;
  LayerInput& layer = clip.layer;
  layer.path = path;
  layer.proxySha256 = sha256File(path);
  // The digest doubles as the readability check, ahead of any FFmpeg call.
  if (layer.proxySha256.empty()) return makeError(path + ": cannot be read");
  kavlo::ffmpeg::silenceLibraryLogging();
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) != 0) {
    return makeError(path + ": not a media file that FFmpeg can open");
  }
  // Ownership passes to the handle only after a successful open; avformat_open_input itself frees
  // the context when it fails.
  kavlo::ffmpeg::FormatContextHandle format(opened);
  // A file whose streams cannot be probed keeps the defaults: the output helper decides.
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return clip;
  const int video = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return makeError(path + ": has no video stream");
  AVRational rate = format->streams[video]->avg_frame_rate;
  // An unknown rate is 0/0 and keeps the default; 30000/1001 becomes about 29.97.
  if (rate.num > 0 && rate.den > 0) layer.sourceFrameRate = av_q2d(rate);
  // An unknown duration is a negative marker value, which this test also rejects.
  if (format->duration > 0) {
    double seconds = double(format->duration) / AV_TIME_BASE;
    // The loop is capped at 30 s: 12.5 s stays 12.5 and 90 s becomes 30. Below half a second the
    // default end is kept.
    if (seconds >= 0.5) layer.endSeconds = std::min(seconds, 30.0);
  }
  return clip;
}

std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  kavlo::ffmpeg::ShaHandle sha(av_sha_alloc());
  if (!sha || av_sha_init(sha.get(), 256) != 0) return "";
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize n = in.gcount();
    // The last read usually comes up short and sets the fail state, yet its bytes count, so gcount
    // decides and not the stream state.
    if (n > 0) av_sha_update(sha.get(), reinterpret_cast<const uint8_t*>(buffer.data()), size_t(n));
  }
  // Only reaching the end proves the whole file was hashed; a read error also ends the loop but
  // leaves eof unset.
  bool readAll = in.eof();
  uint8_t digest[32];
  av_sha_final(sha.get(), digest);
  if (!readAll) return "";
  std::string hex;
  char byte[3];
  for (uint8_t b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    hex += byte;
  }
  return hex;
}

}  // namespace kavlo::demo
