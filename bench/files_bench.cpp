// The file path and the parts it is made of, in one run against a
// Kubo-compatible node of its own:
// - files add and files get of a large local file (the daemon's whole-file
//   path: read, seal, write into the node's MFS, flush; fetch by range,
//   open, write out), a second add of the same file once the process's
//   memory is in place, and the same get into /dev/null: the path without
//   the local file and its disk;
// - the node's own add and cat of the same bytes over its HTTP API,
//   streamed by a plain client (multipart body in, chunked reply out), so
//   that only the node's work is timed;
// - the sealing ceiling: one core sealing and opening 1 MiB chunks in
//   memory, with no I/O at all;
// - the store's part of a flush: its record (entries::update, one
//   transaction: whether a push may have sent the version, the new stamp,
//   the entry and version rows) of small files some directories deep in a
//   share that has pushed, in microseconds per flush, wall clock and CPU.
// The transfers in MiB/s, with the files path as a share of the node's own speed
// and of the sealing ceiling, and the peak resident memory of this process
// while the files path moved the file.
//
// Goals: files add and get at 300 MiB/s or more and at 25% or more of the
// sealing ceiling; the node's own add and cat at 400 MiB/s or more; peak
// memory under 64 MiB at any file size (run it with 1024).
//
// Usage: files_bench [MiB] [files|node|seal|flush|all] [threads]
//   (default 256 MiB, every part, 2 runtime threads; naming one part runs
//   that part alone, for profiling it; the daemon runs one runtime thread
//   per logical processor, which 0 gives)
//
// Where the time went (perf record -g around this benchmark, 256 MiB, on
// an 8-core virtual machine shared with other builds; files add 40-49
// MiB/s, get 30-71, the node's own add 29-32 and cat 25-54, sealing 1,050-
// 1,250 MiB/s with libsodium). Both processes were on a CPU well under
// half the time; what they did there:
// - Page faults. glibc gave every freed buffer of a chunk back to the
//   kernel (mapped apart, or trimmed off a thread's arena with madvise),
//   so every chunk's buffers were faulted in afresh; on this machine a
//   fault is a trip to the hypervisor. A quarter of the daemon side's CPU
//   and a sixth of the node's went there, and most memmove and memset time
//   was spent touching fresh pages. Keeping freed buffers (GLIBC_TUNABLES
//   alone) took the node's cat from 54 to 244 MiB/s.
// - The node's add: SHA-256 in libsodium's portable code (390 MB/s here,
//   OpenSSL's with the CPU's SHA extensions 1,650 MB/s); every 256 KiB leaf
//   copied three times (chunk, UnixFS data, dag-pb node); the body read
//   64 KiB at a time through Beast's parser and again through the
//   multipart reader's window.
// - files/write: each 1 MiB body went to a new unnamed file, was copied
//   from there into the MFS file, and at flush the stat read the whole MFS
//   file back and imported it (hash and store every block): the tail of
//   every add, growing with the file.
// - The node's cat: per 256 KiB leaf, read in 64 KiB pieces into a string,
//   copied to bytes, to the dag-pb data, to the UnixFS data and to a chunk
//   of the reply: 3.7 ms of the 6 ms each leaf took (strace) lay between
//   reading the block and sending it.
// - The daemon's HTTP client: Beast reads at most 64 KiB per receive, so a
//   1 MiB cat reply took some 16 trips through the reactor (43% of the
//   daemon side's CPU); every write copied its chunk into a multipart body;
//   a cat reply grew its string by doubling.
// - Sealing and opening with libsodium: 4.5% of the daemon side's CPU each.
// - Waits: an add seals a chunk, writes it, and waits for the reply before
//   it seals the next; a get had two chunks fetched ahead, and ended with
//   an fsync of the whole local file (a quarter to a half of its time).
//
// Then (same machine, load 4-10): at 256 MiB files add 225-655 MiB/s and
// get 220-610, the node's own add 410-595 and cat 750-1,350, sealing
// 2,800-3,400 and opening 3,300-3,900 MiB/s (OpenSSL); peak resident
// memory 27-31 MiB at 1 GiB; the files path at 13-19% of the sealing
// ceiling, with one chunk write in flight and two chunks fetched ahead.
//
// Then: a write call has up to four chunk writes on their way at once (the
// node's import of the MFS file takes them in whatever order they land),
// a reader has four chunks fetched ahead, and a fetched chunk opens in its
// own buffer. At 256 MiB, load 7-14 (ranges over runs): files add
// 270-570 MiB/s and get 355-520, the node's own add 500-555 and cat
// 1,070-1,170, sealing 3,150-3,530 and opening 3,680-3,810; in the same
// run files add at 93-115% of the node's own add and 15-17% of the
// sealing ceiling, get at 33-58% of the node's own cat and 9-14% of the
// opening ceiling; peak resident memory 32-41 MiB, 33 MiB at 1 GiB. Runs
// beside a build and a test run of the whole tree (load 16-19) fell to a
// third of that, the node's own add with them.
// Where one add and one get spent their time then (perf record -a -g; the
// machine had no idle core left, so every figure is also a wait for the
// scheduler):
// - add, per chunk: the daemon seals it while the chunks before it travel;
//   the node receives each body on a thread of its own, writes it into the
//   MFS file under the file system's one lock, and answers; the import
//   thread reads the bytes back from the page cache, hashes them and
//   writes four block files per chunk. That one thread is the ceiling:
//   files add now runs at about the node's own add (the same hashing and
//   block writes behind one HTTP request), so going faster means hashing
//   and storing blocks on more than one thread, not more in flight. Each
//   write call ends with its writes landed, so a block of four chunks
//   still pays one round trip it does not overlap.
// - get, per chunk: four fetches in flight keep the node reading block
//   files and the daemon receiving, opening and writing side by side;
//   without the local file (writes dropped, for measuring) the loop
//   reaches 750-900 MiB/s, near the node's own cat. The local file costs
//   the rest: its writes and the fsync before the rename, some 0.13 s of
//   a 256 MiB get, and this disk takes 0.26-0.5 s to write and sync 256
//   MiB (dd conv=fsync: 530 MB/s-1 GB/s). A get that keeps its promise
//   (whole on disk before it takes the destination's place) cannot beat
//   the disk, which here is at or below 25% of the opening ceiling
//   (3,000-3,800 MiB/s).
//
// Now: the node hashes and stores the leaves of an import on four worker
// threads (the same blocks and root as one thread; the import thread only
// reads the MFS file back and hands chunks on). At 256 MiB, load 4-7
// (ranges over 18 runs): files add 425-705 MiB/s and get 255-770, into
// /dev/null 1,090-1,590; the node's own add 810-1,340 and cat 840-1,550;
// sealing 3,040-3,500 and opening 3,290-3,740. In the same run files add
// at 12-22% of the sealing ceiling, get at 7-21% of the opening ceiling,
// into /dev/null 31-46% of it. Peak resident memory 30-36 MiB; at 1 GiB
// 34-35 MiB, files add 335-395 and get 390-430 MiB/s (the slower add there
// is no wait on the disk: the node's threads spent under 0.3 s of it in
// uninterruptible sleep).
// Where one add and one get spend their time now (perf record -a -g and
// sched_switch, the rest of the machine busy with other builds):
// - add: no thread is saturated. The daemon's two runtime threads run
//   40-50% of the time (sealing, zero-filling each sealed buffer, copying
//   into the sockets), the node's request threads 20-30% (receiving,
//   finding the multipart boundary, writing into the MFS file: about 0.3
//   ms per chunk under the file system's lock), its four workers 20-40%
//   (SHA-256, block files), the thread that reads the local file 10-50%
//   (half of it zero-filling the block it reads into). Everything else
//   is each side waiting for the other and, on this machine, for a core:
//   timed inside the daemon, an add's write calls spent 0.27-0.66 s of
//   0.5-1.3 s waiting for chunk writes to land and 0.11-0.27 s sealing;
//   timed inside the node, a write request took about 1.2 ms to receive
//   its body and 0.55-1.8 ms to write it into the MFS file (the writes in
//   flight take the file system's one lock in turn).
//   Two to eight writes in flight, blocks of two to eight chunks per
//   write call and socket buffers of 4 MiB at both ends all measured
//   alike within the noise (sixteen-chunk blocks were slower).
// - get: into /dev/null the path runs at 31-46% of the opening ceiling;
//   the local file is the rest. Its writes are copies into fresh page
//   cache (92% of the writing thread's time, in copy_folio_from_iter on
//   this virtual machine), and ext4 takes a file's lock for each buffered
//   write, so three writes at their offsets at once measured no faster
//   than one. The file is synced once, at the end, before it takes the
//   destination's place (each chunk only starts its writeback); dd writes
//   and syncs 256 MiB here in 0.25-0.54 s, so a get that keeps its
//   promise stays at about the disk's speed, at or below 25% of the
//   opening ceiling.
//
// On the daemon's own runtime (one worker per logical processor: 8 here,
// `files_bench 256 all 8`) the same path ran a fifth to a third slower
// than on two workers. At 256 MiB, load 2-4, ranges over runs: on 8
// workers files add 485-650 MiB/s and get into /dev/null 1,000-1,350; on
// 2 workers 635-840 and 1,460-1,810; the node's own add and cat and the
// ceilings were the same in both. Not the work itself but its hand-offs
// (perf record -e syscalls:sys_enter_futex --call-graph dwarf, and the
// system calls counted per process over one `files` run, about 770 chunk
// round trips):
// - the daemon side made some 21,300 futex calls on 8 workers (27 per
//   chunk), against 10,400 on 2. asio's scheduler wakes an idle worker
//   whenever it takes a handler while another waits (the reactor waits in
//   the same queue as one), so with six workers idle nearly every
//   completion was run by a thread woken for it while the one that
//   finished the step went to sleep; the woken threads then met on the
//   scheduler's lock (a third of all futex wakes). A send or receive that
//   completed at once was posted the same way, and so was the resumption
//   of a reader waiting for a chunk fetched ahead. On this virtual
//   machine every wake and every sleep is a trip to the hypervisor.
// - asio's write offers a socket at most 64 KiB per call: a 1 MiB chunk
//   went to the node in sixteen sends (4,870 sends in the run), each a
//   pass through the runtime, and the node sent its cat replies, a 256
//   KiB leaf in four sends (10,246), the same way.
//
// Now bodies go out in one send where the socket takes it (774 sends by
// the daemon side, 2,564 by the node), and a send or receive that
// completes at once, and a finished chunk fetch or write, resume their
// coroutine on the worker that finished them, as its continuation,
// instead of on one woken for it (15,900-18,100 futex calls). Same
// machine, load 3.6-4.6, old and new alternating in one series: on 8
// workers files get into /dev/null 1,010-1,100 -> 1,280-1,430 MiB/s and
// get to the disk 427-497 -> 496-523; files add unchanged at 460-620 here
// (in the daemon it rose, see webdav_bench); on 2 workers all figures as
// before (add 635-726 -> 660-691, get into /dev/null 1,600-1,740 ->
// 1,617-1,786). What is left of the gap is the scheduler's own waking,
// which a runtime with one worker per logical processor pays; a strand
// for the whole call measured slower still (add 450-500).
// The node's cat spent most of its own time copying each block it read,
// byte by byte from a string into its byte vector; copied at memory speed
// its cat ran at 1,750-2,950 MiB/s where it ran at 870-1,460 (2 workers,
// alternating, load 2-4), and files get into /dev/null on 8 workers at
// 1,050-1,420 where it ran at 840-1,210 in the same series.
// The node's write requests, taken alone (256 sequential 1 MiB
// files/write calls of a plain client): finding the multipart delimiter
// was a fifth of the node's time, a Boyer-Moore-Horspool walk over sealed
// bytes, and every block file's name cost sixteen getrandom calls, one per
// letter. With a memchr scan to each carriage return and one draw of bytes
// per name, a write's median went from 0.86-0.92 to 0.58-0.69 ms. Over a
// whole add (2 workers, load 1-2, five runs) files add 500-663 MiB/s and
// get 624-744, 16-22% of the ceilings: the node now mostly waits, and a
// get's fsync holds it near what dd with conv=fsync writes here (1,000-
// 1,100 MB/s for 256 MiB).
// An add's flush takes 30-55 ms of its 360-420 ms (the node's import
// catching up with the writes); the rest is the writes. What did not move
// it (256 MiB, 2 workers, load 1-2, each trial alternating with the
// unchanged build): eight import workers in the node instead of four
// (files add 534-638 against 617-637); eight writes in flight instead of
// four (653-664 against 629-652); blocks of eight chunks instead of four,
// so fewer write calls end with their writes landed (619-645 against
// 558-670; sixteen fell to 263-266, with a peak of 51 MiB); nor, measured
// before, a runtime that wakes no idle worker (common/src/runtime.h).
// Requests to the node and their replies sent and received in place where
// the socket is ready (common/src/ready_io.h): on 2 workers files add
// 672-694 -> 688-746 MiB/s, get alike (762-921 -> 884-931); on 8 workers
// (eight runs each, medians) add 566 -> 613, get 820 -> 760 and into
// /dev/null 1,466 -> 1,438, within the noise of 8 workers. Taking a
// fetched chunk that is already there without a pass through the runtime
// cost get on 8 workers (median 762 -> 640, into /dev/null 1,438 ->
// 1,186) and moved the WebDAV GET by less than its noise; not taken.
// The node's connections given deadlines (non-blocking sockets, a poll
// where one would wait) measured alike, old and new node alternating
// (three runs each, 2 workers): files add 673-708 against 570-693 MiB/s,
// get 837-876 against 659-912, the node's own add and cat within the
// same noise. On a quiet machine the same day (three runs) files add ran
// at 699-791 MiB/s, 21-25% of a sealing ceiling of 3,145-3,275.
// An add's write calls each ended with all of their chunk writes landed,
// so every block of four chunks began with an empty pipeline: the node
// idle while the first chunk was sealed and sent, the daemon idle while
// the last one was received and stored. Now an add (and a WebDAV PUT)
// writes with write_ahead, which returns with up to three chunk writes
// still on their way; the next call lands them, and a failure among them
// fails the writer for good. At 256 MiB, 2 workers, load 1.7-3 (five
// runs): files add 866-1,008 MiB/s where it ran at 700-718 in three runs
// just before, 29-31% of a sealing ceiling of 3,030-3,300; files get
// 832-992 (24-29% of the opening ceiling), into /dev/null 1,780-2,050;
// peak resident memory 33-35 MiB, 33 MiB at 1 GiB (files add 661, get
// 883 there). On 8 workers files add 684-777. WebDAV PUT, write_ahead
// and write alternating (three runs each): 611-655 MiB/s against 532-607.
// A get wrote each chunk in a blocking job of its own, a round trip to the
// blocking pool per chunk beside the disk's work; now four chunks go in
// one job while the next four are fetched and opened. Old and new
// alternating (four runs each, 256 MiB): files get 881-991 -> 983-1,029
// MiB/s, 28-30% of the opening ceiling; at 1 GiB alike (748-812 against
// 747-765, three runs each: the disk's writeback sets the pace there,
// while the same get into /dev/null runs at 2,240-2,630), peak resident
// memory 38-39 MiB where it was 32-33.
// An add's writer sealed every chunk itself, one after the other, between
// its sends (timed inside the daemon and the node over one add: per chunk
// 0.47 ms sealing, then 0.66 ms until the next seal began, while the
// node's part of a write took 0.7 ms and its writes seldom overlapped).
// Now each chunk write seals its own chunk, on an event loop taken in turn
// (common/src/event_loops.h), so the chunks in flight are sealed side by
// side. Old and new alternating (256 MiB, three runs each): on 8 workers
// files add 668-686 -> 782-888 MiB/s; on 2 workers alike (739-895 against
// 767-811). Eight writes in flight instead of four: 587-809 against
// 763-778. A get ends with the fsync of its local file, and that fsync
// took 170-235 ms of a 256 MiB get of 0.35 s: this disk writes and syncs
// 256 MiB in 0.26-0.30 s (dd conv=fdatasync, 850-1,000 MB/s), which at
// an opening ceiling of 3,300-3,400 MiB/s is 25-29% of it.
// The first add of a process spends a third of its time in page faults:
// the blocks it reads into and the sealed chunks take memory that no
// transfer has used yet (timed in the reading thread: six to eight 4 MiB
// blocks of 65 each took 768-1,024 faults and 6-30 ms, where the others
// took 0.3-0.7 ms; 15-20 microseconds a fault on this virtual machine).
// Kept freed memory 64 MiB per arena instead of 16 left those faults as
// they were (they come while the process's memory first grows), and
// transparent huge pages for the heap (GLIBC_TUNABLES
// glibc.malloc.hugetlb=1, which a process cannot set for itself) took an
// add from 715-739 to 853-874. So the benchmark times a second add as
// well, as a running daemon's transfers after its first find their memory
// in place, last, so that the node's writes of it do not share the disk
// with the get; and it lets the first add's writes reach the disk before
// the get begins (sync), where they had taken a get down to 12-17% of the
// opening ceiling. 256 MiB on 8 workers, eleven runs: the first add 533-
// 775 MiB/s (18-27% of the sealing ceiling), the second 756-1,200
// (25-36%), the get 671-890 (19-26% of the opening ceiling; the same get
// into /dev/null 53-89%).
// Now the daemon, the node and this benchmark start themselves again with
// glibc's huge pages for the heap (common/src/allocator.h). Alternating
// with and without (GLIBC_TUNABLES glibc.malloc.hugetlb=0), six runs each,
// 256 MiB on 8 workers: the first add 668-829 -> 794-926 MiB/s (the first
// add's page faults in this process 6,400 -> 2,100), the get 903-1,075 ->
// 963-1,119, the second add alike (969-1,300 against 1,141-1,379); the
// daemon's WebDAV PUT 925 -> 1,028 and GET 1,668 -> 2,225 in one run each.
// Peak resident memory 47 MiB at 1 GiB, as before. The get now runs at the
// disk's pace: 1,000 MiB/s is 1,050 MB/s, what dd writes and syncs here.
// Whether a flush may write its version in place now asks one indexed
// lookup (did a push collect the version?) where it read the current
// version, walked up the tree to the shares above the file and compared
// the stamp with every share's push mark. Old and new alternating, twelve runs each of the flush
// part (load 6-7): per flush 1,354 -> 1,073 us of CPU (new/old 0.69-0.91,
// median 0.80) and 2,708 -> 2,314 us of wall clock (0.72-0.97, median
// 0.89: the commit's sync is most of it). A 256 MiB files add spends a
// few milliseconds of its 0.4 s there, so its share of the sealing ceiling
// stayed within the noise (seven runs each: 13-64% old, 30-57% new).
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/src/allocator.h"
#include "common/src/runtime.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/files/files.h"
#include "protocol/src/client/files/sealing.h"
#include "tests/support/file_content.h"
#include "tools/kubo/tests/node_process.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using zarnu_protocol::client::files::Files;
namespace sealing = zarnu_protocol::client::files::sealing;
namespace entries = zarnu_protocol::client::files::entries;

