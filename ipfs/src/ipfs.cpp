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

error::Error error::Error::exited(std::optional<int> status, const std::string& last_line) {
  std::string text = "[E20005] ipfs daemon process ";
  if (!status) {
    text += "ended";
  } else if (*status >= 0) {
    text += "exited with status " + std::to_string(*status);
  } else {
    text += "ended by signal " + std::to_string(-*status);
  }
  text += last_line.empty() ? " without output" : ", its last line: " + last_line;
  return Error(Kind::Exited, std::move(text));
}

error::Error error::Error::no_answer(std::chrono::seconds bound, const std::string& address,
                                     const peer::Error& last_error) {
  return Error(Kind::NoAnswer, "[E20006] ipfs daemon process did not answer at " + address + " within " +
                                   std::to_string(bound.count()) + " s and was killed; last try: " + last_error.text());
}

error::Error error::Error::foreign(const std::string& address, const std::string& answered, const std::string& own) {
  return Error(Kind::Foreign, "[E20007] another ipfs node answers at " + address + ": its peer id is " + answered +
                                  ", the peer id in repo/config is " + own);
}

void daemon::Run::saw_line(const std::string& line, bool is_error) {
  std::lock_guard guard(lock_);
  (is_error ? last_error_ : last_out_) = line;
}

void daemon::Run::output_ended() {
  std::lock_guard guard(lock_);
  --open_streams_;
}

void daemon::Run::ended(std::optional<int> status) {
  std::lock_guard guard(lock_);
  ended_ = true;
  status_ = status;
}

std::string daemon::Run::last_line() const {
  std::lock_guard guard(lock_);
  return last_error_.empty() ? last_out_ : last_error_;
}

bool daemon::Run::output_done() const {
  std::lock_guard guard(lock_);
  return open_streams_ <= 0;
}

bool daemon::Run::has_ended() const {
  std::lock_guard guard(lock_);
  return ended_;
}

std::optional<int> daemon::Run::status() const {
  std::lock_guard guard(lock_);
  return status_;
}

namespace {

// The program and repository, relative to the working directory.
constexpr const char* kProgram = "kubo/ipfs";

// Reaps the child when it ends, notes how it ended and forgets it, so that
// a stop never signals a process that is gone and the next start runs a
// new node.
void reap(std::weak_ptr<daemon::State> weak_state, pid_t pid, std::shared_ptr<daemon::Run> run) {
  zarnu_common::BlockingPool::instance().post_fn([weak_state, pid, run] {
    auto status = process::wait(pid);
    run->ended(status ? std::optional<int>(*status) : std::nullopt);
    auto state = weak_state.lock();
    if (!state) return;
    std::unique_lock guard(state->lock);
    if (state->child && state->child->pid == pid) {
      state->child.reset();
      state->run.reset();
    }
  });
}

// Kills the held child; the reaper then forgets it. Called under the
// state's write lock.
zarnu_common::Status<error::Error> kill_held(daemon::State& state) {
  auto killed = process::kill(*state.child);
  if (!killed) {
    if (killed.error() == ESRCH) {
      state.child.reset();
      state.run.reset();
      return Err(error::Error::not_running());
    }
    return Err(error::Error::io(killed.error()));
  }
  console::log(console::Tag::Ipfs, "Kill process: " + std::to_string(state.child->pid));
  state.child.reset();
  state.run.reset();
  return Unit{};
}

}  // namespace

zarnu_common::Result<daemon::Started, error::Error> daemon::Daemon::start() const {
  std::unique_lock guard(state_->lock);
  // A node that still runs is kept: a second one would only be orphaned.
  if (state_->child && !process::exited(*state_->child)) return Started{state_->child->pid, state_->run};
  // Piped, so that a start that fails can name what the node said last.
  auto child = process::spawn(kProgram, {"--repo-dir", "repo", "daemon"}, process::Streams::Pipe);
  if (!child) return Err(error::Error::io(child.error()));
  console::log(console::Tag::Ipfs, "Start process: " + std::to_string(child->pid));
  auto run = std::make_shared<Run>();
  helper::print_out(std::move(child->out), false, run);
  helper::print_out(std::move(child->err), true, run);
  const pid_t pid = child->pid;
  state_->child = std::move(*child);
  state_->run = run;
  reap(state_, pid, run);
  return Started{pid, run};
}

zarnu_common::Status<error::Error> daemon::Daemon::stop() const {
  std::unique_lock guard(state_->lock);
  if (!state_->child) return Err(error::Error::not_running());
  if (process::exited(*state_->child)) {
    state_->child.reset();
    state_->run.reset();
    return Err(error::Error::not_running());
  }
  return kill_held(*state_);
}

void daemon::Daemon::kill(const Started& node) const {
  std::unique_lock guard(state_->lock);
  if (!state_->child || state_->child->pid != node.pid || process::exited(*state_->child)) return;
  // A failed kill leaves the node held; the next stop reports it.
  (void)kill_held(*state_);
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

void helper::print_out(zarnu_common::FileDescriptor pipe, bool is_error, std::shared_ptr<daemon::Run> run) {
  auto fd = std::make_shared<zarnu_common::FileDescriptor>(std::move(pipe));
  zarnu_common::BlockingPool::instance().post_fn([fd, is_error, run] {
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
      if (run) run->saw_line(line, is_error);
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
    if (run) run->output_ended();
  });
}

}  // namespace zarnu_ipfs
