/*
 * Records the default sink's monitor and hands the sound to an IO proc in fixed-size fragments.
 * Setup runs tap, aggregate device, IO proc, start; later steps check the identifiers of earlier
 * ones, so the IO proc has to be destroyed while its aggregate device still exists. Captured bytes
 * go from onStreamReadable through Tap::active into ring_, which the serial queue reads. A new
 * default sink, a dead stream and a restored connection all lead through onServerInfo to
 * onNewDefaultSink, which moves the stream or makes a new one. The main thread takes the
 * connection lock where it shares tap state with these callbacks.
 */
#include "system-audio/platform/pulse/pulse_device_tap.h"

#include <random>
#include <utility>

#include "system-audio/platform/pulse/serial_io_queue.h"

namespace kavlo::sysaudio::pulse {
namespace {

using kavlo::pulse::kStepTimeout;
using kavlo::pulse::RecordStream;

// Has to agree with the stereo channel map that connectStream sets.
constexpr uint32_t kChannels = 2;

Status ToStatus(int paError) {
  return paError == 0 ? 0 : -static_cast<Status>(kavlo::pulse::FailureCode(paError));
}

// Takes the error's code as it stands; unlike the overload above, it does not negate.
Status ToStatus(const Result<void>& result) {
  return result ? 0 : static_cast<Status>(result.error().code);
}

}  // namespace

// `id`, `uuid`, `streamName` and `sampleFormat` are fixed once made; the other fields are guarded
// by the loop lock (the stream callbacks run under it on the loop thread).
struct PulseDeviceTap::Tap {
  explicit Tap(kavlo::pulse::Connection& connection) : stream(connection) {}

  AudioObjectID id = 0;
  std::string uuid;
  std::string streamName;
  pa_sample_spec sampleFormat{};
  RecordStream stream;
  std::string sinkName;            // the sink whose monitor the stream records
  bool closing = false;            // destroyProcessTap has begun: no more following
  bool wasReady = false;           // the current stream reached READY once
  std::string targetMonitor;       // where a pending move takes the stream
  FragmentRing* active = nullptr;  // where captured bytes go; set between start() and stop()
};

PulseDeviceTap::PulseDeviceTap(PulseDeviceTapOptions options) : options_(std::move(options)) {}

PulseDeviceTap::~PulseDeviceTap() {
  // The tap goes before the disconnect because its stream is bound to connection_.
  if (tap_ != nullptr) destroyProcessTap(tap_->id);
  connection_.disconnect();
}

Status PulseDeviceTap::ensureConnected() {
  if (connection_.connected()) return 0;
  kavlo::pulse::ConnectOptions connect;
  connect.clientName = options_.clientName;
  connect.timeout = options_.stepTimeout;
  return ToStatus(connection_.connect(connect));
}

Status PulseDeviceTap::defaultSystemOutputDevice(AudioObjectID& device) {
  device = 0;
  if (const Status status = ensureConnected(); status != 0) return status;
  kavlo::pulse::SinkInfo sink;
  const int error = connection_.defaultSink(sink, options_.stepTimeout);
  // Having no default sink counts as an answer here, not an error; device stays 0.
  // createProcessTap treats the same code as a failure.
  if (error == PA_ERR_NOENTITY) return 0;
  if (error != 0) return ToStatus(error);
  device = sink.index + 1;
  return 0;
}

Status PulseDeviceTap::deviceUID(AudioObjectID device, std::optional<std::string>& uid) {
  uid.reset();
  // Without this check device - 1 would wrap to 4294967295. For valid identifiers the subtraction
  // undoes defaultSystemOutputDevice: sink index 0 is device 1.
  if (device == 0) return ToStatus(PA_ERR_NOENTITY);
  if (const Status status = ensureConnected(); status != 0) return status;
  kavlo::pulse::SinkInfo sink;
  if (const int error = connection_.sinkByIndex(device - 1, sink, options_.stepTimeout);
      error != 0) {
    return ToStatus(error);
  }
  if (!sink.name.empty()) uid = sink.name;
  return 0;
}

// Shared by the first open and by recreateStream. Each stream gets the tap's unchanged sample
// format, so the ring's fragment size and the answer of tapFormat stay right after a move to a
// sink with another rate.
Result<void> PulseDeviceTap::connectStream(Tap& tap, const std::string& monitorSource,
                                           bool corked) {
  kavlo::pulse::RecordStreamOptions options;
  options.name = tap.streamName;
  options.sampleFormat = tap.sampleFormat;
  pa_channel_map map;
  options.channelMap = *pa_channel_map_init_stereo(&map);
  options.fragment = std::chrono::milliseconds(options_.fragmentMilliseconds);
  options.corked = corked;
  // Reset for each new stream, so that one failing before it was ever READY does not make
  // onStreamState look up the default sink again.
  tap.wasReady = false;
  return tap.stream.open(monitorSource.c_str(), options,
                         {&PulseDeviceTap::onStreamReadable, &PulseDeviceTap::onStreamState, this});
}

Status PulseDeviceTap::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
  tap = 0;
  // Unsupported requests are turned down before the server is contacted.
  if (!description.stereoGlobal || !description.excludedProcesses.empty() ||
      description.muteBehavior != 0) {
    return ToStatus(PA_ERR_NOTSUPPORTED);
  }
  if (tap_ != nullptr) return ToStatus(PA_ERR_EXIST);
  if (const Status status = ensureConnected(); status != 0) return status;
  kavlo::pulse::SinkInfo sink;
  if (const int error = connection_.defaultSink(sink, options_.stepTimeout); error != 0) {
    return ToStatus(error);
  }

