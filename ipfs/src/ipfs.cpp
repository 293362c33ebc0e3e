#include "ipfs/src/ipfs.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/src/blocking_pool.h"
#include "common/src/console.h"
#include "common/src/os_error.h"
#include "common/src/utf8.h"
#include "ipfs/src/commands.h"

namespace zarnu_ipfs {

namespace console = zarnu_common::console;
using zarnu_common::Err;
using zarnu_common::Unit;

error::Error error::Error::io(int error_number) {
  return Error(Kind::Io, "[E20000] " + zarnu_common::os_error_text(error_number));
}

namespace {

// The program and repository, relative to the working directory.
constexpr const char* kProgram = "kubo/ipfs";

// Reaps the child when it ends and forgets it, so that a stop never
// signals a process that is gone.
void reap(std::weak_ptr<daemon::State> weak_state, pid_t pid) {
  zarnu_common::BlockingPool::instance().post_fn([weak_state, pid] {
    (void)process::wait(pid);
    auto state = weak_state.lock();
    if (!state) return;
    std::unique_lock guard(state->lock);
    if (state->child && state->child->pid == pid) state->child.reset();
  });
}

}  // namespace

zarnu_common::Status<error::Error> daemon::Daemon::start() const {
  std::unique_lock guard(state_->lock);
  // A node that still runs is kept: a second one would only be orphaned.
  if (state_->child && !process::exited(*state_->child)) return Unit{};
  auto child = process::spawn(kProgram, {"--repo-dir", "repo", "daemon"}, process::Streams::Inherit);
  if (!child) return Err(error::Error::io(child.error()));
  console::log(console::Tag::Ipfs, "Start process: " + std::to_string(child->pid));
  const pid_t pid = child->pid;
  state_->child = std::move(*child);
  reap(state_, pid);
  return Unit{};
}

zarnu_common::Status<error::Error> daemon::Daemon::stop() const {
  std::unique_lock guard(state_->lock);
  if (!state_->child) return Err(error::Error::not_running());
  if (process::exited(*state_->child)) {
    state_->child.reset();
    return Err(error::Error::not_running());
  }
  auto killed = process::kill(*state_->child);
  if (!killed) {
    if (killed.error() == ESRCH) {
      state_->child.reset();
      return Err(error::Error::not_running());
    }
    return Err(error::Error::io(killed.error()));
  }
  console::log(console::Tag::Ipfs, "Kill process: " + std::to_string(state_->child->pid));
  state_->child.reset();
  return Unit{};
}

zarnu_common::Result<peer::Peer, error::Error> Ipfs::peer() const {
  std::shared_lock guard(slot_->lock);
  if (!slot_->peer) return Err(error::Error::not_started());
  return *slot_->peer;
}

boost::asio::awaitable<void> Ipfs::register_commands(const zarnu_common::commands::Commands& commands) const {
  co_await commands.add(std::make_unique<commands::init::Init>());
  co_await commands.add(std::make_unique<commands::daemon_start::DaemonStart>(daemon_, slot_));
  co_await commands.add(std::make_unique<commands::daemon_stop::DaemonStop>(daemon_, slot_));
}

void helper::print_out(zarnu_common::FileDescriptor pipe, bool is_error) {
  auto fd = std::make_shared<zarnu_common::FileDescriptor>(std::move(pipe));
  zarnu_common::BlockingPool::instance().post_fn([fd, is_error] {
    // Lines longer than this are shown in pieces rather than held whole.
    constexpr std::size_t kLongestLine = 64 * 1024;
    std::string pending;
    bool printing = true;
    char buf[8192];
    auto emit = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // After a line that is not text, nothing more is shown, but the pipe
      // is still drained so that the child never blocks on a full pipe.
      if (!printing || !zarnu_common::utf8::valid(line)) {
        printing = false;
        return;
      }
      if (is_error) {
        console::alarm(console::Tag::Ipfs, line);
      } else {
        console::log(console::Tag::Ipfs, line);
      }
    };
    while (true) {
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        emit(pending.substr(start, end - start));
      }
      pending.erase(0, start);
      if (pending.size() > kLongestLine) {
        // Not through a character: a piece that is not text ends the output.
        const std::size_t cut = zarnu_common::utf8::complete_prefix(pending);
        emit(pending.substr(0, cut));
        pending.erase(0, cut);
      }
    }
    if (!pending.empty()) emit(pending);
  });
}

}  // namespace zarnu_ipfs
