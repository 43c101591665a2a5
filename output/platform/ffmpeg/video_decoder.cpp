/*
 * Opens an FFmpeg decoder for a stream, on a hardware device or in software, and wraps its
 * pictures for drawing. Packets go in through send and pictures come out through receive; while a
 * hardware decoder is being watched, send also keeps the packets. When the first pictures go
 * wrong, fallBack swaps in a software context and decodes the kept packets again. The number of
 * pictures delivered since the last flush links the two decoders: that many pictures of the replay
 * are dropped, and the others are queued for receive.
 */
#include "output/platform/ffmpeg/video_decoder.h"

#include <cstdio>
#include <cstring>

#include "output/platform/ffmpeg/av_util.h"
#include "output/platform/ffmpeg/hardware_device.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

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
  // I420 has separate Y, U and V planes; NV12 has Y and one plane of interleaved U and V.
  const int planes = format == VideoFrame::Format::kI420 ? 3 : 2;
  for (int i = 0; i < planes; ++i) {
    frame->planes[i] = owned->data[i];
    frame->pitches[i] = owned->linesize[i];
  }
  // The plane pointers set above point into this picture's buffers, so they stay valid just as
  // long as the storage is held.
  frame->storage = std::shared_ptr<AVFrame>(std::move(picture));
  return frame;
}

// The extradata sizes are compared first, so that memcmp reads within both buffers. Fields not
// listed, such as the bit rate, do not count as a difference.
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

using kavlo::ffmpeg::CodecContextHandle;

// A codec context for parameters, not opened yet, with the settings both decoders share.
kavlo::Result<CodecContextHandle> makeContext(const AVCodecParameters& parameters,
                                              AVRational timeBase) {
  const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
  if (codec == nullptr) return mediaError(AVERROR_DECODER_NOT_FOUND);
  CodecContextHandle context(avcodec_alloc_context3(codec));
  if (context == nullptr) return mediaError(AVERROR(ENOMEM));
  const int status = avcodec_parameters_to_context(context.get(), &parameters);
  if (status < 0) return mediaError(status);
  // Tells the decoder the unit of the packets' timestamps.
  context->pkt_timebase = timeBase;
  // FFmpeg refuses a picture with more pixels than this instead of allocating memory for it.
  context->max_pixels = kMaxFramePixels;
  return context;
}

AVHWDeviceType deviceType(const AVBufferRef* device) {
  return reinterpret_cast<const AVHWDeviceContext*>(device->data)->type;
}

// Whether codec can decode on device through a device context.
bool hasDeviceDecoder(const AVCodec* codec, const AVBufferRef* device) {
  // FFmpeg ends its list of configurations with null, so a codec without hardware support returns
  // false on the first pass.
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
    if (config == nullptr) return false;
    if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0 &&
        config->device_type == deviceType(device)) {
      return true;
    }
  }
}

// The device's pixel format when FFmpeg offers it; otherwise (FFmpeg could not set the device
// up for this stream) the first format decoded in memory.
AVPixelFormat pickDeviceFormat(AVCodecContext*, const AVPixelFormat* formats) {
  // VAAPI wins wherever it stands in the list. It is also the one device format
  // takeHardwarePicture copies from; with another kind of device the second loop decides.
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  }
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*f);
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) return *f;
  }
  return AV_PIX_FMT_NONE;
}

// A decoder on device (null: the test stand-in, a plain one-thread software decoder). One
// thread: the device decodes, and frame threads would only hold more of its surfaces.
kavlo::Result<CodecContextHandle> openHardware(const AVCodecParameters& parameters,
                                               AVRational timeBase, AVBufferRef* device,
                                               FramePool* pool) {
  auto context = makeContext(parameters, timeBase);
  if (!context) return context.error();
  (*context)->thread_count = 1;
  // The context holds its own reference to the device and drops it when it is freed, so the device
  // stays alive as long as the decoder uses it.
  if (device != nullptr) {
    (*context)->hw_device_ctx = av_buffer_ref(device);
    if ((*context)->hw_device_ctx == nullptr) return mediaError(AVERROR(ENOMEM));
    (*context)->get_format = pickDeviceFormat;
  }
  // Pictures FFmpeg decodes in memory when it cannot use the device come from the pool.
  if (pool != nullptr) pool->attach(context->get());
  const int status = avcodec_open2(context->get(), (*context)->codec, nullptr);
  if (status < 0) return mediaError(status);
  return std::move(*context);
}

}  // namespace

