// Whether the tests run in CI, where a missing capability (root, network
// namespaces) fails a test that needs it instead of skipping it.
#pragma once

namespace zarnu::testing {

// True when CI=true.
bool running_in_ci();

}  // namespace zarnu::testing
