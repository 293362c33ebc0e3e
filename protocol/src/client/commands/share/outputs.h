// ShareInfo, the share record that share_create, share_ls and pass_join
// answer with, and the outputs of the share commands. An output is written
// as its one value under its tag.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/src/client/commands/wrapped.h"

namespace zarnu_protocol::client::commands::share {

// A share as its member sees it: its id and where its root sits in the
// local tree.
struct ShareInfo {
  std::string id;    // the share id in Base58
  std::string path;  // the root entry's absolute tree path, "/" for the tree root

  // {"id": .., "path": ..}, in this order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ShareInfo&) const = default;
};

// ShareInfo { id: "…", path: "/docs" }
std::string of(const ShareInfo& info);

class ShareCreateOutput final : public Wrapped<ShareCreateOutput, ShareInfo> {
 public:
  static constexpr std::string_view kTag = "ShareCreateOutput";
  using Wrapped::Wrapped;
};

class ShareLsOutput final : public Wrapped<ShareLsOutput, std::vector<ShareInfo>> {
 public:
  static constexpr std::string_view kTag = "ShareLsOutput";
  using Wrapped::Wrapped;
};

}  // namespace zarnu_protocol::client::commands::share
