#include "output/platform/ffmpeg/ffmpeg_asset.h"

#include <chrono>
#include <cmath>

#include "output/platform/ffmpeg/av_util.h"

namespace kavlo::output::ffmpeg {

void AssetLoad::open(RunLoop& runLoop) {
  OpenResult result = kavlo::makeError(errorText(AVERROR(ENOMEM)), AVERROR(ENOMEM));
  try {
    result = MediaSource::open(path_);
  } catch (const std::exception&) {
    // result keeps the out-of-memory error it started with.
  }
  finish(runLoop, std::move(result));
}

void AssetLoad::finish(RunLoop& runLoop, OpenResult result) {
  std::vector<Waiting> waiting;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    opened_ = result.ok();
    if (opened_) {
      info_ = (*result)->info();
      source_ = std::move(*result);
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

OpenResult AssetLoad::takeSource(const std::function<bool()>& stopRequested) {
  {
    std::unique_lock lock(mutex_);
    while (!finished_) {
      if (stopRequested()) return kavlo::makeError(errorText(AVERROR_EXIT), AVERROR_EXIT);
      done_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (!opened_) return kavlo::makeError(failure_, AVERROR_INVALIDDATA);
    if (source_ != nullptr) return std::move(source_);
  }
  return MediaSource::open(path_);
}

FfmpegAsset::FfmpegAsset(std::shared_ptr<BackendContext> context, std::string path)
    : context_(std::move(context)), load_(std::make_shared<AssetLoad>(std::move(path))) {}

std::shared_ptr<AssetLoad> FfmpegAsset::startLoading() {
  if (!started_) {
    started_ = true;
    RunLoop& runLoop = context_->runLoop;
    if (!context_->threads.start([load = load_, &runLoop] { load->open(runLoop); })) {
      load_->finish(runLoop, kavlo::makeError(kNoLoaderThreadMessage, AVERROR(EAGAIN)));
    }
  }
  return load_;
}

void FfmpegAsset::loadValueAsynchronously(AssetProperty property,
                                          std::function<void(const AssetLoadResult&)> completion) {
  startLoading()->whenLoaded(context_->runLoop, property, std::move(completion));
}

}  // namespace kavlo::output::ffmpeg
