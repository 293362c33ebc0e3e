#include "tests/support/ci.h"

#include <cstdlib>
#include <string_view>

namespace zarnu::testing {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace zarnu::testing
