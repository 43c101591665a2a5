// Which decoder a video stream gets: the machine's hardware decoder or the software one, and the
// two switches that steer and show the choice.
//
// The choice is made per stream when its decoder opens and made again on the stream's first
// pictures. A stream starts on the hardware decoder only when software decoding is not forced, a
// hardware device is open and the device has a decoder for the stream's codec. FFmpeg may still
// refuse the stream (the device cannot decode its profile or picture size, or the device's picture
// pool cannot be made), and the hardware decoder may fail on the stream's first pictures: each of
// those moves the stream to the software decoder, which decodes it again from the packets the
// hardware decoder was given (see VideoDecoder), so no picture is lost or shown twice and the host
// sees no error. A failure after the first pictures skips that picture, as a damaged picture
// does in software.
//
// Everything here is pure except decodeSwitches(), which reads the environment once.
#pragma once

#include <string>

namespace kavlo::output::ffmpeg {

enum class DecodePath { kSoftware, kHardware };

// Why a stream is decoded in software (kNone while it is on the hardware decoder).
enum class SoftwareReason {
  kNone,
  kForced,               // KAVLO_NATIVE_SOFTWARE_DECODE is "1"
  kNoDevice,             // no hardware device could be opened
  kCodecUnsupported,     // the device has no decoder for the codec
  kStreamRefused,        // the device cannot decode this stream (profile, size, picture pool)
  kFirstPicturesFailed,  // the hardware decoder failed on the stream's first pictures
};

struct DecodeChoice {
  DecodePath path = DecodePath::kSoftware;
  SoftwareReason reason = SoftwareReason::kNoDevice;
};

inline bool operator==(const DecodeChoice& a, const DecodeChoice& b) {
  return a.path == b.path && a.reason == b.reason;
}

struct DecoderCapabilities {
  bool softwareForced = false;
  bool deviceOpen = false;
  bool codecSupported = false;  // the device has a decoder for the stream's codec
};

// The decoder a stream opens with.
DecodeChoice chooseDecodePath(const DecoderCapabilities& capabilities);

// "hardware (VA-API)", "software (no hardware device)", ...: for the decoder log line.
std::string describeChoice(const DecodeChoice& choice);

// What a hardware decoder's stream did.
enum class HardwareEvent {
  kPicture,          // a picture decoded and copied out of the device
  kSoftwarePicture,  // FFmpeg decoded the picture in software: the device refused the stream
  kFailure,          // decoding, or copying the picture out of the device, failed
};

// Watches a hardware decoder's first pictures and says when the stream must move to the
// software decoder. While it watches, the decoder keeps the packets it was given so that the
// software decoder can decode them again.
class FirstPicturesWatch {
 public:
  // Pictures after which a hardware decoder is trusted with the stream.
  static constexpr int kWatchedPictures = 8;

  enum class Verdict { kCarryOn, kFallBack };

  Verdict observe(HardwareEvent event);
  // Ends the watch early: the decoder is trusted from here on (the kept packets outgrew their
  // bound before the first pictures came).
  void stop() { watching_ = false; }
  bool watching() const { return watching_; }

 private:
  int pictures_ = 0;
  bool watching_ = true;
};

// The backend's decoding switches. Each is on exactly when its variable holds the one-character
// text "1", like the helper's other switches.
struct DecodeSwitches {
  bool softwareForced = false;  // KAVLO_NATIVE_SOFTWARE_DECODE: never use a hardware decoder
  bool logChoice = false;       // KAVLO_NATIVE_DECODER_LOG: one line on standard error a stream
};

// The switches for the given environment lookup (getenv's shape).
template <typename Lookup>
DecodeSwitches readDecodeSwitches(Lookup&& lookup) {
  const auto on = [](const char* value) {
    return value != nullptr && value[0] == '1' && value[1] == '\0';
  };
  DecodeSwitches switches;
  switches.softwareForced = on(lookup("KAVLO_NATIVE_SOFTWARE_DECODE"));
  switches.logChoice = on(lookup("KAVLO_NATIVE_DECODER_LOG"));
  return switches;
}

// This process's switches, read from the environment on the first call and never again. Any
// thread.
const DecodeSwitches& decodeSwitches();

}  // namespace kavlo::output::ffmpeg
