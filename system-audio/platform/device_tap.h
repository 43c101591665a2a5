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

// Every method: main thread; returns a Status (0 or a backend code, never an exception); may
// block for round trips to the sound server, each bounded by the backend's step limit. A failed
// call leaves nothing behind: its out-parameter reads "none" (0, empty) and nothing was created.
// Identifiers handed out stay valid until their destroy method or the platform's destruction,
// which destroys whatever is left in reverse order.
class DeviceTapPlatform {
 public:
  virtual ~DeviceTapPlatform() = default;

  // The default system output device. Sets device to 0 first; 0 with status 0 when there is none
  // (the caller reports that as a failure of its own). Blocks: connects to the sound server the
  // first time, then one query.
  virtual Status defaultSystemOutputDevice(AudioObjectID& device) = 0;
  // The device's UID, owned by the caller. Resets uid first; status 0 with no text when the
  // device has none; a non-zero status when the device is unknown or vanished. Blocks: one query.
  virtual Status deviceUID(AudioObjectID device, std::optional<std::string>& uid) = 0;

  // Makes the tap the description asks for (only the stereo mix of every process, unmuted, is
  // supported; anything else fails without touching the server). Sets tap to 0 first. At most one
  // tap at a time. Blocks until the capture stream exists, paused, on the server.
  virtual Status createProcessTap(const TapDescription& description, AudioObjectID& tap) = 0;
  // Ends the tap and its capture. Never waits for the server (a stopped server does not hold the
  // teardown up). A non-zero status for an unknown tap, which is left as it is.
  virtual Status destroyProcessTap(AudioObjectID tap) = 0;

  // Ties the existing tap to the output device the description names ("uid", "master",
  // "subdevices", "taps"; see the helper for the full set). Sets device to 0 first. Fails when no
  // tap exists, when an aggregate device exists already, or when the description does not name
  // the tap and a subdevice that is its master. Blocks: one query for the master device.
  virtual Status createAggregateDevice(const Dictionary& description, AudioObjectID& device) = 0;
  // Never blocks. A non-zero status for an unknown device.
  virtual Status destroyAggregateDevice(AudioObjectID device) = 0;

  // The stream format the tap delivers (what the IO proc's buffers hold). Never blocks; a
  // non-zero status for an unknown tap, with format left as it was.
  virtual Status tapFormat(AudioObjectID tap, StreamDescription& format) = 0;

  // A new serial queue with this label; never null, never fails. The caller owns it and keeps it
  // until the IO proc registered on it is destroyed.
  virtual std::unique_ptr<IOQueue> createSerialQueue(const std::string& label) = 0;
  // Registers proc(context, input) to run on queue once per IO cycle of the started device. The
  // queue must be one this platform made; context is not owned and must outlive the proc. Sets
  // procId to 0 first; at most one proc at a time. The proc must not block; what it gets is valid
  // only during the call. Never blocks.
  virtual Status createIOProcID(AudioObjectID device, IOQueue& queue, IOProc proc, void* context,
                                IOProcID& procId) = 0;
  // Unregisters the proc; once it returns the proc does not run again. Never waits for the server.
  virtual Status destroyIOProcID(AudioObjectID device, IOProcID procId) = 0;

  // Starts capture: the proc begins to run. Blocks until the server confirms. A non-zero status
  // when the capture stream died before it could start (nothing runs then).
  virtual Status start(AudioObjectID device, IOProcID procId) = 0;
  // Stops capture: the proc gets nothing more from now on. Sends the stop without waiting for the
  // server's answer. Once stop() and destroyIOProcID() have returned, the proc does not run again.
  virtual Status stop(AudioObjectID device, IOProcID procId) = 0;

  // A new random UUID in its standard 36-character upper-case text form. Never blocks or fails.
  virtual std::string newUUIDString() = 0;
};

}  // namespace kavlo::sysaudio
