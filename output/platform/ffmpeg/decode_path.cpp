#include "output/platform/ffmpeg/decode_path.h"

#include <cstdlib>

namespace kavlo::output::ffmpeg {

DecodeChoice chooseDecodePath(const DecoderCapabilities& capabilities) {
  if (capabilities.softwareForced) return {DecodePath::kSoftware, SoftwareReason::kForced};
  if (!capabilities.deviceOpen) return {DecodePath::kSoftware, SoftwareReason::kNoDevice};
  if (!capabilities.codecSupported) {
    return {DecodePath::kSoftware, SoftwareReason::kCodecUnsupported};
  }
  return {DecodePath::kHardware, SoftwareReason::kNone};
}

std::string describeChoice(const DecodeChoice& choice) {
  if (choice.path == DecodePath::kHardware) return "hardware (VA-API)";
  switch (choice.reason) {
    case SoftwareReason::kForced:
      return "software (KAVLO_NATIVE_SOFTWARE_DECODE=1)";
    case SoftwareReason::kNoDevice:
      return "software (no hardware device)";
    case SoftwareReason::kCodecUnsupported:
      return "software (the hardware device has no decoder for this codec)";
    case SoftwareReason::kStreamRefused:
      return "software (the hardware device cannot decode this stream)";
    case SoftwareReason::kFirstPicturesFailed:
      return "software (the hardware decoder failed on the first pictures)";
    case SoftwareReason::kNone:
      break;
  }
  return "software";
}

FirstPicturesWatch::Verdict FirstPicturesWatch::observe(HardwareEvent event) {
  if (event == HardwareEvent::kPicture) {
    ++pictures_;
    if (pictures_ >= kWatchedPictures) watching_ = false;
    return Verdict::kCarryOn;
  }
  // A refusal or a failure once the decoder has proved itself (a later change of picture size
  // the device cannot take, a damaged picture) is lived with: the pictures FFmpeg decodes in
  // software are used as they come, a failed one is skipped.
  return watching_ ? Verdict::kFallBack : Verdict::kCarryOn;
}

const DecodeSwitches& decodeSwitches() {
  static const DecodeSwitches switches =
      readDecodeSwitches([](const char* name) { return std::getenv(name); });
  return switches;
}

}  // namespace kavlo::output::ffmpeg
