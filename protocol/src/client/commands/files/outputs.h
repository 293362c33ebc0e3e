// The outputs of the file commands and the items they carry. Each output
// wraps one value and is written as that value under its tag, the items
// as JSON objects whose keys stand in the members' declared order; times
// are written as {"secs_since_epoch", "nanos_since_epoch"}.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/src/client/commands/wrapped.h"
#include "protocol/src/client/data/version.h"
#include "protocol/src/client/files/fs_entry.h"

namespace zarnu_protocol::client::commands::files {

// An entry as files_ls and files_stat show it.
struct FileInfo {
  std::string name;
  std::chrono::system_clock::time_point crtime;
  std::chrono::system_clock::time_point mtime;
  bool is_dir = false;
  std::uint64_t size = 0;

  static FileInfo from(const client::files::FsEntry& entry);
  nlohmann::ordered_json to_json() const;
  bool operator==(const FileInfo&) const = default;
};

// One version as files_version_ls shows it; the timestamp is a plain
// number of seconds.
struct VersionInfo {
  std::string vid;
  std::string cid;
  std::uint64_t timestamp = 0;

  static VersionInfo from(const data::Version& version);
  nlohmann::ordered_json to_json() const;
};

// One local change as files_diff shows it: "S", "A", "D" or "M" and the
// file's absolute path.
struct DiffInfo {
  std::string status;
  std::string path;

  nlohmann::ordered_json to_json() const;
};

// FileInfo { name: "a", crtime: SystemTime { tv_sec: 1, tv_nsec: 0 }, ... }
std::string of(const FileInfo& info);
std::string of(const VersionInfo& info);
std::string of(const DiffInfo& info);

using commands::Wrapped;

class FilesLsOutput final : public Wrapped<FilesLsOutput, std::vector<FileInfo>> {
 public:
  static constexpr std::string_view kTag = "FilesLsOutput";
  using Wrapped::Wrapped;
};

class FilesStatOutput final : public Wrapped<FilesStatOutput, FileInfo> {
 public:
  static constexpr std::string_view kTag = "FilesStatOutput";
  using Wrapped::Wrapped;
};

class FilesVersionLsOutput final : public Wrapped<FilesVersionLsOutput, std::vector<VersionInfo>> {
 public:
  static constexpr std::string_view kTag = "FilesVersionLsOutput";
  using Wrapped::Wrapped;
};

class FilesDiffOutput final : public Wrapped<FilesDiffOutput, std::vector<DiffInfo>> {
 public:
  static constexpr std::string_view kTag = "FilesDiffOutput";
  using Wrapped::Wrapped;
};

}  // namespace zarnu_protocol::client::commands::files
