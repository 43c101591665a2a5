#include "output/platform/ffmpeg/intra_codec.h"

#include <algorithm>

extern "C" {
#include <libavutil/opt.h>
}

namespace kavlo::output::ffmpeg {

std::unique_ptr<IntraEncoder> IntraEncoder::open(int width, int height, int threads) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr || width <= 0 || height <= 0) return nullptr;
  std::unique_ptr<IntraEncoder> encoder(new IntraEncoder());
  encoder->codec_.reset(avcodec_alloc_context3(codec));
  AVCodecContext* context = encoder->codec_.get();
  if (context == nullptr || encoder->input_ == nullptr) return nullptr;
  context->width = width;
  context->height = height;
  // Limited-range 4:2:0 as decoded: an unofficial JPEG flavour FFmpeg reads back unchanged.
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->color_range = AVCOL_RANGE_MPEG;
  context->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  context->time_base = AVRational{1, 30};
  context->flags |= AV_CODEC_FLAG_QSCALE;
  context->global_quality = FF_QP2LAMBDA * 4;
  // Slice threads: frame threads would each hold a whole encoder's buffers (about 20 MB at 1080p).
  context->thread_count = std::max(1, threads);
  context->thread_type = FF_THREAD_SLICE;
  // The standard Huffman tables: optimal ones are built from a second buffer of every coefficient
  // of the picture (about 10 MB more at 1080p while the copy is made) for pictures 5-10 % smaller.
  av_opt_set(context->priv_data, "huffman", "default", 0);
  if (avcodec_open2(context, codec, nullptr) < 0) return nullptr;
  return encoder;
}

bool IntraEncoder::accepts(const AVFrame* picture) const {
  const auto format = static_cast<AVPixelFormat>(picture->format);
  return (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) &&
         picture->width == codec_->width && picture->height == codec_->height;
}

void IntraEncoder::encode(const AVFrame* picture, int quality, double ptsSeconds,
                          double durationSeconds, bool keyframe, std::vector<EncodedPicture>& out) {
  pending_.push_back({nullptr, ptsSeconds, durationSeconds, keyframe});
  if (failed_ || !accepts(picture) || av_frame_ref(input_.get(), picture) < 0) {
    failed_ = true;
    collect(out);
    return;
  }
  input_->format = AV_PIX_FMT_YUV420P;  // the same samples, labelled as the encoder expects
  input_->color_range = AVCOL_RANGE_MPEG;
  input_->pict_type = AV_PICTURE_TYPE_NONE;
  input_->quality = FF_QP2LAMBDA * std::clamp(quality, 2, 31);
  input_->pts = next_++;
  if (avcodec_send_frame(codec_.get(), input_.get()) < 0) failed_ = true;
  av_frame_unref(input_.get());
  collect(out);
}

void IntraEncoder::finish(std::vector<EncodedPicture>& out) {
  if (!failed_) avcodec_send_frame(codec_.get(), nullptr);
  collect(out);
}

void IntraEncoder::collect(std::vector<EncodedPicture>& out) {
  // One packet for each picture, in order; after a failure every picture still pending fails.
  while (!pending_.empty()) {
    if (!failed_) {
      kavlo::ffmpeg::PacketHandle packet(av_packet_alloc());
      const int status =
          packet != nullptr ? avcodec_receive_packet(codec_.get(), packet.get()) : AVERROR(ENOMEM);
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
  decoder->codec_.reset(avcodec_alloc_context3(codec));
  AVCodecContext* context = decoder->codec_.get();
  if (context == nullptr || decoder->frame_ == nullptr) return nullptr;
  context->thread_count = 1;
  if (pool != nullptr) pool->attach(context);
  if (avcodec_open2(context, codec, nullptr) < 0) return nullptr;
  return decoder;
}

ConvertedFrame IntraDecoder::decode(const AVPacket& jpeg) {
  if (avcodec_send_packet(codec_.get(), &jpeg) < 0) return {};
  av_frame_unref(frame_.get());
  if (avcodec_receive_frame(codec_.get(), frame_.get()) < 0) return {};
  ConvertedFrame converted = sharePicture(frame_.get());
  av_frame_unref(frame_.get());
  return converted;
}

}  // namespace kavlo::output::ffmpeg
