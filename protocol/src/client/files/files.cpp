#include "protocol/src/client/files/files.h"

#include <algorithm>
#include <deque>

#include "common/src/console.h"
#include "common/src/event_loops.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/files/content.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/files/paths.h"
#include "protocol/src/client/files/sealing.h"

namespace zarnu_protocol::client::files {
namespace {

using sealing::kChunkSize;
using zarnu_common::Err;

// Chunks a sequential reader has fetched ahead of it: enough to keep the
// node busy while the caller works, two chunks of memory each. (Eight,
// with the fetches on the event loops, took the WebDAV GET to rclone's
// pace; sixteen ran no faster and less evenly: bench/webdav_bench.)
constexpr std::uint64_t kReadAhead = 8;
// Chunk writes of one writer on their way to the node at once, each on a
// connection of its own: the node receives and stores them side by
// side. One sealed chunk of memory each.
constexpr std::size_t kWritesInFlight = 4;
// Whether a write's last chunk writes may still be on their way when it
// returns.
enum class Landing { Now, Later };

// A whole chunk of plaintext for a chunk write, and what keeps its bytes.
struct Chunk {
  std::shared_ptr<const std::string> owner;
  std::string_view bytes;
};

using state::OpenFile;
using state::Reader;
using state::State;
using state::Writer;

Error from_content(content::Error e) {
  switch (e.kind()) {
    case content::Error::Kind::Ipfs: return Error(*e.ipfs_error());
    case content::Error::Kind::Sealing: return Error::file_encryption();
    case content::Error::Kind::Opening: return Error::file_decryption();
  }
  return Error::file_decryption();
}

Reply<std::string> fetch_chunk(const zarnu_ipfs::Ipfs& ipfs, content::Bound bound, const data::Version& version,
                               std::uint64_t index) {
  auto chunk = co_await content::read_chunk(ipfs, version.cid, version.key, version.size, index, bound);
  if (!chunk) co_return Err(from_content(std::move(chunk.error())));
  co_return std::move(*chunk);
}

FsEntry reader_view(const Reader& reader) {
  FsEntry view = FsEntry::from_entry(reader.entry);
  view.size = reader.version.size;
  return view;
}

// Waits for the oldest chunk write the writer has on its way: its
// failure, if it failed.
boost::asio::awaitable<std::optional<Error>> land_oldest(Writer& writer) {
  auto written = co_await writer.flying.front()->take();
  writer.flying.pop_front();
  if (written) co_return std::nullopt;
  co_return from_content(std::move(written.error()));
}

// Lands every chunk write the writer still has on its way; a failure
// among them is the writer's for good.
boost::asio::awaitable<void> land(Writer& writer) {
  while (!writer.flying.empty()) {
    auto failed = co_await land_oldest(writer);
    if (failed && !writer.failed) writer.failed = std::move(failed);
  }
}

// Removes a file that a discarded writer made, while it is still as the
// open made it: Add, size 0, no content flushed into its version.
void take_back(std::uint64_t eid) {
  auto stored = data::entry::select(eid);
  if (!stored || !*stored) return;
  const data::Entry& entry = **stored;
  if (entry.kind != data::EntryKind::File || entry.status != data::EntryStatus::Add || entry.size != 0) return;
  auto current = data::version::select_current(eid);
  if (!current || !*current || !(*current)->cid.empty()) return;
  (void)data::execute("DELETE FROM client_version WHERE eid = ?", {eid});
  (void)data::execute("DELETE FROM client_entry WHERE id = ?", {eid});
}

Reply<Done> record(const zarnu_ipfs::Ipfs& ipfs, content::Bound bound, const std::string& path, const Writer& done) {
  auto fixed = co_await content::fix(ipfs, done.version.eid, bound);
  if (!fixed) co_return Err(from_content(std::move(fixed.error())));
  const std::uint64_t size = sealing::plaintext_size(fixed->sealed_size);
  // Only this writer writes the entry's MFS file; anything else in it
  // would be recorded as content it is not.
  if (size != done.taken() || fixed->sealed_size != sealing::sealed_size(size)) {
    co_return Err(Error::data_inconsistency());
  }
  // The new version, if there is one, is made with the rest of the
  // record: a failure leaves no empty version behind to become current.
  auto updated = entries::update(done.entry, done.version, size, fixed->cid, done.make_version);
  if (!updated) co_return Err(std::move(updated.error()));
  zarnu_common::console::log(zarnu_common::console::Tag::Client, "Flush - path: " + path + "   cid: " + fixed->cid +
                                                                     "   size: " + std::to_string(fixed->sealed_size));
  co_return Done{};
}

// A writer whose record has ended: where it was, and what it was.
struct Ended {
  std::string path;
  Writer writer;
};

// What follows the end of a writer's record runs apart from the call that
// ended it (settle), holding the table's lock until it is done: a call
// abandoned by its caller (who hung up) ends by an exception at its
// current wait, and stopping there would leave the content unrecorded, an
// empty file that the writer's open made, or the MFS file, which a new
// writer of the same entry could meanwhile begin to fill.
Reply<Done> settle_flushed(zarnu_ipfs::Ipfs ipfs, content::Bound bound, Ended ended,
                           [[maybe_unused]] zarnu_common::AsyncMutex::Guard guard) {
  const Writer& done = ended.writer;
  auto recorded = co_await record(ipfs, bound, ended.path, done);
  auto removed = co_await content::remove(ipfs, done.version.eid, bound);
  if (!recorded) {
    // The content is not recorded: nothing refers to the MFS file, and the
    // writer is gone, so a file its open made would stay empty.
    if (done.made) take_back(done.entry.id);
    co_return Err(std::move(recorded.error()));
  }
  if (!removed) co_return Err(from_content(std::move(removed.error())));
  co_return Done{};
}

Reply<Done> settle_discarded(zarnu_ipfs::Ipfs ipfs, content::Bound bound, Writer writer,
                             [[maybe_unused]] zarnu_common::AsyncMutex::Guard guard) {
  // Nothing may land in the MFS file after it is removed.
  co_await land(writer);
  auto removed = co_await content::remove(ipfs, writer.version.eid, bound);
  (void)removed;
  if (writer.made) take_back(writer.entry.id);
  co_return Done{};
}

// Runs `step` apart from the calling coroutine and waits for it: the step
// is under way before the caller's next wait, where an abandoned call
// ends.
Reply<Done> settle(const boost::asio::any_io_executor& executor, Reply<Done> step) {
  return content::InFlight<Done, Error>::start(executor, std::move(step))->take();
}

// The open-file table: the work done on it under its lock.
class OpenFileTable {
 public:
  OpenFileTable(const zarnu_ipfs::Ipfs& ipfs, content::Bound bound, State& state)
      : ipfs_(ipfs), bound_(bound), state_(state) {}

