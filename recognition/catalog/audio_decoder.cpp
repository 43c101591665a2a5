/*
 * Opens a media file with FFmpeg, reads its tags, then decodes one audio stream and hands packed
 * float samples to the caller's sink. decodeAudioFile runs the packet and frame loop, while a
 * Decoding object converts each frame and cuts it to the excerpt. Decoding starts at the beginning
 * of the file without seeking, and a running frame count decides what lies inside the excerpt.
 * setUp must succeed before the first consume, since it creates the resampler and the excerpt's
 * bounds. A false from the sink travels back through deliver and consume and ends the loop.
 */
#include "recognition/catalog/audio_decoder.h"

#include <algorithm>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "common/ffmpeg/handles.h"
#include "common/ffmpeg/library_setup.h"

namespace kavlo::recognition {
namespace {

using kavlo::ffmpeg::errorText;

// Dictionary a wins over b; an entry with an empty value counts as absent, so b can still supply
// it.
std::string tag(const AVDictionary* a, const AVDictionary* b, const char* key) {
  for (const AVDictionary* dict : {a, b}) {
    const AVDictionaryEntry* entry = av_dict_get(dict, key, nullptr, 0);
    if (entry && entry->value && *entry->value) return entry->value;
  }
  return "";
}

// Cuts at each semicolon or slash and trims spaces: "Rock; Pop/" gives "Rock" and "Pop". Blank
// pieces are dropped, so empty text gives an empty list.
std::vector<std::string> splitGenres(const std::string& text) {
  std::vector<std::string> genres;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(";/", start);
    if (end == std::string::npos) end = text.size();
    std::string genre = text.substr(start, end - start);
    const size_t first = genre.find_first_not_of(' ');
    const size_t last = genre.find_last_not_of(' ');
    if (first != std::string::npos) genres.push_back(genre.substr(first, last - first + 1));
    // After a trailing separator start equals the size, which substr accepts; after the last piece
    // it is size + 1, which ends the loop.
    start = end + 1;
  }
  return genres;
}

// Decoding state of one file: converts each decoded frame to packed float and trims it to the
// requested excerpt.
class Decoding {
 public:
  Decoding(double start, double duration, const AudioChunkSink& sink)
      : startSeconds_(start), durationSeconds_(duration), sink_(sink) {}

  bool setUp(AVCodecContext* codec, DecodeResult& result) {
    format_.channelCount = uint32_t(codec->ch_layout.nb_channels);
    format_.sampleRate = codec->sample_rate;
    if (format_.channelCount == 0 || codec->sample_rate <= 0) {
      result.error = "the audio stream has no usable format";
      return false;
    }
    // Layout and rate are the same on both sides, so only the sample format changes and output
    // frames count one to one against the stream's.
    SwrContext* swr = nullptr;
    const int allocated =
        swr_alloc_set_opts2(&swr, &codec->ch_layout, AV_SAMPLE_FMT_FLT, codec->sample_rate,
                            &codec->ch_layout, codec->sample_fmt, codec->sample_rate, 0, nullptr);
    // Owned before the check, so a context that was allocated but failed to initialise is freed
    // too.
    swr_.reset(swr);
    if (allocated < 0 || swr_init(swr_.get()) < 0) {
      swr_.reset();
      result.error = "cannot convert the audio stream's samples";
      return false;
    }
    // At 44100 Hz, a start of 1.5 s and a duration of 2 s give frames 66150 up to, but excluding,
    // 154350. A negative start counts as 0.
    firstFrame_ = int64_t(std::llround(std::max(0.0, startSeconds_) * format_.sampleRate));
    endFrame_ = durationSeconds_ < 0
                    ? INT64_MAX
                    : firstFrame_ + int64_t(std::llround(durationSeconds_ * format_.sampleRate));
    return true;
  }

  // Returns false when the excerpt is complete or the sink asked to stop.
  bool consume(const AVFrame* frame) {
    if (frame->nb_samples <= 0) return true;
    // An upper bound, not the exact count; produced holds what was really written.
    const int capacity = swr_get_out_samples(swr_.get(), frame->nb_samples);
    buffer_.resize(size_t(std::max(capacity, 0)) * format_.channelCount);
    uint8_t* out = reinterpret_cast<uint8_t*>(buffer_.data());
    const int produced =
        swr_convert(swr_.get(), &out, capacity, const_cast<const uint8_t**>(frame->extended_data),
                    frame->nb_samples);
    if (produced <= 0) return true;
    return deliver(buffer_.data(), produced);
  }

