/*
 * Draws a plan's ops in order with SDL_Renderer, fills as rectangles and video as streaming
 * textures. A layer that shows video has one entry in textures_, which textureFor finds by layer
 * id, remakes when the frame's format or size changes and refills when its source or serial does.
 * draw leaves out an op whose texture could not be made or filled. Entries outlive a single
 * picture, until releaseUnused drops those of layers no longer in the plan's tree.
 */
#include "output/platform/sdl/sdl_compositor.h"

#include <algorithm>

namespace kavlo::output::sdl {
namespace {

// NV12 needs two planes and the other format three; a missing one fails before SDL is called.
bool upload(SDL_Texture* texture, const VideoFrame& frame) {
  if (frame.format == VideoFrame::Format::kNV12) {
    if (!frame.planes[0] || !frame.planes[1]) return false;
    return SDL_UpdateNVTexture(texture, nullptr, frame.planes[0], frame.pitches[0], frame.planes[1],
                               frame.pitches[1]) == 0;
  }
  if (!frame.planes[0] || !frame.planes[1] || !frame.planes[2]) return false;
  return SDL_UpdateYUVTexture(texture, nullptr, frame.planes[0], frame.pitches[0], frame.planes[1],
                              frame.pitches[1], frame.planes[2], frame.pitches[2]) == 0;
}

// An op may reach past the edges: at 1920 × 1080, one from (-10, 0) of 1940 × 1080 covers the
// output, while alpha 254 never does.
bool coversOutput(const DrawOp& op, int width, int height) {
  return op.alpha == 255 && op.destination.x <= 0 && op.destination.y <= 0 &&
         op.destination.x + op.destination.width >= static_cast<float>(width) &&
         op.destination.y + op.destination.height >= static_cast<float>(height);
}

}  // namespace

SdlCompositor::SdlCompositor(RendererHandle renderer) : renderer_(std::move(renderer)) {
  SDL_RendererInfo info{};
  const bool known = SDL_GetRendererInfo(renderer_.get(), &info) == 0 && info.name != nullptr;
  kind_ = std::string("renderer:") + (known ? info.name : "unknown");
}

SdlCompositor::~SdlCompositor() {
  textures_.clear();  // before the renderer that made them
  renderer_.reset();
}

bool SdlCompositor::outputSize(int& width, int& height) {
  return SDL_GetRendererOutputSize(renderer_.get(), &width, &height) == 0;
}

SDL_Texture* SdlCompositor::textureFor(const DrawOp& op) {
  const VideoFrame& frame = *op.frame;
  auto it = std::find_if(textures_.begin(), textures_.end(),
                         [&op](const VideoTexture& t) { return t.layerId == op.layerId; });
  if (it == textures_.end()) {
    textures_.push_back(VideoTexture{});
    // push_back may move the entries, so the iterator is taken anew.
    it = textures_.end() - 1;
    it->layerId = op.layerId;
  }
  VideoTexture& entry = *it;
  if (!entry.texture || entry.format != frame.format || entry.width != frame.width ||
      entry.height != frame.height) {
    // The old texture goes before the new one is made, so the two are never held together. If
    // creation fails, the entry keeps a null texture and the next call tries again.
    entry.texture.reset();
    const Uint32 pixelFormat =
        frame.format == VideoFrame::Format::kNV12 ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_IYUV;
    entry.texture.reset(SDL_CreateTexture(renderer_.get(), pixelFormat, SDL_TEXTUREACCESS_STREAMING,
                                          frame.width, frame.height));
    entry.format = frame.format;
    entry.width = frame.width;
    entry.height = frame.height;
    entry.filled = false;
    if (!entry.texture) return nullptr;
  }
  // Drawing the same frame again, as in a fade, costs no upload. After a failed upload filled is
  // false, so the next call uploads again.
  if (!entry.filled || entry.source != op.source || entry.serial != op.frameSerial) {
    entry.filled = upload(entry.texture.get(), frame);
    entry.source = op.source;
    entry.serial = op.frameSerial;
  }
  return entry.filled ? entry.texture.get() : nullptr;
}

void SdlCompositor::draw(const DrawPlan& plan) {
  SDL_Renderer* renderer = renderer_.get();
  int width = 0;
  int height = 0;
  // Only the first op is tested, since it lies beneath the others.
  if (plan.ops.empty() || !outputSize(width, height) ||
      !coversOutput(plan.ops.front(), width, height)) {
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
  }
  for (const DrawOp& op : plan.ops) {
    const SDL_FRect destination{op.destination.x, op.destination.y, op.destination.width,
                                op.destination.height};
    if (op.kind == DrawOp::Kind::kFill) {
      SDL_SetRenderDrawBlendMode(renderer,
                                 op.alpha == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
      SDL_SetRenderDrawColor(renderer, op.red, op.green, op.blue, op.alpha);
      SDL_RenderFillRectF(renderer, &destination);
      continue;
    }
    SDL_Texture* texture = textureFor(op);
    if (!texture) continue;
    // Video frames are opaque: at full opacity a copy shows the same as a blend.
    SDL_SetTextureBlendMode(texture, op.alpha == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    // The texture keeps its alpha between pictures, so it is set for each op, also at 255.
    SDL_SetTextureAlphaMod(texture, op.alpha);
    const SDL_Rect source{op.sourceRect.x, op.sourceRect.y, op.sourceRect.width,
                          op.sourceRect.height};
    SDL_RenderCopyF(renderer, texture, &source, &destination);
  }
}

// Goes by the plan's layers and not its ops, so a layer still in the tree but not drawn now keeps
// its texture.
void SdlCompositor::releaseUnused(const DrawPlan& plan) {
  auto unused = [&plan](const VideoTexture& entry) {
    return std::none_of(plan.layers.begin(), plan.layers.end(),
                        [&entry](const SdlLayer* layer) { return layer->id() == entry.layerId; });
  };
  for (auto& entry : textures_) {
    if (unused(entry)) entry.texture.reset();
  }
  // Also removes entries whose texture could not be created.
  textures_.erase(std::remove_if(textures_.begin(), textures_.end(),
                                 [](const VideoTexture& entry) { return !entry.texture; }),
                  textures_.end());
}

}  // namespace kavlo::output::sdl
