// The keeper connection against our own swarm as the keeper (rr_node.h),
// each test in namespaces of its own: requests in flight answered out of
// order, a request from the keeper, a caller that gives up, connections
// that end with their last handle, the failures of `open`, the ways to the
// keeper (mDNS whatever the record says, the relay wait and its ends).
#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>

#include "libp2p/src/mdns/mdns.h"
#include "libp2p/src/relay/client.h"
#include "protocol/tests/client/connection/connection_site.h"
#include "protocol/tests/p2p/behaviour_node.h"
#include "protocol/tests/p2p/rr_node.h"

namespace zarnu_protocol::client::connection::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using libp2p::Component;
using libp2p::Multiaddr;
using libp2p::PeerId;
using p2p::InboundRequest;
using p2p::testing::answer_of;
using p2p::testing::BehaviourNode;
using p2p::testing::pass_request;
using p2p::testing::RelayProgram;
using p2p::testing::RrNode;
using zarnu::testing::Namespace;
using zarnu::testing::Topology;

// The static initialiser registers the environment before gtest starts, so it covers the tests
// outside the fixture too.
const auto* const sealed = ::testing::AddGlobalTestEnvironment(new zarnu::testing::LeaveHostNetwork);
const bool coloured = force_colours();

// Our swarm serving "/zarnu/0.1.0" inside `ns`.
std::unique_ptr<RrNode> keeper_in(const Namespace& ns, libp2p::swarm::SwarmConfig swarm = {}) {
  // Built inside the namespace because a socket belongs to the network namespace of the thread
  // that creates it.
  return ns.inside([swarm] { return std::make_unique<RrNode>(p2p::RequestResponseConfig{}, swarm); });
}

// The count takes in "." and ".." and the descriptor of the directory stream itself, so it is
// about three too high. Comparing two counts cancels this. It covers the whole process, the
// keeper's sockets as well as the client's.
std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

class ConnectionTest : public InOwnNamespace {
 protected:
  // `send_request` started on the runtime; its answer comes in the future.
  std::future<std::optional<Answer>> start(const Connection& connection, p2p::Request request) {
    // The connection is held by reference and must live until the future is ready. The request is
    // copied, so the caller's may go.
    return site->start(
        [&connection, request]() -> asio::awaitable<Answer> { co_return co_await connection.send_request(request); });
  }

  // One request answered by `keeper` with a Pass response of the same text.
  Answer exchange(const Connection& connection, RrNode& keeper, const std::string& text) {
    // The request has to be started without waiting, since this same thread plays the keeper and
    // must answer it. No other request may be in flight, or `next` could pick up that one.
    auto answer = start(connection, pass_request(text));
    auto in = keeper.next<InboundRequest>();
    EXPECT_TRUE(in) << "the keeper got no request";
    if (in) keeper.answer(in->channel, pass_response(in->request.pass().content()));
    // Even when the keeper got nothing, this waits for the request to end by itself, so nothing
    // still uses the connection on return.
    return *answer.get();
  }
};

// Eight requests are open at once and are answered in the reverse of their arrival order.
TEST_F(ConnectionTest, RequestsInFlightEachGetTheirOwnAnswer) {
  auto keeper = keeper_in(*host);
  const auto address = keeper->listen();
  Connection connection(quick());
  auto opened = site->open(connection, fresh_secret(), record(address.to_string(), keeper->peer()));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(connection.status(), Status::Connected);

  constexpr int kInFlight = 8;
  std::vector<std::future<std::optional<Answer>>> callers;
  for (int i = 0; i < kInFlight; ++i)
    callers.push_back(start(connection, pass_request("request " + std::to_string(i))));
  // All eight are collected before the first answer goes out. Answering sooner would let the
  // exchanges run one after another.
  std::vector<InboundRequest> held;
  for (int i = 0; i < kInFlight; ++i) {
    auto in = keeper->next<InboundRequest>();
    ASSERT_TRUE(in) << i;
    held.push_back(std::move(*in));
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    // The answer repeats the text of the request it belongs to, so the test does not depend on the
    // order in which the requests reached the keeper.
    ASSERT_TRUE(keeper->answer(it->channel, pass_response("answer to " + it->request.pass().content())));
  }
  for (int i = 0; i < kInFlight; ++i) {
    auto answer = *callers[i].get();
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    // If answers were matched by order of arrival instead of by exchange, caller 0 could get
    // "answer to request 7".
    EXPECT_EQ(answer->pass().id(), "answer to request " + std::to_string(i));
  }
}

