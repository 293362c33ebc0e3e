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
    client_.emplace(ipfs_of(*client_node_), settings(), clock_of(member_now_));
  }
  void TearDown() override {
    client_.reset();
    keepers_.clear();
    client_node_.reset();
    site_.reset();
    inside_.reset();
    StoreTest::TearDown();
  }

  // Requests wait for their answer longer than anything here takes, also
  // on a loaded machine; the relay is never waited for.
  static connection::Settings settings(std::chrono::seconds request_timeout = 60s) {
    auto settings = connection::testing::quick();
    settings.behaviour.zarnu.request_timeout = request_timeout;
    return settings;
  }
  using Now = std::shared_ptr<std::atomic<std::uint64_t>>;
  static Clock clock_of(Now now) {
    return Clock([now] { return now->load(); });
  }
  // The days of every keeper's clock and of the member's, one hour in.
  void set_keeper_day(std::uint64_t day) { keeper_now_->store(day * kDay + 3600); }
  void set_member_day(std::uint64_t day) { member_now_->store(day * kDay + 3600); }

  TestKeeper& add_keeper() {
    const auto dir = dir_ / ("keeper-" + std::to_string(keepers_.size()));
    keepers_.push_back(std::make_unique<TestKeeper>(dir, env_, *site_, clock_of(keeper_now_)));
    return *keepers_.back();
  }

  // The share's rows, its keeper named `cid` (no identity row without).
  Share add_share(std::optional<std::string> cid) {
    Share share;
    // Distributions and root entries are each a share's own.
    const auto eid = ++last_eid_;
    messages::Distribution first;
    first.set_sender("creator of " + std::to_string(eid));
    messages::MyDistribution mine;
    mine.set_sender("member of " + std::to_string(eid));
    auto inserted = data::share::insert(data::Share::make(share.sid(), share.master, share.user, first, mine, eid));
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
  static Result<Request> pass_list_request(const ShareState&, Request::Permissions permissions) {
    Request request;
    *request.mutable_pass_list()->mutable_permissions() = std::move(permissions);
    return request;
  }
  std::future<std::optional<Result<Response>>> start_pass_list(const Share& share) {
    return site_->start([this, sid = share.sid()]() -> asio::awaitable<Result<Response>> {
      co_return co_await client_->send_share_request(sid, pass_list_request);
    });
  }
  Result<Response> pass_list(const Share& share) { return std::move(*start_pass_list(share).get()); }
  // A PassList whose answer must be of kind `expected`.
  Result<Response> pass_list_expecting(const Share& share, Response::ContentCase expected) {
    return std::move(*site_
                          ->start([this, sid = share.sid(), expected]() -> asio::awaitable<Result<Response>> {
                            co_return co_await client_->send_share_request(sid, pass_list_request, expected);
                          })
                          .get());
  }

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
  // Day D of the tests: the machine's.
  const std::uint64_t day_ = zarnu_protocol::helper::now_seconds() / kDay;
  Now keeper_now_ = std::make_shared<std::atomic<std::uint64_t>>(day_ * kDay + 3600);
  Now member_now_ = std::make_shared<std::atomic<std::uint64_t>>(day_ * kDay + 3600);
  std::vector<std::unique_ptr<TestKeeper>> keepers_;
  std::optional<Client> client_;
  std::uint64_t last_eid_ = 0;
};

// What share loading prints, each line by its beginning.
const std::vector<std::string> kLoadPrefixes = {
    "Load - share: ", "Keeper - cid: ", "Local - peer_id: ", "Handling a response Credential"};

// The Client lines in `output` that share loading prints, as (prefix,
// message).
std::vector<std::pair<std::string, std::string>> load_output(const std::string& output) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(output);
  const std::string tag = "Client | ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(tag, 0) != 0) continue;
    const auto message = line.substr(tag.size());
    for (const auto& prefix : kLoadPrefixes) {
      if (message.rfind(prefix, 0) == 0) lines.emplace_back(prefix, message);
    }
  }
  return lines;
}

std::vector<std::string> load_lines(const std::string& output) {
  std::vector<std::string> lines;
  for (auto& [prefix, message] : load_output(output)) lines.push_back(message);
  return lines;
}