// Counts whole buffers, padding included, so the sum may exceed the visible picture (3,110,400
// bytes for 1920x1080 in I420). A frame without buffers gives 0.
size_t frameBytes(const AVFrame* frame) {
  size_t bytes = 0;
  for (const AVBufferRef* buffer : frame->buf) {
    if (buffer != nullptr) bytes += buffer->size;
  }
  return bytes;
}

// Threads are compared as requested, not as resolved, so 0 and the number it stands for count as
// different. Time bases are compared by value: 1/1000 equals 2/2000.
bool VideoDecoder::decodesLikeNew(const AVStream* stream, int threads,
                                  const FramePool* pool) const {
  return parameters_ != nullptr && pool == pool_ && threads == requestedThreads_ &&
         av_cmp_q(stream->time_base, timeBase_) == 0 &&
         sameParameters(*parameters_, *stream->codecpar);
}

DecodeOptions processDecodeOptions() {
  const DecodeSwitches& switches = decodeSwitches();
  DecodeOptions options;
  options.softwareForced = switches.softwareForced;
  options.logChoice = switches.logChoice;
  if (!options.softwareForced) options.device = sharedDecodeDevice().context.get();
  return options;
}

kavlo::Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(const AVStream* stream, int threads,
                                                                FramePool* pool) {
  return open(stream, threads, pool, processDecodeOptions());
}

kavlo::Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(const AVStream* stream, int threads,
                                                                FramePool* pool,
                                                                const DecodeOptions& options) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return mediaError(AVERROR_DECODER_NOT_FOUND);
  std::unique_ptr<VideoDecoder> decoder(new VideoDecoder());
  // A copy of its own, because a fall-back opens the software decoder later, without the stream at
  // hand.
  decoder->parameters_.reset(avcodec_parameters_alloc());
  if (decoder->parameters_ == nullptr ||
      avcodec_parameters_copy(decoder->parameters_.get(), stream->codecpar) < 0) {
    return mediaError(AVERROR(ENOMEM));
  }
  decoder->timeBase_ = stream->time_base;
  decoder->requestedThreads_ = threads;
  decoder->pool_ = pool;
  decoder->logChoice_ = options.logChoice;

  // From 0 up the simulation is on and counts as a device that decodes this stream; the default of
  // -1 leaves it off.
  const bool simulated = options.simulatedHardwareFailureAt >= 0;
  decoder->choice_ = chooseDecodePath(
      {options.softwareForced, options.device != nullptr || simulated,
       simulated || (options.device != nullptr && hasDeviceDecoder(codec, options.device))});
  if (decoder->choice_.path == DecodePath::kHardware) {
    auto hardware = openHardware(*decoder->parameters_, stream->time_base,
                                 simulated ? nullptr : options.device, pool);
    if (hardware) {
      decoder->codec_ = std::move(*hardware);
      decoder->onHardware_ = true;
      decoder->simulatedFailureAt_ = options.simulatedHardwareFailureAt;
    } else {
      // A hardware decoder that does not open is no error for the caller: the choice is corrected
      // here and the software branch below takes over.
      decoder->choice_ = {DecodePath::kSoftware, SoftwareReason::kStreamRefused};
    }
  }
  if (!decoder->onHardware_) {
    auto software = decoder->openSoftware();
    if (!software) return software.error();
    decoder->codec_ = std::move(*software);
  }
  decoder->logChoice();
  return decoder;
}

