// The outputs of the admission commands and the items they carry. Each
// output is written as its one value under its tag: a text as a JSON
// string, a list as a JSON array of item objects whose keys stand in the
// members' declared order; an absent optional member is written as null,
// never left out.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/debug_text.h"
#include "protocol/src/client/commands/share/outputs.h"
#include "protocol/src/client/commands/wrapped.h"

namespace zarnu_protocol::client::commands::pass {

// A waiting pass as pass_ls shows it: name and message are absent when the
// newcomer gave none, and for a pass that no member can open.
struct PassInfo {
  std::string pid;  // Base58
  std::optional<std::string> name;
  std::optional<std::string> message;

  nlohmann::ordered_json to_json() const;
  bool operator==(const PassInfo&) const = default;
};

// A pass this daemon filed, as pass_pending shows it.
struct PassPendingInfo {
  std::string pid;  // Base58

  nlohmann::ordered_json to_json() const;
  bool operator==(const PassPendingInfo&) const = default;
};

// PassInfo { pid: "…", name: Some("Alice"), message: None }
std::string of(const PassInfo& info);
std::string of(const PassPendingInfo& info);

// An output whose one value is a text.
template <typename Self>
class TextOutput : public zarnu_common::commands::OutputRecord<Self> {
 public:
  explicit TextOutput(std::string text) : text_(std::move(text)) {}
  const std::string& get() const { return text_; }

  std::string debug() const override { return zarnu_common::debug::wrapped(Self::kTag, text_); }
  nlohmann::json value() const override { return text_; }
  nlohmann::ordered_json ordered_value() const override { return text_; }
  std::string_view tag_name() const override { return Self::kTag; }

 private:
  std::string text_;
};

// The invite code.
class InviteCreateOutput final : public TextOutput<InviteCreateOutput> {
 public:
  static constexpr std::string_view kTag = "InviteCreateOutput";
  using TextOutput::TextOutput;
};

// The Base58 pass id.
class PassCreateOutput final : public TextOutput<PassCreateOutput> {
 public:
  static constexpr std::string_view kTag = "PassCreateOutput";
  using TextOutput::TextOutput;
};

class PassLsOutput final : public Wrapped<PassLsOutput, std::vector<PassInfo>> {
 public:
  static constexpr std::string_view kTag = "PassLsOutput";
  using Wrapped::Wrapped;
};

class PassPendingOutput final : public Wrapped<PassPendingOutput, std::vector<PassPendingInfo>> {
 public:
  static constexpr std::string_view kTag = "PassPendingOutput";
  using Wrapped::Wrapped;
};

// The joined share: its id and the path of its mount directory.
class PassJoinOutput final : public Wrapped<PassJoinOutput, share::ShareInfo> {
 public:
  static constexpr std::string_view kTag = "PassJoinOutput";
  using Wrapped::Wrapped;
};

}  // namespace zarnu_protocol::client::commands::pass
