// Draws a window's pictures on the CPU into the window's own pixel surface (SDL_GetWindowSurface,
// shown with SDL_UpdateWindowSurface: a shared-memory image copy on X11).
//
// Where the only GL is a software rasteriser (Mesa's llvmpipe under Xvfb or in a VM), drawing a
// 1080p frame through SDL_Renderer costs a texture upload, a full-screen shader pass and a
// read-back on the CPU, all of it on the rasteriser's threads; here a frame costs one conversion
// from YUV straight to the window's pixel format, line by line from the frame's planes
// (yuv_lines.h) and, while a layer is translucent, one blend. A frame shown at another size is
// first scaled in YUV (plane_scaler.h, bilinear) once a new frame and kept, so that from there on
// it is drawn like a frame at its own size. An opaque frame is converted straight into the
// window's pixels; a translucent one alone is kept converted, so that a picture redrawn only for
// a fade converts nothing. Two decks crossfading over the whole window are mixed in YUV in the
// same pass as their conversion, once per picture: 3 bytes a pixel read instead of 8, nothing
// kept. For pixel formats without a whole byte per colour SDL converts (SDL_ConvertPixels, a band
// of lines at a time) and scales (SDL_SoftStretchLinear) instead.
//
// Main thread only.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "output/platform/sdl/compositor.h"
#include "output/platform/sdl/pixel_rows.h"
#include "output/platform/sdl/plane_scaler.h"
#include "output/platform/sdl/yuv_lines.h"

namespace kavlo::output::sdl {

struct SdlSurfaceFree {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using SurfaceHandle = std::unique_ptr<SDL_Surface, SdlSurfaceFree>;

// Composes plans into any 32-bit surface; no window, no video subsystem needed.
// A rectangle of target pixels, edges included at x0, y0 and excluded at x1, y1.
struct PixelBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};

// The layout of format's pixels when they are 32 bits with each colour in a byte of its own.
std::optional<PixelLayout> pixelLayoutOf(Uint32 format);
// The matrix frame is converted with: the one SDL's software converter picks for its size.
YuvStandard yuvStandardFor(const VideoFrame& frame);

class SurfacePainter {
 public:
  // Draws plan into target (cleared to black first unless the bottom operation covers it).
  void paint(const DrawPlan& plan, SDL_Surface* target);
  void releaseUnused(const DrawPlan& plan);
  // Frames converted to RGB so far: once a new frame for a layer drawn alone, once a picture
  // for a crossfade mixed in YUV.
  uint64_t conversions() const { return conversions_; }
  // Frames scaled so far (once a new frame shown at a size not its own).
  uint64_t scalings() const { return scalings_; }

 private:
  struct LayerPicture {
    uint64_t layerId = 0;
    const VideoFrameSource* source = nullptr;
    uint64_t serial = 0;
    SourceRect sourceRect;
    SurfaceHandle picture;  // the frame at its destination size, in the target's format
    bool filled = false;
  };
  // The layer's picture of the op's frame at width x height, or null when it cannot be made.
  SDL_Surface* pictureFor(const DrawOp& op, int width, int height, Uint32 format);
  bool convert(const DrawOp& op, SDL_Surface* picture);
  // Converts region (clamped) of frame with standard's matrix (SDL's converter picks its own)
  // into pixels of format, pitch bytes a line apart, written as store says (where the painter
  // converts itself).
  bool convertInto(const VideoFrame& frame, YuvStandard standard, FrameRegion region, Uint32 format,
                   uint8_t* pixels, int pitch, PixelStore store);
  // Where a frame's YUV comes from: frame pixel (x, y) lies at the top left of the op's box.
  struct YuvSource {
    const VideoFrame* frame = nullptr;
    int x = 0, y = 0;
    YuvStandard standard = YuvStandard::kBt709;
  };
  // A layer's frame scaled in YUV to the size its op shows it at (I420, whatever it came in).
  struct ScaledFrame {
    uint64_t layerId = 0;
    const VideoFrameSource* source = nullptr;
    uint64_t serial = 0;
    SourceRect sourceRect;
    YuvStandard standard = YuvStandard::kBt709;  // the original frame's
    bool filled = false;
    std::vector<uint8_t> bytes;
    VideoFrame frame;  // planes in bytes
  };
  // The op's frame at the size of box: the frame itself when it is shown at its own size, else
  // the layer's frame scaled (once a new frame). False when it cannot be made.
  bool yuvAtBoxSize(const DrawOp& op, const PixelBox& box, YuvSource& out);
  bool scaleFrame(const VideoFrame& frame, const SourceRect& sourceRect, int width, int height,
                  ScaledFrame& scaled);
  // One operation ready to be composed: where its pixels come from and how they meet the target.
  struct PreparedOp {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the visible part, in target pixels
    const DrawOp* op = nullptr;
    bool direct = false;  // an opaque frame at its own size: converted straight into the target
    const uint8_t* pixels = nullptr;  // what shows at (x0, y0)
    int pitch = 0;                    // bytes from one line to the next; 0: every line the same
    uint8_t alpha = 255;
    bool overBlack = false;  // lies on the black the picture starts with: scaled, not blended
  };
  // Two frames at their own size covering the target, plan.ops[begin] first, on black: mixed in
  // YUV and converted once (a third of the bytes of blending them in RGB, and nothing kept). False
  // when the plan does not start so.
  bool paintCrossfade(const DrawPlan& plan, std::size_t begin, SDL_Surface* target);
  // False when the op shows nothing (nothing visible, or its frame cannot be converted).
  bool prepare(const DrawOp& op, SDL_Surface* target, bool overBlack, std::vector<uint8_t>& row,
               PreparedOp& prepared);
  // Composes prepared_[begin, end) line by line: each line of the target passes through every
  // operation while it is in the cache.
  void composeLines(std::size_t begin, std::size_t end, SDL_Surface* target) const;
  // Draws a direct op; false when its frame could not be converted.
  bool convertDirect(const PreparedOp& prepared, SDL_Surface* target);

  // format's layout when the painter converts into it itself; null when SDL converts.
  const PixelLayout* layoutOf(Uint32 format);

  std::vector<LayerPicture> pictures_;
  std::vector<std::unique_ptr<ScaledFrame>> scaled_;  // pointers: a crossfade holds two at once
  PlaneScaler scaler_;
  std::vector<uint8_t> packed_;  // a band of a frame region laid out for SDL's conversion
  SurfaceHandle unscaled_;       // a frame region converted, before scaling
  std::vector<PreparedOp> prepared_;
  std::vector<std::vector<uint8_t>> fillRows_;  // one line of each fill's colour
  uint64_t conversions_ = 0;
  uint64_t scalings_ = 0;
  Uint32 layoutFormat_ = SDL_PIXELFORMAT_UNKNOWN;
  bool hasLayout_ = false;
  PixelLayout layout_;
};

class SurfaceCompositor final : public Compositor {
 public:
  // window: not owned; must outlive the compositor.
  explicit SurfaceCompositor(SDL_Window* window) : window_(window) {}
  bool outputSize(int& width, int& height) override;
  void draw(const DrawPlan& plan) override;
  void present() override;
  void releaseUnused(const DrawPlan& plan) override { painter_.releaseUnused(plan); }
  const char* kind() const override { return "surface"; }

 private:
  SDL_Window* window_;
  SurfacePainter painter_;
  bool drawn_ = false;
};

}  // namespace kavlo::output::sdl