// Only the beginnings.
std::vector<std::string> load_steps(const std::string& output) {
  std::vector<std::string> steps;
  for (auto& [prefix, message] : load_output(output)) steps.push_back(prefix);
  return steps;
}

std::size_t loads_in(const std::string& output) {
  std::size_t n = 0;
  for (const auto& step : load_steps(output)) n += step == kLoadPrefixes[0];
  return n;
}

// Publishes `record` under the key `key` of `node`; the IPNS name.
std::string publish_record(zarnu_kubo::testing::Node& node, const keeper::identity::Identity& record,
                           const std::string& key) {
  const auto bytes = keeper::identity::encode(record);
  const auto cid = node.add(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(node.post("key/gen?arg=" + key + "&type=ed25519").status, 200);
  const auto published = node.post("name/publish?arg=/ipfs/" + cid + "&key=" + key + "&lifetime=24h");
  EXPECT_EQ(published.status, 200) << published.body;
  return published.json().value("Name", "");
}

Response credential_response(std::string content) {
  Response response;
  response.mutable_credential()->set_content(std::move(content));
  return response;
}

Request push_request(const ShareState&, Request::Permissions permissions) {
  Request request;
  auto* push = request.mutable_push();
  *push->mutable_permissions() = std::move(permissions);
  auto* event = push->add_events();
  event->set_sender("member");
  event->set_content("sealed change");
  event->set_action(2);
  return request;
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

  // Every request of the load shows the same permissions; a state that has
  // not been through the credential step has none.
  const auto loaded_item = item(share);
  ASSERT_TRUE(loaded_item);
  ShareState state = loaded_item->state->value;
  auto first = Client::create_permissions(state);
  auto second = Client::create_permissions(state);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->SerializeAsString(), second->SerializeAsString());
  EXPECT_EQ(first->share().size(), groupcred::GroupPublicParams::kSize);
  state.presentation.reset();
  auto none = Client::create_permissions(state);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "[E30009] load credential first");
}

