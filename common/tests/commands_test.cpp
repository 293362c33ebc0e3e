/*
 * Checks how Commands finds a command by name and passes it a parameter, and how a plain success
 * is written. Each registered command answers with its own error text, so the text that comes back
 * tells which one ran, or that none did.
 */
#include "common/src/commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/src/params.h"
#include "common/src/runtime.h"

namespace zarnu_common::commands {
namespace {

namespace asio = boost::asio;

class Named final : public Command {
 public:
  Named(std::string name, std::string answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string_view name() const override { return name_; }
  asio::awaitable<CommandResult> execute(const Param* param) const override {
    // A null pointer and a parameter of another type both end here, as the last two expectations
    // of the lookup test show.
    if (param_as<params::FilesLs>(param) == nullptr) co_return Err(Error::unexpected_param());
    co_return Err(Error::message(answer_));
  }

 private:
  std::string name_, answer_;
};

TEST(Commands, LookupIsExactAndLaterRegistrationWins) {
  Runtime runtime(2);
  Commands commands;
  auto run = [&](auto awaitable) {
    return asio::co_spawn(runtime.executor(), std::move(awaitable), asio::use_future).get();
  };
  // The error text of a run (every run here fails).
  auto failure = [&](std::string_view name, const Param* param) {
    // The closure is a temporary that the coroutine still refers to; it lives long enough because
    // run blocks on get() within the same full expression.
    return run([&]() -> asio::awaitable<std::string> {
      auto result = co_await commands.execute(name, param);
      co_return result ? std::string("no error") : result.error().text();
    }());
  };
  params::FilesLs ls;
  params::FilesRm rm;

  EXPECT_EQ(failure("files_ls", &ls), "[E00000] unexpected command");

  run(commands.add(std::make_unique<Named>("files_ls", "first")));
  run(commands.add(std::make_unique<Named>("files_ls", "second")));
  // The second registration replaced the first, so the name is listed once.
  EXPECT_EQ(run(commands.names()), std::vector<std::string>{"files_ls"});
  EXPECT_EQ(failure("files_ls", &ls), "second");
  EXPECT_EQ(failure("Files_ls", &ls), "[E00000] unexpected command");
  EXPECT_EQ(failure("files_ls", &rm), "[E00001] unexpected param");
  EXPECT_EQ(failure("files_ls", nullptr), "[E00001] unexpected param");
}

TEST(Outputs, TaggedForms) {
  EXPECT_EQ(write_output(Success()), R"({"Success":null})");
  EXPECT_EQ(Success().debug(), "Success");
}

}  // namespace
}  // namespace zarnu_common::commands
