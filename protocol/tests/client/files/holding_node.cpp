#include "protocol/tests/client/files/holding_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include "libp2p/src/multiaddr.h"

namespace zarnu_protocol::client::files::testing {

// What the accepting, serving and test threads share; its members are read and written under
// `lock`.
struct HoldingNode::State {
  std::mutex lock;
  std::condition_variable changed;
  // Both counts only grow, so a wait for 2 means two since construction, not two at this moment.
  std::size_t held = 0;
  std::size_t given_up = 0;
  // When an answer last reached its silent point. Setting it notifies nobody, so a test has to
  // poll for it.
  std::optional<std::chrono::steady_clock::time_point> silent_since;
  bool stopping = false;
  // Every socket still open, shut down on stop to wake whoever waits on it.
  std::vector<int> open;
  std::vector<std::thread> serving;
};

namespace {

constexpr auto kFailsafe = std::chrono::seconds(60);

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A send may take only part of the bytes, so the loop drops what went out and sends the rest.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
// process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The query's value of `name` in a request target, or "".
std::string argument(const std::string& target, const std::string& name) {
  const auto query = target.find('?');
  if (query == std::string::npos) return "";
  std::size_t at = query + 1;
  while (at < target.size()) {
    auto end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const auto pair = target.substr(at, end - at);
    // The "=" belongs to the match, so looking for "offset" passes over "offset2=5". The value
    // comes back as it stands, without percent-decoding.
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

}  // namespace

HoldingNode::Holds HoldingNode::nothing() {
  return [](const std::string&) { return false; };
}

HoldingNode::Holds HoldingNode::cats() { return path("/api/v0/cat"); }

HoldingNode::Holds HoldingNode::cats_from(std::uint64_t offset) {
  return [offset](const std::string& target) {
    // A cat without an offset argument is not held, even for a limit of 0. With a limit of 100,
    // "offset=100" is held and "offset=99" goes on.
    if (target.rfind("/api/v0/cat?", 0) != 0) return false;
    const auto given = argument(target, "offset");
    return !given.empty() && std::stoull(given) >= offset;
  };
}

HoldingNode::Holds HoldingNode::path(std::string path) {
  // Compares the whole path before the query; without a "?" the find gives npos and substr keeps
  // the full target.
  return [path = std::move(path)](const std::string& target) { return target.substr(0, target.find('?')) == path; };
}

HoldingNode::HoldingNode(std::uint16_t node_port, Holds holds, std::optional<Pace> pace)
    : node_port_(node_port), holds_(std::move(holds)), pace_(std::move(pace)), state_(std::make_shared<State>()) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  auto address = loopback(0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("the holding node cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since the thread uses the listener at once. The socket already listens, so a
  // client may connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_all(); });
}

HoldingNode::~HoldingNode() {
  std::vector<std::thread> serving;
  {
    std::lock_guard guard(state_->lock);
    // Set under the same lock as the shutdowns: a socket tracked before this is in the list and
    // gets woken, and one that comes later is refused by `track`.
    state_->stopping = true;
    for (const int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor ends before the listener is closed, so it cannot call accept on a descriptor
  // number that has been reused.
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard guard(state_->lock);
    serving = std::move(state_->serving);
  }
  // Joined without the lock, because each serving thread takes it to remove its socket before it
  // ends.
  for (auto& thread : serving) thread.join();
}

zarnu_ipfs::Ipfs HoldingNode::ipfs() const {
  auto ipfs = zarnu_ipfs::IpfsBuilder().build();
  auto address = libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port_));
  if (!address) throw std::runtime_error("no multiaddress for the holding node");
  auto peer = zarnu_ipfs::peer::Peer::from_multiaddr(*address);
  if (!peer) throw std::runtime_error(peer.error().text());
  std::unique_lock guard(ipfs.slot()->lock);
  // Puts the peer straight into the client's slot, so that its requests go to this port.
  ipfs.slot()->peer = std::move(*peer);
  return ipfs;
}

bool HoldingNode::wait_until_holding(std::size_t count) {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, kFailsafe, [&] { return state_->held >= count; });
}

bool HoldingNode::wait_until_given_up(std::size_t count) {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, kFailsafe, [&] { return state_->given_up >= count; });
}

std::size_t HoldingNode::held() {
  std::lock_guard guard(state_->lock);
  return state_->held;
}

std::optional<std::chrono::steady_clock::time_point> HoldingNode::silent_since() {
  std::lock_guard guard(state_->lock);
  return state_->silent_since;
}

// Takes over the socket: on false it is already closed and the caller must just return.
bool HoldingNode::track(int fd) {
  std::lock_guard guard(state_->lock);
  if (state_->stopping) {
    ::close(fd);
    return false;
  }
  state_->open.push_back(fd);
  return true;
}

void HoldingNode::accept_all() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0 || !track(client)) return;
    // Only this thread adds to `serving`, and the destructor takes it once
    // this thread has ended.
    std::lock_guard guard(state_->lock);
    state_->serving.emplace_back([this, client] { serve(client); });
  }
}