  auto made = std::make_unique<Tap>(connection_);
  made->id = nextId_++;
  made->uuid = description.uuid;
  made->streamName = description.name.empty() ? options_.clientName : description.name;
  made->sampleFormat.format = PA_SAMPLE_FLOAT32NE;
  // The rate is taken once, from the sink that is the default now, and is kept for the life of the
  // tap.
  made->sampleFormat.rate = sink.sampleRate;
  made->sampleFormat.channels = kChannels;
  made->sinkName = sink.name;
  // Catches a rate libpulse cannot use, such as 0, before a stream is opened with it.
  if (!pa_sample_spec_valid(&made->sampleFormat)) return ToStatus(PA_ERR_NOTSUPPORTED);

  {
    kavlo::pulse::Connection::Lock lock(connection_);
    Tap& t = *made;
    if (Result<void> opened = connectStream(t, sink.monitorSourceName, /*corked=*/true); !opened) {
      return ToStatus(opened);
    }
    if (Result<void> ready = t.stream.waitReady(options_.stepTimeout); !ready) {
      return ToStatus(ready);
    }
    // While the stream was opening tap_ was still null, so onStreamState returned early and did
    // not record READY. tap_ is set before the subscription because the callbacks find their state
    // through it.
    t.wasReady = true;
    tap_ = std::move(made);
    followDefaultSink();
  }
  // A server that goes away (killed, restarted) is connected to anew; the stream follows.
  kavlo::pulse::ReconnectHooks hooks;
  hooks.lost = [this] { onConnectionLost(); };
  hooks.restored = [this] { onConnectionRestored(); };
  connection_.keepConnected(std::move(hooks));
  tap = tap_->id;
  return 0;
}

// Runs once for the first context and again after each reconnect, since a subscription belongs to
// one context.
void PulseDeviceTap::followDefaultSink() {
  // Server changes announce a new default, sink events a lost one.
  pa_context_set_subscribe_callback(connection_.context(), &PulseDeviceTap::onSubscription, this);
  pa_operation* subscribe = pa_context_subscribe(
      connection_.context(),
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
      nullptr, nullptr);
  // Gives up this side's reference to the request without cancelling it; the same holds for the
  // other unref calls below.
  if (subscribe != nullptr) pa_operation_unref(subscribe);
}

// Only the stream is closed. The tap, its identifiers, the ring and the IO proc stay registered,
// so capture can resume without the helper's setup running again. The partial fragment is dropped
// so that sound from before and after the gap is not joined in one fragment.
void PulseDeviceTap::onConnectionLost() {
  Tap* tap = tap_.get();
  if (tap == nullptr || tap->closing) return;
  tap->stream.close();
  if (tap->active != nullptr) tap->active->discardPartial();
}

void PulseDeviceTap::onConnectionRestored() {
  Tap* tap = tap_.get();
  if (tap == nullptr || tap->closing) return;
  followDefaultSink();
  // The server's default sink, found anew: onServerInfo records from its monitor.
  pa_operation* operation =
      pa_context_get_server_info(connection_.context(), &PulseDeviceTap::onServerInfo, this);
  if (operation != nullptr) pa_operation_unref(operation);
}

Status PulseDeviceTap::destroyProcessTap(AudioObjectID tap) {
  if (tap_ == nullptr || tap_->id != tap) return ToStatus(PA_ERR_NOENTITY);
  {
    kavlo::pulse::Connection::Lock lock(connection_);
    // Set before the stream is closed, so a state change during the close does not start a search
    // for another sink. The reconnect hooks stay installed; they return early once the tap is
    // closing or gone.
    tap_->closing = true;
    // The context can be null here, for instance when there is no connection at the moment.
    if (connection_.context() != nullptr) {
      pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
    }
    tap_->stream.close();
    tap_.reset();
  }
  return 0;
}

