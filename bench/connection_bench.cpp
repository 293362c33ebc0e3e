// Round trips per second through one keeper `Connection`, with 1 and 32
// requests in flight, beside the bare "/zarnu/0.1.0" request-response
// layer that it drives, against the same keeper on loopback. Goal: the
// connection within 10% of the bare layer on the same kind of executor (a
// strand of the same runtime, as the connection's node has). The layer on
// a thread of its own is shown as well: what the strand itself costs.
//
//   connection_bench [ROUND_TRIPS [THREADS [REPETITIONS]]] > /dev/null
//     (defaults 5000 round trips with 1 in flight and four times as many
//     with 32, which go faster; a runtime of 4 threads; 8 repetitions)
//
// The connection prints two console lines per request, as it does in the
// daemon; they go to standard output, the figures to standard error. Every
// connection sends mDNS queries, so the whole run happens inside a network
// namespace of its own (tests/support/netns.h; root and `ip` are needed).
//
// A shared machine's load drifts, so the kinds take turns: each
// repetition measures every kind once, one after the other, after one
// warm-up round that counts for nothing. Each kind shows its best and
// median rate, and what a round trip cost in the middle repetition: the
// process's context switches (mostly threads of the runtime woken for a
// hand-off) and its CPU time. The ratio of the connection to the layer is
// given for the best of each and, as a range, for each repetition alone.
//
// What the connection costs beside the layer (an 8-core virtual machine
// where every system call, futex wake and context switch traps to the
// hypervisor: two fifths of all samples of a run lie in the kernel's
// interrupt enabling, and the runtime's scheduler makes some twenty futex
// calls per round trip for the layer and the connection alike):
// - its console lines. Written one by one, the two lines of every request
//   were a tenth of a round trip at 32 in flight (the connection with
//   its lines turned off: 0.88-0.89 of the layer; with them: 0.72-0.80).
//   The loop now writes the lines of one turn together, and only then
//   answers (5,000 round trips, 6 repetitions, load 3-9): 1 in flight
//   0.87-0.92 of the layer, 32 in flight 0.86-0.88 (middle repetition
//   0.89-0.91);
// - the hand-off of each request to the loop. Posted straight onto the
//   node's strand instead of through a channel that woke the loop, in
//   turns with the channel's build (nice -20, load 3-5, three runs each):
//   32 in flight 0.82-0.96 of the layer (middle repetition 0.92-0.96)
//   against 0.81-0.88 (0.81-0.89); 1 in flight alike, 0.86-0.96.
// - the callers' resumptions. Each answer deferred on its own woke another
//   worker for a few microseconds of its caller's work. The callers
//   answered at one turn are now resumed together, one function per
//   executor (4 workers, 5,000 round trips, 6 repetitions, five runs, load
//   1-2): switches per round trip at 32 in flight 3.89 -> 3.00-3.63, and
//   the connection at 0.90-0.97 of the layer (middle repetition
//   0.90-1.02); at 1 in flight 0.87-1.01 (middle 0.93-1.05). On 8 workers
//   (five runs) 32 in flight 0.89-0.99 (middle 0.89-0.98) and 1 in flight
//   0.78-0.99 (middle 0.84-0.98): there each hand-off between threads is
//   likelier to wake one more idle worker, and the connection makes two
//   per round trip that the layer does not (request to the strand, answer
//   to the caller). Taking the request onto the strand at once on the
//   caller's thread (dispatch instead of defer) made more switches, not
//   fewer: 41.2 against 38.4-38.8 at 1 in flight, 11.4 against 10.4-10.5
//   at 32.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "bench/throughput.h"
#include "common/src/runtime.h"
#include "protocol/src/client/connection/connection.h"
#include "protocol/src/p2p/behaviour.h"
#include "protocol/src/p2p/request_response.h"
#include "protocol/src/p2p/transport.h"
#include "tests/support/netns.h"

namespace asio = boost::asio;
using zarnu_bench::Worker;
using zarnu_protocol::p2p::Request;
using zarnu_protocol::p2p::RequestResponse;
using zarnu_protocol::p2p::Response;
using Clock = std::chrono::steady_clock;

