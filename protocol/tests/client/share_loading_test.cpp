// Loading a share and asking its keeper, against the keeper's Handler
// behind our swarm, each keeper with a Kubo-compatible node of its own and
// the client with one more, all in one local network (IPFS_LOCAL_NETWORK)
// and in a network namespace of the test's own (connections send mDNS).
// The test writes the client_share and client_identity rows; keepers
// answer as the handler does, or as a test scripts them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/src/random.h"
#include "libp2p/src/base58.h"
#include "protocol/src/client/client.h"
#include "protocol/src/client/helper/helper.h"
#include "protocol/src/keeper/data/data.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/tests/client/connection/connection_site.h"
#include "protocol/tests/client/data/store_fixture.h"
#include "protocol/tests/p2p/rr_node.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu_protocol::client::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using connection::testing::Site;
using keeper::handler::Handler;
using p2p::InboundRequest;
using p2p::Request;
using p2p::Response;
using p2p::testing::RrNode;
using Key32 = std::array<std::uint8_t, 32>;
using Kind = Request::ContentCase;
using zarnu_protocol::helper::Clock;

const auto* const sealed = ::testing::AddGlobalTestEnvironment(new zarnu::testing::LeaveHostNetwork);

constexpr std::uint64_t kDay = 86400;

// An IPFS handle on the API of `node`.
zarnu_ipfs::Ipfs ipfs_of(const zarnu_kubo::testing::Node& node) {
  auto ipfs = zarnu_ipfs::IpfsBuilder().build();
  auto peer = zarnu_ipfs::peer::Peer::make((node.repo() / "config").string());
  EXPECT_TRUE(peer.ok());
  std::unique_lock guard(ipfs.slot()->lock);
  ipfs.slot()->peer = std::move(*peer);
  return ipfs;
}

// A keeper of the tests: the keeper's Handler, on a clock the test sets,
// answering through our swarm at one port, and publishing its record
// through its own node. Requests of a scripted kind get the script's
// answer instead, or none (the request is held) when it gives none.
class TestKeeper {
 public:
  using Script = std::function<std::optional<Response>(const InboundRequest&)>;

  TestKeeper(const fs::path& dir, const std::map<std::string, std::string>& env, Site& site, Clock clock)
      : site_(site), node_(dir, env), clock_(std::move(clock)) {
    node_.start();
    restart_process();
  }
  ~TestKeeper() { stop(); }

  // keeper_start: a swarm under a new peer id at the keeper's port, and
  // the record published for it; the record's IPNS name.
  std::string start() {
    stop();
    swarm_ = std::make_unique<RrNode>();
    address_ = swarm_->listen(port_);
    port_ = static_cast<std::uint16_t>(std::stoi(address_.to_string().substr(address_.to_string().rfind('/') + 1)));
    const auto published = site_.run([&]() -> asio::awaitable<keeper::handler::Result<keeper::handler::Unit>> {
      co_return co_await handler_->publish_identity(swarm_->peer(), address_, false);
    });
    EXPECT_TRUE(published.ok()) << published.error().text();
    name_ =
        site_.run([&]() -> asio::awaitable<std::optional<std::string>> { co_return co_await handler_->identity_cid(); })
            .value_or("");
    serving_ = true;
    server_ = std::thread([this] { serve(); });
    return name_;
  }
  // keeper_stop: the swarm closes, held requests with it.
  void stop() {
    serving_ = false;
    if (server_.joinable()) server_.join();
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    swarm_.reset();
  }
  // A new keeper process: new credential server keys (the node and its
  // name stay).
  void restart_process() { handler_.emplace(ipfs_of(node_), clock_, zarnu_common::random_array<32>()); }