Status PulseDeviceTap::createAggregateDevice(const Dictionary& description, AudioObjectID& device) {
  device = 0;
  if (tap_ == nullptr) return ToStatus(PA_ERR_BADSTATE);
  if (aggregateId_ != 0) return ToStatus(PA_ERR_EXIST);
  const PropertyValue* uid = Find(description, "uid");
  const PropertyValue* master = Find(description, "master");
  const PropertyValue* subdevices = Find(description, "subdevices");
  const PropertyValue* taps = Find(description, "taps");
  if (uid == nullptr || uid->kind != PropertyValue::Kind::kText || uid->text.empty() ||
      master == nullptr || master->kind != PropertyValue::Kind::kText || subdevices == nullptr ||
      subdevices->kind != PropertyValue::Kind::kList || taps == nullptr ||
      taps->kind != PropertyValue::Kind::kList) {
    return ToStatus(PA_ERR_INVALID);
  }
  // The master has to appear among the subdevices and this tap's uuid among the taps. With master
  // "a", subdevices listing just "b" are refused with PA_ERR_INVALID.
  bool masterListed = false;
  for (const Dictionary& entry : subdevices->list) {
    const PropertyValue* sub = Find(entry, "uid");
    if (sub != nullptr && sub->text == master->text) masterListed = true;
  }
  bool tapListed = false;
  for (const Dictionary& entry : taps->list) {
    const PropertyValue* tapUid = Find(entry, "uid");
    if (tapUid != nullptr && tapUid->text == tap_->uuid) tapListed = true;
  }
  if (!masterListed || !tapListed) return ToStatus(PA_ERR_INVALID);
  // Asked only to prove that the master names a sink the server knows; the answer is not kept.
  kavlo::pulse::SinkInfo sink;
  if (const int error = connection_.sinkByName(master->text, sink, options_.stepTimeout);
      error != 0) {
    return ToStatus(error);
  }
  // Taps, aggregate devices and IO procs draw from one counter. Sink identifiers come from the
  // server's indexes instead, so a sink and a tap may carry the same number.
  aggregateId_ = nextId_++;
  device = aggregateId_;
  return 0;
}

Status PulseDeviceTap::destroyAggregateDevice(AudioObjectID device) {
  if (device == 0 || device != aggregateId_) return ToStatus(PA_ERR_NOENTITY);
  aggregateId_ = 0;
  return 0;
}

Status PulseDeviceTap::tapFormat(AudioObjectID tap, StreamDescription& format) {
  if (tap_ == nullptr || tap_->id != tap) return ToStatus(PA_ERR_NOENTITY);
  const pa_sample_spec& sampleFormat = tap_->sampleFormat;
  format = StreamDescription{};
  format.sampleRate = sampleFormat.rate;
  format.formatId = 0x6C70636D;    // linear PCM
  format.formatFlags = 0x1 | 0x8;  // float, packed
  // Two channels of 4-byte floats make 8 bytes a frame, and with one frame per packet also 8 bytes
  // a packet.
  format.bytesPerFrame = static_cast<uint32_t>(pa_frame_size(&sampleFormat));
  format.bytesPerPacket = format.bytesPerFrame;
  format.framesPerPacket = 1;
  format.channelsPerFrame = sampleFormat.channels;
  format.bitsPerChannel = 32;
  return 0;
}

std::unique_ptr<IOQueue> PulseDeviceTap::createSerialQueue(const std::string& label) {
  return std::make_unique<SerialIOQueue>(label);
}

