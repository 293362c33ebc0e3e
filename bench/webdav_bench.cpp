// WebDAV throughput and memory against the real daemon and its node: a
// PUT and a GET of the same bytes through the daemon's WebDAV server and
// through `rclone serve webdav` on a plain folder, by the same client in
// the same run, beside files_add and files_get of those bytes (the files
// API's whole-file path) through the same daemon. Then the daemon's peak
// resident memory over a larger PUT.
//
// The same PUT and GET go over HTTP/2 (h2c by prior knowledge) as well.
//
// Goals: the daemon's PUT and GET within 10% of files add and get (the
// WebDAV layer costs next to nothing over the files API), over HTTP/2
// within 10% of HTTP/1.1, and at least as fast as rclone on a plain folder
// with the same client; resident memory growth under 64 MiB over the large
// PUT. (rclone's GET is a plain file from the page cache; its speed swings
// most with the machine's load.)
//
// Where a GET's time goes beside rclone's (perf record -a -g over both
// GETs of one run, 256 MiB, a machine with no idle core): rclone sends a
// plain file from the page cache and spent a quarter of a core doing it,
// while this benchmark's own client (receive, write the local file) ran
// at 86% of a core: rclone's GET measures the client. The daemon's GET is
// a chain of three processes, each between 30% and 45% of a core: the
// node reads four block files per chunk and sends them, the daemon
// receives the reply, opens it and writes it to the client, the client
// receives it. None is saturated; each waits on the next one, and on a
// loaded machine for the scheduler, which is why the ratio to rclone
// swings most from run to run. Four chunks fetched ahead keep the node and
// the daemon busy side by side; what the daemon spent on its own was
// mostly copies through the kernel (receive and send) and zero-filling
// buffers that were overwritten at once (now a chunk opens in place).
// Measured so (256 MiB, load 14-16, three runs): daemon / rclone PUT
// 0.78-1.29, GET 0.79-1.02, both GETs at 140-245 MiB/s.
// With the node importing on workers (256 MiB, load 4-6, six runs):
// daemon PUT 300-410 MiB/s, rclone's 245-270, PUT 1.21-1.61; daemon GET
// 320-485, rclone's 370-495, GET 0.87-1.10: the PUT follows files add,
// the GETs still swing with the load from run to run.
// The daemon runs one runtime worker per logical processor (8 here), on
// which the files path ran a fifth to a third slower than on two (see
// files_bench: asio's scheduler hands nearly every completion to a worker
// woken for it, and on this virtual machine each wake is a trip to the
// hypervisor), and its large writes went out 64 KiB per send: a 1 MiB GET
// piece to the client in sixteen sends, each a pass through the runtime,
// and every chunk to the node and every leaf of the node's cat replies
// the same way. Now a piece, a chunk or an HTTP/2 batch goes out in one
// send where the socket takes it, and a send that completes at once goes
// on on the worker that made it. 256 MiB, load 3-5, old and new daemon
// alternating in one series: WebDAV GET 463-516 -> 713-773 MiB/s, PUT
// 298-365 -> 449-498, h2c GET 346-395 -> 484-535, files add 435-469 ->
// 588-634 and get 411-541 -> 573-651. rclone's GET in the same series
// 396-826 and its PUT 263-278: daemon / rclone PUT 1.64-1.81, GET
// 1.04-1.95 (the old daemon's GET 0.92-1.09). rclone's GET swings with
// the client's disk: in a later series it ran at 1,380-1,780 while the
// daemon's GET stayed at 650-720, GET 0.40-0.48. The daemon's GET is then
// bound by its chain (the node's cat alone runs at 870-1,330 in
// files_bench). Writing each piece before asking for the next, instead of
// both at once, measured alike (the reader's read-ahead keeps the node
// busy either way). Nor did the node's cat at twice its speed: WebDAV GET
// 715-787 MiB/s with either node (files get 570-580 -> 650-677), so the
// daemon's own side (receiving from the node, opening, sending to the
// client, and the scheduler's hand-offs between them) bounds it now.
// An h2c PUT ran at 31-46% of the same PUT over HTTP/1.1: a stream's
// window of one chunk held the client still whenever the handler sealed
// one, and the session read the socket 64 KiB at a time, each read waking
// the stream's reader and the writer. With a window of 8 MiB and reads of
// 256 KiB (256 MiB, load 1-2, two runs each): h2c PUT 123-209 -> 310-330
// MiB/s, 66-71% of HTTP/1.1 (a window of 4 MiB gave 260-273).
// What the GET still waits on (256 MiB, load 1-2, the daemon's binary
// swapped between runs of one series): not the depth of the read-ahead
// (eight chunks ahead instead of four: 660-718 MiB/s against 637-696),
// not the node's sends (a cat reply of whole 1 MiB sends instead of one
// per 256 KiB leaf: 712-775 against 711-724; the daemon receives a chunk
// in about four reads either way), and not the connection's strand (the
// fetches and their opening spawned beside it, free to run in parallel:
// 655-710 against 716-756). The runtime's hand-offs are what it waits
// on: the same daemon with two runtime workers instead of eight ran GET
// at 793-960 and PUT at 433-512, and with eight workers that wake no
// idle worker for queued handlers (io_context concurrency hint 1) at
// 1,008-1,129 and 596-603, h2c GET 705-883 and PUT 394-439 (two runs
// each; eight default workers: GET 631-756, PUT 389-464, h2c GET 406-486,
// PUT 261-321). Neither is the daemon's to take (see common/src/
// runtime.h). rclone's GET in that series ran at 687-1,884: in the runs
// where it fell below 830, the daemon's GET was at 0.87-0.96 of it.
// Of those hand-offs, the ones the file path makes itself are gone where
// the socket is ready: a body piece, an HTTP/2 batch and a request to the
// node go out in place, and the reply from the node and a PUT's body are
// read in place, through the runtime only when the socket would block
// (common/src/ready_io.h). A GET also asks for its next piece once the
// current one has gone out, not beside it: that cost two coroutines per
// piece, and the reader fetches ahead anyway. 256 MiB, load 2-3, old and
// new daemon alternating, four runs each: GET 716-803 -> 898-1,048 MiB/s,
// PUT 306-487 -> 526-554, h2c GET 444-525 -> 540-593, h2c PUT 275-318 ->
// 426-458; files add and get through the daemon alike (591-640 and
// 622-710 before). rclone's GET ran at 1,388-1,913: daemon / rclone GET
// 0.54-0.63, PUT 1.92-2.11. The GET can at best come level with
// rclone's here: the node's own cat of the whole file runs at 1,390-1,900
// (files_bench), about as fast as rclone's GET, and the daemon fetches
// every chunk from it before opening and sending it.
// Where a GET waits now (`gets 8`, perf record -a -g and perf sched over
// the window it prints, 256 MiB): the machine is 76-80% idle and no
// thread is saturated. Per 256 MiB GET the daemon's eight workers ran
// about 0.3 s together, the node's four threads 0.2 s, the client 0.14 s;
// half of the daemon's own time is its sends (each also carries the
// receiver's side of the loopback), and it made 16 futex calls per 1 MiB
// chunk, all in the runtime's scheduler (waking a worker, the lock
// between workers, a strand handing on). A wake from one processor to
// another and back takes 25 us here against 0.5-1 us for a spinning
// thread. Over h2c the same: 80% idle, the client at 40% of a core. What
// did not move the GET: a send buffer of 4 MiB on the server's sockets
// (917-1,006 against 965-1,010 MiB/s), and for add, sealing each chunk
// inside its own write in flight, so that chunks are sealed side by side
// (files add 653-738 against 659-707 on two workers, alike on eight).
// The same daemon on a runtime that wakes no idle worker (concurrency
// hint 1) still ran faster: GET 1,127-1,249 against 878-933, h2c GET
// 836-880 against 508-555, PUT 576-764 against 478-511 (three runs each),
// which is what a scheduler of our own could gain (common/src/runtime.h).
// Nor did h2c DATA frames built straight from the stream's bytes (nghttp2's
// NO_COPY, one copy fewer per byte): h2c GET 445-467 MiB/s against 483-507
// (two runs each, the machine shared with reviews that read code); the
// copy is not what the h2c GET waits on.
// Later in the same day (256 MiB, a quieter machine, two runs): daemon GET
// 997-1,004 MiB/s, rclone's GET 884-903, daemon / rclone GET 1.11-1.13 and
// PUT 1.79-2.08: whether the GET ratio reaches 1.0 follows rclone's GET,
// which swings with the client's disk (1,390-1,460 in the morning's runs,
// GET 0.62-0.70).
// A reader's chunks ahead are now fetched and opened on event loops of one
// thread each, taken in turn (common/src/event_loops.h), eight ahead
// instead of four, and the node's client reuses a kept connection only on
// the loop that made it. 256 MiB, a machine whose runs of one daemon swing
// by a fifth: before, GET 589-653 MiB/s, PUT 361-417, daemon / rclone GET
// 0.44-0.67 (three runs); after, GET 739-2,122, PUT 526-608, h2c GET
// 768-961, rclone's GET 536-1,010, daemon / rclone GET 0.89-3.51 (1.0 or
// more in eight of nine runs), PUT 2.03-2.34. Tried on the way: the WebDAV
// connections themselves on such loops (GET 871-1,784 against rclone's
// 809-1,718, PUT 550-814), not kept, since a request handler blocks at
// times (store calls, a long PROPFIND) and a blocked loop held up every
// transfer that had a fetch on it; and the connections on loops with the
// chunks opened on the blocking pool (GET 1,054-1,440). While the node's
// client still handed a kept connection to any loop, the GET ran at
// 829-1,704 (daemon / rclone 0.79-1.42): a caller that takes another
// loop's socket waits for that loop to watch it.
// Each chunk write of a PUT now seals its own chunk on an event loop, so
// the chunks in flight are sealed side by side instead of one after the
// other by the writer. Old and new alternating (256 MiB, three runs
// each): PUT 518-578 -> 917-1,003 MiB/s (daemon / rclone PUT 2.1-2.3 ->
// 3.7-4.0), files add 606-672 -> 706-872; later, three runs of the new
// alone: PUT 808-994, h2c PUT 711-793, GET 1,070-1,866 (daemon / rclone
// GET 1.40-1.98), no growth of resident memory over a 64 MiB PUT.
// With the daemon and its node on huge pages for the heap (common/src/
// allocator.h), with and without alternating (GLIBC_TUNABLES
// glibc.malloc.hugetlb=0), nine runs each: PUT 829-947 against 820-964,
// GET 1,222-2,362 against 1,575-2,025, alike within the noise. Over the
// day's runs rclone's GET ran at 1,296-2,339 and daemon / rclone GET at
// 0.68-1.67: both GETs run at what this benchmark's client receives and
// writes, so the ratio is a coin's toss around 1.0 at 256 MiB. At 1,024
// MiB (three runs), where rclone's GET falls to 411-494 MiB/s, the
// daemon's ran at 952-1,368: GET 1.93-3.29, PUT 2.01-2.53.
//
// Usage: webdav_bench [MiB] [large MiB] [gets N [h2]]
//   (defaults 256 and 1024; `gets N` runs, after the PUT, N GETs of the
//   file over HTTP/1.1, or over h2c, and nothing else, printing the
//   CLOCK_MONOTONIC window they took: for perf record -k CLOCK_MONOTONIC
//   and perf report --time)
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/blackbox/daemon_process.h"
#include "tests/blackbox/kubo_node.h"
#include "tests/support/file_content.h"
#include "tests/support/raw_http.h"
#include "tests/support/raw_http2.h"
#include "tools/kubo/tests/node_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zarnu::testing::RawHttp;
using zarnu::testing::RawHttp2;
constexpr std::size_t kBlock = 1024 * 1024;

