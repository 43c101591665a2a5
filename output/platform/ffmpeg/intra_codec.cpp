/*
 * Codes decoded pictures as separate JPEG packets and turns such packets back into pictures. On
 * the encoding side each picture is queued first, the codec is opened by the first acceptable
 * picture, and packets are matched to the queue in order. Large pictures may be coded at half
 * size, which is settled once for the whole encoder. An encoding failure is permanent: pictures
 * from then on come out without a packet, so the caller still gets an entry for each. The decoding
 * side takes one packet at a time and scales the result when another size is asked for.
 */
#include "output/platform/ffmpeg/intra_codec.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kavlo::output::ffmpeg {

// Up to 921600 samples (1280x720) a picture keeps its size, whatever its shape; above that both
// sides are halved and rounded down to even numbers, as 4:2:0 chroma needs. 1920x1080 gives
// 960x540, and 1366x768 gives 682x384 because 683 is odd. The minimum of 2 keeps a very thin
// picture from getting a side of zero.
CodedSize copyCodedSize(int width, int height) {
  constexpr long long kFullSizeSamples = 1280LL * 720;
  if (static_cast<long long>(width) * height <= kFullSizeSamples) return {width, height};
  return {std::max(2, width / 2 & ~1), std::max(2, height / 2 & ~1)};
}

namespace {

kavlo::ffmpeg::ScalerHandle scaler(int fromWidth, int fromHeight, int toWidth, int toHeight,
                                   int flags) {
  // Both sides labelled plain 4:2:0: the samples are scaled as they are, never range-converted.
  return kavlo::ffmpeg::ScalerHandle(sws_getContext(fromWidth, fromHeight, AV_PIX_FMT_YUV420P,
                                                    toWidth, toHeight, AV_PIX_FMT_YUV420P, flags,
                                                    nullptr, nullptr, nullptr));
}

// The format and size must be set before av_frame_get_buffer, which works out the planes from
// them. The target frame must hold no buffer yet.
bool scaleInto(SwsContext* context, const AVFrame* from, AVFrame* to, int width, int height) {
  to->format = AV_PIX_FMT_YUV420P;
  to->width = width;
  to->height = height;
  return av_frame_get_buffer(to, 0) == 0 && sws_scale(context, from->data, from->linesize, 0,
                                                      from->height, to->data, to->linesize) > 0;
}

// The mean squared difference of the luma samples, in decibels against the peak of 255: a mean of
// 65.025 gives 30 dB. Rows are found through linesize, since they may be padded beyond the width.
// Identical pictures have a mean of 0, which cannot be divided by, so they get 99.
double lumaPsnr(const AVFrame* a, const AVFrame* b) {
  double sum = 0;
  for (int y = 0; y < a->height; ++y) {
    const uint8_t* rowA = a->data[0] + static_cast<ptrdiff_t>(y) * a->linesize[0];
    const uint8_t* rowB = b->data[0] + static_cast<ptrdiff_t>(y) * b->linesize[0];
    for (int x = 0; x < a->width; ++x) {
      const int d = rowA[x] - rowB[x];
      sum += d * d;
    }
  }
  const double mean = sum / (static_cast<double>(a->width) * a->height);
  return mean > 0 ? 10 * std::log10(255.0 * 255.0 / mean) : 99;
}

}  // namespace

double halfSizeLumaPsnr(const AVFrame* picture) {
  const CodedSize half = copyCodedSize(picture->width, picture->height);
  auto down = scaler(picture->width, picture->height, half.width, half.height, SWS_AREA);
  auto up = scaler(half.width, half.height, picture->width, picture->height, SWS_BILINEAR);
  kavlo::ffmpeg::FrameHandle small(av_frame_alloc());
  kavlo::ffmpeg::FrameHandle back(av_frame_alloc());
  if (down == nullptr || up == nullptr || small == nullptr || back == nullptr ||
      !scaleInto(down.get(), picture, small.get(), half.width, half.height) ||
      !scaleInto(up.get(), small.get(), back.get(), picture->width, picture->height)) {
    // 0 dB is also the lowest result lumaPsnr can give, so a failed measurement counts as the
    // worst possible loss.
    return 0;
  }
  return lumaPsnr(picture, back.get());
}

