// test_node: one of our peer-to-peer nodes as a child process for network
// tests, usually run inside a network namespace (tests/support/netns.h).
// Like the js-libp2p peers of libp2p/interop, it prints one JSON object a
// line on standard output and takes one JSON command a line on standard
// input; it ends when its standard input closes.
//
//   test_node [--listen ADDR]... [--mdns] [--mdns-ttl SECONDS]
//             [--mdns-interval SECONDS]
//
// Start: {"peer": ID, "listen": [ADDR...]} once it listens (and runs mDNS
// with --mdns); or {"error": TEXT} and exit status 1 when it cannot.
// Events: {"event": "NewListenAddr"|"ExpiredListenAddr", "address"},
// {"event": "Discovered"|"Expired", "peer", "address"} (one line for each
// address), {"event": "ConnectionEstablished"|"ConnectionClosed", "peer"}.
// Commands and their answers:
//   {"cmd": "dial", "address": A}   {"dial": A, "ok": bool, "error"?: TEXT}
//   {"cmd": "listen_addresses"}      {"listen": [ADDR...]}
//   {"cmd": "discovered"}            {"discovered": [{"peer", "address"}...]}
// An unknown or unreadable command is answered with {"error": TEXT}.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libp2p/src/mdns/mdns.h"
#include "libp2p/src/swarm/swarm.h"
#include "protocol/src/p2p/error.h"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using libp2p::Multiaddr;
using libp2p::transport::Awaitable;

void say(const json& line) { std::cout << line.dump() << std::endl; }

json addresses(const std::vector<Multiaddr>& list) {
  json out = json::array();
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

struct Options {
  std::vector<std::string> listen;
  bool mdns = false;
  libp2p::mdns::MdnsConfig mdns_config;
};

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--listen" && has_value) {
      options.listen.push_back(argv[++i]);
    } else if (arg == "--mdns") {
      options.mdns = true;
    } else if (arg == "--mdns-ttl" && has_value) {
      options.mdns_config.ttl = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (arg == "--mdns-interval" && has_value) {
      options.mdns_config.query_interval = std::chrono::seconds(std::atoi(argv[++i]));
    } else {
      return std::nullopt;
    }
  }
  return options;
}

class Node {
 public:
  explicit Node(asio::io_context& io)
      : io_(io), swarm_(libp2p::swarm::Swarm::create(io.get_executor(), libp2p::Ed25519PrivateKey::generate())) {
    commands_["dial"] = [this](const json& c) -> Awaitable<json> {
      const std::string text = c.value("address", "");
      json answer = {{"dial", text}};
      auto address = Multiaddr::parse(text);
      if (!address) {
        answer["ok"] = false;
        answer["error"] = address.error().message();
        co_return answer;
      }
      auto made = co_await swarm_->dial(*address);
      answer["ok"] = made.ok();
      if (!made) answer["error"] = made.error().message();
      co_return answer;
    };
    commands_["listen_addresses"] = [this](const json&) -> Awaitable<json> {
      co_return json{{"listen", addresses(swarm_->listen_addresses())}};
    };
    commands_["discovered"] = [this](const json&) -> Awaitable<json> {
      json list = json::array();
      if (mdns_) {
        for (const auto& [peer, address] : mdns_->discovered()) {
          list.push_back({{"peer", peer.to_base58()}, {"address", address.to_string()}});
        }
      }
      co_return json{{"discovered", list}};
    };
  }

  // Listens and starts mDNS as asked; the error text when it cannot.
  std::optional<std::string> start(const Options& options) {
    for (const auto& text : options.listen) {
      auto address = Multiaddr::parse(text);
      if (!address) return text + ": " + address.error().message();
      auto bound = swarm_->listen(*address);
      if (!bound) return text + ": " + bound.error().message();
    }
    if (options.mdns) {
      auto made = libp2p::mdns::Mdns::create(swarm_, options.mdns_config);
      if (!made) return zarnu_protocol::p2p::error::Error::discovery(made.error()).text();
      mdns_ = *made;
      asio::co_spawn(io_, report_mdns(), asio::detached);
    }
    asio::co_spawn(io_, report_swarm(), asio::detached);
    say({{"peer", swarm_->local_peer().to_base58()}, {"listen", addresses(swarm_->listen_addresses())}});
    return std::nullopt;
  }

  Awaitable<void> serve_commands() {
    asio::posix::stream_descriptor input(io_, ::dup(STDIN_FILENO));
    asio::streambuf buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(input, buffer, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
      buffer.consume(n);
      auto command = json::parse(line, nullptr, false);
      if (command.is_discarded() || !command.is_object()) {
        say({{"error", "not a JSON object: " + line}});
        continue;
      }
      auto it = commands_.find(command.value("cmd", ""));
      if (it == commands_.end()) {
        say({{"error", "unknown command: " + command.value("cmd", "")}});
        continue;
      }
      say(co_await it->second(command));
    }
    if (mdns_) mdns_->close();
    swarm_->close();
    io_.stop();
  }

 private:
  Awaitable<void> report_swarm() {
    for (;;) {
      auto event = co_await swarm_->next_event();
      if (auto* added = std::get_if<libp2p::swarm::NewListenAddress>(&event)) {
        say({{"event", "NewListenAddr"}, {"address", added->address.to_string()}});
      } else if (auto* expired = std::get_if<libp2p::swarm::ExpiredListenAddress>(&event)) {
        say({{"event", "ExpiredListenAddr"}, {"address", expired->address.to_string()}});
      } else if (auto* opened = std::get_if<libp2p::swarm::ConnectionEstablished>(&event)) {
        say({{"event", "ConnectionEstablished"}, {"peer", opened->peer.to_base58()}});
      } else if (auto* closed = std::get_if<libp2p::swarm::ConnectionClosed>(&event)) {
        say({{"event", "ConnectionClosed"}, {"peer", closed->peer.to_base58()}});
      }
    }
  }

  Awaitable<void> report_mdns() {
    for (;;) {
      auto event = co_await mdns_->next_event();
      const bool found = std::holds_alternative<libp2p::mdns::Discovered>(event);
      const auto& peers =
          found ? std::get<libp2p::mdns::Discovered>(event).peers : std::get<libp2p::mdns::Expired>(event).peers;
      for (const auto& [peer, address] : peers) {
        say({{"event", found ? "Discovered" : "Expired"},
             {"peer", peer.to_base58()},
             {"address", address.to_string()}});
      }
    }
  }

  asio::io_context& io_;
  std::shared_ptr<libp2p::swarm::Swarm> swarm_;
  std::shared_ptr<libp2p::mdns::Mdns> mdns_;
  std::map<std::string, std::function<Awaitable<json>(const json&)>> commands_;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = read_options(argc, argv);
  if (!options) {
    say({{"error", "usage: test_node [--listen ADDR]... [--mdns] [--mdns-ttl SECONDS] [--mdns-interval SECONDS]"}});
    return 2;
  }
  asio::io_context io;
  Node node(io);
  if (auto error = node.start(*options)) {
    say({{"error", *error}});
    return 1;
  }
  asio::co_spawn(io, node.serve_commands(), asio::detached);
  io.run();
  return 0;
}
