#include "output/platform/ffmpeg/video_decoder.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "output/platform/ffmpeg/av_util.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace kavlo::output::ffmpeg {
namespace {

constexpr int kMaxDecoderThreads = 8;

std::shared_ptr<VideoFrame> shareFrame(AVFrame* owned, VideoFrame::Format format) {
  auto frame = std::make_shared<VideoFrame>();
  frame->format = format;
  frame->width = owned->width;
  frame->height = owned->height;
  const int planes = format == VideoFrame::Format::kI420 ? 3 : 2;
  for (int i = 0; i < planes; ++i) {
    frame->planes[i] = owned->data[i];
    frame->pitches[i] = owned->linesize[i];
  }
  frame->storage = std::shared_ptr<const void>(owned, [](const void* p) {
    AVFrame* f = static_cast<AVFrame*>(const_cast<void*>(p));
    av_frame_free(&f);
  });
  return frame;
}

bool sameParameters(const AVCodecParameters& a, const AVCodecParameters& b) {
  if (a.extradata_size != b.extradata_size) return false;
  if (a.extradata_size > 0 && std::memcmp(a.extradata, b.extradata, a.extradata_size) != 0) {
    return false;
  }
  return a.codec_type == b.codec_type && a.codec_id == b.codec_id && a.codec_tag == b.codec_tag &&
         a.format == b.format && a.profile == b.profile && a.level == b.level &&
         a.width == b.width && a.height == b.height &&
         a.sample_aspect_ratio.num == b.sample_aspect_ratio.num &&
         a.sample_aspect_ratio.den == b.sample_aspect_ratio.den && a.field_order == b.field_order &&
         a.color_range == b.color_range && a.color_primaries == b.color_primaries &&
         a.color_trc == b.color_trc && a.color_space == b.color_space &&
         a.chroma_location == b.chroma_location && a.video_delay == b.video_delay;
}

}  // namespace

size_t frameBytes(const AVFrame* frame) {
  size_t bytes = 0;
  for (const AVBufferRef* buffer : frame->buf) {
    if (buffer != nullptr) bytes += buffer->size;
  }
  return bytes;
}

VideoDecoder::~VideoDecoder() {
  sws_freeContext(scaler_);
  avcodec_free_context(&codec_);
  avcodec_parameters_free(&parameters_);
}

bool VideoDecoder::decodesLikeNew(const AVStream* stream, int threads,
                                  const FramePool* pool) const {
  return parameters_ != nullptr && pool == pool_ && threads == requestedThreads_ &&
         av_cmp_q(stream->time_base, timeBase_) == 0 &&
         sameParameters(*parameters_, *stream->codecpar);
}

std::unique_ptr<VideoDecoder> VideoDecoder::open(const AVStream* stream, int threads,
                                                 FramePool* pool, int* error) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    *error = AVERROR_DECODER_NOT_FOUND;
    return nullptr;
  }
  std::unique_ptr<VideoDecoder> decoder(new VideoDecoder());
  decoder->codec_ = avcodec_alloc_context3(codec);
  if (decoder->codec_ == nullptr) {
    *error = AVERROR(ENOMEM);
    return nullptr;
  }
  int status = avcodec_parameters_to_context(decoder->codec_, stream->codecpar);
  if (status < 0) {
    *error = status;
    return nullptr;
  }
  decoder->parameters_ = avcodec_parameters_alloc();
  if (decoder->parameters_ == nullptr ||
      avcodec_parameters_copy(decoder->parameters_, stream->codecpar) < 0) {
    *error = AVERROR(ENOMEM);
    return nullptr;
  }
  decoder->timeBase_ = stream->time_base;
  decoder->requestedThreads_ = threads;
  decoder->pool_ = pool;
  if (threads <= 0) {
    threads =
        std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxDecoderThreads);
  }
  decoder->codec_->thread_count = threads;
  decoder->codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  decoder->codec_->pkt_timebase = stream->time_base;
  decoder->codec_->max_pixels = kMaxFramePixels;
  if (pool != nullptr) pool->attach(decoder->codec_);
  status = avcodec_open2(decoder->codec_, codec, nullptr);
  if (status < 0) {
    *error = status;
    return nullptr;
  }
  return decoder;
}

ConvertedFrame VideoDecoder::convert(const AVFrame* decoded) {
  const auto format = static_cast<AVPixelFormat>(decoded->format);
  if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_NV12) {
    AVFrame* owned = av_frame_clone(decoded);
    if (owned == nullptr) return {};
    const size_t bytes = frameBytes(owned);
    return {shareFrame(owned, format == AV_PIX_FMT_NV12 ? VideoFrame::Format::kNV12
                                                        : VideoFrame::Format::kI420),
            bytes};
  }
  return convertToI420(decoded);
}

ConvertedFrame VideoDecoder::convertToI420(const AVFrame* decoded) {
  scaler_ = sws_getCachedContext(
      scaler_, decoded->width, decoded->height, static_cast<AVPixelFormat>(decoded->format),
      decoded->width, decoded->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) return {};
  AVFrame* owned = av_frame_alloc();
  if (owned == nullptr) return {};
  owned->format = AV_PIX_FMT_YUV420P;
  owned->width = decoded->width;
  owned->height = decoded->height;
  // From the pool like the decoder's own pictures.
  const bool allocated =
      pool_ != nullptr ? pool_->allocatePicture(owned) : av_frame_get_buffer(owned, 0) == 0;
  if (!allocated || sws_scale(scaler_, decoded->data, decoded->linesize, 0, decoded->height,
                              owned->data, owned->linesize) <= 0) {
    av_frame_free(&owned);
    return {};
  }
  const size_t bytes = frameBytes(owned);
  return {shareFrame(owned, VideoFrame::Format::kI420), bytes};
}

}  // namespace kavlo::output::ffmpeg
