// A files API on a fresh client store in a temporary working directory,
// over the suite's Kubo-compatible node.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/version.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/files/files.h"
#include "protocol/tests/client/files/node_fixture.h"

namespace zarnu_protocol::client::files::testing {

// Waits for a state the code under test reaches by itself; false after a
// long failsafe.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class FilesFixture : public NodeFixture {
 protected:
  void SetUp() override {
    work_ = std::make_unique<zarnu_kubo::testing::TempDir>();
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(work_->path());
    ASSERT_TRUE(data::init());
  }
  void TearDown() override {
    // Chunk writes and fetches ahead that outlived their callers end with
    // their test: they hold node clients whose kept connections may belong
    // to a runtime that ends before theirs would.
    EXPECT_TRUE(eventually([] { return content::running_in_background() == 0; }));
    std::filesystem::current_path(previous_);
  }

  std::filesystem::path local(const std::string& name) const { return work_->path() / name; }

  static std::optional<data::Entry> entry_at(const std::string& path) {
    auto found = entries::find(path);
    if (!found) throw std::runtime_error(found.error().text());
    return found->entry;
  }
  static data::Version current_version(std::uint64_t eid) {
    auto version = data::version::select_current(eid);
    if (!version || !*version) throw std::runtime_error("no current version");
    return **version;
  }

  // Every version of an entry (the query of the version listing).
  static std::vector<data::Version> versions_of(std::uint64_t eid) {
    auto versions = data::run<std::vector<data::Version>>([&](zarnu_common::sqlite::Connection& c) {
      return c.query_all("SELECT vid, eid, cid, key, size, aid, timestamp FROM client_version WHERE eid = ?", {eid},
                         data::Version::from_row);
    });
    if (!versions) throw std::runtime_error(versions.error().text());
    return *versions;
  }

  // The text of a failed result.
  template <typename T>
  static std::string failure(const Result<T>& result) {
    return result ? std::string("no failure") : result.error().text();
  }

  Files files_{connected_ipfs()};

 private:
  std::unique_ptr<zarnu_kubo::testing::TempDir> work_;
  std::filesystem::path previous_;
};

}  // namespace zarnu_protocol::client::files::testing