  Reply<Opened> open(const std::string& path, OpenFlags flags) {
    // A file made here is a change of the tree's shape (nothing here waits).
    const auto changing = flags.creates() ? entries::shape_change() : std::unique_lock<std::mutex>();
    auto found = entries::find(path);
    if (!found) co_return Err(std::move(found.error()));
    auto& [parent, entry, name] = *found;
    OpenFile file{path, false, Reader{}};
    const bool made = !entry;
    if (!entry) {
      if (!flags.creates() || !parent) co_return Err(Error::entry_not_found(path));
      auto created = entries::create_file(parent->id, std::move(name));
      if (!created) co_return Err(std::move(created.error()));
      auto [new_entry, version] = std::move(*created);
      if (flags.writes()) {
        file.role = writer(std::move(new_entry), version, version);
        std::get<Writer>(file.role).made = true;
      } else {
        file.role = Reader{std::move(new_entry), std::move(version), 0, std::nullopt, false, {}};
      }
    } else if (flags.writes()) {
      if (entry->kind != data::EntryKind::File) co_return Err(Error::not_a_file(path));
      if (state_.writers.contains(entry->id)) co_return Err(Error::open_for_writing(path));
      auto current = data::version::select_current(entry->id);
      if (!current) co_return Err(Error(std::move(current.error())));
      if (!*current) co_return Err(Error::data_inconsistency());
      // A version pulled from another member keeps its vid and content on
      // every member: a local write over it becomes a version of this
      // member's own, which the next push sends, instead of changing it
      // here alone under the same vid.
      const bool make_version = entry->is_sync() || (*current)->aid != 0;
      data::Version version = **current;
      file.role = writer(std::move(*entry), std::move(version), std::move(**current));
      std::get<Writer>(file.role).make_version = make_version;
    } else {
      auto version = readable_version(entry->id);
      if (!version) co_return Err(std::move(version.error()));
      file.role = Reader{std::move(*entry), std::move(*version), 0, std::nullopt, false, {}};
    }
    const std::uint64_t id = state_.next_id++;
    if (const auto* w = std::get_if<Writer>(&file.role)) state_.writers[w->entry.id] = id;
    FsEntry view = view_of(file);
    std::string cid;
    if (const auto* r = std::get_if<Reader>(&file.role)) cid = r->version.cid;
    state_.files.emplace(id, std::move(file));
    co_return Opened{Handle{id}, std::move(view), made, std::move(cid)};
  }

