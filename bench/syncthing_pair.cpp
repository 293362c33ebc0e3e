/*
 * Runs two Syncthing processes on loopback and times how long a new file takes to get from the
 * first one's folder to the second's. The constructor collects identities and ports, writes both
 * configurations, starts the processes and polls them until they are linked and idle. Each
 * transfer then waits for quiet, writes the file, requests a scan and polls the destination
 * folder. REST requests go through one helper that throws on any status but 200, and the failures
 * that come from waiting too long carry both logs.
 */
#include "bench/syncthing_pair.h"

#include <sys/stat.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "common/src/random.h"
#include "tests/blackbox/daemon_process.h"
#include "tests/support/file_content.h"
#include "tests/support/free_port.h"

namespace zarnu_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zarnu::testing::read_file;
using zarnu::testing::run_program;
using zarnu::testing::write_file;

namespace {

// The folder id in both configurations and in the REST queries, where it is put in unescaped, so
// it has to stay URL-safe.
constexpr const char* kFolder = "bench";

// The address is written out because, with discovery off, an instance has no other way to find its
// peer.
std::string device(const std::string& id, const std::string& name, std::uint16_t port) {
  return "  <device id=\"" + id + "\" name=\"" + name + "\" compression=\"metadata\" introducer=\"false\">" +
         "<address>tcp://127.0.0.1:" + std::to_string(port) + "</address></device>\n";
}

}  // namespace

std::string SyncthingPair::version() {
  auto shown = run_program({"syncthing", "--version"});
  return shown.ok() ? shown.output.substr(0, shown.output.find('\n')) : "syncthing: not installed";
}