  int64_t framesDelivered() const { return delivered_; }
  const DecodedFormat& format() const { return format_; }

 private:
  // With an excerpt of 1000 to 3000 and 1024-frame chunks, the first chunk passes on its last 24
  // frames, the second all of them, and the third 952 before returning false.
  bool deliver(const float* samples, int count) {
    int64_t from = position_;
    int64_t to = position_ + count;
    position_ = to;
    from = std::max(from, firstFrame_);
    to = std::min(to, endFrame_);
    if (to > from) {
      // position_ has already moved on, so subtracting count recovers the chunk's first frame; the
      // factor turns frames into interleaved floats.
      const size_t offset = size_t(from - (position_ - count)) * format_.channelCount;
      delivered_ += to - from;
      if (!sink_(samples + offset, size_t(to - from), format_)) return false;
    }
    return position_ < endFrame_;
  }

  double startSeconds_;
  double durationSeconds_;
  // Held by reference, so the caller's sink must outlive this object.
  const AudioChunkSink& sink_;
  DecodedFormat format_;
  kavlo::ffmpeg::ResamplerHandle swr_;
  std::vector<float> buffer_;
  int64_t position_ = 0;  // frames decoded from the file start
  int64_t firstFrame_ = 0;
  int64_t endFrame_ = 0;
  // Counted before the sink runs, so a chunk the sink stops on is included.
  int64_t delivered_ = 0;
};

}  // namespace

DecodeResult decodeAudioFile(const std::string& path, double startSeconds, double durationSeconds,
                             const AudioChunkSink& sink) {
  kavlo::ffmpeg::silenceLibraryLogging();
  DecodeResult result;
  AVFormatContext* rawFormat = nullptr;
  int rc = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    result.error = errorText(rc);
    return result;
  }
  kavlo::ffmpeg::FormatContextHandle format(rawFormat);
  if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0) {
    result.error = errorText(rc);
    return result;
  }
  const AVCodec* decoder = nullptr;
  const int streamIndex =
      av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (streamIndex < 0 || !decoder) {
    result.error = "no audio stream";
    return result;
  }
  AVStream* stream = format->streams[streamIndex];
  // Container tags take precedence over the stream's. They are filled before the decoder opens, so
  // a later failure still returns them.
  result.tags.title = tag(format->metadata, stream->metadata, "title");
  result.tags.artist = tag(format->metadata, stream->metadata, "artist");
  result.tags.album = tag(format->metadata, stream->metadata, "album");
  result.tags.genres = splitGenres(tag(format->metadata, stream->metadata, "genre"));

  kavlo::ffmpeg::CodecContextHandle codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0 ||
      (rc = avcodec_open2(codec.get(), decoder, nullptr)) < 0) {
    result.error = "cannot open the audio decoder";
    return result;
  }
  Decoding decoding(startSeconds, durationSeconds, sink);
  if (!decoding.setUp(codec.get(), result)) return result;
  kavlo::ffmpeg::PacketHandle packet(av_packet_alloc());
  kavlo::ffmpeg::FrameHandle frame(av_frame_alloc());
  bool more = true;
  bool draining = false;
  while (more) {
    if (!draining) {
      rc = av_read_frame(format.get(), packet.get());
      if (rc < 0) {
        draining = true;
        // A null packet starts draining: the decoder then gives up the frames it still holds back.
        avcodec_send_packet(codec.get(), nullptr);
      } else {
        if (packet->stream_index == streamIndex) avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
      }
    }
    // One packet may yield no frame or several. Testing more first keeps another frame from being
    // pulled once the excerpt is complete.
    while (more && (rc = avcodec_receive_frame(codec.get(), frame.get())) >= 0) {
      more = decoding.consume(frame.get());
      av_frame_unref(frame.get());
    }
    if (draining && rc == AVERROR_EOF) break;
    // EAGAIN only means the decoder wants another packet, so the outer loop carries on.
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
      result.error = "decoding failed: " + errorText(rc);
      return result;
    }
  }
  result.format = decoding.format();
  result.decodedSeconds = double(decoding.framesDelivered()) / decoding.format().sampleRate;
  result.ok = true;
  return result;
}

}  // namespace kavlo::recognition