// Called at open and again at a fall-back. It returns a new context and leaves codec_ alone, so a
// failure here does not disturb the decoder in use.
kavlo::Result<CodecContextHandle> VideoDecoder::openSoftware() const {
  auto context = makeContext(*parameters_, timeBase_);
  if (!context) return context.error();
  (*context)->thread_count = kavlo::ffmpeg::decoderThreadCount(requestedThreads_);
  (*context)->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  (*context)->skip_frame = skipUnreferenced_ ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
  if (pool_ != nullptr) pool_->attach(context->get());
  // The thread settings have to be in place before this call, since FFmpeg starts its threads
  // here; skip_frame may still change afterwards.
  const int status = avcodec_open2(context->get(), (*context)->codec, nullptr);
  if (status < 0) return mediaError(status);
  return std::move(*context);
}

int VideoDecoder::send(const AVPacket* packet) {
  const int status = avcodec_send_packet(codec_.get(), packet);
  const bool watched = onHardware_ && watch_.watching();
  if (status == 0) {
    // Kept only once the decoder has accepted it: after EAGAIN the caller sends the same packet
    // again, and the replay would otherwise decode it twice.
    if (watched) keep(packet);
    return 0;
  }
  // EAGAIN (take pictures first) and end of file (already draining) are normal answers, not signs
  // of a failing device. Once the watch is over, real errors go straight to the caller.
  if (watched && status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
    // The packet goes to the software decoder with the rest.
    keep(packet);
    if (fallBack(SoftwareReason::kFirstPicturesFailed)) return 0;
  }
  return status;
}

int VideoDecoder::receive(AVFrame* frame) {
  // Queued pictures come before anything the new decoder still holds, so they go out first to keep
  // the order.
  if (!replayed_.empty()) {
    av_frame_move_ref(frame, replayed_.front().get());
    replayed_.pop_front();
    ++deliveredSinceFlush_;
    return 0;
  }
  while (true) {
    const int status = avcodec_receive_frame(codec_.get(), frame);
    // No picture and no failure, so the watch does not hear of it.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return status;
    if (!onHardware_) {
      if (status < 0) return status;
      if (skipAfterFallBack_ > 0) {
        // Already handed out by the hardware decoder.
        --skipAfterFallBack_;
        av_frame_unref(frame);
        continue;
      }
      ++deliveredSinceFlush_;
      return 0;
    }
    const HardwareEvent event = takeHardwarePicture(status, frame);
    if (watch_.observe(event) == FirstPicturesWatch::Verdict::kFallBack) {
      av_frame_unref(frame);
      const SoftwareReason reason = event == HardwareEvent::kSoftwarePicture
                                        ? SoftwareReason::kStreamRefused
                                        : SoftwareReason::kFirstPicturesFailed;
      // The recursion goes one level deep: fallBack has cleared onHardware_, so the inner call
      // takes the software path and starts with the replayed pictures.
      if (fallBack(reason)) return receive(frame);
      // A failed copy from the device comes with status 0. Returning that would tell the caller
      // that frame holds a picture, so it becomes EIO.
      return status < 0 ? status : AVERROR(EIO);
    }
    // Once the watch is over no replay will follow, so the kept packets are released.
    if (!watch_.watching()) endWatch();
    // A failure that did not lead to a fall-back costs this one picture; the hardware decoder
    // stays in use.
    if (event == HardwareEvent::kFailure) {
      av_frame_unref(frame);
      return status < 0 ? status : AVERROR(EIO);
    }
    ++deliveredSinceFlush_;
    return 0;
  }
}

// The kept packets and the delivered count have to be reset together, since a replay drops as many
// pictures as came from those packets. The choice of decoder and the state of the watch survive a
// seek.
void VideoDecoder::flush() {
  avcodec_flush_buffers(codec_.get());
  kept_.clear();
  keptBytes_ = 0;
  replayed_.clear();
  deliveredSinceFlush_ = 0;
  skipAfterFallBack_ = 0;
}

// Stored as well as applied, because a fall-back opens a new context and keep() records the
// setting with each packet.
void VideoDecoder::setSkipUnreferenced(bool skip) {
  skipUnreferenced_ = skip;
  codec_->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
}

