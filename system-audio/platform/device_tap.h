// The device-tap interface: the operations the system audio helper's setup, run and teardown
// ask of the platform, one method per operation, each answering with a signed 32-bit status
// (0 for success) the way the helper reports it in its "error" lines.
//
// The helper's logic (system-audio/) sees only this interface. The real backend is
// platform/pulse/ (the default sink's monitor on the PulseAudio client library); the logic tests
// drive every failure path through a fake.
//
// Threads: every method is called on the helper's main thread and may block briefly (a round
// trip to the sound server). The IO proc given to createIOProcID runs on the serial IO queue it
// names, one call at a time, and never after stop() and destroyIOProcID() have returned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::sysaudio {

// 0 is success; other values are backend codes (README.md lists those that appear).
using Status = int32_t;
// Identifies a device or a tap; 0 is "none".
using AudioObjectID = uint32_t;
// Identifies a registered IO proc; 0 is "none".
using IOProcID = uint64_t;

// The stream format of a tap, laid out as the format property delivers it (40 bytes).
struct StreamDescription {
  double sampleRate = 0;  // hertz
  uint32_t formatId = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(StreamDescription) == 40);

// One buffer of captured samples: data holds dataByteSize bytes of 32-bit floats, or is null.
struct AudioBuffer {
  uint32_t numberChannels = 0;
  uint32_t dataByteSize = 0;
  const void* data = nullptr;
};

// What one IO cycle delivers: numberBuffers buffers at `buffers`.
struct AudioBufferList {
  uint32_t numberBuffers = 0;
  const AudioBuffer* buffers = nullptr;
};

// Tap description: a stereo mix of every process's output except the excluded ones.
struct TapDescription {
  bool stereoGlobal = true;
  std::vector<int32_t> excludedProcesses;
  std::string name;
  bool isPrivate = false;
  int32_t muteBehavior = 0;  // 0: unmuted, the tapped sound keeps playing
  std::string uuid;          // the description's own identifier, standard 36-character text
};

// A property dictionary: text keys with text, boolean or list-of-dictionary values.
struct DictionaryEntry;
using Dictionary = std::vector<DictionaryEntry>;
struct PropertyValue {
  enum class Kind { kText, kBoolean, kList };
  Kind kind = Kind::kText;
  std::string text;
  bool boolean = false;
  std::vector<Dictionary> list;

  static PropertyValue Text(std::string value);
  static PropertyValue Boolean(bool value);
  static PropertyValue List(std::vector<Dictionary> value);
};
struct DictionaryEntry {
  std::string key;
  PropertyValue value;
};
// The entry with this key, or null.
const PropertyValue* Find(const Dictionary& dictionary, const std::string& key);

// The callback of an IO proc: context as registered, the cycle's input buffers.
using IOProc = void (*)(void* context, const AudioBufferList* input);

// A serial queue that runs IO procs (one call at a time). Released by its owner; a backend's
// queue outlives every IO proc registered on it.
class IOQueue {
 public:
  virtual ~IOQueue() = default;
  virtual const std::string& label() const = 0;
};

class DeviceTapPlatform {
 public:
  virtual ~DeviceTapPlatform() = default;

  // The default system output device; 0 with status 0 when there is none.
  virtual Status defaultSystemOutputDevice(AudioObjectID& device) = 0;
  // The device's UID; status 0 with no text when the device has none.
  virtual Status deviceUID(AudioObjectID device, std::optional<std::string>& uid) = 0;

  virtual Status createProcessTap(const TapDescription& description, AudioObjectID& tap) = 0;
  virtual Status destroyProcessTap(AudioObjectID tap) = 0;

  virtual Status createAggregateDevice(const Dictionary& description, AudioObjectID& device) = 0;
  virtual Status destroyAggregateDevice(AudioObjectID device) = 0;

  // The stream format the tap delivers.
  virtual Status tapFormat(AudioObjectID tap, StreamDescription& format) = 0;

  // A new serial queue with this label; never null.
  virtual std::unique_ptr<IOQueue> createSerialQueue(const std::string& label) = 0;
  // Registers proc(context, input) to run on queue once per IO cycle of the started device.
  virtual Status createIOProcID(AudioObjectID device, IOQueue& queue, IOProc proc, void* context,
                                IOProcID& procId) = 0;
  virtual Status destroyIOProcID(AudioObjectID device, IOProcID procId) = 0;

  virtual Status start(AudioObjectID device, IOProcID procId) = 0;
  // Once stop() and destroyIOProcID() have returned, the proc does not run again.
  virtual Status stop(AudioObjectID device, IOProcID procId) = 0;

  // A new random UUID in its standard 36-character upper-case text form.
  virtual std::string newUUIDString() = 0;
};

}  // namespace kavlo::sysaudio