// A failed load inserts nothing, leaves no connection open and the next
// load of the share starts anew.
TEST_F(ShareLoading, LoadFailures) {
  auto& keeper = add_keeper();
  const auto name = keeper.start();
  std::optional<Response> credential_answer;
  keeper.script(Request::kCredential, [&](const InboundRequest& in) -> std::optional<Response> {
    if (credential_answer) return credential_answer;
    auto issued = site_->run([&]() -> asio::awaitable<keeper::handler::Result<Response>> {
      co_return co_await keeper.handler().handle_credential_request(in.peer);
    });
    EXPECT_TRUE(issued.ok());
    return issued.ok() ? std::optional<Response>(*issued) : std::nullopt;
  });
  Client without_node(zarnu_ipfs::IpfsBuilder().build(), settings(), clock_of(member_now_));
  keeper::identity::Identity three_bytes;
  three_bytes.set_addr(keeper.address().to_string());
  three_bytes.set_id(keeper.swarm().peer().to_base58());
  three_bytes.set_params("abc");
  const auto broken_name = publish_record(keeper.node(), three_bytes, "broken");
  // A record whose addr makes it longer than any record is.
  keeper::identity::Identity oversized = three_bytes;
  oversized.set_addr(keeper.address().to_string() + std::string(keeper::identity::kMaxBytes, ' '));
  const auto oversized_name = publish_record(keeper.node(), oversized, "oversized");
  const auto another_aci = [&] {
    return site_->run([&]() -> asio::awaitable<keeper::handler::Result<Response>> {
      co_return co_await keeper.handler().handle_credential_request(
          connection::testing::peer_of(helper::generate_secret()));
    });
  };

  const std::string load_line = "Load - share: ";
  const std::string keeper_line = "Keeper - cid: ";
  const std::string local_line = "Local - peer_id: ";
  const std::string handling_line = "Handling a response Credential";
  struct Case {
    std::string what;
    std::function<Share()> prepare;
    const Client* client;
    std::string text;  // "...": a prefix
    std::vector<std::string> printed;
    bool member_dialled;
  };
  const std::vector<Case> cases = {
      {"no client_share row", [] { return Share{}; }, nullptr, "[E30001] data inconsistency error", {}, false},
      {"no client_identity row",
       [&] { return add_share(std::nullopt); },
       nullptr,
       "[E30001] data inconsistency error",
       {load_line},
       false},
      {"IPFS node not started",
       [&] { return add_share(name); },
       &without_node,
       "[E20003] start ipfs daemon process first",
       {load_line},
       false},
      {"a name that does not resolve",
       [&] { return add_share(connection::testing::peer_of(helper::generate_secret()).to_base58()); },
       nullptr,
       "[E20004] ...",
       {load_line},
       false},
      {"a record longer than any record is",
       [&] { return add_share(oversized_name); },
       nullptr,
       "[E30004] failed to decode Protobuf message: Identity longer than 65536 bytes",
       {load_line},
       false},
      {"params of 3 bytes",
       [&] { return add_share(broken_name); },
       nullptr,
       "[E30012] ...",
       {load_line, keeper_line},
       false},
      {"Credential answered Error",
       [&] {
         credential_answer = p2p::testing::error_response("[E32299] the keeper's own words");
         return add_share(name);
       },
       nullptr,
       "[E32299] the keeper's own words",
       {load_line, keeper_line, local_line, local_line},
       true},
      {"Credential answered Push",
       [&] {
         Response push;
         push.mutable_push();
         credential_answer = push;
         return add_share(name);
       },
       nullptr,
       "[E30006] unexpected keeper response",
       {load_line, keeper_line, local_line, local_line},
       true},
      {"a credential of 5 bytes",
       [&] {
         credential_answer = credential_response("12345");
         return add_share(name);
       },
       nullptr,
       "[E30012] ...",
       {load_line, keeper_line, local_line, local_line, handling_line},
       true},
      {"another ACI's credential",
       [&] {
         auto other = another_aci();
         EXPECT_TRUE(other.ok());
         credential_answer = *other;
         return add_share(name);
       },
       nullptr,
       "[E30011] verification failure",
       {load_line, keeper_line, local_line, local_line, handling_line},
       true},
      {"the keeper on another UTC date",
       [&] {
         credential_answer.reset();
         set_keeper_day(day_ + 1);
         return add_share(name);
       },
       nullptr,
       "[E30011] verification failure",
       {load_line, keeper_line, local_line, local_line, handling_line},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto share = c.prepare();
    const Client& client = c.client ? *c.client : *client_;
    const int asked = keeper.count(Request::kCredential);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ::testing::internal::CaptureStdout();
      auto loaded = site_->run(
          [&]() -> asio::awaitable<Result<zarnu_common::Unit>> { co_return co_await client.load_share(share.sid()); });
      const auto output = ::testing::internal::GetCapturedStdout();
      ASSERT_FALSE(loaded.ok()) << output;
      if (c.text.ends_with("...")) {
        EXPECT_TRUE(loaded.error().text().starts_with(c.text.substr(0, c.text.size() - 3))) << loaded.error().text();
      } else {
        EXPECT_EQ(loaded.error().text(), c.text);
      }
      // The second attempt goes the whole way again.
      EXPECT_EQ(load_steps(output), c.printed) << output;
      EXPECT_EQ(item(share), nullptr);
      EXPECT_EQ(keeper.count(Request::kCredential), asked + (c.member_dialled ? attempt + 1 : 0));
      if (c.member_dialled) {
        // The connections close with the failed item.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (keeper.swarm().connection_of(share.member_peer()) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(keeper.swarm().connection_of(share.member_peer()), nullptr);
      }
    }
  }
}

TEST_F(ShareLoading, TwoFirstCommandsOnOneShareMakeOneLoad) {
  auto& keeper = add_keeper();
  const auto share = add_share(keeper.start());
  ::testing::internal::CaptureStdout();
  auto first = start_pass_list(share);
  auto second = start_pass_list(share);
  auto one = std::move(*first.get());
  auto other = std::move(*second.get());
  const auto output = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(one.ok()) << one.error().text();
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ(one->content_case(), Response::kPassList);
  EXPECT_EQ(other->content_case(), Response::kPassList);
  EXPECT_EQ(loads_in(output), 1u) << output;
  EXPECT_EQ(keeper.count(Request::kCredential), 1);
}