HardwareEvent VideoDecoder::takeHardwarePicture(int status, AVFrame* frame) {
  if (status < 0) return HardwareEvent::kFailure;
  if (simulatedFailureAt_ >= 0) {
    return simulatedPictures_++ == simulatedFailureAt_ ? HardwareEvent::kFailure
                                                       : HardwareEvent::kPicture;
  }
  if (frame->format != AV_PIX_FMT_VAAPI) return HardwareEvent::kSoftwarePicture;
  return copyFromDevice(frame) ? HardwareEvent::kPicture : HardwareEvent::kFailure;
}

bool VideoDecoder::copyFromDevice(AVFrame* frame) const {
  if (frame->hw_frames_ctx == nullptr) return false;
  const auto* frames = reinterpret_cast<const AVHWFramesContext*>(frame->hw_frames_ctx->data);
  kavlo::ffmpeg::FrameHandle picture(av_frame_alloc());
  if (picture == nullptr) return false;
  // sw_format is the layout of the pixels inside the surface. Format and size must be set before
  // the buffers are allocated.
  picture->format = frames->sw_format;
  picture->width = frame->width;
  picture->height = frame->height;
  const bool allocated = pool_ != nullptr ? pool_->allocatePicture(picture.get())
                                          : av_frame_get_buffer(picture.get(), 0) == 0;
  // The transfer moves pixels only; timestamps and the other properties need the second call.
  if (!allocated || av_hwframe_transfer_data(picture.get(), frame, 0) < 0 ||
      av_frame_copy_props(picture.get(), frame) < 0) {
    return false;
  }
  // Gives the surface back to the device first, since av_frame_move_ref overwrites its target
  // without releasing what it held.
  av_frame_unref(frame);
  av_frame_move_ref(frame, picture.get());
  return true;
}

void VideoDecoder::keep(const AVPacket* packet) {
  const size_t bytes = packet != nullptr ? static_cast<size_t>(packet->size) : 0;
  // With 16,000,000 bytes kept, a packet of 1,000,000 would pass the limit of 16,777,216. The
  // whole list goes then, not just its oldest entry, because a replay has to start where decoding
  // started.
  if (kept_.size() >= kMaxKeptPackets || keptBytes_ + bytes > kMaxKeptBytes) {
    watch_.stop();
    endWatch();
    return;
  }
  KeptPacket entry;
  // The replay has to skip the same pictures, or the count of those already delivered would no
  // longer match.
  entry.skipUnreferenced = skipUnreferenced_;
  if (packet != nullptr) {
    entry.packet.reset(av_packet_alloc());
    if (entry.packet == nullptr || av_packet_ref(entry.packet.get(), packet) < 0) {
      // Without this packet no replay would be whole.
      watch_.stop();
      endWatch();
      return;
    }
  }
  kept_.push_back(std::move(entry));
  keptBytes_ += bytes;
}

// Releases the packets and the list's own memory but leaves watch_ as it is, so code that wants to
// end the watch early stops it first.
void VideoDecoder::endWatch() {
  kept_.clear();
  kept_.shrink_to_fit();
  keptBytes_ = 0;
}

bool VideoDecoder::fallBack(SoftwareReason reason) {
  // Opened before anything is replaced, so that codec_ still works if this fails.
  auto software = openSoftware();
  if (!software) {
    // The hardware decoder goes on as it is: the picture is skipped.
    watch_.stop();
    endWatch();
    return false;
  }
  codec_ = std::move(*software);
  onHardware_ = false;
  choice_ = {DecodePath::kSoftware, reason};
  logChoice();
  replayKeptPackets();
  return true;
}

void VideoDecoder::replayKeptPackets() {
  // If the hardware delivered 3 pictures and the replay yields 5, the first 3 are dropped and 2
  // are queued. If it yields only 2, receive drops the one still owed.
  skipAfterFallBack_ = deliveredSinceFlush_;
  deliveredSinceFlush_ = 0;
  kavlo::ffmpeg::FrameHandle scratch(av_frame_alloc());
  if (scratch == nullptr) return;
  for (const KeptPacket& entry : kept_) {
    codec_->skip_frame = entry.skipUnreferenced ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    // EAGAIN: the decoder holds pictures to be taken first (bounded, like the worker's loop).
    for (int attempt = 0; attempt < 64; ++attempt) {
      // A null packet repeats the drain. Any result but EAGAIN moves on to the next packet.
      if (avcodec_send_packet(codec_.get(), entry.packet.get()) != AVERROR(EAGAIN)) break;
      collectReplayed(scratch.get());
    }
    collectReplayed(scratch.get());
  }
  // The last kept packet may have been sent under another setting than the current one.
  codec_->skip_frame = skipUnreferenced_ ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
  endWatch();
}

