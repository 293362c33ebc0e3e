// Sealed content in the IPFS node: the chunk steps beneath `Files`.
//
// While a version is written, its sealed chunks go into the MFS file named
// "/" and the entry id in decimal, sealed chunk i at offset i × 1,048,592
// (chunk 0 empties the file first). Fixing the content flushes and stats
// that file, giving the CID under which the content then stays; the MFS
// file is removed afterwards. Reading fetches one sealed chunk by CID,
// offset and length and opens it, and checks that it holds exactly what
// the content's plaintext size says that chunk holds, so that a chunk that
// was cut, swapped or dropped (the final one included) is an error and not
// a shorter file.
//
// Every call takes a fresh API client from the IPFS handle; no state of
// its own, callable from any coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/result.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/client/files/sealing.h"

namespace zarnu_protocol::client::files::content {

// What failed: the IPFS node (its error, unchanged), sealing, or opening.
class Error {
 public:
  enum class Kind { Ipfs, Sealing, Opening };
  static Error ipfs(zarnu_ipfs::error::Error inner) { return Error(Kind::Ipfs, std::move(inner)); }
  static Error sealing() { return Error(Kind::Sealing, std::nullopt); }
  static Error opening() { return Error(Kind::Opening, std::nullopt); }

  Kind kind() const { return kind_; }
  // Set for Kind::Ipfs.
  const std::optional<zarnu_ipfs::error::Error>& ipfs_error() const { return ipfs_; }

 private:
  Error(Kind kind, std::optional<zarnu_ipfs::error::Error> inner) : kind_(kind), ipfs_(std::move(inner)) {}
  Kind kind_;
  std::optional<zarnu_ipfs::error::Error> ipfs_;
};

template <typename T>
using Reply = boost::asio::awaitable<zarnu_common::Result<T, Error>>;

// "/" followed by the entry id in decimal.
std::string mfs_path(std::uint64_t eid);

// Seals `plaintext` as chunk `index` and writes it into the MFS file of
// entry `eid`.
Reply<zarnu_common::Unit> write_chunk(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid, const sealing::Key& key,
                                      std::uint64_t index, std::string_view plaintext);

struct Fixed {
  std::string cid;
  std::uint64_t sealed_size = 0;
};

// Flushes the MFS file of entry `eid` and reports its CID and size.
Reply<Fixed> fix(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid);

// Removes the MFS file of entry `eid`.
Reply<zarnu_common::Unit> remove(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid);

// The plaintext of chunk `index` of the content `cid`, sealed under `key`,
// whose plaintext is `size` bytes long. An index past the last chunk, or a
// chunk whose length does not fit `size`, does not open.
Reply<std::string> read_chunk(const zarnu_ipfs::Ipfs& ipfs, const std::string& cid, const sealing::Key& key,
                              std::uint64_t size, std::uint64_t index);

// One chunk fetched and opened in the background (a read_chunk started
// now), for a reader that will want it next: its fetch then overlaps with
// what the reader's caller does with the current chunk. Dropping every
// handle leaves the fetch to finish unseen.
class ReadAhead {
 public:
  static std::shared_ptr<ReadAhead> start(const boost::asio::any_io_executor& executor, const zarnu_ipfs::Ipfs& ipfs,
                                          std::string cid, const sealing::Key& key, std::uint64_t size,
                                          std::uint64_t index);
  std::uint64_t index() const { return index_; }
  // The chunk, once it is there; at most one caller waits.
  Reply<std::string> take();

  struct Shared;

 private:
  ReadAhead(std::uint64_t index, std::shared_ptr<Shared> shared) : index_(index), shared_(std::move(shared)) {}
  std::uint64_t index_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarnu_protocol::client::files::content
