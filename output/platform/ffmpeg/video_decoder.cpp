#include "output/platform/ffmpeg/video_decoder.h"

#include <cstring>

#include "output/platform/ffmpeg/av_util.h"

namespace kavlo::output::ffmpeg {
namespace {

kavlo::Error mediaError(int averror) {
  return kavlo::makeError(errorText(averror), averror);
}

// The VideoFrame takes the picture over: its storage frees the AVFrame when the last holder
// lets go.
std::shared_ptr<VideoFrame> shareFrame(kavlo::ffmpeg::FrameHandle picture,
                                       VideoFrame::Format format) {
  AVFrame* owned = picture.get();
  auto frame = std::make_shared<VideoFrame>();
  frame->format = format;
  frame->width = owned->width;
  frame->height = owned->height;
  const int planes = format == VideoFrame::Format::kI420 ? 3 : 2;
  for (int i = 0; i < planes; ++i) {
    frame->planes[i] = owned->data[i];
    frame->pitches[i] = owned->linesize[i];
  }
  frame->storage = std::shared_ptr<AVFrame>(std::move(picture));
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

bool VideoDecoder::decodesLikeNew(const AVStream* stream, int threads,
                                  const FramePool* pool) const {
  return parameters_ != nullptr && pool == pool_ && threads == requestedThreads_ &&
         av_cmp_q(stream->time_base, timeBase_) == 0 &&
         sameParameters(*parameters_, *stream->codecpar);
}

kavlo::Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(const AVStream* stream, int threads,
                                                                FramePool* pool) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return mediaError(AVERROR_DECODER_NOT_FOUND);
  std::unique_ptr<VideoDecoder> decoder(new VideoDecoder());
  decoder->codec_.reset(avcodec_alloc_context3(codec));
  if (decoder->codec_ == nullptr) return mediaError(AVERROR(ENOMEM));
  AVCodecContext* context = decoder->codec_.get();
  int status = avcodec_parameters_to_context(context, stream->codecpar);
  if (status < 0) return mediaError(status);
  decoder->parameters_.reset(avcodec_parameters_alloc());
  if (decoder->parameters_ == nullptr ||
      avcodec_parameters_copy(decoder->parameters_.get(), stream->codecpar) < 0) {
    return mediaError(AVERROR(ENOMEM));
  }
  decoder->timeBase_ = stream->time_base;
  decoder->requestedThreads_ = threads;
  decoder->pool_ = pool;
  context->thread_count = kavlo::ffmpeg::decoderThreadCount(threads);
  context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  context->pkt_timebase = stream->time_base;
  context->max_pixels = kMaxFramePixels;
  if (pool != nullptr) pool->attach(context);
  status = avcodec_open2(context, codec, nullptr);
  if (status < 0) return mediaError(status);
  return decoder;
}

ConvertedFrame VideoDecoder::convert(const AVFrame* decoded) {
  const auto format = static_cast<AVPixelFormat>(decoded->format);
  if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_NV12) {
    kavlo::ffmpeg::FrameHandle owned(av_frame_clone(decoded));
    if (owned == nullptr) return {};
    const size_t bytes = frameBytes(owned.get());
    return {shareFrame(std::move(owned), format == AV_PIX_FMT_NV12 ? VideoFrame::Format::kNV12
                                                                   : VideoFrame::Format::kI420),
            bytes};
  }
  return convertToI420(decoded);
}

ConvertedFrame VideoDecoder::convertToI420(const AVFrame* decoded) {
  // sws_getCachedContext frees the context it is given when it cannot reuse it.
  scaler_.reset(sws_getCachedContext(scaler_.release(), decoded->width, decoded->height,
                                     static_cast<AVPixelFormat>(decoded->format), decoded->width,
                                     decoded->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr));
  if (scaler_ == nullptr) return {};
  kavlo::ffmpeg::FrameHandle owned(av_frame_alloc());
  if (owned == nullptr) return {};
  owned->format = AV_PIX_FMT_YUV420P;
  owned->width = decoded->width;
  owned->height = decoded->height;
  // From the pool like the decoder's own pictures.
  const bool allocated = pool_ != nullptr ? pool_->allocatePicture(owned.get())
                                          : av_frame_get_buffer(owned.get(), 0) == 0;
  if (!allocated || sws_scale(scaler_.get(), decoded->data, decoded->linesize, 0, decoded->height,
                              owned->data, owned->linesize) <= 0) {
    return {};
  }
  const size_t bytes = frameBytes(owned.get());
  return {shareFrame(std::move(owned), VideoFrame::Format::kI420), bytes};
}

}  // namespace kavlo::output::ffmpeg