  Reply<Done> write(Handle handle, std::uint64_t position, std::string data, Landing landing) {
    auto* writer = writer_of(handle);
    if (!writer) co_return Err(Error::buffer());
    if (landing == Landing::Now) co_await land(*writer);
    if (writer->failed) co_return Err(*writer->failed);
    const auto* file = &state_.files.at(handle.id);
    if (position != writer->taken()) co_return Err(Error::write_out_of_order(file->path));
    if (data.empty()) co_return Done{};
    // Work on copies, so that a failure leaves the record as it was. The
    // chunk writes share the bytes until each has sealed its chunk.
    const std::uint64_t first_index = writer->chunk_index;
    const auto bytes = std::make_shared<const std::string>(std::move(data));
    std::string pending;
    std::string_view rest = *bytes;
    // The chunks this call completes, in order.
    std::vector<Chunk> chunks;
    if (writer->pending.empty() && rest.size() >= kChunkSize) {
      // Whole chunks straight from the caller's bytes: no copy.
    } else {
      pending = writer->pending;
      const std::size_t fill = std::min<std::size_t>(kChunkSize - pending.size(), rest.size());
      pending.append(rest.substr(0, fill));
      rest.remove_prefix(fill);
      if (pending.size() == kChunkSize) {
        auto completed = std::make_shared<const std::string>(std::move(pending));
        pending.clear();
        chunks.push_back(Chunk{completed, *completed});
      }
    }
    for (; rest.size() >= kChunkSize; rest.remove_prefix(kChunkSize)) {
      chunks.push_back(Chunk{bytes, rest.substr(0, kChunkSize)});
    }
    auto sent = co_await write_chunks(*writer, first_index, chunks, landing);
    if (!sent) co_return Err(std::move(sent.error()));
    pending.append(rest);
    // The lock was held throughout: the record is still there.
    writer = writer_of(handle);
    writer->chunk_index = first_index + chunks.size();
    writer->pending = std::move(pending);
    co_return Done{};
  }

