// `ipfs`: a small Kubo-compatible IPFS node. It honours Kubo's command
// line for `init`, `daemon` and `version`, Kubo's repository layout and
// the part of Kubo's HTTP RPC API that Zarnu uses.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/src/allocator.h"
#include "common/src/file_descriptor.h"
#include "tools/kubo/src/bootstrap.h"
#include "tools/kubo/src/http_server.h"
#include "tools/kubo/src/local_network.h"
#include "tools/kubo/src/node.h"
#include "tools/kubo/src/repo.h"

namespace {

namespace fs = std::filesystem;
using namespace zarnu_kubo;
using zarnu_common::FileDescriptor;

constexpr const char* kUsage =
    "USAGE\n"
    "  ipfs [--repo-dir=<dir>] <command> ...\n"
    "\n"
    "COMMANDS\n"
    "  init      Initialize the local repository\n"
    "  daemon    Run a network-connected IPFS node\n"
    "  version   Show version information\n"
    "  bootstrap Show or edit the list of bootstrap peers\n";

int fail(const std::string& message) {
  std::cerr << "Error: " << message << "\n";
  return 1;
}

// Refuses while a daemon holds the repository lock. The key is made here and its peer id printed
// before init_repo runs, so a failed init may already have shown an identity.
int run_init(const fs::path& repo, const std::string& shown) {
  if (fs::exists(repo) && repository_in_use(repo)) {
    return fail("ipfs daemon is running. please stop it to run this command");
  }
  const auto identity = libp2p::Ed25519PrivateKey::generate();
  std::cout << "generating ED25519 keypair...done\n"
            << "peer identity: " << libp2p::PeerId::from_public_key(identity.public_key()).to_base58() << "\n"
            << "initializing IPFS node at " << shown << std::endl;
  try {
    init_repo(repo, identity);
  } catch (const RepoError& e) {
    return fail(e.what());
  }
  return 0;
}

// Brings the daemon up in a fixed order: configuration, lock, node, server, address file, and only
// then request handling. A failure up to the address file returns 1.
int run_daemon(const fs::path& repo, const std::string& shown) {
  // The signals are taken by sigwait below; threads started later inherit
  // the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::cout << "Initializing daemon..." << std::endl;
  // These are declared outside the try block so that they live until shutdown. On an early return
  // they are destroyed in reverse: the server before the node it refers to, and the lock after
  // both.
  std::optional<RepoConfig> config;
  FileDescriptor lock;
  std::optional<Node> node;
  std::optional<ApiServer> server;
  try {
    config = read_config(repo, shown);
    // Taken before the node is built, so that two daemons do not work on one repository.
    lock = lock_repo(repo, shown);
    std::cout << "Kubo version: " << kKuboVersion << "\n"
              << "Repo version: " << kRepoVersion << "\n"
              << "System version: amd64/linux\n"
              << "PeerID: " << config->peer_id.to_base58() << std::endl;
    auto network = LocalNetwork::from_environment();
    if (network) std::cout << "Local network: " << network->dir().string() << std::endl;
    node.emplace(repo, config->identity, network);
    server.emplace(*node, config->api);
    // The server already knows its addresses before start. Only the first goes into the file,
    // though all of them are printed below.
    if (!server->listening().empty()) write_file_atomic(repo / "api", server->listening().front());
  } catch (const RepoError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  server->start();
  for (const auto& address : server->listening()) std::cout << "RPC API server listening on " << address << "\n";
  std::cout << "Daemon is ready" << std::endl;

  int received = 0;
  // Blocks the main thread until SIGINT or SIGTERM arrives; the server works on other threads
  // meanwhile. Both signals must stay blocked, or their default action would end the process
  // before the cleanup below.
  sigwait(&signals, &received);
  std::cout << "\nReceived interrupt signal, shutting down...\n"
            << "(Hit ctrl-c again to force-shutdown the daemon.)" << std::endl;
  std::error_code ignored;
  // The exit below runs no destructors, so these files have to be removed by hand. Errors are
  // ignored because the process ends either way.
  fs::remove(repo / "api", ignored);
  fs::remove(repo / "repo.lock", ignored);
  // Connection threads may still run: leave without unwinding them.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  zarnu_common::keep_freed_buffers();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> repo_dir;
  std::vector<std::string> rest;
  // Takes --repo-dir wherever it stands, even after the command, and the last one wins. Everything
  // else keeps its order in rest, so the command is the first word left over.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--repo-dir") {
      if (i + 1 >= args.size()) return fail("missing argument for option \"repo-dir\"");
      repo_dir = args[++i];
    } else if (a.rfind("--repo-dir=", 0) == 0) {
      // The prefix is 11 characters long: "--repo-dir=/tmp/x" leaves "/tmp/x".
      repo_dir = a.substr(11);
    } else {
      rest.push_back(a);
    }
  }
  // Answered before the repository is looked up, so help works with no environment set. A bare
  // call prints the same text but returns 1.
  if (rest.empty() || rest.front() == "--help" || rest.front() == "-h" || rest.front() == "help") {
    std::cout << kUsage;
    return rest.empty() ? 1 : 0;
  }
  // The option comes first, then a non-empty IPFS_PATH, then HOME: with HOME=/home/u the
  // repository is /home/u/.ipfs.
  if (!repo_dir) {
    if (const char* env = std::getenv("IPFS_PATH"); env != nullptr && *env != '\0') {
      repo_dir = env;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
      repo_dir = std::string(home) + "/.ipfs";
    } else {
      return fail("could not find the repository: neither --repo-dir, IPFS_PATH nor HOME is set");
    }
  }
  const std::string& command = rest.front();
  if (command == "init") return run_init(*repo_dir, *repo_dir);
  if (command == "daemon") {
    // Only the long-running command pays a second start for huge pages.
    zarnu_common::start_with_huge_pages(argv);
    return run_daemon(*repo_dir, *repo_dir);
  }
  if (command == "bootstrap") {
    try {
      // Passes on the words after "bootstrap" itself.
      run_bootstrap(*repo_dir, *repo_dir, std::vector<std::string>(rest.begin() + 1, rest.end()), std::cout);
    } catch (const RepoError& e) {
      return fail(e.what());
    }
    return 0;
  }
  if (command == "version") {
    std::cout << "ipfs version " << kKuboVersion << "\n";
    return 0;
  }
  return fail("unknown command \"" + command + "\"\n\n" + kUsage);
}