// The map is not held across a load's waits: a share whose keeper does
// not answer holds up no command of another share.
TEST_F(ShareLoading, ALoadStuckOnASilentKeeperDoesNotDelayAnotherShare) {
  auto& answering = add_keeper();
  const auto kept = add_share(answering.start());
  auto& silent = add_keeper();
  silent.script(Request::kCredential, [](const InboundRequest&) { return std::optional<Response>(); });
  const auto stuck = add_share(silent.start());

  auto stuck_load = site_->start(
      [&]() -> asio::awaitable<Result<zarnu_common::Unit>> { co_return co_await client_->load_share(stuck.sid()); });
  ASSERT_TRUE(silent.wait_for(Request::kCredential, 1));
  // The stuck load waits for its Credential answer all along this.
  auto answer = pass_list(kept);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->content_case(), Response::kPassList);
  EXPECT_EQ(stuck_load.wait_for(0s), std::future_status::timeout);

  silent.release_held();
  auto loaded = std::move(*stuck_load.get());
  EXPECT_TRUE(loaded.ok()) << loaded.error().text();
}

// A loaded share keeps its keeper's peer id and its one presentation; an
// answer after which the keeper has not acted makes a new load, and the
// request is sent once more.
TEST_F(ShareLoading, ReloadsWhereTheKeeperDidNotAct) {
  struct Case {
    std::string what;
    std::function<void(TestKeeper&)> after_load;
    std::string text;  // of the next PassList; "" when answered
    std::size_t loads;
  };
  const std::vector<Case> cases = {
      {"keeper_stop, keeper_start", [](TestKeeper& k) { k.start(); }, "", 2},
      {"keeper process restarted",
       [](TestKeeper& k) {
         k.stop();
         k.restart_process();
         k.start();
       },
       "", 2},
      {"keeper day D-1", [&](TestKeeper&) { set_keeper_day(day_ - 1); }, "", 1},
      {"keeper day D+1", [&](TestKeeper&) { set_keeper_day(day_ + 1); }, "", 1},
      {"keeper day D+2", [&](TestKeeper&) { set_keeper_day(day_ + 2); }, "", 1},
      {"keeper and member day D+3",
       [&](TestKeeper&) {
         set_keeper_day(day_ + 3);
         set_member_day(day_ + 3);
       },
       "", 2},
      {"keeper gone for good", [](TestKeeper& k) { k.stop(); }, "Failed to dial the requested peer", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_keeper_day(day_);
    set_member_day(day_);
    auto& keeper = add_keeper();
    const auto share = add_share(keeper.start());
    ::testing::internal::CaptureStdout();
    auto first = pass_list(share);
    c.after_load(keeper);
    auto next = pass_list(share);
    const auto output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first.ok()) << first.error().text();
    if (c.text.empty()) {
      ASSERT_TRUE(next.ok()) << next.error().text() << output;
      EXPECT_EQ(next->content_case(), Response::kPassList);
    } else {
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error().text(), c.text);
    }
    EXPECT_EQ(loads_in(output), c.loads) << output;
  }
}

// A command asks for an answer of one kind: the keeper's answer of that kind
// comes back, one of another kind is E30006.
TEST_F(ShareLoading, AnAnswerOfAnotherKindThanAskedIsUnexpected) {
  auto& keeper = add_keeper();
  const auto share = add_share(keeper.start());
  auto listed = pass_list_expecting(share, Response::kPassList);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(listed->content_case(), Response::kPassList);
  auto other = pass_list_expecting(share, Response::kInvite);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "[E30006] unexpected keeper response");
}

// The keeper may have acted on a request whose answer never came: it is
// not sent again.
TEST_F(ShareLoading, APushThatTimesOutReachesTheKeeperOnce) {
  client_.emplace(ipfs_of(*client_node_), settings(2s), clock_of(member_now_));
  auto& keeper = add_keeper();
  keeper.script(Request::kPush, [](const InboundRequest&) { return std::optional<Response>(); });
  const auto share = add_share(keeper.start());
  ::testing::internal::CaptureStdout();
  auto pushed = site_->run([&]() -> asio::awaitable<Result<Response>> {
    co_return co_await client_->send_share_request(share.sid(), push_request);
  });
  const auto output = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().text(), "Timeout while waiting for a response");
  EXPECT_EQ(keeper.count(Request::kPush), 1);
  EXPECT_EQ(loads_in(output), 1u) << output;
}

}  // namespace
}  // namespace zarnu_protocol::client::testing