  // Seals and writes `chunks` as chunks first_index, first_index + 1, ...,
  // with up to kWritesInFlight writes, sealing included, on their way at
  // once. Chunk 0 empties the MFS file, so it is written alone, before any
  // other. With Landing::Now every write has ended when this returns, the
  // failed ones too, and a failure leaves the writer as it was: a retry
  // writes the same chunks again. With Landing::Later the last writes may
  // still be on their way, and a failure is the writer's for good. Either
  // way nothing lands in the MFS file after a failure is returned.
  Reply<Done> write_chunks(Writer& writer, std::uint64_t first_index, const std::vector<Chunk>& chunks,
                           Landing landing) {
    auto& flying = writer.flying;
    std::optional<Error> failure;
    auto land_first = [&]() -> boost::asio::awaitable<void> {
      auto failed = co_await land_oldest(writer);
      if (failed && !failure) failure = std::move(failed);
    };
    for (std::size_t i = 0; i < chunks.size() && !failure; ++i) {
      const std::uint64_t index = first_index + i;
      // Each chunk is sealed by its write, on an event loop taken in turn:
      // the chunks in flight are sealed side by side on several
      // processors, and each write's waits on the node stay on its loop.
      flying.push_back(content::start_chunk_write(zarnu_common::EventLoops::instance().next(), ipfs_,
                                                  writer.version.eid, writer.version.key, index, chunks[i].owner,
                                                  chunks[i].bytes, bound_));
      if (index == 0 || flying.size() >= kWritesInFlight) co_await land_first();
    }
    if (landing == Landing::Now || failure) {
      while (!flying.empty()) co_await land_first();
    }
    if (!failure) co_return Done{};
    if (landing == Landing::Later) writer.failed = failure;
    co_return Err(std::move(*failure));
  }

  // A flush up to the end of its record: the last chunk written, every
  // chunk landed, the record gone from the table. What is left (recording
  // the content) is the caller's, through settle_flushed. A failure here
  // leaves the record as it was.
  Reply<Ended> end_flushed(Handle handle) {
    auto* writer = writer_of(handle);
    if (!writer) co_return Err(Error::buffer());
    co_await land(*writer);
    if (writer->failed) co_return Err(*writer->failed);
    auto last = co_await content::write_chunk(ipfs_, writer->version.eid, writer->version.key, writer->chunk_index,
                                              writer->pending, bound_);
    if (!last) co_return Err(from_content(std::move(last.error())));
    Ended ended{state_.files.at(handle.id).path, std::move(*writer)};
    forget(handle);
    co_return ended;
  }

