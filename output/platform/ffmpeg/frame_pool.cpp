#include "output/platform/ffmpeg/frame_pool.h"

#include <sys/mman.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace kavlo::output::ffmpeg {
namespace {

// Planes start on 64-byte boundaries (what the widest SIMD code FFmpeg runs needs); the same
// room in front of each buffer holds its size.
constexpr size_t kAlign = 64;
// Decoders may read a little past the last plane (FFmpeg pads its own pictures alike).
constexpr size_t kTailPadding = 16 + kAlign - 1;
constexpr size_t kIdleSlots = 96;  // at most this many released buffers kept
// Released buffers kept even while the buffers in use alone pass the bound: two busy decks hold
// more pictures than the bound at times, and without a reserve every picture they decoded then
// was a fresh mapping (800 page faults and 3 MB zeroed per 1080p picture, a fifth of a core).
constexpr size_t kReserveSlots = 3;

// Picture buffers are mapped from the system directly, not taken from the C library's heap:
// freed, they go back to the system at once instead of staying in a thread's arena, and the
// pool's own figures are exactly what they hold. Fresh mappings are zero-filled.
size_t mappedSize(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + kAlign + page - 1) / page * page;
}

uint8_t* allocateBuffer(size_t bytes) {
  void* base =
      mmap(nullptr, mappedSize(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  std::memcpy(base, &bytes, sizeof bytes);
  return static_cast<uint8_t*>(base) + kAlign;
}

size_t bufferSize(const uint8_t* data) {
  size_t bytes = 0;
  std::memcpy(&bytes, data - kAlign, sizeof bytes);
  return bytes;
}

void freeBuffer(uint8_t* data) {
  munmap(data - kAlign, mappedSize(bufferSize(data)));
}

bool isPoolable(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (desc == nullptr) return false;
  return (desc->flags &
          (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) == 0;
}

// Line sizes for a picture of width (already aligned for the codec): every line a multiple of
// kAlign and of what the codec asks for, found the way FFmpeg's own allocator does (widening
// by the lowest set bit). False when no such width is found.
bool alignedLinesizes(AVPixelFormat format, int width, const int* linesizeAlign, int* linesize) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (av_image_fill_linesizes(linesize, format, width) < 0) return false;
    bool aligned = true;
    for (int i = 0; i < 4; ++i) {
      const int codecAlign = linesizeAlign[i] > 0 ? linesizeAlign[i] : 1;
      if (linesize[i] % static_cast<int>(kAlign) != 0 || linesize[i] % codecAlign != 0) {
        aligned = false;
      }
    }
    if (aligned) return true;
    width += width & ~(width - 1);
  }
  return false;
}

// Gives frame (format, width and height set) one pooled buffer holding all its planes, laid out
// for a picture of width x height (at least the frame's size) with lines aligned to linesizeAlign.
// 0, AVERROR(ENOMEM), or AVERROR(EINVAL) when the layout cannot be made.
int fillPooledPicture(FramePool& pool, AVFrame* frame, int width, int height,
                      const int* linesizeAlign) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  int linesize[4] = {};
  if (!alignedLinesizes(format, width, linesizeAlign, linesize)) return AVERROR(EINVAL);
  const ptrdiff_t linesizes[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
  size_t planeSizes[4] = {};
  if (av_image_fill_plane_sizes(planeSizes, format, height, linesizes) < 0) return AVERROR(EINVAL);
  size_t total = kTailPadding;
  for (size_t size : planeSizes) total += size;
  AVBufferRef* buffer = pool.take(total);
  if (buffer == nullptr) return AVERROR(ENOMEM);
  uint8_t* plane = buffer->data;
  for (int i = 0; i < 4; ++i) {
    frame->data[i] = planeSizes[i] > 0 ? plane : nullptr;
    frame->linesize[i] = planeSizes[i] > 0 ? linesize[i] : 0;
    plane += planeSizes[i];
  }
  frame->buf[0] = buffer;
  frame->extended_data = frame->data;
  return 0;
}

int getPooledBuffer(AVCodecContext* codec, AVFrame* frame, int flags) {
  auto* pool = static_cast<FramePool*>(codec->opaque);
  if (pool == nullptr || codec->codec_type != AVMEDIA_TYPE_VIDEO ||
      !isPoolable(static_cast<AVPixelFormat>(frame->format)) || frame->width <= 0 ||
      frame->height <= 0) {
    return avcodec_default_get_buffer2(codec, frame, flags);
  }
  int width = frame->width;
  int height = frame->height;
  int linesizeAlign[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(codec, &width, &height, linesizeAlign);
  const int status = fillPooledPicture(*pool, frame, width, height, linesizeAlign);
  return status == AVERROR(EINVAL) ? avcodec_default_get_buffer2(codec, frame, flags) : status;
}

}  // namespace

struct FramePool::State {
  struct Idle {
    uint8_t* data;
    size_t bytes;
  };
  explicit State(size_t maxPooled) : maxPooledBytes(maxPooled) { idle.reserve(kIdleSlots + 1); }

  static void release(void* opaque, uint8_t* data) {
    auto* state = static_cast<State*>(opaque);
    if (state->giveBack(data)) delete state;
  }

  // Takes a buffer back; true when the state is to be deleted (the pool and all buffers gone).
  bool giveBack(uint8_t* data) {
    const size_t bytes = bufferSize(data);
    std::lock_guard lock(mutex);
    --outstanding;
    figures.liveBytes -= bytes;
    if (ownerGone || bytes > maxPooledBytes) {
      freeBuffer(data);
      ++figures.freed;
      return ownerGone && outstanding == 0;
    }
    idle.push_back({data, bytes});
    figures.idleBytes += bytes;
    // Oldest first out: sizes nothing asks for any more leave first.
    while (!idle.empty() && (idle.size() > kIdleSlots || figures.idleBytes > maxPooledBytes ||
                             (figures.idleBytes + figures.liveBytes > maxPooledBytes &&
                              idle.size() > kReserveSlots))) {
      figures.idleBytes -= idle.front().bytes;
      freeBuffer(idle.front().data);
      ++figures.freed;
      idle.erase(idle.begin());
    }
    return false;
  }

  uint8_t* takeIdle(size_t bytes) {
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->bytes != bytes) continue;
      uint8_t* data = it->data;
      figures.idleBytes -= bytes;
      idle.erase(std::next(it).base());
      ++figures.reused;
      return data;
    }
    return nullptr;
  }

  void dropIdle() {
    for (const Idle& entry : idle) freeBuffer(entry.data);
    figures.freed += static_cast<int64_t>(idle.size());
    idle.clear();
    figures.idleBytes = 0;
  }

  const size_t maxPooledBytes;
  std::mutex mutex;
  // Guarded by mutex:
  std::vector<Idle> idle;  // oldest first
  FramePoolFigures figures;
  size_t outstanding = 0;
  bool ownerGone = false;
};

