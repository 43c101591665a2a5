// The shared PulseAudio connection against the private server (PULSE_SERVER; default sink
// kavlo_out, default source kavlo_mic.monitor) and against a socket where nothing listens.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/pulse/pulse_connection.h"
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

}  // namespace
}  // namespace kavlo::pulse
