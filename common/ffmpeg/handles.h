// Owning handles for the FFmpeg objects the project's backends hold: each is a std::unique_ptr
// with a stateless deleter that calls the library's own free function, so an object is released
// exactly once, on every path, by whoever holds the handle.
//
// The free functions take a null pointer happily, so a handle may be empty. A handle is moved,
// never copied; it is used by one thread at a time like the object it owns.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
#include <libavutil/tx.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace kavlo::ffmpeg {

// A demuxer opened with avformat_open_input (or allocated with avformat_alloc_context and not
// yet opened: avformat_close_input frees both).
struct AvFormatClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using FormatContextHandle = std::unique_ptr<AVFormatContext, AvFormatClose>;

struct AvCodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContextHandle = std::unique_ptr<AVCodecContext, AvCodecContextFree>;

struct AvCodecParametersFree {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using CodecParametersHandle = std::unique_ptr<AVCodecParameters, AvCodecParametersFree>;

struct AvPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketHandle = std::unique_ptr<AVPacket, AvPacketFree>;

struct AvFrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FrameHandle = std::unique_ptr<AVFrame, AvFrameFree>;

struct SwsContextFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using ScalerHandle = std::unique_ptr<SwsContext, SwsContextFree>;

struct SwrContextFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using ResamplerHandle = std::unique_ptr<SwrContext, SwrContextFree>;

struct AvDictionaryFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using DictionaryHandle = std::unique_ptr<AVDictionary, AvDictionaryFree>;

// A transform context from av_tx_init (FFT and friends).
struct AvTxUninit {
  void operator()(AVTXContext* t) const { av_tx_uninit(&t); }
};
using TransformHandle = std::unique_ptr<AVTXContext, AvTxUninit>;

// A hash context from av_sha_alloc (freed with av_free).
struct AvShaFree {
  void operator()(AVSHA* s) const { av_free(s); }
};
using ShaHandle = std::unique_ptr<AVSHA, AvShaFree>;

}  // namespace kavlo::ffmpeg
