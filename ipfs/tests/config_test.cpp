/*
 * Exercises the functions that read and rewrite a node's JSON configuration, against real files on
 * disk. A fixture gives each test a directory of its own; a test writes a text there, calls one of
 * the functions with the path, and compares the value, the error text or the bytes left in the
 * file. The rewrite is checked most closely: its exact output, the file's mode, what becomes of
 * its temporary name, and that a refused input stays as it was. The readers are driven by tables
 * that pair a small document with the expected address, id or error.
 */
#include "ipfs/src/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/src/file_descriptor.h"
#include "tests/support/build_paths.h"
#include "tests/support/file_content.h"

namespace zarnu_ipfs::config {
namespace {

namespace fs = std::filesystem;
using zarnu::testing::read_file;
using zarnu::testing::write_file;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep test processes that run at the same time
    // out of each other's directories.
    dir_ = fs::temp_directory_path() / ("zarnu-ipfs-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run leaves its directory behind and process ids come round again, so the directory
    // is emptied before use.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the path is set here. The file does not exist until a test writes it, which the
    // missing-file test relies on.
    path_ = (dir_ / "config").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text) { write_file(path_, text); }
  std::string contents() const { return read_file(path_); }

  fs::path dir_;
  std::string path_;
};

std::string fixture() { return read_file(zarnu_build::source_path("ipfs/tests/data/kubo_config.json")); }

// Sorted keys at every level (upper case before lower case), two blanks,
// the four swarm addresses, a Network object of exactly four members,
// numbers as read, strings escaped as the format requires, no final line
// feed.
constexpr const char* kRewritten = R"({
  "Addresses": {
    "API": "/ip4/127.0.0.1/tcp/5001",
    "Announce": [],
    "Gateway": "/ip4/127.0.0.1/tcp/8080",
    "Swarm": [
      "/ip4/0.0.0.0/udp/4001/quic-v1",
      "/ip4/0.0.0.0/udp/4001/quic-v1/webtransport",
      "/ip6/::/udp/4001/quic-v1",
      "/ip6/::/udp/4001/quic-v1/webtransport"
    ]
  },
  "Bootstrap": [
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
    "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ"
  ],
  "Datastore": {
    "Big": 18446744073709551615,
    "BloomFilterSize": 0,
    "GCPeriod": "1h",
    "Negative": -9223372036854775808,
    "Ratio": 0.25,
    "StorageGCWatermark": 90,
    "StorageMax": "10GB"
  },
  "Identity": {
    "PeerID": "12D3KooWLHGjvRaz2GWjsyCeKs1nr2hmTUyrvKoXUoFSuyQm1qvT",
    "PrivKey": "CAESQKjXK5d/test+key=="
  },
  "Swarm": {
    "ConnMgr": {},
    "Transports": {
      "Network": {
        "QUIC": true,
        "Relay": false,
        "TCP": false,
        "Websocket": false
      },
      "Security": {}
    }
  },
  "Text": "café \"quoted\" back\\slash \t tab \u0001 ctrl / slash",
  "Zed": [
    true,
    false,
    {}
  ],
  "aLower": null
})";

TEST_F(ConfigFile, SetupRewritesKubosFileExactlyAndKeepsItsMode) {
  write(fixture());
  // Not the mode the rewrite's own temporary file is made with.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(setup(path_));
  EXPECT_EQ(contents(), kRewritten);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits with setuid, setgid
  // and sticky, so a regular file of mode 0100640 compares as 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A second rewrite of its own output changes nothing.
  ASSERT_TRUE(setup(path_));
  EXPECT_EQ(contents(), kRewritten);
}

