// The parameter records of the daemon's commands and the tag registry
// "Param" that reads them.
//
// A record arrives as JSON tagged with its type name, {"FilesLs":
// {"path": "/"}}, in object form (members by name, unknown keys skipped)
// or array form (members in declared order). Records carry their values
// exactly as read; checking them is the commands' work.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/src/commands.h"
#include "common/src/debug_text.h"
#include "common/src/json_reader.h"
#include "common/src/result.h"

namespace zarnu_common::params {

// One member of a record: its name and where it lives in T.
template <typename T>
struct Member {
  std::string_view name;
  std::variant<std::string T::*, bool T::*, std::optional<std::string> T::*> field;
};

// The Param operations of a record T that lists its members in
// `static constexpr auto members()` and its tag in `kTag`.
template <typename T>
class TaggedRecord : public commands::ParamRecord<T> {
 public:
  std::string debug() const override;
};

struct FilesAdd final : TaggedRecord<FilesAdd> {
  static constexpr std::string_view kTag = "FilesAdd";
  std::string source, dest;
  static constexpr auto members() {
    return std::array{Member<FilesAdd>{"source", &FilesAdd::source}, Member<FilesAdd>{"dest", &FilesAdd::dest}};
  }
};

struct FilesCp final : TaggedRecord<FilesCp> {
  static constexpr std::string_view kTag = "FilesCp";
  std::string source, dest;
  static constexpr auto members() {
    return std::array{Member<FilesCp>{"source", &FilesCp::source}, Member<FilesCp>{"dest", &FilesCp::dest}};
  }
};

struct FilesGet final : TaggedRecord<FilesGet> {
  static constexpr std::string_view kTag = "FilesGet";
  std::string source, dest;
  static constexpr auto members() {
    return std::array{Member<FilesGet>{"source", &FilesGet::source}, Member<FilesGet>{"dest", &FilesGet::dest}};
  }
};

struct FilesMv final : TaggedRecord<FilesMv> {
  static constexpr std::string_view kTag = "FilesMv";
  std::string source, dest;
  static constexpr auto members() {
    return std::array{Member<FilesMv>{"source", &FilesMv::source}, Member<FilesMv>{"dest", &FilesMv::dest}};
  }
};

struct FilesMkdir final : TaggedRecord<FilesMkdir> {
  static constexpr std::string_view kTag = "FilesMkdir";
  std::string path;
  bool recursive = false;
  static constexpr auto members() {
    return std::array{Member<FilesMkdir>{"path", &FilesMkdir::path},
                      Member<FilesMkdir>{"recursive", &FilesMkdir::recursive}};
  }
};

// The records whose one member is a tree path.
#define ZARNU_PATH_RECORD(Name)                                                               \
  struct Name final : TaggedRecord<Name> {                                                    \
    static constexpr std::string_view kTag = #Name;                                           \
    std::string path;                                                                         \
    static constexpr auto members() { return std::array{Member<Name>{"path", &Name::path}}; } \
  };
ZARNU_PATH_RECORD(FilesLs)
ZARNU_PATH_RECORD(FilesRm)
ZARNU_PATH_RECORD(FilesStat)
ZARNU_PATH_RECORD(FilesDiff)
ZARNU_PATH_RECORD(FilesPull)
ZARNU_PATH_RECORD(FilesPush)
ZARNU_PATH_RECORD(FilesVersionLs)
ZARNU_PATH_RECORD(ShareCreate)
#undef ZARNU_PATH_RECORD

struct InviteCreate final : TaggedRecord<InviteCreate> {
  static constexpr std::string_view kTag = "InviteCreate";
  std::string sid;
  std::optional<std::string> name;
  static constexpr auto members() {
    return std::array{Member<InviteCreate>{"sid", &InviteCreate::sid},
                      Member<InviteCreate>{"name", &InviteCreate::name}};
  }
};

struct PassCreate final : TaggedRecord<PassCreate> {
  static constexpr std::string_view kTag = "PassCreate";
  std::string invite;
  std::optional<std::string> name;
  std::optional<std::string> message;
  static constexpr auto members() {
    return std::array{Member<PassCreate>{"invite", &PassCreate::invite}, Member<PassCreate>{"name", &PassCreate::name},
                      Member<PassCreate>{"message", &PassCreate::message}};
  }
};

struct PassLs final : TaggedRecord<PassLs> {
  static constexpr std::string_view kTag = "PassLs";
  std::string sid;
  static constexpr auto members() { return std::array{Member<PassLs>{"sid", &PassLs::sid}}; }
};

struct PassAccept final : TaggedRecord<PassAccept> {
  static constexpr std::string_view kTag = "PassAccept";
  std::string sid, pid;
  static constexpr auto members() {
    return std::array{Member<PassAccept>{"sid", &PassAccept::sid}, Member<PassAccept>{"pid", &PassAccept::pid}};
  }
};

struct PassReject final : TaggedRecord<PassReject> {
  static constexpr std::string_view kTag = "PassReject";
  std::string sid, pid;
  static constexpr auto members() {
    return std::array{Member<PassReject>{"sid", &PassReject::sid}, Member<PassReject>{"pid", &PassReject::pid}};
  }
};

struct PassJoin final : TaggedRecord<PassJoin> {
  static constexpr std::string_view kTag = "PassJoin";
  std::string pid;
  std::optional<std::string> path;
  static constexpr auto members() {
    return std::array{Member<PassJoin>{"pid", &PassJoin::pid}, Member<PassJoin>{"path", &PassJoin::path}};
  }
};

// Reads a tagged record at the reader's position; a refusal fails the
// reader (and what is returned then is not to be used).
std::unique_ptr<commands::Param> read_param(json::Reader& reader);

// The parameter record of a JSON-RPC call from its "params" text (nullopt:
// absent or null): by name, {"param": record}, or by position, [record,
// ...]. The error is the text of the invalid-params error's data.
Result<std::unique_ptr<commands::Param>, std::string> read_call_params(const std::optional<std::string>& params);

// The registered tags in ascending byte order.
const std::array<std::string_view, 19>& tags();

template <typename T>
std::string TaggedRecord<T>::debug() const {
  const T& self = static_cast<const T&>(*this);
  zarnu_common::debug::Record record(T::kTag);
  for (const auto& member : T::members()) {
    std::visit([&](auto field) { record.field(member.name, self.*field); }, member.field);
  }
  return record.str();
}

}  // namespace zarnu_common::params