  Reply<std::string> read(Handle handle, std::uint64_t position, std::uint64_t count) {
    auto* reader = reader_of(handle);
    if (!reader) co_return Err(Error::buffer());
    const std::uint64_t size = reader->version.size;
    const std::uint64_t end = position >= size ? position : position + std::min(count, size - position);
    // A fetched chunk replaces the cached one only when the whole read
    // succeeded, so that a failure leaves the record as it was.
    std::optional<std::string> fetched;
    std::uint64_t fetched_index = 0;
    std::string out;
    // A read of exactly one whole chunk just fetched hands that chunk on
    // as it is, instead of a copy: nothing reads it again.
    bool handed_on = false;
    for (std::uint64_t at = position; at < end;) {
      const std::uint64_t wanted = at / kChunkSize;
      const std::string* chunk = nullptr;
      if (fetched && fetched_index == wanted) {
        chunk = &*fetched;
      } else if (!fetched && reader->chunk && reader->chunk_index == wanted) {
        chunk = &*reader->chunk;
      } else {
        auto got = co_await fetch(*reader, wanted);
        if (!got) co_return Err(std::move(got.error()));
        fetched = std::move(*got);
        fetched_index = wanted;
        chunk = &*fetched;
      }
      const std::uint64_t offset = at % kChunkSize;
      const std::uint64_t take = offset < chunk->size() ? std::min(end - at, chunk->size() - offset) : 0;
      // Chunk lengths are checked against the size when fetched; a read
      // that could not advance must still end.
      if (take == 0) co_return Err(Error::file_decryption());
      if (at == position && offset == 0 && take == chunk->size() && at + take == end && fetched && chunk == &*fetched) {
        out = std::move(*fetched);
        fetched.reset();
        handed_on = true;
        break;
      }
      // The size is the stored version's, which a pulled version may claim
      // falsely: no more is reserved than one chunk.
      if (out.empty()) out.reserve(std::min(end - position, kChunkSize));
      out.append(*chunk, offset, take);
      at += take;
    }
    bool end_checked = reader->end_checked;
    if (end == size && size > 0 && size % kChunkSize == 0 && !end_checked) {
      // A whole number of chunks ends with an empty one; without it the
      // content was cut after a chunk.
      auto final_chunk = co_await fetch_chunk(ipfs_, bound_, reader->version, size / kChunkSize);
      if (!final_chunk) co_return Err(std::move(final_chunk.error()));
      end_checked = true;
    }
    if (fetched) {
      reader->chunk_index = fetched_index;
      reader->chunk = std::move(fetched);
    } else if (handed_on) {
      reader->chunk.reset();
    }
    reader->end_checked = end_checked;
    if (end < size && end % kChunkSize == 0 && end > position) {
      // A reader that ended a chunk most likely wants the next ones.
      const std::uint64_t next = end / kChunkSize;
      std::erase_if(reader->ahead, [next](const auto& a) { return a->index() < next; });
      for (std::uint64_t index = next; index < next + kReadAhead && index * kChunkSize < size; ++index) {
        const bool started = std::any_of(reader->ahead.begin(), reader->ahead.end(),
                                         [index](const auto& a) { return a->index() == index; });
        if (!started) {
          // Each fetch runs on an event loop of its own choosing, taken in
          // turn: its waits on the node stay on that loop's thread, and the
          // chunks ahead are opened side by side on several processors.
          auto ahead = content::ReadAhead::start(zarnu_common::EventLoops::instance().next(), ipfs_,
                                                 reader->version.cid, reader->version.key, size, index, bound_);
          // The process holds all the chunks ahead it may; a later read
          // starts this one.
          if (!ahead) break;
          reader->ahead.push_back(std::move(ahead));
        }
      }
    }
    co_return out;
  }

  // Ends the record; a writer is handed back for settle_discarded.
  std::optional<Writer> end_discarded(Handle handle) {
    const auto found = state_.files.find(handle.id);
    if (found == state_.files.end()) return std::nullopt;
    std::optional<Writer> writer;
    if (auto* w = std::get_if<Writer>(&found->second.role)) writer = std::move(*w);
    forget(handle);
    return writer;
  }

  // Chunk `index` of the reader's version, from its read-ahead when that
  // holds it.
  Reply<std::string> fetch(Reader& reader, std::uint64_t index) {
    const auto found =
        std::find_if(reader.ahead.begin(), reader.ahead.end(), [index](const auto& a) { return a->index() == index; });
    if (found != reader.ahead.end()) {
      auto ahead = std::move(*found);
      reader.ahead.erase(found);
      auto chunk = co_await ahead->take();
      if (!chunk) co_return Err(from_content(std::move(chunk.error())));
      co_return std::move(*chunk);
    }
    co_return co_await fetch_chunk(ipfs_, bound_, reader.version, index);
  }

  Writer* writer_of(Handle handle) {
    const auto found = state_.files.find(handle.id);
    return found == state_.files.end() ? nullptr : std::get_if<Writer>(&found->second.role);
  }
  Reader* reader_of(Handle handle) {
    const auto found = state_.files.find(handle.id);
    return found == state_.files.end() ? nullptr : std::get_if<Reader>(&found->second.role);
  }
  const OpenFile* file_of(Handle handle) const {
    const auto found = state_.files.find(handle.id);
    return found == state_.files.end() ? nullptr : &found->second;
  }