// The rewrite holds the node's private key: it goes into a file made
// afresh, never through what lies at the temporary name (a link, or a file
// that another handle may hold open, left by a rewrite cut short), and
// never through a link in place of the file.
TEST_F(ConfigFile, SetupWritesTheKeyOnlyIntoAFileOfItsOwn) {
  const fs::path elsewhere = dir_ / "elsewhere";
  const std::string temporary = path_ + ".zarnu-tmp";
  // The second pass can make its plain file at the temporary name because the first pass ends with
  // that name gone.
  for (const bool link : {true, false}) {
    write(fixture());
    write_file(elsewhere, "not the node's");
    const std::string left = "left by a rewrite cut short";
    if (link) {
      fs::create_symlink(elsewhere, temporary);
    } else {
      write_file(temporary, left);
    }
    // A handle that was opened on what lay there before.
    zarnu_common::FileDescriptor held(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
    // In the link pass this open follows the link, so the handle refers to "elsewhere"; in the
    // other pass it refers to the leftover file itself.
    ASSERT_TRUE(held);
    ASSERT_TRUE(setup(path_)) << link;
    EXPECT_EQ(contents(), kRewritten) << link;
    EXPECT_EQ(read_file(elsewhere), "not the node's") << link;
    std::string seen(4096, '\0');
    // The handle stays on the file it was opened on even after the name is removed or replaced.
    // Had the rewrite written through the old name, the new configuration, private key included,
    // would be read here.
    const ssize_t n = ::pread(held.get(), seen.data(), seen.size(), 0);
    ASSERT_GE(n, 0);
    seen.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(seen, link ? "not the node's" : left) << link;
    // symlink_status looks at the name itself. Plain exists() follows links and would miss one
    // left behind whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << link;
  }

  // The name must be free first, as create_symlink fails on an existing one.
  fs::remove(path_);
  write_file(elsewhere, fixture());
  fs::create_symlink(elsewhere, path_);
  const auto result = setup(path_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::Io);
  // The link's target holds a valid configuration, so the refusal comes from the link and not from
  // the content.
  EXPECT_EQ(read_file(elsewhere), fixture());
  EXPECT_TRUE(fs::is_symlink(path_));
}

TEST_F(ConfigFile, SetupLeavesTheFileUntouchedWhenAPathIsMissing) {
  // In turn: no Addresses.Swarm, no Swarm.Transports, a Transports that is a number, and an
  // Addresses that is an array. A value of the wrong type counts as missing.
  const char* cases[] = {
      R"({"Addresses": {"API": "/ip4/127.0.0.1/tcp/5001"}, "Swarm": {"Transports": {"Network": {}}}})",
      R"({"Addresses": {"Swarm": []}, "Swarm": {"ConnMgr": {}}})",
      R"({"Addresses": {"Swarm": []}, "Swarm": {"Transports": 3}})",
      R"({"Addresses": [], "Swarm": {"Transports": {"Network": {}}}})",
  };
  for (const char* text : cases) {
    write(text);
    auto result = setup(path_);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().text(), "[E20102] expected some value") << text;
    EXPECT_EQ(result.error().kind(), Error::Kind::NoValue);
    // The second and third cases have a usable Addresses.Swarm and fail only at Transports, so
    // this also shows that no half-made change reaches the file.
    EXPECT_EQ(contents(), text);
  }
}

TEST_F(ConfigFile, RepeatedKeysKeepTheirLastValue) {
  write(R"({"Addresses": {"API": "/ip4/1.1.1.1/tcp/1", "API": "/ip4/127.0.0.1/tcp/5002"}})");
  auto api = addresses_api(path_);
  ASSERT_TRUE(api) << api.error().text();
  EXPECT_EQ(api->to_string(), "/ip4/127.0.0.1/tcp/5002");
}

