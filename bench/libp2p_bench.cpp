// Bytes per second through one Noise + yamux stream over loopback: our
// transport to our transport, js-libp2p to js-libp2p (libp2p/interop, Node
// from its node_modules) and plain TCP as the ceiling. Sender and receiver
// run on threads (or processes) of their own.
//
//   libp2p_bench [MEBIBYTES [tcp|ours|js]]   (default 1024, all three)
//
// "ours" runs with the swarm's transport settings (1 MiB yamux windows),
// and for comparison with the protocol's 256 KiB and with 4 MiB. Each
// figure is the best of three runs, so that a machine busy with other work
// shows what the code can do rather than what the neighbours left.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/throughput.h"
#include "libp2p/src/swarm/swarm.h"
#include "libp2p/src/transport/tcp_transport.h"
#include "tests/support/build_paths.h"

namespace asio = boost::asio;
using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::transport::Awaitable;
using Clock = std::chrono::steady_clock;

namespace {

using zarnu_bench::best_of_three;
using zarnu_bench::report;
using zarnu_bench::Worker;

// Serves as both the write size and the read buffer. Totals come from whole MiB and are multiples
// of it, so 1024 MiB goes out as 16384 full writes with no short one at the end.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kBench = "/bench/1.0.0";

double plain_tcp(std::size_t total) {
  Worker receiver, sender;
  // Port 0 lets the system pick a free port. The socket is listening once the constructor returns,
  // so the sender can connect even before the coroutine below reaches its accept. Declared after
  // the workers, the acceptor is destroyed before the context it uses.
  asio::ip::tcp::acceptor acceptor(receiver.context, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  auto received = asio::co_spawn(
      receiver.context,
      [&]() -> Awaitable<bool> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        std::vector<std::uint8_t> buffer(kChunk);
        for (;;) {
          // With as_tuple the end of the stream arrives as an error code, not as an exception, and
          // simply ends the loop.
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        // This close is the receiver's only answer: it tells the sender that everything has been
        // read.
        socket.shutdown(asio::ip::tcp::socket::shutdown_send);
        co_return true;
      },
      asio::use_future);
  double seconds = sender.call([&]() -> Awaitable<double> {
    asio::ip::tcp::socket socket(sender.context);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    std::vector<std::uint8_t> chunk(kChunk, 7);
    // Started after the connect, so that connection setup is not part of the figure.
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < total; sent += kChunk) {
      co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
    }
    // Ends the receiver's read loop; without it both sides would wait for each other.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::uint8_t byte;
    // No byte ever comes: the read finishes when the receiver shuts down its side. Stopping the
    // clock at the last write instead would leave out data still sitting in socket buffers.
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return std::chrono::duration<double>(Clock::now() - start).count();
  });
  // The receiver's coroutine refers to locals of this function, so it has to finish before they
  // go. An exception thrown in it comes out here.
  received.get();
  return seconds;
}

double ours(std::size_t total, std::uint32_t window) {
  Worker receiver, sender;
  auto config = libp2p::swarm::default_transport_config();
  // Both ends get the same window, since one config builds the listener and the dialer.
  config.upgrade.yamux.receive_window = window;
  auto listener = libp2p::transport::TcpTransport::create(receiver.context.get_executor(),
                                                          libp2p::Ed25519PrivateKey::generate(), config);
  auto dialer = libp2p::transport::TcpTransport::create(sender.context.get_executor(),
                                                        libp2p::Ed25519PrivateKey::generate(), config);
  // Listening runs on the receiver's own context. The port actually bound and the listener's peer
  // id go into the address that the dialer is given.
  auto address = receiver.call([&]() -> Awaitable<Multiaddr> {
    auto bound = listener->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    co_return bound->with(libp2p::Component::p2p(listener->peer_id()));
  });
  auto received = asio::co_spawn(
      receiver.context,
      [&]() -> Awaitable<bool> {
        auto connection = co_await listener->accept();
        if (!connection) co_return false;
        auto stream = co_await (*connection)->accept_stream();
        if (!stream) co_return false;
        auto agreed =
            co_await (*connection)->negotiate_inbound(**stream, [](std::string_view p) { return p == kBench; });
        if (!agreed) co_return false;
        std::vector<std::uint8_t> buffer(kChunk);
        // The bytes are dropped. The loop runs until a read gives no value, which is how the
        // sender's close_write shows up here.
        while (co_await (*stream)->read_some(buffer)) {
        }
        co_await (*stream)->close_write();
        // Until the sender has read our close.
        co_await (*connection)->session()->wait_closed();
        co_return true;
      },
      asio::use_future);
  double seconds = sender.call([&]() -> Awaitable<double> {
    auto connection = co_await dialer->dial(address);
    if (!connection) co_return -1;
    auto opened = co_await (*connection)->open_stream(std::string(kBench));
    if (!opened) co_return -1;
    auto& stream = *opened->stream;
    Bytes chunk(kChunk, 7);
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < total; sent += kChunk) {
      // A write yields an error code, so a true value means failure and the run counts as -1.
      if (co_await stream.write(chunk)) co_return -1;
    }
    co_await stream.close_write();
    std::uint8_t byte;
    // Waits for the receiver's close_write, which follows its last read; the time thus covers
    // delivery and not just queueing.
    while (co_await stream.read_some(std::span(&byte, 1))) {
    }
    // Taken before the connection is closed, to keep the teardown out of the figure. That close is
    // also what the receiver's wait_closed is waiting for.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    (*connection)->close();
    co_return elapsed;
  });
  received.get();
  // The listener is closed on the thread that runs it, and only after the receiving coroutine has
  // ended.
  receiver.call([&]() -> Awaitable<bool> {
    listener->close();
    co_return true;
  });
  return seconds;
}