// Checks the direction that the client does not serve: the request is reported on the console and
// ends without content, and the connection stays usable.
TEST_F(ConnectionTest, ARequestFromTheKeeperGetsOneProtocolLineAndNoAnswer) {
  auto keeper = keeper_in(*host);
  const auto address = keeper->listen();
  const auto secret = fresh_secret();
  Connection connection(quick());
  ASSERT_TRUE(site->open(connection, secret, record(address.to_string(), keeper->peer())).ok());
  // The keeper reaches the client, which never listens, over the
  // connection the client made.
  ASSERT_TRUE(exchange(connection, *keeper, "first").ok());

  ::testing::internal::CaptureStdout();
  keeper->send(peer_of(secret), pass_request("from the keeper"));
  // Waiting for the end of the keeper's request before the capture stops gives the client time to
  // handle it and print its line.
  auto back = keeper->next<p2p::ResponseReceived>();
  const auto lines = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(back) << "the keeper's request did not end";
  // To the keeper, a request left unanswered looks like a response with no content set.
  EXPECT_EQ(back->response.content_case(), p2p::Response::CONTENT_NOT_SET);
  std::size_t protocol_lines = 0;
  // Counts occurrences by searching on from one character behind the last hit, so that a second
  // line would be noticed.
  for (std::size_t at = lines.find(" Protocol - "); at != std::string::npos; at = lines.find(" Protocol - ", at + 1)) {
    ++protocol_lines;
  }
  EXPECT_EQ(protocol_lines, 1u) << lines;
  // The text is compared up to the kind of message. What follows in the printed request is left
  // open.
  EXPECT_NE(lines.find("Protocol - Message { peer: " + keeper->peer().to_base58() + ", message: Request"),
            std::string::npos)
      << lines;

  // The connection serves its own requests as before.
  auto after = exchange(connection, *keeper, "second");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->pass().id(), "second");
}

// The late answer to an abandoned request must neither block the connection nor be given to the
// request that follows.
TEST_F(ConnectionTest, ACallerThatGaveUpDoesNotDelayTheNextAnswer) {
  auto keeper = keeper_in(*host);
  const auto address = keeper->listen();
  Connection connection(quick());
  ASSERT_TRUE(site->open(connection, fresh_secret(), record(address.to_string(), keeper->peer())).ok());

  // A caller that stops waiting, as an abandoned JSON-RPC call does.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> give_up(site->executor(), 1);
  auto abandoned = asio::co_spawn(
      site->executor(),
      [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        // With `||` the first side to finish cancels the other. Index 1 means that the channel
        // won, so send_request was cancelled while it waited.
        auto request = pass_request("abandoned");
        auto outcome =
            co_await (connection.send_request(std::move(request)) || give_up.async_receive(asio::use_awaitable));
        co_return outcome.index() == 1;
      },
      asio::use_future);
  // Giving up waits until the keeper holds the request. Otherwise the caller might leave before
  // anything was sent.
  auto first = keeper->next<InboundRequest>();
  ASSERT_TRUE(first);
  // The channel has room for one message, so try_send succeeds whether or not the receiver is
  // already waiting.
  ASSERT_TRUE(give_up.try_send(boost::system::error_code()));
  ASSERT_TRUE(abandoned.get());
  ASSERT_TRUE(keeper->answer(first->channel, pass_response("nobody reads this")));

  auto next = exchange(connection, *keeper, "next");
  ASSERT_TRUE(next.ok()) << next.error().text();
  // Getting "nobody reads this" here would mean that the stale answer had reached the wrong
  // caller.
  EXPECT_EQ(next->pass().id(), "next");
}