namespace {

kavlo::ffmpeg::CodecContextHandle openJpegContext(int width, int height, int threads) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  kavlo::ffmpeg::CodecContextHandle handle(codec != nullptr ? avcodec_alloc_context3(codec)
                                                            : nullptr);
  AVCodecContext* context = handle.get();
  if (context == nullptr) return nullptr;
  context->width = width;
  context->height = height;
  // Limited-range 4:2:0 as decoded: an unofficial JPEG flavour FFmpeg reads back unchanged.
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->color_range = AVCOL_RANGE_MPEG;
  context->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  context->time_base = AVRational{1, 30};
  // Fixed-quality coding: the quality set on each frame decides its quantiser, so the caller can
  // change it from picture to picture without reopening the codec. The value below is only the
  // starting one.
  context->flags |= AV_CODEC_FLAG_QSCALE;
  context->global_quality = FF_QP2LAMBDA * 4;
  // Slice threads: frame threads would each hold a whole encoder's buffers (about 20 MB at 1080p).
  context->thread_count = std::max(1, threads);
  context->thread_type = FF_THREAD_SLICE;
  // The standard Huffman tables: optimal ones are built from a second buffer of every coefficient
  // of the picture (about 10 MB more at 1080p while the copy is made) for pictures 5-10 % smaller.
  av_opt_set(context->priv_data, "huffman", "default", 0);
  if (avcodec_open2(context, codec, nullptr) < 0) return nullptr;
  return handle;
}

}  // namespace

// No codec context is opened here, only the parameters are checked and stored; a non-null encoder
// can therefore still fail on its first picture, in openCodec.
std::unique_ptr<IntraEncoder> IntraEncoder::open(int width, int height, int threads,
                                                 size_t maxBytesASecond) {
  if (avcodec_find_encoder(AV_CODEC_ID_MJPEG) == nullptr || width <= 0 || height <= 0) {
    return nullptr;
  }
  std::unique_ptr<IntraEncoder> encoder(new IntraEncoder());
  if (encoder->input_ == nullptr) return nullptr;
  encoder->width_ = width;
  encoder->height_ = height;
  encoder->threads_ = std::max(1, threads);
  encoder->maxBytesASecond_ = maxBytesASecond;
  return encoder;
}

bool IntraEncoder::openCodec(const AVFrame* first, int quality, double durationSeconds) {
  // The coded size is chosen on the first picture: half size only when scaling down and back up
  // keeps it close to itself (fine detail, such as one-pixel lines, does not survive it).
  CodedSize coded = copyCodedSize(width_, height_);
  if ((coded.width != width_ || coded.height != height_) &&
      halfSizeLumaPsnr(first) < kMinHalfSizePsnr) {
    coded = {width_, height_};
  }
  if (coded.width != width_ || coded.height != height_) {
    // Area averaging: each coded sample the mean of the four it stands for.
    scaler_ = scaler(width_, height_, coded.width, coded.height, SWS_AREA);
    if (scaler_ == nullptr) return false;
  }
  // The last condition holds only for pictures above the full-size limit, so smaller ones skip the
  // trial, as do half-size ones. A bound of 0 turns it off.
  if (coded.width == width_ && coded.height == height_ && maxBytesASecond_ > 0 &&
      copyCodedSize(width_, height_).width != width_) {
    // Large pictures that keep their own size: their size is first found with a quarter-size
    // encoder, four quarters at a time, so that pictures too large for the bound never open an
    // encoder with a full-size worst-case packet buffer.
    const double perSecond = durationSeconds > 0 ? 1 / durationSeconds : 30;
    // At 400000 bytes and 0.02 seconds a picture, this comes to 20000000 bytes a second. An
    // unknown duration counts as 30 pictures a second, and a result of 0 means the trial failed,
    // which also refuses the codec.
    const double bytes = static_cast<double>(quartersBytes(first, quality));
    if (bytes <= 0 || bytes * perSecond > static_cast<double>(maxBytesASecond_)) return false;
  }
  codec_ = openJpegContext(coded.width, coded.height, threads_);
  return codec_ != nullptr;
}

