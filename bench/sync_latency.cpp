// How long a change takes to reach the other side, for files of 1 KiB,
// 1 MiB and 64 MiB, in a network namespace of the benchmark's own.
//
// Zarnu: daemon A keeps a share with its own keeper, daemon B joined it
// through an invite and a pass (each daemon with its Kubo-compatible node,
// the relay program as bootstrap); A adds the file and pushes it, and the
// time runs from files_push's Success on A until B, pulling and getting
// over and over, holds the same bytes. The keeper hands an event out only
// once the second it was stored in has passed, so each Zarnu figure holds
// a wait of up to a second for that; the first change of each pair, which
// also opens the connections, is shown apart.
//
// Syncthing (the Debian package), the anchor, on the same machine in the
// same run: two instances on loopback with discovery, relays and NAT off;
// the time runs from the write on one side, followed by a scan asked for
// through its REST API, to a verified copy on the other.
//
// Goal: Zarnu at or below Syncthing for each size (measured with Syncthing
// 1.19.2: 1 KiB 5-7 ms, 1 MiB 12-53 ms, 64 MiB 0.35-0.38 s), although each
// Zarnu transfer also seals, goes through IPFS and shows an anonymous
// credential.
//
// Usage: sync_latency [runs]   (default 5 per size and system)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/syncthing_pair.h"
#include "common/src/random.h"
#include "tests/blackbox/sync_network.h"
#include "tests/support/file_content.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
  const char* label;
  std::size_t bytes;
};
constexpr Size kSizes[] = {{"1 KiB", 1024}, {"1 MiB", 1024 * 1024}, {"64 MiB", 64 * 1024 * 1024}};

std::string random_content(std::size_t size) {
  std::string content(size, '\0');
  zarnu_common::random_bytes({reinterpret_cast<std::uint8_t*>(content.data()), content.size()});
  return content;
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return {seconds.front(), seconds[seconds.size() / 2], seconds.back()};
}

// A keeps the share "/bench"; B joined it.
class ZarnuPair {
 public:
  explicit ZarnuPair(const zarnu::testing::SyncNetwork& network) : a_(network), b_(network) {
    const auto sid = zarnu::testing::create_share(a_, "/bench");
    mount_ = zarnu::testing::join_share(a_, b_, sid);
  }

  // Adds `content` as `name` on A and pushes it; the seconds from the
  // push's Success until B, pulling and getting, holds the same bytes.
  double transfer(const std::string& name, const std::string& content) {
    using zarnu::testing::path_record;
    const auto local = files_.path() / name;
    zarnu::testing::write_file(local, content);
    a_.must("files_add", zarnu::testing::files_add(local.string(), "/bench/" + name));
    a_.must("files_push", path_record("FilesPush", "/bench"));
    const auto start = Clock::now();
    const auto copy = files_.path() / (name + ".copy");
    for (;;) {
      b_.must("files_pull", path_record("FilesPull", mount_));
      if (b_.call("files_get", zarnu::testing::files_get(mount_ + "/" + name, copy.string())) == "Success" &&
          zarnu::testing::read_file(copy) == content) {
        return std::chrono::duration<double>(Clock::now() - start).count();
      }
      if (Clock::now() - start > std::chrono::seconds(120)) throw std::runtime_error(name + " never reached B");
    }
  }

 private:
  zarnu::testing::SyncNode a_, b_;
  std::string mount_;
  zarnu::testing::TempDir files_;
};

std::string shown(double seconds) {
  char text[32];
  if (seconds < 1) {
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  try {
    zarnu::testing::SyncNetwork network;
    std::vector<std::vector<double>> zarnu_times(std::size(kSizes)), syncthing_times(std::size(kSizes));
    // The first change of each pair also opens its connections: shown on
    // its own, outside the figures.
    double zarnu_first = 0, syncthing_first = 0;
    {
      ZarnuPair zarnu(network);
      zarnu_first = zarnu.transfer("z-first", random_content(1024));
      for (std::size_t s = 0; s < std::size(kSizes); ++s) {
        for (int r = 0; r < runs; ++r) {
          zarnu_times[s].push_back(
              zarnu.transfer("z" + std::to_string(s) + "-" + std::to_string(r), random_content(kSizes[s].bytes)));
        }
      }
    }
    {
      zarnu_bench::SyncthingPair syncthing;
      syncthing_first = syncthing.transfer("s-first", random_content(1024));
      for (std::size_t s = 0; s < std::size(kSizes); ++s) {
        for (int r = 0; r < runs; ++r) {
          syncthing_times[s].push_back(
              syncthing.transfer("s" + std::to_string(s) + "-" + std::to_string(r), random_content(kSizes[s].bytes)));
        }
      }
    }
    std::printf("sync_latency: %d runs per size; min / median / max; anchor %s\n", runs,
                zarnu_bench::SyncthingPair::version().c_str());
    std::printf("  first 1 KiB change (connections opened)  Zarnu %s   Syncthing %s\n", shown(zarnu_first).c_str(),
                shown(syncthing_first).c_str());
    for (std::size_t s = 0; s < std::size(kSizes); ++s) {
      const auto z = spread(zarnu_times[s]);
      const auto t = spread(syncthing_times[s]);
      std::printf("  %-6s  Zarnu %9s / %9s / %9s   Syncthing %9s / %9s / %9s   goal (median at or below): %s\n",
                  kSizes[s].label, shown(z.min).c_str(), shown(z.median).c_str(), shown(z.max).c_str(),
                  shown(t.min).c_str(), shown(t.median).c_str(), shown(t.max).c_str(),
                  z.median <= t.median ? "met" : "missed");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_latency: %s\n", e.what());
    return 1;
  }
  return 0;
}