constexpr std::size_t kBlock = 1 << 20;

zarnu_common::Runtime* runtime = nullptr;

template <typename T>
T run(asio::awaitable<T> work) {
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *asio::co_spawn(runtime->executor(), wrapped(std::move(work)), asio::use_future).get();
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double rate(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / (1 << 20) / seconds; }

void report(const char* what, std::uint64_t bytes, double seconds) {
  std::printf("%-30s %8.1f MiB/s  (%.2f s)\n", what, rate(bytes, seconds), seconds);
}

// The sealing ceiling: seconds to seal, and to open, `mib` chunks of the
// same bytes on this thread.
std::pair<double, double> sealing_ceiling(std::uint64_t mib) {
  const std::string plain = zarnu_kubo::testing::chacha_bytes(kBlock, "ceiling");
  const sealing::Key key = sealing::fresh_key();
  std::size_t sink = 0;
  auto start = Clock::now();
  std::string sealed;
  for (std::uint64_t i = 0; i < mib; ++i) {
    sealed = *sealing::seal(key, i, plain);
    sink += static_cast<unsigned char>(sealed[i % sealed.size()]);
  }
  const double seal_seconds = seconds_since(start);
  start = Clock::now();
  for (std::uint64_t i = 0; i < mib; ++i) {
    auto opened = sealing::open(key, mib - 1, sealed);
    sink += opened ? opened->size() : 0;
  }
  const double open_seconds = seconds_since(start);
  if (sink == 0) std::printf("(nothing opened)\n");
  return {seal_seconds, open_seconds};
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct FlushTimes {
  double seconds;      // wall clock: mostly the disk's syncs of each commit
  double cpu_seconds;  // this thread's: the statements themselves
};

// Times `count` flush records over eight files four directories down in a
// share that pushed long ago, each written in turn; nothing when the store
// fails.
std::optional<FlushTimes> flush_records(std::uint64_t count) {
  auto parent = entries::get("/");
  if (!parent) return std::nullopt;
  std::uint64_t share_root = 0;
  for (const char* name : {"flush", "a", "b", "c"}) {
    auto made = entries::create_dir(parent->id, name);
    if (!made) return std::nullopt;
    if (share_root == 0) share_root = made->id;
    parent = std::move(made);
  }
  if (!zarnu_protocol::client::data::execute(
          "INSERT INTO client_share (sid, master, user, first_distr, my_distr, eid, crtime, sync_time) VALUES"
          " (randomblob(32), randomblob(32), randomblob(32), randomblob(32), randomblob(32), ?, 1, 1)",
          {share_root})) {
    return std::nullopt;
  }
  std::vector<std::pair<zarnu_protocol::client::data::Entry, zarnu_protocol::client::data::Version>> files;
  for (int i = 0; i < 8; ++i) {
    auto made = entries::create_file(parent->id, "f" + std::to_string(i));
    if (!made) return std::nullopt;
    files.push_back(std::move(*made));
  }
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto& [entry, version] = files[i % files.size()];
    auto flushed = entries::update(entry, version, i, "bafy-" + std::to_string(i));
    if (!flushed) return std::nullopt;
    version = std::move(*flushed);
  }
  return FlushTimes{seconds_since(start), thread_cpu_seconds() - cpu_start};
}

// The node's own add of the local file `source`, its body streamed from
// the file: the CID, or nothing.
std::optional<std::string> node_add(std::uint16_t port, const fs::path& source) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string boundary = "bench-boundary-0123456789";
  const std::string first = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"path\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n";
  const std::string last = "\r\n--" + boundary + "--\r\n";
  const std::uint64_t length = first.size() + fs::file_size(source) + last.size();
  const std::string head = "POST /api/v0/add?pin=false HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + first;
  asio::write(socket, asio::buffer(head));
  std::ifstream in(source, std::ios::binary);
  std::string block(kBlock, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    asio::write(socket, asio::buffer(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  asio::write(socket, asio::buffer(last));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> reply;
  boost::system::error_code ec;
  http::read(socket, buffer, reply, ec);
  if (ec || reply.result() != http::status::ok) return std::nullopt;
  const auto json = nlohmann::json::parse(reply.body(), nullptr, false);
  if (!json.is_object() || !json.contains("Hash")) return std::nullopt;
  return json["Hash"].get<std::string>();
}

// The node's own cat of `cid`, read in receives of up to a block and
// dropped: the number of bytes.
std::uint64_t node_cat(std::uint16_t port, const std::string& cid) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string request = "POST /api/v0/cat?arg=" + cid + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: 0\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  std::string block(kBlock, '\0');
  std::uint64_t total = 0;
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      parser.get().body().data = block.data();
      parser.get().body().size = block.size();
      ec = {};
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      total += block.size() - parser.get().body().size;
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) return 0;
      if (parser.is_done()) break;
      if (!ec && used > 0 && buffer.size() > 0) continue;
    }
    const std::size_t n = socket.read_some(buffer.prepare(kBlock), ec);
    if (ec) return 0;
    buffer.commit(n);
  }
  return parser.get().result() == http::status::ok ? total : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The files path runs in this process as it runs in the daemon.
  zarnu_common::start_with_huge_pages(argv);
  zarnu_common::keep_freed_buffers();
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  const std::string part = argc > 2 ? argv[2] : "all";
  const bool all = part == "all";
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 2;
  const std::uint64_t size = mib << 20;
  zarnu_common::Runtime rt(threads);
  runtime = &rt;
  zarnu_kubo::testing::TempDir dir;
  zarnu_kubo::testing::Node node(dir.path() / "node");
  node.start();
  fs::current_path(dir.path());
  if (!zarnu_protocol::client::data::init()) {
    std::fprintf(stderr, "store init failed\n");
    return 1;
  }

  // The local file, written a chunk at a time.
  const auto source = dir.path() / "source";
  {
    std::ofstream out(source, std::ios::binary);
    for (std::uint64_t i = 0; i < mib; ++i)
      out << zarnu_kubo::testing::chacha_bytes(kBlock, "bench " + std::to_string(i));
  }
  std::printf("%llu MiB, %u runtime threads\n", static_cast<unsigned long long>(mib),
              threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads);
  bool ok = true;

  std::optional<std::pair<double, double>> ceiling;
  if (all || part == "seal") {
    ceiling = sealing_ceiling(mib);
    report("sealing ceiling: seal", size, ceiling->first);
    report("sealing ceiling: open", size, ceiling->second);
  }

  double add_seconds = 0, again_seconds = 0, get_seconds = 0, dropped_seconds = 0;
  if (all || part == "files") {
    const double before = peak_mib();
    auto ipfs = zarnu_ipfs::IpfsBuilder().build();
    auto peer = zarnu_ipfs::peer::Peer::make((node.repo() / "config").string());
    if (!peer) {
      std::fprintf(stderr, "%s\n", peer.error().text().c_str());
      return 1;
    }
    ipfs.slot()->peer = *peer;
    Files files(ipfs);
    auto start = Clock::now();
    auto added = run(files.add(source.string(), "/big"));
    add_seconds = seconds_since(start);
    if (!added) {
      std::fprintf(stderr, "add: %s\n", added.error().text().c_str());
      return 1;
    }
    // The node's writes of the add are still on their way to the disk,
    // which the get's writes and its sync then share: a get on its own
    // meets a disk with nothing else to write.
    ::sync();
    const auto back = dir.path() / "back";
    start = Clock::now();
    auto got = run(files.get("/big", back.string()));
    get_seconds = seconds_since(start);
    if (!got) {
      std::fprintf(stderr, "get: %s\n", got.error().text().c_str());
      return 1;
    }
    // The same get into /dev/null: the path without the local file, which
    // a get written to disk cannot beat.
    start = Clock::now();
    auto dropped = run(files.get("/big", "/dev/null"));
    dropped_seconds = seconds_since(start);
    if (!dropped) {
      std::fprintf(stderr, "get into /dev/null: %s\n", dropped.error().text().c_str());
      return 1;
    }
    // The first transfer of a process faults in the memory its buffers
    // take; a running daemon's later transfers find it in place. (Last,
    // so that the node's writes of this add do not share the disk with
    // the get's.)
    start = Clock::now();
    added = run(files.add(source.string(), "/again"));
    again_seconds = seconds_since(start);
    if (!added) {
      std::fprintf(stderr, "add again: %s\n", added.error().text().c_str());
      return 1;
    }
    const double files_peak = peak_mib();
    const bool equal = zarnu::testing::same_content(source, back);
    fs::remove(back);
    ok = ok && equal;
    std::printf("content equal after files add and get: %s\n", equal ? "yes" : "NO");
    report("files add", size, add_seconds);
    report("files add, memory in place", size, again_seconds);
    report("files get", size, get_seconds);
    report("files get into /dev/null", size, dropped_seconds);
    std::printf("peak resident memory: %.1f MiB before the transfers, %.1f MiB after files add and get (goal < 64)\n",
                before, files_peak);
  }

  double node_add_seconds = 0, node_cat_seconds = 0;
  if (all || part == "node") {
    auto start = Clock::now();
    const auto cid = node_add(node.port(), source);
    node_add_seconds = seconds_since(start);
    if (!cid) {
      std::fprintf(stderr, "node add failed\n");
      return 1;
    }
    start = Clock::now();
    const std::uint64_t read = node_cat(node.port(), *cid);
    node_cat_seconds = seconds_since(start);
    if (read != size) {
      std::fprintf(stderr, "node cat gave %llu bytes\n", static_cast<unsigned long long>(read));
      return 1;
    }
    report("node's own add", size, node_add_seconds);
    report("node's own cat", size, node_cat_seconds);
  }

  if (all || part == "flush") {
    constexpr std::uint64_t kFlushes = 300;
    const auto times = flush_records(kFlushes);
    if (!times) {
      std::fprintf(stderr, "flush records failed\n");
      return 1;
    }
    std::printf("%-30s %8.1f us per flush, %.1f us of it on the CPU  (%llu in %.2f s)\n", "flush record",
                1e6 * times->seconds / kFlushes, 1e6 * times->cpu_seconds / kFlushes,
                static_cast<unsigned long long>(kFlushes), times->seconds);
  }

  if (all) {
    std::printf("files add: %.0f%% of the node's own add, %.0f%% of the sealing ceiling (goal >= 25%%)\n",
                100.0 * node_add_seconds / add_seconds, 100.0 * ceiling->first / add_seconds);
    std::printf("files add, memory in place: %.0f%% of the sealing ceiling (goal >= 25%%)\n",
                100.0 * ceiling->first / again_seconds);
    std::printf("files get: %.0f%% of the node's own cat, %.0f%% of the opening ceiling (goal >= 25%%)\n",
                100.0 * node_cat_seconds / get_seconds, 100.0 * ceiling->second / get_seconds);
    std::printf("files get into /dev/null: %.0f%% of the opening ceiling\n", 100.0 * ceiling->second / dropped_seconds);
  }
  return ok ? 0 : 1;
}