  // Drops the record and every index that names it.
  void forget(Handle handle) {
    const auto found = state_.files.find(handle.id);
    if (found == state_.files.end()) return;
    if (const auto* w = std::get_if<Writer>(&found->second.role)) state_.writers.erase(w->entry.id);
    if (found->second.by_path) {
      const auto slots = state_.paths.find(found->second.path);
      if (slots != state_.paths.end()) {
        if (slots->second.writer == handle.id) slots->second.writer.reset();
        if (slots->second.reader == handle.id) slots->second.reader.reset();
        if (!slots->second.writer && !slots->second.reader) state_.paths.erase(slots);
      }
    }
    state_.files.erase(found);
  }

  static FsEntry view_of(const OpenFile& file) {
    if (const auto* r = std::get_if<Reader>(&file.role)) return reader_view(*r);
    return FsEntry::from_entry(std::get<Writer>(file.role).entry);
  }

 private:
  static Writer writer(data::Entry entry, data::Version version, data::Version flushed) {
    // A version's content is always written whole from its first chunk,
    // under a key that no earlier content of it used.
    version.key = sealing::fresh_key();
    return Writer{std::move(entry), std::move(version), false, std::move(flushed), 0, {}, false, {}, {}};
  }

  // What a reader opened now reads: the content last flushed.
  Result<data::Version> readable_version(std::uint64_t eid) {
    if (const auto w = state_.writers.find(eid); w != state_.writers.end()) {
      return std::get<Writer>(state_.files.at(w->second).role).flushed;
    }
    auto current = data::version::select_current(eid);
    if (!current) return Err(Error(std::move(current.error())));
    if (!*current) return Err(Error::data_inconsistency());
    return std::move(**current);
  }

  const zarnu_ipfs::Ipfs& ipfs_;
  content::Bound bound_;
  State& state_;
};

}  // namespace

std::uint64_t state::Writer::taken() const { return chunk_index * kChunkSize + pending.size(); }

Reply<Opened> Files::open_handle(std::string path, OpenFlags flags) const {
  auto guard = co_await state_->mutex.lock();
  co_return co_await OpenFileTable(ipfs_, node_bound_, *state_).open(normalise(path), flags);
}

Reply<Done> Files::write(Handle handle, std::uint64_t position, std::string data) const {
  auto guard = co_await state_->mutex.lock();
  co_return co_await OpenFileTable(ipfs_, node_bound_, *state_).write(handle, position, std::move(data), Landing::Now);
}

Reply<Done> Files::write_ahead(Handle handle, std::uint64_t position, std::string data) const {
  auto guard = co_await state_->mutex.lock();
  co_return co_await OpenFileTable(ipfs_, node_bound_, *state_)
      .write(handle, position, std::move(data), Landing::Later);
}

Reply<Done> Files::flush(Handle handle) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto guard = co_await state_->mutex.lock();
  auto ended = co_await OpenFileTable(ipfs_, node_bound_, *state_).end_flushed(handle);
  if (!ended) co_return Err(std::move(ended.error()));
  co_return co_await settle(executor, settle_flushed(ipfs_, node_bound_, std::move(*ended), std::move(guard)));
}

Reply<std::string> Files::read(Handle handle, std::uint64_t position, std::uint64_t count) const {
  auto guard = co_await state_->mutex.lock();
  co_return co_await OpenFileTable(ipfs_, node_bound_, *state_).read(handle, position, count);
}

boost::asio::awaitable<void> Files::discard(Handle handle) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto guard = co_await state_->mutex.lock();
  auto writer = OpenFileTable(ipfs_, node_bound_, *state_).end_discarded(handle);
  if (writer) co_await settle(executor, settle_discarded(ipfs_, node_bound_, std::move(*writer), std::move(guard)));
}