// The first line a command prints, as JSON.
nlohmann::json first_line(FILE* from) {
  char line[4096];
  if (!std::fgets(line, sizeof line, from)) return nullptr;
  // With exceptions turned off, text that is not JSON gives a discarded value. Like the null for
  // missing output, it fails the callers' is_object test.
  return nlohmann::json::parse(line, nullptr, false);
}

double js_once(std::size_t total) {
  std::string dir = zarnu_build::source_path("libp2p/interop");
  std::string node = zarnu_bench::js_node(dir);
  if (node.empty()) return -1;
  std::string script = node + " --import " + dir + "/polyfill.mjs " + dir + "/swarm_peer.mjs ";
  // The sink has to start first, because the address it prints is an argument of the sender.
  FILE* sink = popen((script + "bench-sink").c_str(), "r");
  auto hello = first_line(sink);
  if (!hello.is_object()) {
    pclose(sink);
    return -1;
  }
  std::string address = hello["addrs"][0];
  FILE* send = popen((script + "bench-send " + address + " " + std::to_string(total)).c_str(), "r");
  auto result = first_line(send);
  pclose(send);
  pclose(sink);
  if (!result.is_object()) return -1;
  // The time is the one the sending script reports. Timing the popen calls here would add the
  // start of a Node process.
  return result["seconds"].get<double>();
}

double js(std::size_t total) {
  return best_of_three([&] { return js_once(total); });
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mebibytes = argc > 1 ? std::stoul(argv[1]) : 1024;
  std::size_t total = mebibytes << 20;
  std::string only = argc > 2 ? argv[2] : "";
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("one stream over loopback, %zu MiB\n", mebibytes);
  // A value of -1 stands for not run or failed, and keeps the ratios at the end from being
  // printed.
  double tcp = -1, our = -1, theirs = -1;
  if (only.empty() || only == "tcp") report("plain TCP", total, tcp = best_of_three([&] { return plain_tcp(total); }));
  if (only.empty() || only == "ours") {
    // Read from the swarm's defaults, so this row follows a change there. The two fixed sizes
    // below are printed only, and the ratios use this row.
    const auto window = libp2p::swarm::default_transport_config().upgrade.yamux.receive_window;
    report("ours <-> ours", total, our = best_of_three([&] { return ours(total, window); }));
    report("  with 256 KiB windows", total, best_of_three([&] { return ours(total, 256 * 1024); }));
    report("  with 4 MiB windows", total, best_of_three([&] { return ours(total, 4 * 1024 * 1024); }));
  }
  if (only.empty() || only == "js") {
    theirs = js(total);
    if (theirs > 0) report("js <-> js", total, theirs);
  }
  // These are seconds for the same bytes, so the ratio of speeds is the inverse: 4 s for js
  // against 2 s for ours prints 2.00x.
  if (our > 0 && theirs > 0) std::printf("ours / js: %.2fx\n", theirs / our);
  // Here 1 s for TCP against 4 s for ours prints 0.25, a quarter of the ceiling.
  if (our > 0 && tcp > 0) std::printf("ours / plain TCP: %.2f\n", tcp / our);
  return 0;
}