TEST_F(ConnectionTest, ConnectionsEndWithTheirLastHandleAndLeaveNoDescriptors) {
  auto keeper = keeper_in(*host);
  const auto address = keeper->listen();
  // The connection is local to the lambda, so returning from it drops the last handle. An
  // assertion that fails inside leaves just the lambda.
  auto cycle = [&](int round) {
    Connection connection(quick());
    auto opened = site->open(connection, fresh_secret(), record(address.to_string(), keeper->peer()));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto answer = exchange(connection, *keeper, "round " + std::to_string(round));
    ASSERT_TRUE(answer.ok()) << answer.error().text();
  };
  // The first connection starts what the runtime keeps for good (its
  // reactor); the keeper sees each connection end once its node closed.
  cycle(-1);
  // The baseline is taken after the keeper has seen the first connection close, so that its
  // descriptors are not counted in.
  ASSERT_TRUE(keeper->next_event<libp2p::swarm::ConnectionClosed>());
  const auto before = open_descriptors();
  // A leak of one descriptor per round would add up to 50, well clear of the baseline.
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) cycle(round);
  for (int round = 0; round < kRounds; ++round) {
    // One close is expected for each round. A missing one means that a node outlived its
    // connection.
    ASSERT_TRUE(keeper->next_event<libp2p::swarm::ConnectionClosed>()) << round;
  }
  // The keeper's side of the last may close a moment after it reported it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (open_descriptors() > before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Fewer descriptors than before are fine, since something counted in the baseline may have
  // closed meanwhile.
  EXPECT_LE(open_descriptors(), before);
}