void VideoDecoder::collectReplayed(AVFrame* scratch) {
  // Ends at the first result that is not a picture, be it EAGAIN, end of file or an error.
  while (avcodec_receive_frame(codec_.get(), scratch) == 0) {
    if (skipAfterFallBack_ > 0) {
      --skipAfterFallBack_;
      av_frame_unref(scratch);
      continue;
    }
    kavlo::ffmpeg::FrameHandle picture(av_frame_alloc());
    if (picture == nullptr) {
      av_frame_unref(scratch);
      continue;
    }
    // Leaves scratch empty for the next picture.
    av_frame_move_ref(picture.get(), scratch);
    replayed_.push_back(std::move(picture));
  }
}

void VideoDecoder::logChoice() const {
  if (!logChoice_) return;
  const char* codecName = avcodec_get_name(parameters_->codec_id);
  std::fprintf(stderr, "kavlo-native-output-helper: decoding %s %dx%d in %s\n", codecName,
               parameters_->width, parameters_->height, describeChoice(choice_).c_str());
}

ConvertedFrame sharePicture(const AVFrame* decoded) {
  const auto format = static_cast<AVPixelFormat>(decoded->format);
  // YUVJ420P has the same plane layout as YUV420P and differs in its colour range only.
  if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P && format != AV_PIX_FMT_NV12) {
    return {};
  }
  // The clone adds references to the same buffers, so the caller may reuse decoded at once, while
  // the pixels must not be written to as long as they are shared.
  kavlo::ffmpeg::FrameHandle owned(av_frame_clone(decoded));
  if (owned == nullptr) return {};
  // Measured now, because the next statement moves owned away.
  const size_t bytes = frameBytes(owned.get());
  return {shareFrame(std::move(owned), format == AV_PIX_FMT_NV12 ? VideoFrame::Format::kNV12
                                                                 : VideoFrame::Format::kI420),
          bytes};
}

ConvertedFrame VideoDecoder::convert(const AVFrame* decoded) {
  const auto format = static_cast<AVPixelFormat>(decoded->format);
  if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_NV12) {
    return sharePicture(decoded);
  }
  // 10-bit and 4:2:2 pictures, for example, take this way and cost a conversion each.
  return convertToI420(decoded);
}

ConvertedFrame VideoDecoder::convertToI420(const AVFrame* decoded) {
  // sws_getCachedContext frees the context it is given when it cannot reuse it.
  scaler_.reset(sws_getCachedContext(scaler_.release(), decoded->width, decoded->height,
                                     static_cast<AVPixelFormat>(decoded->format), decoded->width,
                                     decoded->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr));
  // After a failure scaler_ is null, and the next call simply starts with a new context.
  if (scaler_ == nullptr) return {};
  kavlo::ffmpeg::FrameHandle owned(av_frame_alloc());
  if (owned == nullptr) return {};
  owned->format = AV_PIX_FMT_YUV420P;
  owned->width = decoded->width;
  owned->height = decoded->height;
  // From the pool like the decoder's own pictures.
  const bool allocated = pool_ != nullptr ? pool_->allocatePicture(owned.get())
                                          : av_frame_get_buffer(owned.get(), 0) == 0;
  // Source and target have the same size, so only the pixel format changes. sws_scale returns the
  // number of rows written; 0 or less means there is no picture.
  if (!allocated || sws_scale(scaler_.get(), decoded->data, decoded->linesize, 0, decoded->height,
                              owned->data, owned->linesize) <= 0) {
    return {};
  }
  const size_t bytes = frameBytes(owned.get());
  return {shareFrame(std::move(owned), VideoFrame::Format::kI420), bytes};
}

}  // namespace kavlo::output::ffmpeg
