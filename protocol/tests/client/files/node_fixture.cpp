/*
 * Keeps one node, its temporary folder and a runtime in statics that the tests of a suite share.
 * Set-up builds the folder first because the node runs in it, and a handle gets its API peer from
 * the config in the node's repository.
 */
#include "protocol/tests/client/files/node_fixture.h"

namespace zarnu_protocol::client::files::testing {

std::unique_ptr<zarnu_kubo::testing::TempDir> NodeFixture::dir_;
std::unique_ptr<zarnu_kubo::testing::Node> NodeFixture::node_;
std::unique_ptr<zarnu_common::Runtime> NodeFixture::runtime_;

void NodeFixture::SetUpTestSuite() {
  runtime_ = std::make_unique<zarnu_common::Runtime>(2);
  dir_ = std::make_unique<zarnu_kubo::testing::TempDir>();
  node_ = std::make_unique<zarnu_kubo::testing::Node>(dir_->path());
  node_->start();
}

void NodeFixture::TearDownTestSuite() {
  // The reverse of set-up: the node goes before the folder it lives in.
  node_.reset();
  dir_.reset();
  runtime_.reset();
}

void NodeFixture::restart_node() { node_->start(); }

zarnu_ipfs::Ipfs NodeFixture::connected_ipfs() {
  auto ipfs = zarnu_ipfs::IpfsBuilder().build();
  auto peer = zarnu_ipfs::peer::Peer::make((node_->repo() / "config").string());
  if (!peer) throw std::runtime_error(peer.error().text());
  std::unique_lock guard(ipfs.slot()->lock);
  ipfs.slot()->peer = std::move(*peer);
  return ipfs;
}

}  // namespace zarnu_protocol::client::files::testing
