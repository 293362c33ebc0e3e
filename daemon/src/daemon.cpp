#include "daemon/src/daemon.h"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <exception>

#include "common/src/console.h"
#include "common/src/debug_text.h"

namespace zarnu::daemon {

namespace asio = boost::asio;
namespace console = zarnu_common::console;
using zarnu_common::commands::Output;
using zarnu_common::commands::Param;

std::string Failure::debug() const { return zarnu_common::debug::wrapped("Failure", text_); }

namespace {

// The text of what a command threw. A cancellation goes on up instead:
// the caller went away and the run was cancelled, so nobody is left to
// answer, and the second line is not written.
std::string failure_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const asio::multiple_exceptions& e) {
    // Both waits of an `||` failed, as both do when the call is cancelled:
    // the first tells what happened.
    if (!e.first_exception()) return e.what();
    return failure_text(e.first_exception());
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

asio::awaitable<std::unique_ptr<Output>> Daemon::execute_command(std::string_view name,
                                                                 std::unique_ptr<Param> param) const {
  console::log(console::Tag::Daemon, "Command: " + std::string(name) +
                                         "   Param: " + (param ? "Some(" + param->debug() + ")" : std::string("None")));
  std::unique_ptr<Output> output;
  try {
    auto result = co_await commands_.execute(name, param.get());
    if (result) {
      output = std::move(*result);
    } else {
      output = std::make_unique<Failure>(result.error().text());
    }
  } catch (const std::exception&) {
    // A command that throws, unless cancelled, is a fault of ours; the
    // caller still gets an answer and the daemon goes on.
    output = std::make_unique<Failure>(failure_text(std::current_exception()));
  }
  console::log(console::Tag::Daemon, "Command: " + std::string(name) + "   Output: " + output->debug());
  co_return output;
}

asio::awaitable<Daemon> DaemonBuilder::build() && {
  // Start-up always sets every part; an incomplete builder is a programming
  // error and stops the process where it meets the missing part.
  zarnu_common::commands::Commands commands;
  if (!ipfs_) std::abort();
  co_await ipfs_->register_commands(commands);
  ipfs_.reset();
  if (!protocol_) std::abort();
  co_await protocol_->register_commands(commands);
  protocol_.reset();
  if (!webdav_) std::abort();
  co_await webdav_->register_commands(commands);
  webdav_.reset();
  if (!port_) std::abort();
  co_return Daemon(std::move(commands), *port_);
}

}  // namespace zarnu::daemon