TEST_F(ConfigFile, ApiAddressCases) {
  struct Case {
    const char* file;
    const char* expected;  // the address, or the error text
    bool ok;
  };
  // An API value that is absent or no string gives E20102; a string that does not parse as a
  // multiaddress gives E20103 with the parser's reason.
  const Case cases[] = {
      {R"({"Addresses": {"API": "/ip4/127.0.0.1/tcp/5001"}})", "/ip4/127.0.0.1/tcp/5001", true},
      {R"({"Addresses": {"API": "/ip6/::1/tcp/5001"}})", "/ip6/::1/tcp/5001", true},
      {R"({"Addresses": {"API": ["/ip4/127.0.0.1/tcp/5001"]}})", "[E20102] expected some value", false},
      {R"({"Addresses": {}})", "[E20102] expected some value", false},
      {R"({"Addresses": "x"})", "[E20102] expected some value", false},
      {R"({"Addresses": {"API": "/ip4/127.0.0.1/tcpx/5001"}})", "[E20103] unknown protocol string: tcpx", false},
      {R"({"Addresses": {"API": "ip4/127.0.0.1"}})", "[E20103] invalid multiaddr", false},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto api = addresses_api(path_);
    if (c.ok) {
      ASSERT_TRUE(api) << c.file << ": " << api.error().text();
      EXPECT_EQ(api->to_string(), c.expected);
    } else {
      ASSERT_FALSE(api) << c.file;
      EXPECT_EQ(api.error().text(), c.expected) << c.file;
    }
  }
}

TEST_F(ConfigFile, IdentityPeerIdCases) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Identity": {"PeerID": "12D3KooWabc", "PrivKey": "CAESQ"}})", "12D3KooWabc"},
      {R"({"Identity": {"PrivKey": "CAESQ"}})", "[E20102] expected some value"},
      {R"({"Identity": {"PeerID": 7}})", "[E20102] expected some value"},
      {R"({"Identity": "12D3KooWabc"})", "[E20102] expected some value"},
  };
  for (const auto& [file, expected] : cases) {
    write(file);
    auto id = identity_peer_id(path_);
    // Success and failure are folded into one string, so a single column of the table can hold
    // either the id or the error text.
    EXPECT_EQ(id ? *id : id.error().text(), expected) << file;
  }
}

TEST_F(ConfigFile, BootstrapKeepsValidAddressesInOrder) {
  // Of the five entries, the unparsable string, the number and the null are skipped without an
  // error, and the two addresses keep their order.
  write(R"({"Bootstrap": ["not an address", 7, "/ip4/10.0.0.1/tcp/4001", null, "/ip4/10.0.0.2/udp/4001/quic-v1"]})");
  auto list = bootstraps(path_);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].to_string(), "/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ((*list)[1].to_string(), "/ip4/10.0.0.2/udp/4001/quic-v1");

  // An empty array is a valid, empty list, unlike the absent or mistyped values below, which are
  // errors.
  write(R"({"Bootstrap": []})");
  ASSERT_TRUE(bootstraps(path_));
  EXPECT_TRUE(bootstraps(path_)->empty());

  for (const char* text : {R"({"Bootstrap": null})", R"({})", R"({"Bootstrap": "/ip4/10.0.0.1/tcp/1"})"}) {
    write(text);
    auto missing = bootstraps(path_);
    ASSERT_FALSE(missing) << text;
    EXPECT_EQ(missing.error().text(), "[E20102] expected some value") << text;
  }
}

TEST_F(ConfigFile, MissingFileAndTrailingCharacters) {
  const std::string missing_text = "[E20100] No such file or directory (os error 2)";
  EXPECT_EQ(setup(path_).error().text(), missing_text);
  EXPECT_EQ(addresses_api(path_).error().text(), missing_text);
  EXPECT_EQ(bootstraps(path_).error().text(), missing_text);
  EXPECT_EQ(identity_peer_id(path_).error().text(), missing_text);
  // The failed setup must not have created the file either.
  EXPECT_FALSE(fs::exists(path_));

  write("{\"Bootstrap\": []}\n  x");
  auto trailing = bootstraps(path_);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind(), Error::Kind::Json);
  EXPECT_EQ(trailing.error().text(), "[E20101] trailing characters at line 2 column 3");
  EXPECT_EQ(setup(path_).error().text(), "[E20101] trailing characters at line 2 column 3");

  // Blanks, tabs and line feeds after the document are no trailing characters.
  write("{\"Bootstrap\": []}\n \t\n");
  EXPECT_TRUE(bootstraps(path_));
}

}  // namespace
}  // namespace zarnu_ipfs::config