Reply<FsEntry> Files::open(std::string path, OpenFlags flags) const {
  path = normalise(path);
  auto guard = co_await state_->mutex.lock();
  OpenFileTable table(ipfs_, node_bound_, *state_);
  auto& slots = state_->paths[path];
  const auto held = flags.writes() ? slots.writer : slots.reader;
  if (held) {
    // A path reader is shared by every path open that reads; a writer is not.
    if (flags.writes()) co_return Err(Error::open_for_writing(path));
    co_return OpenFileTable::view_of(*table.file_of(Handle{*held}));
  }
  auto opened = co_await table.open(path, flags);
  if (!opened) {
    if (!slots.writer && !slots.reader) state_->paths.erase(path);
    co_return Err(std::move(opened.error()));
  }
  state_->files.at(opened->handle.id).by_path = true;
  (flags.writes() ? slots.writer : slots.reader) = opened->handle.id;
  co_return std::move(opened->entry);
}

namespace {
std::optional<Handle> path_handle(const State& state, const std::string& path, bool writer) {
  const auto slots = state.paths.find(path);
  if (slots == state.paths.end()) return std::nullopt;
  const auto& id = writer ? slots->second.writer : slots->second.reader;
  if (!id) return std::nullopt;
  return Handle{*id};
}
}  // namespace

Reply<Done> Files::write(std::string path, std::uint64_t position, std::string data) const {
  path = normalise(path);
  auto guard = co_await state_->mutex.lock();
  const auto handle = path_handle(*state_, path, true);
  if (!handle) co_return Err(Error::buffer());
  co_return co_await OpenFileTable(ipfs_, node_bound_, *state_).write(*handle, position, std::move(data), Landing::Now);
}

Reply<Done> Files::flush(std::string path) const {
  path = normalise(path);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto guard = co_await state_->mutex.lock();
  const auto handle = path_handle(*state_, path, true);
  if (!handle) co_return Err(Error::buffer());
  auto ended = co_await OpenFileTable(ipfs_, node_bound_, *state_).end_flushed(*handle);
  if (!ended) co_return Err(std::move(ended.error()));
  co_return co_await settle(executor, settle_flushed(ipfs_, node_bound_, std::move(*ended), std::move(guard)));
}

Reply<std::string> Files::read(std::string path, std::uint64_t position, std::uint64_t count) const {
  path = normalise(path);
  auto guard = co_await state_->mutex.lock();
  const auto handle = path_handle(*state_, path, false);
  if (!handle) co_return Err(Error::buffer());
  OpenFileTable table(ipfs_, node_bound_, *state_);
  auto out = co_await table.read(*handle, position, count);
  if (out) {
    // The read that reaches the end of the content ends a path reader.
    const std::uint64_t size = table.reader_of(*handle)->version.size;
    if (position >= size || count >= size - position) table.forget(*handle);
  }
  co_return out;
}

boost::asio::awaitable<void> Files::discard(std::string path) const {
  path = normalise(path);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto guard = co_await state_->mutex.lock();
  OpenFileTable table(ipfs_, node_bound_, *state_);
  std::optional<Writer> ended;
  for (const bool writer : {true, false}) {
    if (const auto handle = path_handle(*state_, path, writer)) {
      if (auto w = table.end_discarded(*handle)) ended = std::move(w);
    }
  }
  if (ended) co_await settle(executor, settle_discarded(ipfs_, node_bound_, std::move(*ended), std::move(guard)));
}

Reply<std::string> Files::read_chunk(const data::Version& version, std::uint64_t index) const {
  co_return co_await fetch_chunk(ipfs_, node_bound_, version, index);
}

Reply<Done> Files::write_chunk(const data::Version& version, std::uint64_t index, std::string_view chunk) const {
  auto written = co_await content::write_chunk(ipfs_, version.eid, version.key, index, chunk, node_bound_);
  if (!written) co_return Err(from_content(std::move(written.error())));
  co_return Done{};
}

boost::asio::awaitable<std::size_t> Files::open_count() const {
  auto guard = co_await state_->mutex.lock();
  co_return state_->files.size();
}

}  // namespace zarnu_protocol::client::files
