// The end-to-end tests start the programs under test with the project's one child-process
// launcher (common/process/child_process.h): ChildProcess starts an executable the way the host
// application does and lets a test talk to it line by line. The defaults suit a test: the child
// shares the test's process group and is killed (SIGKILL) and reaped when its ChildProcess goes
// away, so a failing test leaves nothing behind.
#pragma once

#include "common/process/child_process.h"

namespace kavlo::testing {

using kavlo::common::ChildProcess;
using kavlo::common::ExitStatus;
using kavlo::common::LaunchOptions;
using kavlo::common::Seconds;

}  // namespace kavlo::testing