void HoldingNode::serve(int client) {
  std::string head;
  char buffer[64 * 1024];
  // The read may run past the blank line into the body; those bytes stay in `head` and are
  // forwarded with it.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const auto line_end = head.find("\r\n");
  const auto first = head.find(' ');
  const auto second = first == std::string::npos ? std::string::npos : head.find(' ', first + 1);
  // Both spaces must lie within the first line. For "GET /a HTTP/1.1" they are at 3 and 6, which
  // gives the target "/a".
  if (line_end != std::string::npos && second != std::string::npos && second < line_end) {
    const std::string target = head.substr(first + 1, second - first - 1);
    if (holds_(target)) {
      hold(client);
    } else {
      pass_on(client, head, pace_ && pace_->paced(target) ? &*pace_ : nullptr);
    }
  }
  // Removal and close share one lock, so the destructor never shuts down a number that has since
  // been given to another socket.
  std::lock_guard guard(state_->lock);
  std::erase(state_->open, client);
  ::close(client);
}

void HoldingNode::hold(int client) {
  {
    std::lock_guard guard(state_->lock);
    ++state_->held;
  }
  state_->changed.notify_all();
  // Nothing is ever answered: the request stays until its client closes.
  char buffer[4096];
  while (::recv(client, buffer, sizeof buffer, 0) > 0) {
  }
  {
    std::lock_guard guard(state_->lock);
    // A close forced by the destructor also ends the loop above, but it is not the client giving
    // up.
    if (!state_->stopping) ++state_->given_up;
  }
  state_->changed.notify_all();
}

void HoldingNode::pass_on(int client, const std::string& head, const Pace* pace) {
  using Clock = std::chrono::steady_clock;
  const int node = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (node < 0 || !track(node)) return;
  auto address = loopback(node_port_);
  // The node takes only requests to its own address, and closes the
  // connection after its answer, as we do then.
  std::string forwarded = head;
  const auto line_end = forwarded.find("\r\n") + 2;
  const auto host = forwarded.find("\r\nHost: ");
  if (host != std::string::npos) {
    // 8 is the length of "\r\nHost: ". The replacement lies behind the request line, so `line_end`
    // stays valid for the insert below.
    const auto value = host + 8;
    forwarded.replace(value, forwarded.find("\r\n", value) - value, "127.0.0.1:" + std::to_string(node_port_));
  }
  forwarded.insert(line_end, "Connection: close\r\n");
  if (::connect(node, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && send_all(node, forwarded)) {
    char buffer[64 * 1024];
    bool client_open = true;
    bool silent = false;
    std::size_t answered = 0;
    auto next_piece = Clock::now();
    for (;;) {
      // The node is read only when a piece of its answer may go on; a
      // paced answer waits for its time, a silent one for ever.
      const bool piece_due = !silent && (pace == nullptr || Clock::now() >= next_piece);
      // poll ignores a negative descriptor, which is how a closed client or a node whose piece is
      // not due is left out.
      pollfd both[2] = {{client_open ? client : -1, POLLIN, 0}, {piece_due ? node : -1, POLLIN, 0}};
      int wait = -1;
      if (!silent && !piece_due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_piece - Clock::now());
        // Rounded up and at least 1 ms, so that a remainder such as 0.3 ms does not make the loop
        // spin.
        wait = static_cast<int>(std::max<std::int64_t>(left.count(), 1));
      }
      if (::poll(both, 2, wait) < 0) break;
      if (both[1].revents != 0) {
        std::size_t room = sizeof buffer;
        if (pace != nullptr) {
          room = std::min(room, pace->bytes);
          // Cuts the last piece to end exactly at the silent point: with pieces of 1000 bytes and
          // silence after 2500, it sends 1000, 1000 and 500.
          if (pace->silent_after) room = std::min(room, *pace->silent_after - answered);
        }
        const ssize_t n = ::recv(node, buffer, room, 0);
        if (n <= 0 || !send_all(client, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
        answered += static_cast<std::size_t>(n);
        if (pace != nullptr) {
          // Counted from the end of the send, so a slow client delays the pieces after it instead
          // of getting them in a burst.
          next_piece = Clock::now() + pace->every;
          if (pace->silent_after && answered >= *pace->silent_after) {
            silent = true;
            std::lock_guard guard(state_->lock);
            state_->silent_since = Clock::now();
          }
        }
      }
      if (client_open && both[0].revents != 0) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          client_open = false;
          // Once silent, nothing more will be sent, so the client's close counts as giving up.
          // Before that, only the sending side towards the node is shut and its answer still runs
          // on.
          if (silent) {
            {
              std::lock_guard guard(state_->lock);
              if (!state_->stopping) ++state_->given_up;
            }
            state_->changed.notify_all();
            break;
          }
          ::shutdown(node, SHUT_WR);
        } else if (!send_all(node, std::string_view(buffer, static_cast<std::size_t>(n)))) {
          break;
        }
      }
    }
  }
  std::lock_guard guard(state_->lock);
  std::erase(state_->open, node);
  ::close(node);
}

}  // namespace zarnu_protocol::client::files::testing
