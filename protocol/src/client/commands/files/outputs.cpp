/*
 * Turns tree entries, versions and diff rows into what the file commands output, each in a JSON
 * form and a debug form. The `from` functions copy the stored data into plain output structs;
 * `to_json` and the `of` overloads then render those. File times take both routes through
 * `since_epoch`, so the two forms agree on the seconds and nanoseconds and differ only in field
 * names.
 */
#include "protocol/src/client/commands/files/outputs.h"

#include "common/src/debug_text.h"

namespace zarnu_protocol::client::commands::files {
namespace {

namespace debug = zarnu_common::debug;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Times in the tree are whole seconds, never before 1970.
struct SinceEpoch {
  std::uint64_t secs;
  std::uint32_t nanos;
};

SinceEpoch since_epoch(system_clock::time_point time) {
  const auto total = duration_cast<nanoseconds>(time.time_since_epoch());
  // A time before 1970 becomes zero; cast to unsigned, a negative count would turn into a huge
  // number of seconds.
  if (total.count() < 0) return {0, 0};
  const auto secs = duration_cast<seconds>(total);
  // The remainder after whole seconds stays below 1,000,000,000 and so fits 32 bits: 1.5 s gives
  // secs 1 and nanos 500000000.
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>((total - secs).count())};
}

nlohmann::ordered_json time_json(system_clock::time_point time) {
  const auto t = since_epoch(time);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["secs_since_epoch"] = t.secs;
  out["nanos_since_epoch"] = t.nanos;
  return out;
}

// The platform's time record, as the debug form of a point in time reads.
struct SystemTime {
  system_clock::time_point time;
};

std::string of(const SystemTime& value) {
  const auto t = since_epoch(value.time);
  return debug::Record("SystemTime").field("tv_sec", t.secs).field("tv_nsec", t.nanos).str();
}

}  // namespace

// The initialiser is positional, and `crtime` and `mtime` render alike, so swapping them could
// pass unnoticed; keep the order of the struct's fields.
FileInfo FileInfo::from(const client::files::FsEntry& entry) {
  return FileInfo{entry.name, entry.crtime, entry.mtime, entry.is_dir, entry.size};
}

// An ordered object keeps keys as inserted, so the order of these assignments is the order in the
// output.
nlohmann::ordered_json FileInfo::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = name;
  out["crtime"] = time_json(crtime);
  out["mtime"] = time_json(mtime);
  out["is_dir"] = is_dir;
  out["size"] = size;
  return out;
}

VersionInfo VersionInfo::from(const data::Version& version) {
  return VersionInfo{version.vid, version.cid, version.timestamp};
}

// Unlike file times, `timestamp` is written as stored, without the split into seconds and
// nanoseconds.
nlohmann::ordered_json VersionInfo::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["vid"] = vid;
  out["cid"] = cid;
  out["timestamp"] = timestamp;
  return out;
}

nlohmann::ordered_json DiffInfo::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = status;
  out["path"] = path;
  return out;
}

// Wrapping the times in SystemTime selects the tv_sec and tv_nsec form rather than the JSON names.
std::string of(const FileInfo& info) {
  return debug::Record("FileInfo")
      .field("name", info.name)
      .field("crtime", SystemTime{info.crtime})
      .field("mtime", SystemTime{info.mtime})
      .field("is_dir", info.is_dir)
      .field("size", info.size)
      .str();
}

std::string of(const VersionInfo& info) {
  return debug::Record("VersionInfo")
      .field("vid", info.vid)
      .field("cid", info.cid)
      .field("timestamp", info.timestamp)
      .str();
}

std::string of(const DiffInfo& info) {
  return debug::Record("DiffInfo").field("status", info.status).field("path", info.path).str();
}

}  // namespace zarnu_protocol::client::commands::files
