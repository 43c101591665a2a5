// Draws a window's pictures with SDL_Renderer: black first, then the plan's fills and video
// frames bottom to top, blended by their alpha.
//
// Video frames become streaming textures (IYUV for I420 frames, NV12 for NV12 frames; the
// renderer converts to RGB), one per video layer, uploaded on the main thread only when a layer
// shows a frame it has not uploaded yet. Textures of layers that left the tree are destroyed.
// Main thread only.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <vector>

#include "output/platform/sdl/draw_plan.h"
#include "output/platform/sdl/sdl_handles.h"

namespace kavlo::output::sdl {

class SdlCompositor {
 public:
  // renderer: not owned; must outlive the compositor.
  explicit SdlCompositor(SDL_Renderer* renderer) : renderer_(renderer) {}
  SdlCompositor(const SdlCompositor&) = delete;
  SdlCompositor& operator=(const SdlCompositor&) = delete;

  // Renders the plan into the back buffer (nothing is presented here). A frame whose texture
  // cannot be made or filled is left out of the picture.
  void draw(const DrawPlan& plan);
  // Destroys the textures of layers that are not in the plan's tree any more.
  void releaseUnused(const DrawPlan& plan);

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

  SDL_Renderer* renderer_;
  std::vector<VideoTexture> textures_;
};

}  // namespace kavlo::output::sdl