// Codes the four quarters one after the other and adds up their packets; 0 on any failure. For
// 1920x1080 each quarter is 960x540, starting at x 0 or 960 and y 0 or 540. Even sides keep the
// chroma offsets whole (480 and 270), and a 1366 wide picture is measured over 1364 columns.
size_t IntraEncoder::quartersBytes(const AVFrame* picture, int quality) const {
  const int width = picture->width / 2 & ~1;
  const int height = picture->height / 2 & ~1;
  kavlo::ffmpeg::CodecContextHandle context = openJpegContext(width, height, 1);
  kavlo::ffmpeg::FrameHandle quarter(av_frame_alloc());
  kavlo::ffmpeg::PacketHandle packet(av_packet_alloc());
  if (context == nullptr || quarter == nullptr || packet == nullptr) return 0;
  size_t bytes = 0;
  for (int index = 0; index < 4; ++index) {
    const int x = (index % 2) * width;
    const int y = (index / 2) * height;
    av_frame_unref(quarter.get());
    quarter->format = AV_PIX_FMT_YUV420P;
    quarter->width = width;
    quarter->height = height;
    quarter->color_range = AVCOL_RANGE_MPEG;
    quarter->quality = FF_QP2LAMBDA * std::clamp(quality, 2, 31);
    quarter->pts = index;
    for (int plane = 0; plane < 3; ++plane) {
      const int shift = plane == 0 ? 0 : 1;
      // The quarter points into the picture's own planes and keeps its linesize, so no samples are
      // copied here; the picture must stay alive until the loop ends.
      quarter->data[plane] = picture->data[plane] +
                             static_cast<ptrdiff_t>(y >> shift) * picture->linesize[plane] +
                             (x >> shift);
      quarter->linesize[plane] = picture->linesize[plane];
    }
    // Not reference-counted: the encoder copies the samples it keeps.
    if (avcodec_send_frame(context.get(), quarter.get()) < 0 ||
        avcodec_receive_packet(context.get(), packet.get()) < 0) {
      return 0;
    }
    bytes += static_cast<size_t>(packet->size);
    av_packet_unref(packet.get());
  }
  return bytes;
}

// Both formats have the same plane layout and differ only in their range label, so either can be
// passed on as YUV420P.
bool IntraEncoder::accepts(const AVFrame* picture) const {
  const auto format = static_cast<AVPixelFormat>(picture->format);
  return (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) &&
         picture->width == width_ && picture->height == height_;
}

// For 1920x1080 coded at 960x540 this is 0.25, by which copyGroups scales its size goal. Before
// the codec is open it is 1.
double IntraEncoder::codedShare() const {
  if (codec_ == nullptr) return 1;
  return static_cast<double>(codec_->width) * codec_->height /
         (static_cast<double>(width_) * height_);
}

void IntraEncoder::encode(const AVFrame* picture, int quality, double ptsSeconds,
                          double durationSeconds, bool keyframe, std::vector<CopiedPicture>& out) {
  // Queued before anything can fail, so that a picture that cannot be coded still reaches out,
  // with a null jpeg. The size recorded is the picture's own, not the coded one.
  pending_.push_back({nullptr, ptsSeconds, durationSeconds, keyframe, width_, height_});
  if (!failed_ && codec_ == nullptr && accepts(picture) &&
      !openCodec(picture, quality, durationSeconds)) {
    failed_ = true;
  }
  // A picture of another size or format ends the encoder for good, since the codec and scaler are
  // set up for one size only.
  if (failed_ || !accepts(picture) || !takeInput(picture)) {
    failed_ = true;
    collect(out);
    return;
  }
  input_->color_range = AVCOL_RANGE_MPEG;
  input_->pict_type = AV_PICTURE_TYPE_NONE;
  input_->quality = FF_QP2LAMBDA * std::clamp(quality, 2, 31);
  // A plain counter, so timestamps always rise for the encoder; the real times wait in pending_.
  input_->pts = next_++;
  if (avcodec_send_frame(codec_.get(), input_.get()) < 0) failed_ = true;
  av_frame_unref(input_.get());
  collect(out);
}

// Fills input_, which must be blank on entry: encode unreferences it after each send, and the
// failure path below does the same. Without a scaler it only takes a reference to the picture's
// buffers.
bool IntraEncoder::takeInput(const AVFrame* picture) {
  if (scaler_ == nullptr) {
    if (av_frame_ref(input_.get(), picture) < 0) return false;
    input_->format = AV_PIX_FMT_YUV420P;  // the same samples, labelled as the encoder expects
    return true;
  }
  // A fresh buffer each time: the encoder may still hold the last one.
  input_->format = AV_PIX_FMT_YUV420P;
  input_->width = codec_->width;
  input_->height = codec_->height;
  if (av_frame_get_buffer(input_.get(), 0) < 0) return false;
  if (sws_scale(scaler_.get(), picture->data, picture->linesize, 0, picture->height, input_->data,
                input_->linesize) <= 0) {
    av_frame_unref(input_.get());
    return false;
  }
  input_->pts = picture->pts;
  return true;
}