Status PulseDeviceTap::createIOProcID(AudioObjectID device, IOQueue& queue, IOProc proc,
                                      void* context, IOProcID& procId) {
  procId = 0;
  if (device == 0 || device != aggregateId_ || tap_ == nullptr) return ToStatus(PA_ERR_NOENTITY);
  // The ring needs this class's semaphore and attach(), so a queue of another type is refused.
  auto* serial = dynamic_cast<SerialIOQueue*>(&queue);
  if (serial == nullptr || proc == nullptr) return ToStatus(PA_ERR_INVALID);
  if (procId_ != 0) return ToStatus(PA_ERR_EXIST);
  // Whole frames only: 48000 Hz at 10 ms gives 480 frames, or 3840 bytes at 8 bytes a frame; 11025
  // Hz gives 110, the fraction cut off.
  const size_t fragmentFrames = tap_->sampleFormat.rate * options_.fragmentMilliseconds / 1000;
  const size_t fragmentBytes = fragmentFrames * pa_frame_size(&tap_->sampleFormat);
  // With a size of 0, FragmentRing::write would publish empty fragments without consuming a byte.
  if (fragmentBytes == 0) return ToStatus(PA_ERR_INVALID);
  ring_ =
      std::make_unique<FragmentRing>(fragmentBytes, options_.ringSlots, serial->wakeSemaphore());
  // The queue gets a plain pointer to the ring, which stays owned here. Nothing is written to it
  // yet, because Tap::active remains null until start().
  serial->attach(ring_.get(), tap_->sampleFormat.channels, proc, context);
  queue_ = serial;
  procId_ = static_cast<IOProcID>(nextId_++);
  procId = procId_;
  return 0;
}

Status PulseDeviceTap::destroyIOProcID(AudioObjectID device, IOProcID procId) {
  if (procId == 0 || procId != procId_ || device != aggregateId_) {
    return ToStatus(PA_ERR_NOENTITY);
  }
  {
    kavlo::pulse::Connection::Lock lock(connection_);
    // First the loop thread loses its pointer to the ring, then the queue is detached, and only
    // then is the ring freed. Freeing it earlier would leave one of the two threads using released
    // memory.
    if (tap_ != nullptr) tap_->active = nullptr;
  }
  queue_->detach();
  queue_ = nullptr;
  ring_.reset();
  procId_ = 0;
  return 0;
}

Status PulseDeviceTap::start(AudioObjectID device, IOProcID procId) {
  if (procId == 0 || procId != procId_ || device != aggregateId_ || tap_ == nullptr) {
    return ToStatus(PA_ERR_NOENTITY);
  }
  kavlo::pulse::Connection::Lock lock(connection_);
  if (!tap_->stream.isAlive()) return ToStatus(PA_ERR_BADSTATE);
  // Bytes left from an earlier run would otherwise begin the first fragment of this one. The lock
  // keeps the loop thread, the ring's producer, out meanwhile.
  ring_->discardPartial();
  // Set before uncorking so that the first bytes delivered already have a place to go; taken back
  // if the uncork fails.
  tap_->active = ring_.get();
  const Result<void> uncorked = tap_->stream.setCorked(false, options_.stepTimeout);
  if (!uncorked) tap_->active = nullptr;
  return ToStatus(uncorked);
}

// The ring and the IO proc stay registered, so start() may follow again. With active null, a
// stream that recreateStream makes in the meantime is corked.
Status PulseDeviceTap::stop(AudioObjectID device, IOProcID procId) {
  if (procId == 0 || procId != procId_ || device != aggregateId_ || tap_ == nullptr) {
    return ToStatus(PA_ERR_NOENTITY);
  }
  kavlo::pulse::Connection::Lock lock(connection_);
  // From here on the IO proc gets nothing: the bytes the stream still delivers go nowhere.
  tap_->active = nullptr;
  // The cork is sent, not waited for: the teardown never waits for the server.
  return ToStatus(tap_->stream.sendCork());
}

std::string PulseDeviceTap::newUUIDString() {
  std::random_device device;
  std::uniform_int_distribution<int> nibble(0, 15);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Writes 32 hex digits with a hyphen before digits 8, 12, 16 and 20, which gives groups of 8, 4,
  // 4, 4 and 12 and 36 characters in all.
  for (int i = 0; i < 32; ++i) {
    int value = nibble(device);
    if (i == 12) value = 4;                  // version 4: random
    // Keeps two random bits under a fixed 8, so the digit is 8, 9, A or B: 13 & 3 is 1, which
    // gives 9.
    if (i == 16) value = 8 | (value & 0x3);  // RFC 4122 variant
    if (i == 8 || i == 12 || i == 16 || i == 20) text.push_back('-');
    text.push_back(kHex[value]);
  }
  return text;
}

// Returns a copy made under the lock, since the loop thread changes the name when the default sink
// changes.
std::string PulseDeviceTap::tappedSinkName() {
  kavlo::pulse::Connection::Lock lock(connection_);
  return tap_ != nullptr ? tap_->sinkName : std::string();
}

void PulseDeviceTap::onStreamReadable(void* self) {
  auto& owner = *static_cast<PulseDeviceTap*>(self);
  Tap* tap = owner.tap_.get();
  if (tap == nullptr) return;
  FragmentRing* ring = tap->active;
  // Reads even when there is no ring, so data arriving while capture is stopped is taken from the
  // stream and thrown away.
  tap->stream.read([ring](const uint8_t* data, size_t bytes) {
    // A hole (no data, a size) is dropped without filling.
    if (data != nullptr && ring != nullptr) ring->write(data, bytes);
  });
}

