// Draws a window's pictures with SDL_Renderer (a GPU renderer with vsync): black first, then the
// plan's fills and video frames bottom to top, blended by their alpha.
//
// Video frames become streaming textures (IYUV for I420 frames, NV12 for NV12 frames; the GPU
// converts to RGB), one per video layer, updated in place on the main thread only when a layer
// shows a frame it has not uploaded yet. An opaque frame is copied without blending, and the
// clear is left out when the bottom operation covers the output. Textures of layers that left the
// tree are destroyed. Main thread only.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output/platform/sdl/compositor.h"
#include "output/platform/sdl/sdl_handles.h"

namespace kavlo::output::sdl {

class SdlCompositor final : public Compositor {
 public:
  // renderer: made for the window this compositor draws; its textures go before it.
  explicit SdlCompositor(RendererHandle renderer);
  ~SdlCompositor() override;
  SdlCompositor(const SdlCompositor&) = delete;
  SdlCompositor& operator=(const SdlCompositor&) = delete;

  bool outputSize(int& width, int& height) override;
  void draw(const DrawPlan& plan) override;
  void present() override { SDL_RenderPresent(renderer_.get()); }
  void releaseUnused(const DrawPlan& plan) override;
  const char* kind() const override { return kind_.c_str(); }

 private:
  struct VideoTexture {
    uint64_t layerId = 0;
    TextureHandle texture;
    VideoFrame::Format format = VideoFrame::Format::kI420;
    int width = 0;
    int height = 0;
    const VideoFrameSource* source = nullptr;
    uint64_t serial = 0;
    bool filled = false;
  };
  // The layer's texture holding the op's frame, or null.
  SDL_Texture* textureFor(const DrawOp& op);

  RendererHandle renderer_;
  std::string kind_;
  std::vector<VideoTexture> textures_;
};

}  // namespace kavlo::output::sdl