  void script(Kind kind, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[kind] = std::move(script);
  }
  // Answers every held request as the handler would.
  void release_held() {
    std::vector<InboundRequest> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& in : held) swarm_->answer(in.channel, handled(in));
  }
  // Waits until `n` requests of `kind` have come.
  bool wait_for(Kind kind, int n) {
    std::unique_lock lock(mutex_);
    return came_.wait_for(lock, 60s, [&] { return counts_[kind] >= n; });
  }
  int count(Kind kind) {
    std::lock_guard lock(mutex_);
    return counts_[kind];
  }

  const Handler& handler() const { return *handler_; }
  const libp2p::Multiaddr& address() const { return address_; }
  RrNode& swarm() { return *swarm_; }
  const std::string& name() const { return name_; }
  zarnu_kubo::testing::Node& node() { return node_; }

 private:
  void serve() {
    while (serving_) {
      auto in = swarm_->next<InboundRequest>(100ms);
      if (!in) continue;
      std::optional<Script> script;
      {
        std::lock_guard lock(mutex_);
        ++counts_[in->request.content_case()];
        if (auto found = scripts_.find(in->request.content_case()); found != scripts_.end()) script = found->second;
      }
      came_.notify_all();
      std::optional<Response> answer = script ? (*script)(*in) : std::optional<Response>(handled(*in));
      if (answer) {
        swarm_->answer(in->channel, std::move(*answer));
      } else {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(*in));
      }
    }
  }
  Response handled(const InboundRequest& in) {
    auto reply = site_.run([&]() -> asio::awaitable<keeper::handler::Result<Response>> {
      co_return co_await handler_->new_request(in.peer, in.request);
    });
    return reply ? *reply : p2p::testing::error_response(reply.error().text());
  }

  Site& site_;
  zarnu_kubo::testing::Node node_;
  Clock clock_;
  std::optional<Handler> handler_;
  std::unique_ptr<RrNode> swarm_;
  libp2p::Multiaddr address_;
  std::uint16_t port_ = 0;
  std::string name_;
  std::atomic<bool> serving_ = false;
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable came_;
  std::map<Kind, Script> scripts_;
  std::map<Kind, int> counts_;
  std::vector<InboundRequest> held_;
};

// One share of the member: its rows as share creation or a join writes
// them.
struct Share {
  types::ShareMasterKey master = types::ShareMasterKey::generate();
  Key32 user = helper::generate_secret();
  Key32 sid() const { return master.derive_params().group_id(); }
  libp2p::PeerId member_peer() const { return connection::testing::peer_of(user); }
};

class ShareLoading : public zarnu_protocol::testing::StoreTest {
 protected:
  void SetUp() override {
    ZARNU_REQUIRE_NETNS();
    StoreTest::SetUp();
    auto keeper_tables = keeper::data::init();
    ASSERT_TRUE(keeper_tables.ok()) << keeper_tables.error().text();
    host_ = &topology_.add_namespace("member");
    ASSERT_TRUE(topology_.ok()) << topology_.error();
    inside_.emplace(*host_);
    ASSERT_TRUE(inside_->ok());
    site_.emplace(*host_);
    env_ = {{"IPFS_LOCAL_NETWORK", (dir_ / "net").string()}};
    client_node_.emplace(dir_ / "member-node", env_);
    client_node_->start();
    client_.emplace(ipfs_of(*client_node_), settings(), clock());
  }
  void TearDown() override {
    client_.reset();
    keepers_.clear();
    client_node_.reset();
    site_.reset();
    inside_.reset();
    StoreTest::TearDown();
  }

  virtual connection::Settings settings() const { return connection::testing::quick(); }
  // The test's clock, which every keeper and the client read.
  Clock clock() const {
    return Clock([now = now_] { return now->load(); });
  }
  void set_day(std::uint64_t day) { now_->store(day * kDay + 3600); }
  std::uint64_t today() const { return now_->load() / kDay; }

  TestKeeper& add_keeper() {
    const auto dir = dir_ / ("keeper-" + std::to_string(keepers_.size()));
    keepers_.push_back(std::make_unique<TestKeeper>(dir, env_, *site_, clock()));
    return *keepers_.back();
  }

  // The share's rows, its keeper named `cid` (no identity row without).
  Share add_share(std::optional<std::string> cid) {
    Share share;
    messages::Distribution first;
    first.set_sender("creator");
    auto inserted = data::share::insert(
        data::Share::make(share.sid(), share.master, share.user, first, messages::MyDistribution{}, 1));
    EXPECT_TRUE(inserted.ok()) << inserted.error().text();
    if (cid) {
      EXPECT_TRUE(data::identity::insert(data::identity::Identity::make(share.sid(), *cid)).ok());
    }
    return share;
  }