void PulseDeviceTap::onStreamState(pa_stream_state_t state, void* self) {
  auto& owner = *static_cast<PulseDeviceTap*>(self);
  Tap* tap = owner.tap_.get();
  if (tap == nullptr || tap->closing) return;
  if (state == PA_STREAM_READY) tap->wasReady = true;
  // The stream died with its sink: look for the current default sink and record there anew.
  if (tap->wasReady && !PA_STREAM_IS_GOOD(state)) {
    pa_operation* operation = pa_context_get_server_info(owner.connection_.context(),
                                                         &PulseDeviceTap::onServerInfo, self);
    if (operation != nullptr) pa_operation_unref(operation);
  }
}

void PulseDeviceTap::onSubscription(pa_context* context, pa_subscription_event_type_t type,
                                    uint32_t, void* self) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  const bool serverChanged = facility == PA_SUBSCRIPTION_EVENT_SERVER;
  const bool sinkCameOrWent =
      facility == PA_SUBSCRIPTION_EVENT_SINK &&
      (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE);
  // Other sink events, such as a volume change, cannot change which sink is the default and would
  // only cause needless queries.
  if (!serverChanged && !sinkCameOrWent) return;
  pa_operation* operation =
      pa_context_get_server_info(context, &PulseDeviceTap::onServerInfo, self);
  if (operation != nullptr) pa_operation_unref(operation);
}

void PulseDeviceTap::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  auto& owner = *static_cast<PulseDeviceTap*>(self);
  Tap* tap = owner.tap_.get();
  if (tap == nullptr || tap->closing || info == nullptr || info->default_sink_name == nullptr ||
      info->default_sink_name[0] == '\0') {
    return;
  }
  // The name alone is not enough: a stream that died has to be made again even when the default
  // sink is still called the same.
  if (tap->sinkName == info->default_sink_name && tap->stream.isAlive()) return;
  pa_operation* operation = pa_context_get_sink_info_by_name(
      context, info->default_sink_name, &PulseDeviceTap::onNewDefaultSink, self);
  if (operation != nullptr) pa_operation_unref(operation);
}

void PulseDeviceTap::onNewDefaultSink(pa_context* context, const pa_sink_info* info, int eol,
                                      void* self) {
  // libpulse calls this once with the sink and once more with eol set and no info; a negative eol
  // reports an error.
  if (eol != 0 || info == nullptr) return;
  auto& owner = *static_cast<PulseDeviceTap*>(self);
  Tap* tap = owner.tap_.get();
  if (tap == nullptr || tap->closing || info->monitor_source_name == nullptr) return;
  if (tap->stream.isAlive()) {
    // Several events close together can each start a lookup. The first answer renames sinkName,
    // and later ones for the same sink end here.
    if (tap->sinkName == info->name) return;
    tap->targetMonitor = info->monitor_source_name;
    pa_operation* operation = pa_context_move_source_output_by_name(
        context, tap->stream.index(), info->monitor_source_name, &onMoved, self);
    if (operation != nullptr) {
      pa_operation_unref(operation);
      // Set when the move is sent, not when it is confirmed. If the request could not be sent,
      // control falls through to making a new stream.
      tap->sinkName = info->name;
      return;
    }
  }
  tap->targetMonitor = info->monitor_source_name;
  owner.recreateStream(*tap);
  tap->sinkName = info->name;
}

void PulseDeviceTap::onMoved(pa_context*, int success, void* self) {
  auto& owner = *static_cast<PulseDeviceTap*>(self);
  Tap* tap = owner.tap_.get();
  // On success nothing is left to do, as sinkName was set when the move was sent. On refusal
  // targetMonitor still holds the latest monitor asked for.
  if (success != 0 || tap == nullptr || tap->closing) return;
  // The server refused the move: record from the new monitor with a new stream instead.
  owner.recreateStream(*tap);
}

// The old stream is closed first and its unfinished fragment dropped, so that sound from two sinks
// does not share a fragment. Complete fragments stay queued for the IO proc.
void PulseDeviceTap::recreateStream(Tap& tap) {
  tap.stream.close();
  if (tap.active != nullptr) tap.active->discardPartial();
  // A failure here leaves capture off until the next change of default sink or server.
  static_cast<void>(connectStream(tap, tap.targetMonitor, /*corked=*/tap.active == nullptr));
}

}  // namespace kavlo::sysaudio::pulse
