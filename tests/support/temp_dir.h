// Temporary folders for tests that write files.
#pragma once

#include <string>

namespace kavlo::testing {

// A new empty folder under $TMPDIR (or /tmp), named prefix-XXXXXX; "" when it cannot be made.
// The folders a test binary made are removed when it exits after every test passed; after a
// failure they stay for inspection.
std::string makeTempDir(const std::string& prefix);

}  // namespace kavlo::testing
