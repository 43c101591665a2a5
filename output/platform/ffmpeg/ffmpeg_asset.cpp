#include "output/platform/ffmpeg/ffmpeg_asset.h"

#include <chrono>
#include <cmath>

#include "output/platform/ffmpeg/av_util.h"
#include "output/platform/ffmpeg/head_decoding.h"

namespace kavlo::output::ffmpeg {
namespace {

// The demuxer and decoder an asset no longer needs, closed off the main thread (closing a
// decoder joins its frame threads).
void closeOnWorker(WorkerThreads& threads, std::unique_ptr<MediaSource> source,
                   std::unique_ptr<VideoDecoder> decoder) {
  if (source == nullptr && decoder == nullptr) return;
  struct Held {
    std::unique_ptr<MediaSource> source;
    std::unique_ptr<VideoDecoder> decoder;
  };
  auto held = std::make_shared<Held>(Held{std::move(source), std::move(decoder)});
  // When no thread starts, they are closed here, as the lambda goes.
  threads.start([held] {
    held->decoder.reset();
    held->source.reset();
  });
}

}  // namespace

// Threads of the copy's encoder and of the decoder the copy is made with (a decoder of its own:
// the prepared clip's has frame threads). Memory, not speed, decides: at 1920x1080 each encoder
// slice thread costs about 25 MB while the copy is made, and each decoder frame thread about 10 MB
// of pictures in flight (kavlo_intra_copy_bench, VmHWM).
constexpr int kCopyEncoderThreads = 1;
constexpr int kCopyDecoderThreads = 1;

AssetLoad::AssetLoad(std::string path, AheadSettings settings)
    : path_(std::move(path)),
      settings_(std::move(settings)),
      frames_(settings_.limits),
      copy_(settings_.copyLimits.maxBytes > 0
                ? std::make_shared<IntraCopy>(settings_.copyLimits, settings_.copyTotal)
                : nullptr) {}

AssetLoad::~AssetLoad() = default;

void AssetLoad::open(RunLoop& runLoop) {
  OpenResult result = kavlo::makeError(errorText(AVERROR(ENOMEM)), AVERROR(ENOMEM));
  std::unique_ptr<VideoDecoder> decoder;
  try {
    // Only a release stops the opening; an item waiting for the demuxer waits for it.
    result = MediaSource::open(path_, [this] {
      std::lock_guard lock(mutex_);
      return released_;
    });
    if (result.ok() && (*result)->hasVideo()) {
      MediaSource& source = **result;
      auto opening =
          VideoDecoder::open(source.videoStream(), settings_.decoderThreads, settings_.pool);
      // A decoder that does not open is the item's failure to report, not the load's.
      if (opening.ok()) {
        decoder = std::move(*opening);
        auto giveUp = [this] { return interrupted(); };
        frames_.put(0, HeadKind::kNamed,
                    decodeHead(source, *decoder, 0, frames_.boundFor(0, HeadKind::kNamed),
                               *settings_.serials, giveUp));
        std::vector<double> keyframes =
            keyframeTimes(source, settings_.limits.keyframeHeads, giveUp);
        std::lock_guard lock(mutex_);
        keyframes_ = std::move(keyframes);
      }
    }
  } catch (const std::exception&) {
    // result keeps the out-of-memory error it started with (or what opened before).
  }
  finish(runLoop, std::move(result), std::move(decoder), true);
  decodeAhead();
}

void AssetLoad::finish(RunLoop& runLoop, OpenResult result, std::unique_ptr<VideoDecoder> decoder,
                       bool decodingAhead) {
  std::vector<Waiting> waiting;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    opened_ = result.ok();
    if (opened_) {
      info_ = (*result)->info();
      source_ = std::move(*result);
      decoder_ = std::move(decoder);
      busy_ = decodingAhead;
    } else {
      failure_ = result.error().message;
    }
    waiting.swap(waiting_);
    for (Waiting& w : waiting) {
      runLoop.post([result = resultLocked(w.property), completion = std::move(w.completion)] {
        completion(result);
      });
    }
  }
  done_.notify_all();
}

bool AssetLoad::interrupted() const {
  std::lock_guard lock(mutex_);
  return interruptedLocked();
}

