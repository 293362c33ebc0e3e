// `ipfs bootstrap`: the "Bootstrap" list of the repository's config, as
// Kubo's command line shows and edits it.
//   bootstrap [list]          the entries, sorted, one a line
//   bootstrap add ADDR...     new entries go first, duplicates are dropped;
//                             "added ADDR" for each new one
//   bootstrap rm ADDR...      "removed ADDR" for each one that was there
//   bootstrap rm --all        empties the list
// Every address must be a multiaddress ending in /p2p/ID; one that is not
// fails the whole command and leaves the file as it was. The config is
// rewritten atomically with every other key kept, whether a daemon runs or
// not. Throws RepoError with the text printed after "Error: ".
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace zarnu_kubo {

void run_bootstrap(const std::filesystem::path& repo, const std::string& shown, const std::vector<std::string>& args,
                   std::ostream& out);

}  // namespace zarnu_kubo
