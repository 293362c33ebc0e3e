// Adding and getting a large local file through the files API, beside the
// same bytes added and read through the node's HTTP API directly (one add,
// one cat, by the same API client) in the same run, against a
// Kubo-compatible node of its own. Shows throughput of each and the peak
// resident memory of this process while the files API moved the file.
// Goals: files add and get at 80% or more of the direct throughput; peak
// memory under 64 MiB at any file size (the direct path holds the whole
// file and is measured after it).
//
// Usage: files_bench [MiB]   (default 256)
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/src/runtime.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/files/files.h"
#include "tests/support/file_content.h"
#include "tools/kubo/tests/node_process.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using zarnu_protocol::client::files::Files;

zarnu_common::Runtime* runtime = nullptr;

template <typename T>
T run(asio::awaitable<T> work) {
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *asio::co_spawn(runtime->executor(), wrapped(std::move(work)), asio::use_future).get();
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const char* what, std::uint64_t bytes, double seconds) {
  std::printf("%-28s %8.1f MiB/s  (%.2f s)\n", what, static_cast<double>(bytes) / (1 << 20) / seconds, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  const std::uint64_t size = mib << 20;
  zarnu_common::Runtime rt(2);
  runtime = &rt;
  zarnu_kubo::testing::TempDir dir;
  zarnu_kubo::testing::Node node(dir.path() / "node");
  node.start();
  std::filesystem::current_path(dir.path());
  if (!zarnu_protocol::client::data::init()) {
    std::fprintf(stderr, "store init failed\n");
    return 1;
  }

  // The local file, written a chunk at a time.
  const auto source = dir.path() / "source";
  {
    std::ofstream out(source, std::ios::binary);
    for (std::uint64_t i = 0; i < mib; ++i)
      out << zarnu_kubo::testing::chacha_bytes(1 << 20, "bench " + std::to_string(i));
  }
  const double before = peak_mib();

  auto ipfs = zarnu_ipfs::IpfsBuilder().build();
  auto peer = zarnu_ipfs::peer::Peer::make((node.repo() / "config").string());
  if (!peer) {
    std::fprintf(stderr, "%s\n", peer.error().text().c_str());
    return 1;
  }
  ipfs.slot()->peer = *peer;
  Files files(ipfs);

  auto start = Clock::now();
  auto added = run(files.add(source.string(), "/big"));
  const double add_seconds = seconds_since(start);
  if (!added) {
    std::fprintf(stderr, "add: %s\n", added.error().text().c_str());
    return 1;
  }
  const auto back = dir.path() / "back";
  start = Clock::now();
  auto got = run(files.get("/big", back.string()));
  const double get_seconds = seconds_since(start);
  if (!got) {
    std::fprintf(stderr, "get: %s\n", got.error().text().c_str());
    return 1;
  }
  const double files_peak = peak_mib();
  const bool equal = zarnu::testing::same_content(source, back);

  // The same bytes straight through the API: one add, one cat.
  std::string bytes = zarnu_kubo::testing::read_file(source);
  start = Clock::now();
  auto direct_add = run(peer->basic.add(bytes));
  const double direct_add_seconds = seconds_since(start);
  if (!direct_add) {
    std::fprintf(stderr, "direct add: %s\n", direct_add.error().text().c_str());
    return 1;
  }
  bytes.clear();
  bytes.shrink_to_fit();
  start = Clock::now();
  auto direct_cat = run(peer->basic.cat(direct_add->hash));
  const double direct_cat_seconds = seconds_since(start);
  if (!direct_cat || direct_cat->size() != size) {
    std::fprintf(stderr, "direct cat failed\n");
    return 1;
  }

  std::printf("%llu MiB, content equal after add and get: %s\n", static_cast<unsigned long long>(mib),
              equal ? "yes" : "NO");
  report("files add", size, add_seconds);
  report("direct add", size, direct_add_seconds);
  std::printf("  add at %.0f%% of direct\n", 100.0 * direct_add_seconds / add_seconds);
  report("files get", size, get_seconds);
  report("direct cat", size, direct_cat_seconds);
  std::printf("  get at %.0f%% of direct\n", 100.0 * direct_cat_seconds / get_seconds);
  std::printf("peak resident memory: %.1f MiB before the transfers, %.1f MiB after files add and get (goal < 64)\n",
              before, files_peak);
  return equal ? 0 : 1;
}