void AssetLoad::decodeAhead() {
  while (true) {
    double target = 0;
    HeadKind kind = HeadKind::kNamed;
    MediaSource* source = nullptr;
    VideoDecoder* decoder = nullptr;
    std::unique_ptr<MediaSource> closingSource;
    std::unique_ptr<VideoDecoder> closingDecoder;
    bool copying = false;
    {
      std::lock_guard lock(mutex_);
      const bool headsLeft = !pendingHeads_.empty() || !keyframes_.empty();
      const bool idle =
          (!headsLeft && !copyWantedLocked()) || source_ == nullptr || decoder_ == nullptr;
      if (interruptedLocked() || idle) {
        busy_ = false;
        if (released_) {
          // Released meanwhile: this worker closes what it held.
          closingSource = std::move(source_);
          closingDecoder = std::move(decoder_);
        }
        done_.notify_all();
      } else if (!headsLeft) {
        copying = true;
        source = source_.get();
        decoder = decoder_.get();
      } else {
        // Segment starts named first, then the keyframes in file order.
        kind = pendingHeads_.empty() ? HeadKind::kKeyframe : HeadKind::kNamed;
        std::vector<double>& from = pendingHeads_.empty() ? keyframes_ : pendingHeads_;
        target = from.front();
        from.erase(from.begin());
        source = source_.get();
        decoder = decoder_.get();
      }
    }
    if (source == nullptr) {
      encoder_.reset();
      copyDecoder_.reset();
      return;  // closing* go here, off the main thread
    }
    if (copying) {
      extendCopy(*source, *decoder);
      continue;
    }
    const HeadBound bound = frames_.boundFor(target, kind);
    if (bound.frames == 0 || bound.bytes == 0) continue;
    try {
      frames_.put(target, kind,
                  decodeHead(*source, *decoder, target, bound, *settings_.serials,
                             [this] { return interrupted(); }));
    } catch (const std::exception&) {
      // Out of memory: this head is not kept.
    }
  }
}

void AssetLoad::extendCopy(MediaSource& source, VideoDecoder& decoder) {
  // A pass's encoder and decoder are closed (their threads joined) at the next pass or when the
  // worker is done, after an item waiting for the demuxer has it.
  const AVCodecParameters* parameters = source.videoStream()->codecpar;
  encoder_ = IntraEncoder::open(parameters->width, parameters->height, kCopyEncoderThreads,
                                settings_.copyLimits.maxBytes);
  if (copyDecoder_ == nullptr && decoder.choice().path == DecodePath::kSoftware) {
    DecodeOptions options;
    options.softwareForced = true;
    auto opening =
        VideoDecoder::open(source.videoStream(), kCopyDecoderThreads, settings_.pool, options);
    if (opening) copyDecoder_ = std::move(*opening);
  }
  if (encoder_ == nullptr || copyDecoder_ == nullptr) {
    copy_->release();  // no encoder (or a hardware decoder, whose pictures are not copied)
    return;
  }
  try {
    copyGroups(source, *copyDecoder_, *encoder_, *copy_, settings_.copyLimits, [this] {
      std::lock_guard lock(mutex_);
      return interruptedLocked() || !pendingHeads_.empty();
    });
  } catch (const std::exception&) {
    copy_->release();  // out of memory: no copy
  }
}

void AssetLoad::whenLoaded(RunLoop& runLoop, AssetProperty property,
                           std::function<void(const AssetLoadResult&)> completion) {
  std::lock_guard lock(mutex_);
  if (!finished_) {
    waiting_.push_back({property, std::move(completion)});
    return;
  }
  runLoop.post([result = resultLocked(property), completion = std::move(completion)] {
    completion(result);
  });
}

AssetLoadResult AssetLoad::resultLocked(AssetProperty property) const {
  if (!opened_) return {false, failure_};
  switch (property) {
    case AssetProperty::kDuration:
      if (!std::isfinite(info_.durationSeconds) || info_.durationSeconds < 0) {
        return {false, "The media's duration is unknown"};
      }
      return {true, ""};
    case AssetProperty::kTracks:
      if (info_.videoStream < 0) return {false, errorText(info_.videoError)};
      return {true, ""};
  }
  return {false, "Unknown property"};
}

void AssetLoad::requestHead(double target, WorkerThreads& threads) {
  if (!std::isfinite(target) || target < 0) return;
  if (frames_.boundFor(target, HeadKind::kNamed).frames == 0) return;
  {
    std::lock_guard lock(mutex_);
    // Once an item claimed the demuxer, its worker decodes; nothing more is decoded ahead.
    if (released_ || claimed_ || (finished_ && source_ == nullptr)) return;
    for (double pending : pendingHeads_) {
      if (std::fabs(pending - target) < kTimeEpsilon) return;
    }
    pendingHeads_.push_back(target);
    // While opening, the loader goes on to the heads asked for; afterwards a worker starts.
    if (!finished_ || busy_ || handoverWanted_) return;
    busy_ = true;
  }
  if (!threads.start([self = shared_from_this()] { self->decodeAhead(); })) {
    std::lock_guard lock(mutex_);
    busy_ = false;
    done_.notify_all();
  }
}

