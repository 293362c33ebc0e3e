// Each test runs in a fresh working directory of its own, where the client
// store's "data" file lives.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "protocol/src/client/data/data.h"

namespace zarnu_protocol::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterised suite's name holds a "/", which would make the
    // folder a child of one that nothing removes.
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / ("zarnu-store-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    if (init_tables()) {
      auto done = client::data::init();
      ASSERT_TRUE(done.ok()) << done.error().text();
    }
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  virtual bool init_tables() const { return true; }

  // A raw connection, for rows that the store itself would never write.
  zarnu_common::sqlite::Connection raw() {
    auto c = client::data::open();
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  std::uint64_t count(const std::string& table) {
    auto c = raw();
    auto n = c.query_one("SELECT count(*) FROM " + table, {}, [](zarnu_common::sqlite::Row& r) { return r.u64(0); });
    EXPECT_TRUE(n.ok());
    return n.ok() && n->has_value() ? **n : 0;
  }

  std::filesystem::path dir_;

 private:
  std::filesystem::path previous_;
};

template <typename R>
std::string error_text(const R& result) {
  return result.ok() ? std::string("(no error)") : result.error().text();
}

}  // namespace zarnu_protocol::testing