// An open abandoned by its caller (who hung up) while it watches mDNS
// ends there by an exception: the node it built must be closed all the
// same, or it lives on with its sockets and its watch.
TEST_F(ConnectionTest, AnAbandonedOpenLeavesNoDescriptors) {
  auto keeper = keeper_in(*host);
  const auto address = keeper->listen();
  {
    // An ordinary open starts what the runtime keeps for good. The block ends this connection
    // before the baseline is taken.
    Connection warm_up(quick());
    ASSERT_TRUE(site->open(warm_up, fresh_secret(), record(address.to_string(), keeper->peer())).ok());
  }
  const auto before = open_descriptors();
  Settings watching = quick();
  // The watch is long enough for the hang-up after 100 ms to fall within it. With the 100 ms of
  // quick() the open could be finished by then.
  watching.discovery_watch = 5s;
  for (int round = 0; round < 10; ++round) {
    Connection connection(watching);
    const auto identity = record(address.to_string(), keeper->peer());
    // A cancellation signal is not thread-safe and the runtime has two threads, so emitting it
    // from the test's thread could race with the coroutine.
    asio::cancellation_signal hang_up;
    // The signal is emitted where the call runs, as the daemon does: on its strand.
    const auto strand = asio::make_strand(site->executor());
    // The lambda refers to locals of this round. The round therefore waits for the future before
    // they go out of scope.
    auto opening = asio::co_spawn(
        strand, [&]() -> asio::awaitable<void> { (void)co_await connection.open(fresh_secret(), identity); },
        asio::bind_cancellation_slot(hang_up.slot(), asio::use_future));
    std::this_thread::sleep_for(100ms);
    // Terminal is the kind of cancellation that a coroutine started with co_spawn reacts to by
    // default.
    asio::post(strand, [&] { hang_up.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(opening.wait_for(10s), std::future_status::ready) << round;
    // The status returned by `open` is discarded, so an ordinary failure would not throw. An
    // exception shows that the open was cut short, not that the watch ran out.
    EXPECT_THROW(opening.get(), std::exception) << round;
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (open_descriptors() > before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_descriptors(), before);
}

TEST_F(ConnectionTest, AFailedOpenPrintsItsLocalLineAndChangesNothing) {
  // A valid peer id with no node behind it. These cases fail before a keeper would be dialled.
  const auto keeper = peer_of(fresh_secret());
  struct Case {
    keeper::identity::Identity identity;
    Settings settings;
    // The beginning of the expected error text.
    std::string text;
  };
  Settings no_resolver = quick();
  // A path that does not exist makes the resolver setup fail while the record itself is valid.
  no_resolver.resolver_configuration = "/nonexistent/resolv.conf";
  // A zero is no Base58 digit.
  auto zero = record("/ip4/127.0.0.1/tcp/1", keeper);
  // Replaces the character at index 10 and keeps the length, which is why the expected message
  // names byte 10.
  zero.set_id(keeper.to_base58().substr(0, 10) + "0" + keeper.to_base58().substr(11));
  // The first three cases fail on the record's address or id, the last on the resolver. For that
  // one just the code is compared, as the rest of the text is left open.
  const Case table[] = {
      {record("plain words", keeper), quick(), "[E30100] invalid multiaddr"},
      {record("/ip4/127.0.0.1/tcpx/1", keeper), quick(), "[E30100] unknown protocol string: tcpx"},
      {zero, quick(),
       "[E30101] peer id decoding error `base-58 decode error: provided string contained invalid character '0' at "
       "byte 10`"},
      {record("/ip4/127.0.0.1/tcp/1", keeper), no_resolver, "[E31000] "},
  };
  for (const auto& c : table) {
    const auto secret = fresh_secret();
    Connection connection(c.settings);
    ::testing::internal::CaptureStdout();
    auto opened = site->open(connection, secret, c.identity);
    const auto lines = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(opened.ok()) << c.text;
    EXPECT_TRUE(opened.error().text().starts_with(c.text)) << opened.error().text();
    // The whole output is compared, so a failed open may print nothing beyond its local line.
    EXPECT_EQ(lines, expected_line("Local - peer_id: " + peer_of(secret).to_base58())) << c.text;
    EXPECT_EQ(connection.status(), Status::Disconnected);
    auto sent = site->send(connection, pass_request("x"));
    ASSERT_FALSE(sent.ok());
    // Without an open connection the send itself is an error. This differs from a failed dial,
    // which comes back as a response holding an Error.
    EXPECT_EQ(sent.error().text(), "[E30102] send failed because receiver is gone");
  }
}

// Our swarm as a keeper that holds a reservation on a relay and answers
// requests, but never begins a direct-connection upgrade.
struct RelayedKeeper {
  // The relay client is created from the node's swarm, so the node has to exist first. Members are
  // destroyed in reverse order, which lets go of the relay handle before the node.
  explicit RelayedKeeper(const Namespace& ns) : node(keeper_in(ns)) {
    relay = node->call([this]() -> asio::awaitable<std::shared_ptr<libp2p::relay::Client>> {
      co_return libp2p::relay::Client::create(node->swarm());
    });
  }
  // Listens through `relay_address` (ending in /p2p/ID) until the relay
  // accepted the reservation.
  bool reserve(const Multiaddr& relay_address) {
    return node->call([&]() -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      // Appending p2p_circuit turns the address of the relay into the address of a circuit through
      // it, and listening there is what asks for the reservation.
      if (!node->swarm()->listen(relay_address.with(Component::p2p_circuit()))) co_return false;
      // One timer serves the whole loop, so the 30 s limit the wait in total and do not start
      // again with each event.
      asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
      for (;;) {
        // The optional gives the event an empty default value, which `||` can fall back on for a
        // side that did not finish.
        auto wrapped = [&]() -> asio::awaitable<std::optional<libp2p::relay::Event>> {
          co_return co_await relay->next_event();
        };
        auto next = co_await (wrapped() || timer.async_wait(asio::use_awaitable));
        if (next.index() == 1) co_return false;
        // Other relay events are passed over and the wait goes on.
        if (std::holds_alternative<libp2p::relay::ReservationAccepted>(*std::get<0>(next))) co_return true;
      }
    });
  }
  std::unique_ptr<RrNode> node;
  std::shared_ptr<libp2p::relay::Client> relay;
};

// Each case lets a different thing end the wait for the upgrade: the relay's refusal, the time
// limit, or the close of the circuit.
TEST_F(ConnectionTest, TheRelayWaitEndsWithWhatEndedIt) {
  struct Case {
    const char* what;
    std::vector<std::string> relay_args;
    bool reserved;
    // Becomes upgrade_wait. At 120 s it is far longer than the event under test should take, so
    // the timer cannot be what ended the wait. At 1 s it is the event under test and appears in
    // the message as "1 s".
    std::chrono::steady_clock::duration limit;
    std::string text;
  };
  const Case cases[] = {
      {"no reservation", {}, false, 120s, "[E30103] the relayed dial failed: NO_RESERVATION"},
      {"no upgrade", {}, true, 1s, "[E30103] timed out after 1 s waiting for the keeper's direct-connection upgrade"},
      {"circuit ends",
       {"--circuit-duration", "1"},
       true,
       120s,
       "[E30103] the relayed connection to the keeper closed before the upgrade"},
  };
  for (const auto& c : cases) {
    // Declared before the keeper, so the relay is still running when the keeper's node is
    // destroyed.
    RelayProgram relay(*host, "127.0.0.1", c.relay_args);
    ASSERT_TRUE(relay.ready()) << c.what;
    const auto relay_address = relay.address();
    RelayedKeeper keeper(*host);
    if (c.reserved) {
      // The reservation must be in place before the client dials, or this case would end with
      // NO_RESERVATION like the first.
      ASSERT_TRUE(keeper.reserve(relay_address)) << c.what;
    }

    Settings settings = quick();
    settings.upgrade_wait = c.limit;
    Connection connection(settings);
    // The record joins the relay's address with the keeper's id, and the flag `true` makes the
    // connection treat the address as a relay.
    auto opened = site->open(connection, fresh_secret(), record(relay_address.to_string(), keeper.node->peer(), true));
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_TRUE(opened.error().text().starts_with(c.text)) << c.what << ": " << opened.error().text();
    EXPECT_EQ(connection.status(), Status::Disconnected) << c.what;
  }
}

// The keeper on a LAN neighbour, found by mDNS: its record's address and
// relay do not matter then.
TEST(ConnectionOnLan, AKeeperFoundByMdnsIsReachedWhereItWasFound) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  // Client and keeper sit on different hosts of the same LAN, so the multicast queries have a real
  // link to cross.
  Site site(lan.a);
  auto keeper = keeper_in(lan.b);
  std::shared_ptr<libp2p::mdns::Mdns> mdns;
  keeper->call([&]() -> asio::awaitable<bool> {
    // Port 0 lets the system pick a free port. The records below cannot know it, so reaching the
    // keeper proves that the address came from mDNS.
    EXPECT_TRUE(keeper->swarm()->listen(Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value()));
    auto made = libp2p::mdns::Mdns::create(keeper->swarm());
    EXPECT_TRUE(made);
    if (made) mdns = *made;
    co_return true;
  });
  ASSERT_TRUE(mdns);

  const auto nowhere_relay = peer_of(fresh_secret());
  const keeper::identity::Identity records[] = {
      record("/ip4/192.0.2.1/tcp/4001", keeper->peer()),
      // No relay runs there: a relay dial would fail the open.
      record("/ip4/10.77.0.9/tcp/4001/p2p/" + nowhere_relay.to_base58(), keeper->peer(), true),
  };
  for (const auto& identity : records) {
    // Default settings are used because discovery is the point here. The 100 ms watch of quick()
    // might end before the keeper is found.
    Connection connection;
    auto opened = site.open(connection, fresh_secret(), identity);
    ASSERT_TRUE(opened.ok()) << identity.addr() << ": " << opened.error().text();
    // `send` blocks until the answer is there, so it runs on another thread while this one acts as
    // the keeper.
    auto answer = std::async(std::launch::async, [&] { return site.send(connection, pass_request(identity.addr())); });
    auto in = keeper->next<InboundRequest>();
    ASSERT_TRUE(in) << identity.addr();
    ASSERT_TRUE(keeper->answer(in->channel, pass_response(in->request.pass().content())));
    auto got = answer.get();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->pass().id(), identity.addr());
  }
  // The mDNS service is tied to the keeper's swarm, so it is closed through the same `call` that
  // created it, before the keeper goes away.
  keeper->call([&]() -> asio::awaitable<bool> {
    mdns->close();
    co_return true;
  });
}

