// The shared PulseAudio connection against the private server (PULSE_SERVER; default sink
// kavlo_out, default source kavlo_mic.monitor) and against a socket where nothing listens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/pulse/pulse_connection.h"
#include "pulse_private_server.h"
#include "test_env.h"

namespace kavlo::pulse {
namespace {

TEST(PulseConnection, ConnectsAndReadsTheServerDefaults) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the private server";
  Connection connection;
  ConnectOptions options;
  options.clientName = "kavlo-connection-test";
  ASSERT_EQ(connection.connect(options), 0);
  EXPECT_TRUE(connection.connected());
  EXPECT_EQ(connection.connect(options), 0);  // already connected

  ServerInfo server;
  ASSERT_EQ(connection.serverInfo(server), 0);
  EXPECT_EQ(server.defaultSinkName, "kavlo_out");
  EXPECT_EQ(server.defaultSourceName, "kavlo_mic.monitor");

  SinkInfo sink;
  ASSERT_EQ(connection.defaultSink(sink), 0);
  EXPECT_EQ(sink.name, "kavlo_out");
  EXPECT_EQ(sink.monitorSourceName, "kavlo_out.monitor");
  EXPECT_EQ(sink.sampleRate, 48000u);
  EXPECT_EQ(sink.channels, 2);
  SinkInfo byIndex;
  ASSERT_EQ(connection.sinkByIndex(sink.index, byIndex), 0);
  EXPECT_EQ(byIndex.name, "kavlo_out");

  SourceInfo source;
  ASSERT_EQ(connection.defaultSource(source), 0);
  EXPECT_EQ(source.name, "kavlo_mic.monitor");
  EXPECT_TRUE(source.isMonitor());

  SinkInfo missing;
  EXPECT_EQ(connection.sinkByName("no_such_sink", missing), PA_ERR_NOENTITY);

  connection.disconnect();
  EXPECT_FALSE(connection.connected());
  EXPECT_EQ(connection.serverInfo(server), PA_ERR_BADSTATE);
  // A second connection after a disconnect works as the first.
  ASSERT_EQ(connection.connect(options), 0);
  EXPECT_EQ(connection.serverInfo(server), 0);
}

TEST(PulseConnection, FailsWithoutAServerAndNeverStartsOne) {
  const std::string dir = kavlo::testing::makeTempDir("kavlo-no-pulse");
  Connection connection;
  ConnectOptions options;
  options.server = "unix:" + dir + "/native";
  const int error = connection.connect(options);
  EXPECT_EQ(error, PA_ERR_CONNECTIONREFUSED);
  EXPECT_FALSE(connection.connected());
  EXPECT_EQ(ErrorText(error), "Connection refused");
  EXPECT_EQ(ErrorText(0), "OK");
}

// Polls until done() or the timeout; true when done() became true.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(PulseConnection, AKeptConnectionComesBackAfterTheServerRestarts) {
  kavlo::testing::PrivatePulseServer server({"kavlo_out"});
  ASSERT_TRUE(server.start());
  Connection connection;
  ConnectOptions options;
  options.server = server.address();
  ASSERT_EQ(connection.connect(options), 0);
  std::atomic<int> lost{0};
  std::atomic<int> restored{0};
  ReconnectHooks hooks;
  hooks.lost = [&] { ++lost; };
  hooks.restored = [&] {
    // The hook sees the new context ready (loop thread, lock held).
    if (pa_context_get_state(connection.context()) == PA_CONTEXT_READY) ++restored;
  };
  connection.keepConnected(hooks);

  for (int round = 1; round <= 2; ++round) {
    server.kill();
    EXPECT_TRUE(Eventually([&] { return lost == round; }, std::chrono::seconds(5))) << round;
    EXPECT_FALSE(connection.connected());
    ServerInfo info;
    EXPECT_NE(connection.serverInfo(info), 0);  // a dead context fails cleanly
    // Down for longer than the longest wait: attempts keep failing meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(restored, round - 1);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(Eventually([&] { return restored == round; }, std::chrono::seconds(5))) << round;
    EXPECT_EQ(connection.reconnections(), static_cast<uint64_t>(round));
    ASSERT_TRUE(connection.connected());
    ASSERT_EQ(connection.serverInfo(info), 0);
    EXPECT_EQ(info.defaultSinkName, "kavlo_out");
  }
  // A server that is down when the connection is dropped does not hold the disconnect up.
  server.kill();
  connection.disconnect();
  EXPECT_FALSE(connection.connected());
}

TEST(PulseConnection, WritesNoCookieAndStillConnectsByPeerCredentials) {
  // A server that requires authentication (no anonymous access), and a client home without any
  // cookie: the connection is admitted by the client's user, and no cookie file appears.
  kavlo::testing::PrivatePulseServer server({"kavlo_out"}, /*anonymous=*/false);
  ASSERT_TRUE(server.start());
  const std::string home = kavlo::testing::makeTempDir("kavlo-fresh-home");
  const std::string previousHome = kavlo::testing::envOr("HOME");
  const std::string previousConfig = kavlo::testing::envOr("XDG_CONFIG_HOME");
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("PULSE_COOKIE");
  EXPECT_FALSE(DefaultCookieFileExists());
  {
    Connection connection;
    ConnectOptions options;
    options.server = server.address();
    EXPECT_EQ(connection.connect(options), 0);
    ServerInfo info;
    EXPECT_EQ(connection.serverInfo(info), 0);
  }
  setenv("HOME", previousHome.c_str(), 1);
  if (!previousConfig.empty()) setenv("XDG_CONFIG_HOME", previousConfig.c_str(), 1);
  EXPECT_EQ(kavlo::testing::runCommand("find '" + home + "' -mindepth 1").output, "");

  // Where the user has a cookie, it is the one used (and left as it is).
  const std::string withCookie = kavlo::testing::makeTempDir("kavlo-cookie-home");
  kavlo::testing::runCommand("mkdir -p '" + withCookie + "/.config/pulse' && head -c 256 " +
                             "/dev/urandom > '" + withCookie + "/.config/pulse/cookie'");
  setenv("HOME", withCookie.c_str(), 1);
  EXPECT_TRUE(DefaultCookieFileExists());
  setenv("HOME", previousHome.c_str(), 1);
}

}  // namespace
}  // namespace kavlo::pulse