namespace {

Request request() {
  Request r;
  r.mutable_pull()->mutable_permissions()->set_share(std::string(200, 's'));
  r.mutable_pull()->set_timestamp(1700000000);
  return r;
}

Response response() {
  Response r;
  auto* event = r.mutable_pull()->add_events();
  event->set_sender("sender");
  event->set_content(std::string(300, 'c'));
  return r;
}

// Our swarm answering every request at once.
struct Keeper {
  Keeper() {
    swarm = libp2p::swarm::Swarm::create(worker.context.get_executor(), libp2p::Ed25519PrivateKey::generate());
    address = worker.call([this]() -> asio::awaitable<libp2p::Multiaddr> {
      rr = RequestResponse::create(swarm);
      asio::co_spawn(worker.context, serve(), asio::detached);
      co_return swarm->listen(libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value();
    });
  }
  ~Keeper() {
    worker.call([this]() -> asio::awaitable<bool> {
      swarm->close();
      co_return true;
    });
  }
  asio::awaitable<void> serve() {
    const auto answer = response();
    for (;;) {
      auto event = co_await rr->next_event();
      if (auto* in = std::get_if<zarnu_protocol::p2p::InboundRequest>(&event)) in->channel.send(answer);
    }
  }

  Worker worker;
  std::shared_ptr<libp2p::swarm::Swarm> swarm;
  std::shared_ptr<RequestResponse> rr;
  libp2p::Multiaddr address;
};

// Seconds for `total` round trips through the bare layer on `executor`,
// `in_flight` at a time; -1 on a failure.
double bare(Keeper& keeper, asio::any_io_executor executor, std::size_t total, std::size_t in_flight) {
  auto swarm = libp2p::swarm::Swarm::create(executor, libp2p::Ed25519PrivateKey::generate());
  const auto peer = keeper.swarm->local_peer();
  const auto address = keeper.address;
  auto run = [&]() -> asio::awaitable<double> {
    auto rr = RequestResponse::create(swarm);
    swarm->add_address(peer, address);
    const auto sample = request();
    // The connection is made before the clock starts, as `open` makes
    // nothing either.
    rr->send_request(peer, sample);
    (void)co_await rr->next_event();
    const auto start = Clock::now();
    std::size_t sent = 0, done = 0;
    for (; sent < in_flight && sent < total; ++sent) rr->send_request(peer, sample);
    while (done < total) {
      auto event = co_await rr->next_event();
      if (!std::holds_alternative<zarnu_protocol::p2p::ResponseReceived>(event)) co_return -1.0;
      ++done;
      if (sent < total) {
        rr->send_request(peer, sample);
        ++sent;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    swarm->close();
    co_return seconds;
  };
  return asio::co_spawn(executor, run(), asio::use_future).get();
}

// The same with the layer inside the behaviour of every node, its events
// taken from the behaviour's one stream as the connection's loop takes
// them, on `executor`.
double behaviour(Keeper& keeper, asio::any_io_executor executor, std::size_t total, std::size_t in_flight) {
  const auto key = libp2p::Ed25519PrivateKey::generate();
  auto run = [&]() -> asio::awaitable<double> {
    auto transport = zarnu_protocol::p2p::make_relay_tcp_transport(executor, key);
    if (!transport) co_return -1.0;
    auto made = zarnu_protocol::p2p::Behaviour::create(transport->relay, key, transport->swarm->local_peer());
    if (!made) co_return -1.0;
    auto node = *made;
    const auto peer = keeper.swarm->local_peer();
    node->swarm()->add_address(peer, keeper.address);
    const auto sample = request();
    auto answered = [&]() -> asio::awaitable<bool> {
      for (;;) {
        auto event = co_await node->next_event();
        auto* zarnu = std::get_if<zarnu_protocol::p2p::event::Zarnu>(&event);
        if (zarnu) co_return std::holds_alternative<zarnu_protocol::p2p::ResponseReceived>(zarnu->inner);
      }
    };
    node->zarnu->send_request(peer, sample);
    (void)co_await answered();
    const auto start = Clock::now();
    std::size_t sent = 0, done = 0;
    bool failed = false;
    for (; sent < in_flight && sent < total; ++sent) node->zarnu->send_request(peer, sample);
    while (done < total && !failed) {
      failed = !co_await answered();
      ++done;
      if (sent < total) {
        node->zarnu->send_request(peer, sample);
        ++sent;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    node->close();
    node->swarm()->close();
    co_return failed ? -1.0 : seconds;
  };
  return asio::co_spawn(executor, run(), asio::use_future).get();
}

// The same through one `Connection` on a runtime of `threads` workers.
double through_connection(Keeper& keeper, zarnu_common::Runtime& runtime, std::size_t total, std::size_t in_flight) {
  using namespace zarnu_protocol::client::connection;
  Settings settings;
  settings.discovery_watch = std::chrono::milliseconds(10);
  Connection connection(settings);
  zarnu_protocol::keeper::identity::Identity identity;
  identity.set_addr(keeper.address.to_string());
  identity.set_id(keeper.swarm->local_peer().to_base58());
  auto spawn = [&](auto task) { return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future); };
  const auto secret = libp2p::Ed25519PrivateKey::generate().seed();
  auto opened = spawn([&]() -> asio::awaitable<bool> { co_return (co_await connection.open(secret, identity)).ok(); });
  if (!opened.get()) return -1;
  const auto sample = request();
  auto first = spawn([&]() -> asio::awaitable<bool> { co_return (co_await connection.send_request(sample)).ok(); });
  if (!first.get()) return -1;

  std::atomic<bool> failed = false;
  const auto start = Clock::now();
  std::vector<std::future<void>> callers;
  for (std::size_t c = 0; c < in_flight; ++c) {
    const std::size_t share = total / in_flight + (c < total % in_flight ? 1 : 0);
    callers.push_back(spawn([&, share]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < share; ++i) {
        auto answer = co_await connection.send_request(sample);
        if (!answer.ok() || answer->has_error()) failed = true;
      }
    }));
  }
  for (auto& caller : callers) caller.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : seconds;
}

// What the process has spent so far: context switches, CPU seconds.
struct Spent {
  double switches = 0;
  double cpu = 0;
  static Spent now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
  }
};

// One repetition of one kind: its seconds (-1 on a failure) and what the
// process spent meanwhile.
struct Run {
  double seconds = -1;
  Spent spent;
};

template <typename F>
Run measure(F kind) {
  const auto before = Spent::now();
  const double seconds = kind();
  const auto after = Spent::now();
  return {seconds, {after.switches - before.switches, after.cpu - before.cpu}};
}

// Every repetition of one kind.
struct Runs {
  std::vector<Run> runs;
  bool failed() const {
    return runs.empty() || std::ranges::any_of(runs, [](const Run& r) { return r.seconds <= 0; });
  }
  // The shortest, or -1 when one failed.
  double best() const {
    if (failed()) return -1;
    return std::ranges::min(runs, {}, &Run::seconds).seconds;
  }
  // The middle one by seconds.
  Run median() const {
    auto sorted = runs;
    std::ranges::sort(sorted, {}, &Run::seconds);
    return sorted[sorted.size() / 2];
  }
};

void report(const std::string& what, std::size_t total, const Runs& runs) {
  if (runs.failed()) {
    std::fprintf(stderr, "%-40s failed\n", what.c_str());
    return;
  }
  const auto rate = [&](double seconds) { return static_cast<double>(total) / seconds; };
  const auto middle = runs.median();
  std::fprintf(stderr, "%-40s %7.0f round trips/s best, %7.0f median; %5.2f switches, %5.1f us CPU each\n",
               what.c_str(), rate(runs.best()), rate(middle.seconds),
               middle.spent.switches / static_cast<double>(total), middle.spent.cpu * 1e6 / static_cast<double>(total));
}

// The connection's rate over the layer's: for the best of each, and the
// lowest, middle and highest of the repetitions one by one.
void report_ratio(const Runs& layer, const Runs& connection) {
  if (layer.best() <= 0 || connection.best() <= 0) return;
  std::vector<double> each;
  for (std::size_t i = 0; i < layer.runs.size(); ++i) {
    each.push_back(layer.runs[i].seconds / connection.runs[i].seconds);
  }
  std::ranges::sort(each);
  std::fprintf(stderr, "  Connection / layer: %.2f (repetitions %.2f to %.2f, middle %.2f)\n",
               layer.best() / connection.best(), each.front(), each.back(), each[each.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::stoul(argv[1]) : 5000;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 4;
  const std::size_t repetitions = argc > 3 ? std::max<std::size_t>(1, std::stoul(argv[3])) : 8;
  if (auto why = zarnu::testing::netns_unavailable()) {
    std::fprintf(stderr, "network namespaces unavailable: %s\n", why->c_str());
    return 1;
  }
  zarnu::testing::Topology topology;
  const auto& host = topology.add_namespace("bench");
  if (!topology.ok()) {
    std::fprintf(stderr, "%s\n", topology.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "cores: %u, runtime threads: %u, repetitions: %zu\n", std::thread::hardware_concurrency(),
               threads, repetitions);
  // Everything below opens its sockets inside the namespace.
  host.inside([&] {
    Keeper keeper;
    zarnu_common::Runtime runtime(threads);
    Worker own;
    for (std::size_t in_flight : {std::size_t{1}, std::size_t{32}}) {
      const auto label = std::to_string(in_flight) + " in flight";
      const std::size_t count = in_flight == 1 ? total : 4 * total;
      Runs on_thread, layer, in_behaviour, connection;
      // Every other round takes the kinds in reverse order, so that a load
      // that grows or shrinks during a round favours none of them.
      auto round = [&](std::size_t trips, bool counted, bool reverse) {
        Run a, b, c, d;
        const std::function<void()> kinds[] = {
            [&] { a = measure([&] { return bare(keeper, own.context.get_executor(), trips, in_flight); }); },
            [&] { b = measure([&] { return bare(keeper, asio::make_strand(runtime.executor()), trips, in_flight); }); },
            [&] {
              c = measure([&] { return behaviour(keeper, asio::make_strand(runtime.executor()), trips, in_flight); });
            },
            [&] { d = measure([&] { return through_connection(keeper, runtime, trips, in_flight); }); },
        };
        if (reverse) {
          std::ranges::for_each(kinds | std::views::reverse, [](const auto& kind) { kind(); });
        } else {
          std::ranges::for_each(kinds, [](const auto& kind) { kind(); });
        }
        if (!counted) return;
        on_thread.runs.push_back(a);
        layer.runs.push_back(b);
        in_behaviour.runs.push_back(c);
        connection.runs.push_back(d);
      };
      round(std::max<std::size_t>(count / 10, in_flight), false, false);
      for (std::size_t r = 0; r < repetitions; ++r) round(count, true, r % 2 == 1);
      report("request-response on a thread, " + label, count, on_thread);
      report("request-response on a strand, " + label, count, layer);
      report("  in the behaviour, " + label, count, in_behaviour);
      report("Connection, " + label, count, connection);
      report_ratio(layer, connection);
    }
    return 0;
  });
  return 0;
}