double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const char* what, std::uint64_t bytes, double seconds) {
  std::printf("%-34s %8.1f MiB/s  (%.2f s)\n", what, static_cast<double>(bytes) / (1 << 20) / seconds, seconds);
}

void write_source(const fs::path& path, std::uint64_t mib, const std::string& seed) {
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < mib; ++i) out << zarnu_kubo::testing::chacha_bytes(kBlock, seed + std::to_string(i));
}

// PUT of a local file, streamed a block at a time: the status.
int put_file(std::uint16_t port, const std::string& target, const fs::path& source) {
  RawHttp client(port);
  const auto size = fs::file_size(source);
  if (!client.send(client.request("PUT", target, "", size))) return 0;
  std::ifstream in(source, std::ios::binary);
  std::string block(kBlock, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (!client.send(block.substr(0, static_cast<std::size_t>(in.gcount())))) return 0;
  }
  return client.response().status;
}

// PUT of `mib` MiB made block by block as they are sent (no local file):
// the status.
int put_generated(std::uint16_t port, const std::string& target, std::uint64_t mib) {
  RawHttp client(port);
  if (!client.send(client.request("PUT", target, "", mib * kBlock))) return 0;
  for (std::uint64_t i = 0; i < mib; ++i) {
    if (!client.send(zarnu_kubo::testing::chacha_bytes(kBlock, "large " + std::to_string(i)))) return 0;
  }
  return client.response().status;
}