  Result<zarnu_common::Unit> load(const Share& share) {
    return site_->run(
        [&]() -> asio::awaitable<Result<zarnu_common::Unit>> { co_return co_await client_->load_share(share.sid()); });
  }
  std::future<std::optional<Result<Response>>> start_pass_list(const Share& share) {
    return site_->start([this, sid = share.sid()]() -> asio::awaitable<Result<Response>> {
      co_return co_await client_->send_share_request(sid, [](const ShareState&, Request::Permissions permissions) {
        Request request;
        *request.mutable_pass_list()->mutable_permissions() = std::move(permissions);
        return Result<Request>(std::move(request));
      });
    });
  }
  Result<Response> pass_list(const Share& share) { return std::move(*start_pass_list(share).get()); }

  std::shared_ptr<ShareItem> item(const Share& share) {
    return site_->run([&]() -> asio::awaitable<std::shared_ptr<ShareItem>> {
      auto guard = co_await client_->shares()->lock.read();
      const auto found = client_->shares()->items.find(share.sid());
      co_return found == client_->shares()->items.end() ? nullptr : found->second;
    });
  }

  zarnu::testing::Topology topology_;
  const zarnu::testing::Namespace* host_ = nullptr;
  std::optional<zarnu::testing::InsideNamespace> inside_;
  std::optional<Site> site_;
  std::map<std::string, std::string> env_;
  std::optional<zarnu_kubo::testing::Node> client_node_;
  std::shared_ptr<std::atomic<std::uint64_t>> now_ =
      std::make_shared<std::atomic<std::uint64_t>>(zarnu_protocol::helper::now_seconds());
  std::vector<std::unique_ptr<TestKeeper>> keepers_;
  std::optional<Client> client_;
};

// The messages of the Client lines in `output` that begin with one of the
// prefixes that share loading prints.
std::vector<std::string> load_lines(const std::string& output) {
  static const char* const prefixes[] = {
      "Load - share: ", "Keeper - cid: ", "Local - peer_id: ", "Handling a response Credential"};
  std::vector<std::string> lines;
  std::istringstream in(output);
  const std::string tag = "Client | ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(tag, 0) != 0) continue;
    const auto message = line.substr(tag.size());
    for (const char* prefix : prefixes) {
      if (message.rfind(prefix, 0) == 0) lines.push_back(message);
    }
  }
  return lines;
}

[[maybe_unused]] std::size_t loads_in(const std::string& output) {
  std::size_t n = 0;
  for (const auto& line : load_lines(output)) n += line.rfind("Load - share: ", 0) == 0;
  return n;
}

TEST_F(ShareLoading, AFirstLoadPrintsItsStepsAndASecondNothing) {
  auto& keeper = add_keeper();
  const auto name = keeper.start();
  const auto share = add_share(name);

  ::testing::internal::CaptureStdout();
  auto loaded = load(share);
  const auto output = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text() << output;
  const auto anonymous = load_lines(output).at(3).substr(std::string("Local - peer_id: ").size());
  EXPECT_EQ(load_lines(output), (std::vector<std::string>{
                                    "Load - share: " + libp2p::base58::encode(share.sid()),
                                    "Keeper - cid: " + name + "   addr: " + keeper.address().to_string() +
                                        "   id: " + keeper.swarm().peer().to_base58(),
                                    "Local - peer_id: " + share.member_peer().to_base58(),
                                    "Local - peer_id: " + anonymous,
                                    "Handling a response Credential",
                                }));
  EXPECT_NE(anonymous, share.member_peer().to_base58());
  EXPECT_EQ(keeper.count(Request::kCredential), 1);

  // The credential was the member's: its presentation passes the keeper.
  auto answer = pass_list(share);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->content_case(), Response::kPassList);

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(load(share).ok());
  EXPECT_EQ(load_lines(::testing::internal::GetCapturedStdout()), std::vector<std::string>{});
  EXPECT_EQ(keeper.count(Request::kCredential), 1);
}

}  // namespace
}  // namespace zarnu_protocol::client::testing