TEST(ConnectionOnLan, MdnsThatCannotBeSetUpFailsTheOpenWithE31002) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  // Port 5353 held without sharing on the host.
  zarnu::testing::NamespaceThread holder_thread(lan.a);
  ASSERT_TRUE(holder_thread.ok());
  asio::ip::udp::socket holder(holder_thread.context());
  holder_thread.call([&] {
    // The socket gets its descriptor here and not in its constructor, so it is opening on this
    // thread that puts it into the namespace.
    holder.open(asio::ip::udp::v4());
    // Bound without a reuse option. Linux then refuses the port to later sockets, even to those
    // that ask to share it.
    holder.bind({asio::ip::udp::v4(), 5353});
  });
  Site site(lan.a);
  const auto secret = fresh_secret();
  Connection connection(quick());
  ::testing::internal::CaptureStdout();
  // Nobody has to listen at this address, because the open fails at the mDNS setup before a dial
  // matters.
  auto opened = site.open(connection, secret, record("/ip4/10.77.0.2/tcp/4001", peer_of(fresh_secret())));
  const auto lines = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(opened.ok());
  // 98 is the Linux number of the address-in-use error.
  EXPECT_EQ(opened.error().text(), "[E31002] Address already in use (os error 98)");
  EXPECT_EQ(lines, expected_line("Local - peer_id: " + peer_of(secret).to_base58()));
  EXPECT_EQ(connection.status(), Status::Disconnected);
  holder_thread.call([&] { holder.close(); });
}