// GET into a local file, a block at a time: the status.
int get_file(std::uint16_t port, const std::string& target, const fs::path& dest) {
  RawHttp client(port);
  client.send(client.request("GET", target, "", std::nullopt));
  const auto header = client.response_header();
  std::ofstream out(dest, std::ios::binary);
  for (std::string block = client.read_body(kBlock); !block.empty(); block = client.read_body(kBlock)) out << block;
  return header.status;
}

// The same over HTTP/2, a block queued whenever the last one is out.
int put_file_h2(std::uint16_t port, const std::string& target, const fs::path& source) {
  RawHttp2 client(port);
  const auto size = fs::file_size(source);
  const auto id = client.open("PUT", target, {{"content-length", std::to_string(size)}}, true);
  std::ifstream in(source, std::ios::binary);
  std::string block(kBlock, '\0');
  std::uint64_t queued = 0;
  while (queued < size) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) return 0;
    queued += got;
    client.send(id, block.substr(0, got), queued == size);
    if (!client.run_until([&] { return client.queued(id) == 0 || client.seen(id).closed; })) return 0;
  }
  if (size == 0) client.send(id, "", true);
  return client.answer(id).status;
}

int get_file_h2(std::uint16_t port, const std::string& target, const fs::path& dest) {
  RawHttp2 client(port);
  std::ofstream out(dest, std::ios::binary);
  const auto id = client.open("GET", target);
  client.on_body(id,
                 [&](std::string_view bytes) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
  return client.answer(id).status;
}

std::string rpc(std::uint16_t port, const std::string& method, const nlohmann::json& record = nullptr) {
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  if (!record.is_null()) request["params"] = nlohmann::json{{"param", record}};
  return zarnu::testing::rpc_post(port, request.dump()).body;
}

std::uint64_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

bool accepts(std::uint16_t port) {
  try {
    RawHttp probe(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct Transfer {
  double put = 0, get = 0;
  bool equal = false;
};

using PutFn = int (*)(std::uint16_t, const std::string&, const fs::path&);
using GetFn = int (*)(std::uint16_t, const std::string&, const fs::path&);

Transfer put_and_get(std::uint16_t port, const fs::path& source, const fs::path& back, std::uint64_t bytes,
                     const char* who, PutFn put_fn = put_file, GetFn get_fn = get_file) {
  Transfer t;
  auto start = Clock::now();
  const int put = put_fn(port, "/bench.bin", source);
  t.put = seconds_since(start);
  start = Clock::now();
  const int get = get_fn(port, "/bench.bin", back);
  t.get = seconds_since(start);
  t.equal = put / 100 == 2 && get == 200 && zarnu::testing::same_content(source, back);
  fs::remove(back);
  std::string what = std::string(who) + " PUT";
  report(what.c_str(), bytes, t.put);
  what = std::string(who) + " GET";
  report(what.c_str(), bytes, t.get);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  const std::uint64_t large_mib = argc > 2 ? std::stoull(argv[2]) : 1024;
  const int gets = argc > 4 && std::string(argv[3]) == "gets" ? std::stoi(argv[4]) : 0;
  const bool over_h2 = argc > 5 && std::string(argv[5]) == "h2";
  const std::uint64_t size = mib << 20;
  zarnu::testing::TempDir dir;
  const zarnu::testing::Ports ports{zarnu::testing::free_port(), zarnu::testing::free_port(),
                                    zarnu::testing::free_port()};
  dir.write("config", zarnu::testing::config_text(ports));
  zarnu::testing::install_node(dir.path());
  zarnu::testing::DaemonProcess daemon(dir.path());
  if (!daemon.start_serving()) {
    std::fprintf(stderr, "the daemon did not start\n%s", daemon.output().c_str());
    return 1;
  }
  rpc(ports.daemon, "ipfs_init");
  zarnu::testing::move_node_ports(dir.path());
  rpc(ports.daemon, "ipfs_daemon_start");
  rpc(ports.daemon, "webdav_daemon_start");
  struct StopNode {
    ~StopNode() { rpc(port, "ipfs_daemon_stop"); }
    std::uint16_t port;
  } stop_node{ports.daemon};

  const fs::path source = dir.path() / "source";
  write_source(source, mib, "bench ");
  std::printf("%llu MiB\n", static_cast<unsigned long long>(mib));

  // files_add and files_get of the same bytes.
  auto start = Clock::now();
  const std::string added =
      rpc(ports.daemon, "files_add", {{"FilesAdd", {{"source", source.string()}, {"dest", "/added.bin"}}}});
  const double add_seconds = seconds_since(start);
  const fs::path fetched = dir.path() / "fetched";
  start = Clock::now();
  const std::string got =
      rpc(ports.daemon, "files_get", {{"FilesGet", {{"source", "/added.bin"}, {"dest", fetched.string()}}}});
  const double get_seconds = seconds_since(start);
  if (added.find("Success") == std::string::npos || got.find("Success") == std::string::npos) {
    std::fprintf(stderr, "files add or get failed: %s %s\n", added.c_str(), got.c_str());
    return 1;
  }
  fs::remove(fetched);
  report("files add", size, add_seconds);
  report("files get", size, get_seconds);

  const Transfer dav = put_and_get(ports.webdav, source, dir.path() / "dav_back", size, "daemon WebDAV");
  if (gets > 0) {
    const auto window_start = monotonic_seconds();
    for (int i = 0; i < gets; ++i) {
      start = Clock::now();
      (over_h2 ? get_file_h2 : get_file)(ports.webdav, "/bench.bin", dir.path() / "dav_back");
      report(over_h2 ? "daemon WebDAV, h2c GET" : "daemon WebDAV GET", size, seconds_since(start));
    }
    std::printf("GETs from %.6f to %.6f (CLOCK_MONOTONIC)\n", window_start, monotonic_seconds());
    return 0;
  }
  std::printf("  WebDAV PUT at %.0f%% of files add, GET at %.0f%% of files get (goal: 90%% or more)\n",
              100.0 * add_seconds / dav.put, 100.0 * get_seconds / dav.get);
  const Transfer h2 =
      put_and_get(ports.webdav, source, dir.path() / "h2_back", size, "daemon WebDAV, h2c", put_file_h2, get_file_h2);
  std::printf("  h2c PUT at %.0f%% of HTTP/1.1, GET at %.0f%% (goal: 90%% or more)\n", 100.0 * dav.put / h2.put,
              100.0 * dav.get / h2.get);

  // rclone serving a plain folder, the same client.
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  const std::uint16_t rclone_port = zarnu::testing::free_port();
  const std::string conf = (dir.path() / "rclone.conf").string();
  dir.write("rclone.conf", "");
  const std::string address = "127.0.0.1:" + std::to_string(rclone_port);
  const pid_t rclone = ::fork();
  if (rclone == 0) {
    ::execlp("rclone", "rclone", "serve", "webdav", plain.c_str(), "--addr", address.c_str(), "--config", conf.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!accepts(rclone_port) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Transfer other;
  if (accepts(rclone_port)) {
    other = put_and_get(rclone_port, source, dir.path() / "rclone_back", size, "rclone serve webdav (plain folder)");
    std::printf("  daemon / rclone: PUT %.2f, GET %.2f (goal: 1.0 or more)\n", other.put / dav.put,
                other.get / dav.get);
  } else {
    std::printf("rclone serve webdav did not start: its figures are missing\n");
  }
  ::kill(rclone, SIGTERM);
  ::waitpid(rclone, nullptr, 0);
  fs::remove_all(plain);

  // The daemon's resident memory over a large PUT, its peak reset first.
  fs::remove(source);
  std::ofstream(std::string("/proc/") + std::to_string(daemon.pid()) + "/clear_refs") << "5";
  const std::uint64_t before = status_kib(daemon.pid(), "VmRSS");
  start = Clock::now();
  const int large_put = put_generated(ports.webdav, "/large.bin", large_mib);
  const double large_seconds = seconds_since(start);
  const std::uint64_t peak = status_kib(daemon.pid(), "VmHWM");
  std::printf(
      "%llu MiB PUT: status %d, %.1f MiB/s; daemon resident %.1f MiB before, peak %.1f MiB: growth %.1f MiB "
      "(goal < 64)\n",
      static_cast<unsigned long long>(large_mib), large_put, static_cast<double>(large_mib) / large_seconds,
      before / 1024.0, peak / 1024.0, (static_cast<double>(peak) - static_cast<double>(before)) / 1024.0);
  std::printf("content equal after PUT and GET: daemon %s, daemon over h2c %s, rclone %s\n", dav.equal ? "yes" : "NO",
              h2.equal ? "yes" : "NO", other.equal ? "yes" : "NO");
  return dav.equal && h2.equal && large_put / 100 == 2 ? 0 : 1;
}