// One API key serves both instances. It is made first because each configuration embeds it.
SyncthingPair::SyncthingPair() : api_key_(zarnu_common::random_alphanumeric(32)) {
  instances_.resize(2);
  for (std::size_t i = 0; i < 2; ++i) {
    auto& s = instances_[i];
    s.home = dir_.path() / ("home" + std::to_string(i));
    s.folder = dir_.path() / ("folder" + std::to_string(i));
    // Syncthing takes a folder without this marker directory for missing and refuses to scan it.
    fs::create_directories(s.folder / ".stfolder");
    auto made = run_program({"syncthing", "generate", "--home=" + s.home.string()});
    if (!made.ok()) throw std::runtime_error("syncthing generate: " + made.output);
    auto id = run_program({"syncthing", "serve", "--home=" + s.home.string(), "--device-id"});
    if (!id.ok()) throw std::runtime_error("syncthing --device-id: " + id.output);
    s.id = id.output.substr(0, id.output.find('\n'));
    s.listen = zarnu::testing::free_port();
    s.gui = zarnu::testing::free_port();
  }
  // A second pass, because each configuration names the ids and listen ports of both instances,
  // which are complete only after the first.
  for (std::size_t i = 0; i < 2; ++i) {
    auto& s = instances_[i];
    std::string config = "<configuration version=\"36\">\n";
    config += "  <folder id=\"" + std::string(kFolder) + "\" label=\"bench\" path=\"" + s.folder.string() +
              "\" type=\"sendreceive\" rescanIntervalS=\"0\" fsWatcherEnabled=\"false\">\n";
    for (const auto& other : instances_) config += "    <device id=\"" + other.id + "\"></device>\n";
    config += "    <minDiskFree unit=\"%\">0</minDiskFree>\n  </folder>\n";
    for (std::size_t j = 0; j < 2; ++j) {
      config += device(instances_[j].id, "i" + std::to_string(j), instances_[j].listen);
    }
    config += "  <gui enabled=\"true\" tls=\"false\"><address>127.0.0.1:" + std::to_string(s.gui) +
              "</address><apikey>" + api_key_ + "</apikey></gui>\n";
    config +=
        "  <options>\n"
        "    <listenAddress>tcp://127.0.0.1:" +
        std::to_string(s.listen) +
        "</listenAddress>\n"
        "    <globalAnnounceEnabled>false</globalAnnounceEnabled>\n"
        "    <localAnnounceEnabled>false</localAnnounceEnabled>\n"
        "    <relaysEnabled>false</relaysEnabled>\n"
        "    <natEnabled>false</natEnabled>\n"
        "    <urAccepted>-1</urAccepted>\n"
        "    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n"
        "    <crashReportingEnabled>false</crashReportingEnabled>\n"
        "    <startBrowser>false</startBrowser>\n"
        "    <minHomeDiskFree unit=\"%\">0</minHomeDiskFree>\n"
        "  </options>\n"
        "</configuration>\n";
    // Has to be in place before the start below, as Syncthing reads its configuration when it
    // starts.
    write_file(s.home / "config.xml", config);
    // Its log goes to a file: nobody reads its standard output meanwhile.
    s.process = zarnu::testing::LineProcess(
        {"bash", "-c", "exec syncthing serve --home=\"$0\" --no-browser --no-restart --no-upgrade >\"$0/log\" 2>&1",
         s.home.string()});
    if (!s.process.started()) throw std::runtime_error("syncthing does not start");
  }
  // Connected to each other, and both folders scanned and idle.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool ready = true;
    // Stops at the first instance that is not ready; the next round asks both again.
    for (std::size_t i = 0; i < 2 && ready; ++i) {
      try {
        auto connections = nlohmann::json::parse(rest(instances_[i], "GET", "/rest/system/connections"));
        // Each instance is asked about the other: for i = 0 it looks up the id of instance 1. An
        // id that is not listed yields null, on which value() throws, and the catch below counts
        // that as not ready.
        ready = connections["connections"][instances_[1 - i].id].value("connected", false);
        auto status =
            nlohmann::json::parse(rest(instances_[i], "GET", std::string("/rest/db/status?folder=") + kFolder));
        ready = ready && status.value("state", "") == "idle";
      } catch (const std::exception&) {
        ready = false;  // not serving yet
      }
    }
    if (ready) break;
    if (Clock::now() > deadline) throw std::runtime_error("syncthing instances not connected:\n" + logs());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

SyncthingPair::~SyncthingPair() {
  for (auto& s : instances_) {
    // The start command uses exec, so this pid is Syncthing's own and not that of a bash around
    // it.
    if (s.process.started()) {
      ::kill(s.process.pid(), SIGTERM);
      s.process.finish();
    }
  }
}

std::string SyncthingPair::rest(const Instance& instance, const std::string& method, const std::string& target) {
  auto answer =
      zarnu::testing::http_request(instance.gui, method, target, "",
                                   {{"Host", "127.0.0.1:" + std::to_string(instance.gui)}, {"X-API-Key", api_key_}});
  if (answer.status != 200) {
    throw std::runtime_error(method + " " + target + ": " + std::to_string(answer.status) + " " + answer.body);
  }
  return answer.body;
}

void SyncthingPair::settle() {
  // Both folders idle, then a pause: the index updates of the last
  // transfer may still be on their way.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (bool idle = false; !idle;) {
    idle = true;
    for (const auto& s : instances_) {
      auto status = nlohmann::json::parse(rest(s, "GET", std::string("/rest/db/status?folder=") + kFolder));
      // Idle alone is not enough: an instance may already know of files it has yet to fetch. A
      // missing needFiles reads as 1, so an incomplete answer means another round.
      idle = idle && status.value("state", "") == "idle" && status.value("needFiles", 1) == 0;
    }
    if (Clock::now() > deadline) throw std::runtime_error("syncthing folders never idle:\n" + logs());
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::string SyncthingPair::logs() const {
  std::string all;
  for (const auto& s : instances_) all += "---- " + s.home.string() + "\n" + read_file(s.home / "log");
  return all;
}

// The name must be new: a file with the same bytes already on the second side would end the wait
// at once. It also goes unescaped into the scan query. The timeout runs from the write, so
// settling, which may take a minute, comes on top of it.
double SyncthingPair::transfer(const std::string& name, const std::string& content, std::chrono::seconds timeout) {
  settle();
  const auto from = instances_[0].folder / name;
  const auto to = instances_[1].folder / name;
  // Taken after settling and before the write, so the figure holds the write, the scan request,
  // the transfer and the final comparison.
  const auto start = Clock::now();
  write_file(from, content);
  rest(instances_[0], "POST", std::string("/rest/db/scan?folder=") + kFolder + "&sub=" + name);
  // It writes a temporary file and renames it: a file of the full size
  // under the name is whole; its bytes are checked all the same.
  for (;;) {
    struct stat st {};
    // The size is compared first, so a 64 MiB file is not read back on every poll while it is
    // absent or short.
    if (::stat(to.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == content.size() &&
        read_file(to) == content) {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (Clock::now() - start > timeout) throw std::runtime_error(name + " never arrived:\n" + logs());
    // A short pause, as it can add about half a millisecond to a result and small files take only
    // a few.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

}  // namespace zarnu_bench
