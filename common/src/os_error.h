// Operating-system error texts in the daemon's form: the system's
// description, then " (os error N)".
#pragma once

#include <string>

namespace zarnu_common {

std::string os_error_text(int error_number);

}  // namespace zarnu_common
