// Throughput and p99 latency of the daemon's JSON-RPC dispatch: a cheap
// command called over HTTP keep-alive and over WebSocket, with 1 and 50
// connections, beside a bare Beast HTTP server that answers the same bytes
// without any dispatch. The goal: dispatch at 70% or more of the bare
// server's throughput.
//
// Usage: rpc_bench [seconds per run]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/src/params.h"
#include "common/src/runtime.h"
#include "daemon/src/daemon.h"
#include "daemon/src/daemon_rpc.h"
#include "daemon/src/rpc_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace zarnu_common::commands;

const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"bench_ping"})";
// Kept by hand: if the shape of the daemon's reply changes, this has to follow, or the two servers
// no longer send equal bodies.
const std::string kAnswer = R"({"jsonrpc":"2.0","result":{"Success":null},"id":1})";

// Does no work, which leaves the cost of dispatch as what is measured. Its name has to match the
// method in kCall and the entry in kMethods.
class Ping final : public Command {
 public:
  std::string_view name() const override { return "bench_ping"; }
  asio::awaitable<CommandResult> execute(const Param*) const override { co_return std::make_unique<Success>(); }
};

// The same bytes, without parsing or dispatch.
asio::awaitable<void> bare_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests, because a read may take in bytes beyond the current message, and those
  // belong to the next.
  beast::flat_buffer buffer;
  while (true) {
    // New for each round, since Beast expects an empty message to read into.
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    // A client that hangs up ends the session here; returning destroys the stream and with it the
    // socket.
    if (ec) co_return;
    // The 11 means HTTP/1.1, where a connection stays open by default, so one client can make all
    // its calls on it.
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.body() = kAnswer;
    // Sets Content-Length from the body and so has to come after it.
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> bare_accept(tcp::acceptor& acceptor) {
  while (true) {
    // Every accepted socket gets a strand of its own, so the steps of one session never overlap
    // while different sessions may run in parallel.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
    // Any accept error ends the loop for good, including the one that comes when the acceptor is
    // closed.
    if (ec) co_return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, bare_session(std::move(socket)), asio::detached);
  }
}

struct Outcome {
  double per_second;
  double p99_us;
};

// `connections` clients, each on its own thread, call for `seconds`.
template <typename Client>
Outcome measure(int connections, double seconds, Client client) {
  // One vector per thread, sized before the threads start, so that they record without a lock and
  // no element moves.
  std::vector<std::vector<double>> latencies(connections);
  std::vector<std::thread> threads;
  // A single deadline for all clients, fixed before they start: the time they spend connecting
  // comes out of the run.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < connections; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread starts.
    threads.emplace_back([&, i] { client(end, latencies[i]); });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // The p99 is read from the sorted list: with 200 samples the index is 198, the 199th smallest.
  // No samples give 0.
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  // Divides by the requested time, not the measured one: 30000 calls in a run of 3 s give 10000
  // per second.
  return {static_cast<double>(all.size()) / seconds, p99};
}

auto http_client(std::uint16_t port) {
  // Threads run this body at the same time, so all its state is local; only the port is captured,
  // by value.
  return [port](Clock::time_point end, std::vector<double>& latencies) {
    asio::io_context context;
    beast::tcp_stream stream(context);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> request{http::verb::post, "/", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::content_type, "application/json");
    request.body() = kCall;
    request.prepare_payload();
    beast::flat_buffer buffer;
    // The deadline is checked between calls only. A call begun just before it is finished and
    // counted.
    while (Clock::now() < end) {
      const auto start = Clock::now();
      http::write(stream, request);
      http::response<http::string_body> response;
      http::read(stream, buffer, response);
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };
}

auto ws_client(std::uint16_t port) {
  return [port](Clock::time_point end, std::vector<double>& latencies) {
    asio::io_context context;
    websocket::stream<tcp::socket> ws(context);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // The upgrade happens once per connection and outside the timed section, so each sample is one
    // message out and one back.
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    beast::flat_buffer buffer;
    while (Clock::now() < end) {
      const auto start = Clock::now();
      ws.write(asio::buffer(kCall));
      ws.read(buffer);
      // A read appends to the buffer, so without this every reply would pile up behind the earlier
      // ones.
      buffer.consume(buffer.size());
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Six runs follow, three servers at two connection counts, so the default of 3 s takes about 18
  // s in all.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  zarnu_common::Runtime runtime;

  // Declared after the runtime and so destroyed before it, while its executor still exists.
  std::unique_ptr<zarnu::rpc::RpcServer> server;
  auto start = [&]() -> asio::awaitable<void> {
    Commands commands;
    co_await commands.add(std::make_unique<Ping>());
    // Static, so that the table outlives the coroutine that hands it over.
    static constexpr zarnu::daemon::MethodEntry kMethods[] = {{"bench_ping", false}};
    auto bound = zarnu::rpc::RpcServer::bind(runtime.executor(), 0);
    server = std::move(*bound);
    server->start(co_await zarnu::daemon::into_rpc(zarnu::daemon::Daemon(std::move(commands), 0), kMethods));
  };
  // Waits until the coroutine is done, because `server` is empty before that and the next line
  // uses it.
  asio::co_spawn(runtime.executor(), start(), asio::use_future).get();
  const auto rpc_port = server->local_port();

  // Runs on the same runtime as the RPC server, so the two rows differ in the handling of a call
  // and not in the threads behind it.
  tcp::acceptor bare(runtime.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(runtime.executor(), bare_accept(bare), asio::detached);
  const auto bare_port = bare.local_endpoint().port();

  // The daemon writes two console lines per call: keep them off the
  // terminal so that the measure is of dispatch, not of the terminal.
  std::fflush(stdout);
  // Keeps a second descriptor for the real standard output, to be put back for the table.
  const int saved = dup(STDOUT_FILENO);
  FILE* sink = std::fopen("/dev/null", "w");
  dup2(fileno(sink), STDOUT_FILENO);

  struct Row {
    const char* name;
    int connections;
    Outcome outcome;
  };
  std::vector<Row> rows;
  // The table relies on this order: the bare rows land at index 0 for 1 connection and at index 3
  // for 50.
  for (int connections : {1, 50}) {
    rows.push_back({"bare HTTP", connections, measure(connections, seconds, http_client(bare_port))});
    rows.push_back({"JSON-RPC HTTP", connections, measure(connections, seconds, http_client(rpc_port))});
    rows.push_back({"JSON-RPC WebSocket", connections, measure(connections, seconds, ws_client(rpc_port))});
  }

  dup2(saved, STDOUT_FILENO);
  std::printf("%-20s %5s %12s %10s %9s\n", "server", "conns", "calls/s", "p99 us", "vs bare");
  for (const auto& row : rows) {
    // Each row is set against the bare server under the same number of connections: 14000 calls/s
    // beside 20000 prints 70%, and a bare row prints 100%.
    const auto& bare_row = row.connections == 1 ? rows[0] : rows[3];
    std::printf("%-20s %5d %12.0f %10.1f %8.0f%%\n", row.name, row.connections, row.outcome.per_second,
                row.outcome.p99_us, 100.0 * row.outcome.per_second / bare_row.outcome.per_second);
  }
  return 0;
}
