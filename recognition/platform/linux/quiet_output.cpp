#include "recognition/platform/linux/quiet_output.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/ffmpeg/library_setup.h"
#include "common/pulse/pulse_connection.h"

namespace kavlo::recognition {

void silenceStandardError() {
  kavlo::pulse::SilenceLibraryLog();
  kavlo::ffmpeg::silenceLibraryLogging();
  // Whatever else a library might print (a failed assertion's text, a warning that bypasses its
  // log switch) must not reach the host either.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  if (null != STDERR_FILENO) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

}  // namespace kavlo::recognition