bool AssetLoad::claimSource() {
  std::lock_guard lock(mutex_);
  if (claimed_) return false;
  claimed_ = true;
  // Decoding ahead gives way now, before the claimant's worker even asks.
  handoverWanted_ = true;
  return true;
}

bool AssetLoad::sourceReady() const {
  std::lock_guard lock(mutex_);
  return finished_ && opened_ && !released_ && source_ != nullptr && source_->hasVideo();
}

OpenResult AssetLoad::takeSource(const std::function<bool()>& stopRequested, bool claimed) {
  std::unique_ptr<MediaSource> source;
  std::unique_ptr<VideoDecoder> decoder;
  {
    std::unique_lock lock(mutex_);
    if (claimed) handoverWanted_ = true;  // decoding ahead stops at the next packet
    while (!finished_ || (claimed && busy_)) {
      if (stopRequested()) return kavlo::makeError(errorText(AVERROR_EXIT), AVERROR_EXIT);
      done_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (!opened_) return kavlo::makeError(failure_, AVERROR_INVALIDDATA);
    if (claimed && !released_) {
      source = std::move(source_);
      decoder = std::move(decoder_);
    }
  }
  if (source != nullptr) {
    // The worker takes the decoder from the shelf right away (it fits this very stream).
    if (decoder != nullptr && settings_.shelf != nullptr) settings_.shelf->park(std::move(decoder));
    return source;
  }
  return MediaSource::open(path_, stopRequested);
}

void AssetLoad::keepHead(double target, std::vector<DecodedFrame> frames) {
  frames_.put(target, HeadKind::kNamed, std::move(frames));
}

void AssetLoad::claimantServed() {
  {
    std::lock_guard lock(mutex_);
    keyframes_.clear();
  }
  frames_.dropKeyframeHeads();
}

void AssetLoad::release(WorkerThreads& threads) {
  frames_.release();
  if (copy_ != nullptr) copy_->release();
  std::unique_ptr<MediaSource> source;
  std::unique_ptr<VideoDecoder> decoder;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    pendingHeads_.clear();
    keyframes_.clear();
    if (!busy_) {
      source = std::move(source_);
      decoder = std::move(decoder_);
    }
  }
  closeOnWorker(threads, std::move(source), std::move(decoder));
}

FfmpegAsset::FfmpegAsset(std::shared_ptr<BackendContext> context, std::string path)
    : context_(std::move(context)) {
  AheadSettings settings{kavlo::ffmpeg::decoderThreadCount(context_->options.decoderThreads),
                         &context_->framePool,
                         &context_->decoderShelf,
                         context_->pictureSerials,
                         context_->options.prepared,
                         context_->options.intraCopy,
                         context_->intraCopyBytes};
  load_ = std::make_shared<AssetLoad>(std::move(path), std::move(settings));
}

FfmpegAsset::~FfmpegAsset() {
  load_->release(context_->threads);
}

std::shared_ptr<AssetLoad> FfmpegAsset::startLoading() {
  if (!started_) {
    started_ = true;
    RunLoop& runLoop = context_->runLoop;
    if (!context_->threads.start([load = load_, &runLoop] { load->open(runLoop); })) {
      load_->finish(runLoop, kavlo::makeError(kNoLoaderThreadMessage, AVERROR(EAGAIN)));
    }
    // The starts this file was played from lately: from the kept loop heads when they are
    // there, decoded otherwise.
    const std::string& path = load_->path();
    const std::string file = path.find('\0') == std::string::npos ? fileIdentity(path) : "";
    for (double start : context_->segmentStarts.startsOf(file)) {
      std::vector<DecodedFrame> kept = context_->loopHeads.find(file, start);
      if (kept.empty()) {
        load_->requestHead(start, context_->threads);
      } else {
        load_->keepHead(start, std::move(kept));
      }
    }
  }
  return load_;
}

void FfmpegAsset::loadValueAsynchronously(AssetProperty property,
                                          std::function<void(const AssetLoadResult&)> completion) {
  startLoading()->whenLoaded(context_->runLoop, property, std::move(completion));
}

void FfmpegAsset::decodeAheadAt(double startSeconds) {
  startLoading()->requestHead(startSeconds, context_->threads);
}

void FfmpegAsset::discardDecodedAhead() {
  load_->release(context_->threads);
}

}  // namespace kavlo::output::ffmpeg