// The keeper behind a NAT, reachable only through its relay; the client
// behind a NAT of its own.
TEST(ConnectionThroughNat, AKeeperBehindNatIsReachedThroughItsRelayAlsoAfterTheIdleClose) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto world = zarnu::testing::nat_world(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  RelayProgram relay(world.relay.host, world.relay.address);
  ASSERT_TRUE(relay.ready());
  // This keeper runs the full behaviour node, unlike the RelayedKeeper above, whose node never
  // begins an upgrade.
  BehaviourNode keeper(world.sites.at(0).host);
  ASSERT_TRUE(keeper.ok()) << keeper.error();
  keeper.listen();
  ASSERT_TRUE(keeper.listen_via(relay.address()));
  // Waits for the reservation and for a confirmed address. A client that dialled earlier could be
  // refused by the relay.
  ASSERT_TRUE(keeper.wait_until([](const auto& r) { return r.reservations > 0 && !r.confirmed.empty(); }))
      << keeper.transcript();

  Site site(world.sites.at(1).host);
  const auto secret = fresh_secret();
  // Default settings, so that the waits are the ones a connection has outside the tests.
  Connection connection;
  auto opened = site.open(connection, secret, record(relay.address().to_string(), keeper.peer(), true));
  ASSERT_TRUE(opened.ok()) << opened.error().text() << "\n" << keeper.transcript();
  auto first = site.send(connection, pass_request("first"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  // This node answers with an Error whose description names the answering peer, which shows that
  // the keeper replied and not the relay.
  EXPECT_EQ(first->error().desc(), answer_of(keeper.peer()));

  // Both connections to the keeper close once idle (10 s); the next
  // request finds the keeper again.
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Polls until the keeper has no connection left to this client. The limit of 60 s leaves ample
  // room beyond the 10 s idle time.
  while (keeper.connection_of(peer_of(secret)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(keeper.connection_of(peer_of(secret))) << "the connections did not close";
  // The same handle is used without another `open`, so the request itself has to bring the
  // connection back through the relay.
  auto second = site.send(connection, pass_request("second"));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->error().desc(), answer_of(keeper.peer())) << keeper.transcript();
}

}  // namespace
}  // namespace zarnu_protocol::client::connection::testing
