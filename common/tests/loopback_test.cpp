#include "common/src/loopback.h"

#include <gtest/gtest.h>

namespace zarnu_common::loopback {
namespace {

TEST(Loopback, AuthoritiesAndOrigins) {
  struct Case {
    const char* value;
    bool authority;  // as a Host
    bool origin;     // as an Origin
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, false},
      {"127.0.0.1", true, false},
      {"LocalHost:8080", true, false},
      {"[::1]:8080", true, false},
      {"[::1]", true, false},
      {"127.0.0.1:8081", false, false},
      {"evil.example:8080", false, false},
      {"127.0.0.1.evil.example:8080", false, false},
      {"http://127.0.0.1:8080", false, true},
      {"HTTPS://localhost:8080", false, true},
      {"http://[::1]:8080/page", false, true},
      {"http://127.0.0.1:9", false, false},
      // Without a port an origin is on its scheme's own port, not ours.
      {"http://localhost", false, false},
      {"http://127.0.0.1/page", false, false},
      {"https://[::1]", false, false},
      {"http://evil.example", false, false},
      {"null", false, false},
      {"file://", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_authority(c.value, 8080), c.authority) << c.value;
    EXPECT_EQ(local_origin(c.value, 8080), c.origin) << c.value;
  }
  EXPECT_TRUE(local_origin("http://localhost", 80));
  EXPECT_TRUE(local_origin("https://127.0.0.1", 443));
  EXPECT_FALSE(local_origin("https://127.0.0.1", 80));
}

}  // namespace
}  // namespace zarnu_common::loopback