// The null frame starts the codec's drain, after which it accepts no more pictures, so this comes
// last.
void IntraEncoder::finish(std::vector<CopiedPicture>& out) {
  if (!failed_ && codec_ != nullptr) avcodec_send_frame(codec_.get(), nullptr);
  collect(out);
}

void IntraEncoder::collect(std::vector<CopiedPicture>& out) {
  // One packet for each picture, in order; after a failure every picture still pending fails.
  while (!pending_.empty()) {
    // codec_ is set whenever this branch runs: an entry is only queued by encode, which has either
    // opened the codec or set failed_ before it gets here.
    if (!failed_) {
      kavlo::ffmpeg::PacketHandle packet(av_packet_alloc());
      const int status =
          packet != nullptr ? avcodec_receive_packet(codec_.get(), packet.get()) : AVERROR(ENOMEM);
      // The packet is not ready yet: the entry stays at the front for the next call. Any other
      // error, the end of the drain included, fails it and those behind it.
      if (status == AVERROR(EAGAIN)) return;
      if (status < 0) {
        failed_ = true;
      } else {
        pending_.front().jpeg = std::move(packet);
      }
    }
    out.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
}

std::unique_ptr<IntraDecoder> IntraDecoder::open(FramePool* pool) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) return nullptr;
  std::unique_ptr<IntraDecoder> decoder(new IntraDecoder());
  decoder->pool_ = pool;
  decoder->codec_.reset(avcodec_alloc_context3(codec));
  AVCodecContext* context = decoder->codec_.get();
  if (context == nullptr || decoder->frame_ == nullptr) return nullptr;
  // decode asks for the picture right after sending its packet, so the decoder must not hold
  // pictures back for other threads.
  context->thread_count = 1;
  if (pool != nullptr) pool->attach(context);
  if (avcodec_open2(context, codec, nullptr) < 0) return nullptr;
  return decoder;
}

// Empty when the packet does not decode or scaling fails. A width or height of 0 or less asks for
// the picture as coded.
ConvertedFrame IntraDecoder::decode(const AVPacket& jpeg, int width, int height) {
  if (avcodec_send_packet(codec_.get(), &jpeg) < 0) return {};
  av_frame_unref(frame_.get());
  if (avcodec_receive_frame(codec_.get(), frame_.get()) < 0) return {};
  const bool asCoded =
      width <= 0 || height <= 0 || (width == frame_->width && height == frame_->height);
  ConvertedFrame converted = asCoded ? sharePicture(frame_.get()) : scaled(width, height);
  av_frame_unref(frame_.get());
  return converted;
}

// The scaler is kept between pictures and rebuilt when a size changes. sws_getCachedContext may
// free the context it is given, so scaler_ gives up ownership first and then takes whatever comes
// back.
ConvertedFrame IntraDecoder::scaled(int width, int height) {
  const auto format = static_cast<AVPixelFormat>(frame_->format);
  if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) return {};
  // The samples as they are (limited range, as coded): YUVJ is only the decoder's label.
  scaler_.reset(sws_getCachedContext(scaler_.release(), frame_->width, frame_->height,
                                     AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (scaler_ == nullptr) return {};
  kavlo::ffmpeg::FrameHandle owned(av_frame_alloc());
  if (owned == nullptr) return {};
  owned->format = AV_PIX_FMT_YUV420P;
  owned->width = width;
  owned->height = height;
  // Both ways of allocating need the format and size set above.
  const bool allocated = pool_ != nullptr ? pool_->allocatePicture(owned.get())
                                          : av_frame_get_buffer(owned.get(), 0) == 0;
  if (!allocated || sws_scale(scaler_.get(), frame_->data, frame_->linesize, 0, frame_->height,
                              owned->data, owned->linesize) <= 0) {
    return {};
  }
  // sws_scale writes samples only, so the colour labels are carried over by hand.
  owned->color_range = frame_->color_range;
  owned->colorspace = frame_->colorspace;
  return sharePicture(owned.get());
}

}  // namespace kavlo::output::ffmpeg