FramePool::FramePool(size_t maxPooledBytes) : state_(new State(maxPooledBytes)) {}

FramePool::~FramePool() {
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->ownerGone = true;
    state_->dropIdle();
    last = state_->outstanding == 0;
  }
  if (last) delete state_;
}

AVBufferRef* FramePool::take(size_t bytes) {
  uint8_t* data = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    data = state_->takeIdle(bytes);
    if (data != nullptr) {
      ++state_->outstanding;
      state_->figures.liveBytes += bytes;
    }
  }
  if (data == nullptr) {
    data = allocateBuffer(bytes);
    if (data == nullptr) return nullptr;
    std::lock_guard lock(state_->mutex);
    ++state_->figures.allocated;
    ++state_->outstanding;
    state_->figures.liveBytes += bytes;
  }
  AVBufferRef* buffer = av_buffer_create(data, bytes, &State::release, state_, 0);
  if (buffer == nullptr) State::release(state_, data);
  return buffer;
}

void FramePool::attach(AVCodecContext* codec) {
  if (codec->codec != nullptr && (codec->codec->capabilities & AV_CODEC_CAP_DR1) == 0) return;
  codec->opaque = this;
  codec->get_buffer2 = &getPooledBuffer;
}

bool FramePool::allocatePicture(AVFrame* frame) {
  if (!isPoolable(static_cast<AVPixelFormat>(frame->format)) || frame->width <= 0 ||
      frame->height <= 0) {
    return false;
  }
  const int linesizeAlign[4] = {1, 1, 1, 1};
  return fillPooledPicture(*this, frame, frame->width, frame->height, linesizeAlign) == 0;
}

FramePoolFigures FramePool::figures() const {
  std::lock_guard lock(state_->mutex);
  return state_->figures;
}

}  // namespace kavlo::output::ffmpeg
