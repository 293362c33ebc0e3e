// Acting as another account of the machine, for tests of whom our servers
// serve: a client in a child process that runs as another uid, and the
// credentials a child takes on before it runs a program.
//
// Only root can take on another uid: a test that needs to starts with
// ZARNU_REQUIRE_ROOT(), which skips it elsewhere ("needs root: ...") and
// fails it instead when CI=true.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/src/file_descriptor.h"
#include "tests/support/ci.h"

namespace zarnu::testing {

// An account that owns nothing of the tests.
inline constexpr uid_t kNobody = 65534;

// Why this process cannot act as another uid, or nothing when it can.
std::optional<std::string> other_users_unavailable();

#define ZARNU_REQUIRE_ROOT()                                                 \
  do {                                                                       \
    if (auto zarnu_root_why = ::zarnu::testing::other_users_unavailable()) { \
      if (::zarnu::testing::running_in_ci()) {                               \
        FAIL() << "needs root: " << *zarnu_root_why;                         \
      }                                                                      \
      GTEST_SKIP() << "needs root: " << *zarnu_root_why;                     \
    }                                                                        \
  } while (false)

// Takes on `uid` as user and group, without supplementary groups. For a
// child between fork and exec: only system calls, no allocation and no
// lock, so it is safe in a child of a process with other threads. False
// when the kernel refused.
bool become_user(uid_t uid);

struct OtherUserExchange {
  // 0: it connected and read to the end; 2: it could not become the user;
  // 3: it could not connect; -1: it did not end (killed after a minute).
  int status = -1;
  // Everything the server sent until it ended the connection.
  std::string received;
};

// From a child process running as `uid`: connects to 127.0.0.1:`port`,
// sends `request` and reads until the server ends the connection (the
// server's answer to a request served on a kept connection never ends).
OtherUserExchange exchange_as(uid_t uid, std::uint16_t port, const std::string& request);

// A server of another account: a child process running as `uid` that
// listens on `address` ("127.0.0.1" or "::1") at `port`, with address
// reuse as any program may ask, takes every connection and keeps what it
// reads from them, until it is ended.
class ListenerAs {
 public:
  ListenerAs(uid_t uid, const std::string& address, std::uint16_t port);
  ~ListenerAs();
  ListenerAs(const ListenerAs&) = delete;
  ListenerAs& operator=(const ListenerAs&) = delete;

  // 0 once it listens, or the errno of its bind or listen (the child has
  // then ended); -1 when it could not become the user or did not say.
  int error() const { return error_; }
  // Ends it: every byte that reached it on its connections, those it had
  // not taken yet included.
  std::string end();

 private:
  pid_t pid_ = -1;
  zarnu_common::FileDescriptor control_;
  zarnu_common::FileDescriptor from_child_;
  int error_ = -1;
};

// Whether a child process running as `uid` can open each of `paths` for
// reading (a folder as much as a file).
std::vector<bool> openable_as(uid_t uid, const std::vector<std::string>& paths);

}  // namespace zarnu::testing
