// The Linux backend's pieces that need no sound server: the fragment ring between the client
// library's loop thread and the IO thread, the serial IO queue, and the UUID text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "system-audio/platform/pulse/fragment_ring.h"
#include "system-audio/platform/pulse/pulse_device_tap.h"
#include "system-audio/platform/pulse/serial_io_queue.h"

namespace kavlo::sysaudio::pulse {
namespace {

// Consecutive values make a lost, repeated or shifted byte visible: Bytes(4, 1) is 1, 2, 3, 4.
std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TEST(FragmentRing, AssemblesFragmentsFromChunksOfAnySize) {
  sem_t wake;
  sem_init(&wake, 0, 0);
  // Fragments of 8 bytes with room for 4, so the 20 bytes below never fill the ring.
  FragmentRing ring(8, 4, &wake);
  const std::vector<uint8_t> all = Bytes(20, 0);
  // Chunks of 3, 1, 7 and 9 bytes: two whole fragments, 4 bytes pending.
  size_t at = 0;
  // The running totals are 3, 4, 11 and 20: the third chunk crosses the fragment boundary at 8 and
  // the last one crosses the boundary at 16.
  for (size_t chunk : {3u, 1u, 7u, 9u}) {
    ring.write(all.data() + at, chunk);
    at += chunk;
  }
  int posts = 0;
  while (sem_trywait(&wake) == 0) ++posts;
  EXPECT_EQ(posts, 2);
  for (uint8_t first : {0, 8}) {
    const uint8_t* fragment = ring.front();
    ASSERT_NE(fragment, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(fragment, fragment + 8), Bytes(8, first));
    ring.pop();
  }
  EXPECT_EQ(ring.front(), nullptr);
  // A discarded partial fragment does not leak into the next one.
  ring.discardPartial();
  ring.write(all.data(), 8);
  ASSERT_NE(ring.front(), nullptr);
  // This would be 16 if the four pending bytes had stayed in the ring.
  EXPECT_EQ(ring.front()[0], 0);
  sem_destroy(&wake);
}

TEST(FragmentRing, DropsAndCountsWhenTheConsumerFallsBehind) {
  FragmentRing ring(4, 2, nullptr);
  const std::vector<uint8_t> bytes = Bytes(14, 1);
  ring.write(bytes.data(), bytes.size());  // two fragments fit; 6 bytes do not
  EXPECT_EQ(ring.droppedBytes(), 6u);
  ASSERT_NE(ring.front(), nullptr);
  // The oldest data is kept and the newest is lost, so the front still starts with the first byte
  // written.
  EXPECT_EQ(ring.front()[0], 1);
  ring.pop();
  ring.pop();
  EXPECT_EQ(ring.front(), nullptr);
  ring.write(bytes.data(), 4);  // room again
  ASSERT_NE(ring.front(), nullptr);
  // The count is a running total; a write that fits leaves it at 6.
  EXPECT_EQ(ring.droppedBytes(), 6u);
}

// Filled in by Count on the IO thread while the test's thread polls it, hence the atomics.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastSize{0};
  std::atomic<uint32_t> lastChannels{0};
  std::atomic<int> order{0};  // first float of the latest fragment
  std::atomic<bool> outOfOrder{false};
};

void Count(void* context, const AudioBufferList* list) {
  auto& seen = *static_cast<Seen*>(context);
  seen.lastSize = list->buffers[0].dataByteSize;
  seen.lastChannels = list->buffers[0].numberChannels;
  float first;
  std::memcpy(&first, list->buffers[0].data, sizeof first);
  // Fragments are numbered from 1 and order starts at 0, so each number must be one above the
  // last. One skipped or repeated fragment sets the flag for good.
  if (static_cast<int>(first) != seen.order + 1) seen.outOfOrder = true;
  seen.order = static_cast<int>(first);
  // Counted last, so a test that sees 40 calls also sees the other fields as the 40th fragment
  // left them.
  seen.calls++;
}

TEST(SerialIOQueue, RunsTheProcOncePerFragmentInOrderUntilDetached) {
  SerialIOQueue queue("org.example.test.system-audio");
  EXPECT_EQ(queue.label(), "org.example.test.system-audio");
  // A fragment is 16 bytes, four floats or two stereo frames. The 64 slots hold all 40 fragments
  // even if the IO thread has not run yet, so none is dropped.
  FragmentRing ring(16, 64, queue.wakeSemaphore());
  Seen seen;
  queue.attach(&ring, 2, &Count, &seen);
  for (int i = 1; i <= 40; ++i) {
    const float fragment[4] = {static_cast<float>(i), 0, 0, 0};
    ring.write(reinterpret_cast<const uint8_t*>(fragment), sizeof fragment);
  }
  // Allows at least 2 seconds in 1 ms sleeps and leaves early once all 40 have arrived.
  for (int spin = 0; spin < 2000 && seen.calls < 40; ++spin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seen.calls, 40);
  EXPECT_FALSE(seen.outOfOrder);
  EXPECT_EQ(seen.lastSize, 16u);
  EXPECT_EQ(seen.lastChannels, 2u);

  // The ring and seen are destroyed before the queue, being declared after it, so the queue has to
  // let go of both first.
  queue.detach();
  const float more[4] = {41, 0, 0, 0};
  ring.write(reinterpret_cast<const uint8_t*>(more), sizeof more);
  // A proc that was still attached would need a moment to run, so the count is checked only after
  // a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen.calls, 40);
}

// XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX in upper-case hexadecimal digits.
bool IsVersion4UUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
  // the variant's leading bits 10 leave only 8, 9, A or B.
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

TEST(PulseDeviceTap, MakesRandomVersion4UUIDs) {
  PulseDeviceTap platform;
  const std::string first = platform.newUUIDString();
  const std::string second = platform.newUUIDString();
  EXPECT_TRUE(IsVersion4UUID(first)) << first;
  EXPECT_TRUE(IsVersion4UUID(second)) << second;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace kavlo::sysaudio::pulse
