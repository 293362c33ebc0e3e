// The pure parts of the node: the importer against Kubo's CIDs, the block
// and body decoders on hostile input, Go's text formats, path rules and
// name records.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "libp2p/src/keys.h"
#include "tools/kubo/src/dag_pb.h"
#include "tools/kubo/src/errors.h"
#include "tools/kubo/src/go_text.h"
#include "tools/kubo/src/http_server.h"
#include "tools/kubo/src/importer.h"
#include "tools/kubo/src/mfs.h"
#include "tools/kubo/src/multipart.h"
#include "tools/kubo/src/names.h"
#include "tools/kubo/src/unixfs_reader.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu_kubo {
namespace {

struct ImportResult {
  std::string cid;
  std::uint64_t size;
  // Every block handed to the sink: its CID and how often.
  std::map<std::string, int> blocks;
};

// Imports `data` written `piece` bytes at a time, on `workers` if given.
ImportResult import(const std::string& data, std::size_t piece, ImportWorkers* workers = nullptr) {
  std::mutex lock;
  std::map<std::string, int> blocks;
  FileImporter importer(
      [&](const libp2p::Cid& cid, BytesView) {
        const std::lock_guard guard(lock);
        ++blocks[cid.to_string()];
      },
      kDefaultChunkSize, workers);
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const auto n = std::min(piece, data.size() - at);
    importer.write(BytesView(reinterpret_cast<const std::uint8_t*>(data.data() + at), n));
  }
  const auto root = importer.finish();
  return {root.cid.to_string(), root.cumulative, blocks};
}

// The CIDs Kubo's own tests expect for `ipfs add` with default settings;
// the sizes are the cumulative DAG sizes add reports.
TEST(Importer, ReproducesKuboCids) {
  struct Case {
    std::string data;
    const char* cid;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"", "QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH", 6},
      {"hello world", "Qmf412jQZiuVUtdgnB36FXFX7xg5V6KEbSJ4dpQuhkLyfD", 19},
      {"Hello Worlds!\n", "QmVr26fY1tKyspEJBniVhqxQeEjhF78XerGiqWAwraVLQH", 22},
      {zarnu_kubo::testing::chacha_bytes(262144, "chunk-v0-seed"), "QmWmRj3dFDZdb6ABvbmKhEL6TmPbAfBZ1t5BxsEyJrcZhE",
       262158},
      {zarnu_kubo::testing::chacha_bytes(262145, "chunk-v0-seed"), "QmYyLxtzZyW22zpoVAtKANLRHpDjZtNeDjQdJrcQNWoRkJ",
       262267},
      {zarnu_kubo::testing::chacha_bytes(174 * 262144, "v0-seed"), "QmUbBALi174SnogsUzLpYbD4xPiBSFANF4iztWCsHbMKh2",
       45623854},
      {zarnu_kubo::testing::chacha_bytes(174 * 262144 + 1, "v0-seed"), "QmV81WL765sC8DXsRhE5fJv2rwhS4icHRaf3J9Zk5FdRnW",
       45624016},
  };
  ImportWorkers workers(3);
  for (const auto& c : cases) {
    const auto alone = import(c.data, std::size_t{1} << 20);
    // Pieces of odd sizes must not change the chunking, nor leaves hashed
    // and stored side by side, finishing in any order, the tree above them.
    for (ImportWorkers* on : {static_cast<ImportWorkers*>(nullptr), &workers}) {
      for (std::size_t piece : {std::size_t{1} << 20, std::size_t{70001}, std::size_t{3} << 20}) {
        const auto got = import(c.data, piece, on);
        const auto where = std::to_string(c.data.size()) + " bytes, piece " + std::to_string(piece) +
                           (on != nullptr ? ", on workers" : "");
        EXPECT_EQ(got.cid, c.cid) << where;
        EXPECT_EQ(got.size, c.size) << where;
        EXPECT_EQ(got.blocks, alone.blocks) << where;
      }
    }
  }
}

// The background import of an MFS file closes a copy of its importer
// while the original goes on with the bytes that follow; with leaves still
// on the workers, both must link them. A block the sink refuses fails the
// import, however many leaves are on their way, and leaves nothing running.
TEST(Importer, CopiesAndFailuresOnWorkers) {
  ImportWorkers workers(3);
  const std::string data = zarnu_kubo::testing::chacha_bytes(40 * kDefaultChunkSize + 5, "copy-seed");
  const auto bytes = [&](std::size_t from, std::size_t to) {
    return BytesView(reinterpret_cast<const std::uint8_t*>(data.data() + from), to - from);
  };
  FileImporter importer([](const libp2p::Cid&, BytesView) {}, kDefaultChunkSize, &workers);
  const std::size_t half = 20 * kDefaultChunkSize + 7;
  importer.write(bytes(0, half));
  FileImporter copy = importer;
  EXPECT_EQ(copy.finish().cid.to_string(), import(data.substr(0, half), 1 << 20).cid);
  importer.write(bytes(half, data.size()));
  EXPECT_EQ(importer.finish().cid.to_string(), import(data, 1 << 20).cid);

  // Blocks are counted as they reach the sink: 41 leaves (the last one
  // short) in any order, then the root.
  for (const std::size_t refused : {std::size_t{0}, std::size_t{5}, std::size_t{40}, std::size_t{41}}) {
    std::atomic<std::size_t> blocks = 0;
    FileImporter failing(
        [&](const libp2p::Cid&, BytesView) {
          if (blocks++ == refused) throw CommandError("disk refused");
        },
        kDefaultChunkSize, &workers);
    const auto run = [&] {
      failing.write(bytes(0, data.size()));
      failing.finish();
    };
    EXPECT_THROW(run(), CommandError) << "block " << refused;
  }
}

// 174 × 174 + 1 chunks need a third level whose last branch holds a single
// leaf through two one-child parents; compare with the layout built by
// recursion (small chunks keep the test fast).
TEST(Importer, DeepTreeMatchesRecursiveLayout) {
  const std::size_t chunk = 4;
  const std::size_t chunks = 174 * 174 + 1;
  const std::string data = zarnu_kubo::testing::chacha_bytes(chunk * chunks, "deep");
  std::map<std::string, Bytes> blocks;
  FileImporter importer(
      [&](const libp2p::Cid& cid, BytesView b) { blocks[cid.to_string()] = Bytes(b.begin(), b.end()); }, chunk);
  importer.write(libp2p::as_bytes(data));
  const auto root = importer.finish();
  // Walk the tree: depth 3, children 2 at the root, the last branch a
  // chain of single-child parents down to one leaf.
  const auto node = [&](const libp2p::Cid& cid) { return *decode_node(blocks.at(cid.to_string())); };
  const auto top = node(root.cid);
  ASSERT_EQ(top.links.size(), 2u);
  auto last = node(*libp2p::Cid::from_bytes(top.links[1].hash));
  ASSERT_EQ(last.links.size(), 1u);
  last = node(*libp2p::Cid::from_bytes(last.links[0].hash));
  ASSERT_EQ(last.links.size(), 1u);
  const auto leaf = node(*libp2p::Cid::from_bytes(last.links[0].hash));
  EXPECT_TRUE(leaf.links.empty());
  EXPECT_EQ(root.filesize, data.size());
}

TEST(Importer, EmptyDirectoryHasKuboCid) {
  EXPECT_EQ(make_directory({}, nullptr).cid.to_string(), "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn");
}

TEST(DagPb, RoundTripAndHostileInput) {
  PbNode node;
  node.links.push_back({Bytes(34, 0x12), "name", 99});
  node.data = Bytes{8, 2, 0x18, 0};
  const Bytes block = encode_node(node);
  auto back = decode_node(block);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->links.at(0).name, "name");
  EXPECT_EQ(back->links.at(0).tsize, 99u);
  EXPECT_EQ(*back->data, *node.data);

  const std::vector<Bytes> bad = {
      {0x0a, 0x05, 1},                                                           // data longer than the block
      {0x12, 0x02, 0x12, 0x00},                                                  // link without hash
      {0x0b},                                                                    // group wire type
      {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},  // varint too long
      {0x12, 0x80},                                                              // cut length
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_node(b).ok()) << libp2p::to_hex(b);
  EXPECT_FALSE(decode_unixfs(Bytes{0x08, 0x09}).ok());  // unknown type
  EXPECT_FALSE(decode_unixfs(Bytes{0x18, 0x01}).ok());  // no type
  auto packed = decode_unixfs(Bytes{0x08, 0x02, 0x22, 0x02, 0x05, 0x06});
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(packed->blocksizes, (std::vector<std::uint64_t>{5, 6}));
}

class StringSource final : public ByteSource {
 public:
  StringSource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  std::size_t read_some(char* out, std::size_t size) override {
    const auto n = std::min({size, piece_, data_.size() - at_});
    std::memcpy(out, data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// The parts of `body` as read by `read`-sized reads from a source that
// gives `piece` bytes at a time. Reads of 64 KiB or more take the body
// straight into the reader's buffer.
std::vector<std::pair<PartHeader, std::string>> read_parts(const std::string& body, const std::string& boundary,
                                                           std::size_t piece, std::size_t read = 7) {
  StringSource source(body, piece);
  MultipartReader reader(source, boundary);
  std::vector<std::pair<PartHeader, std::string>> out;
  std::string buf(read, '\0');
  while (auto header = reader.next_part()) {
    std::string data;
    while (auto n = reader.read(buf.data(), buf.size())) data.append(buf.data(), n);
    out.emplace_back(*header, data);
  }
  return out;
}

TEST(Multipart, PartsArriveWholeWhateverTheReadSizes) {
  // Data that holds a near-delimiter and CRLFs must pass unchanged.
  const std::string tricky = "a\r\n--b0undar\r\n--boun\r\nz\r\n-";
  const std::string body =
      "preamble\r\n--bound\r\nContent-Disposition: form-data; name=\"path\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      tricky +
      "\r\n--bound  \r\ncontent-disposition: form-data; name=\"file\"; filename=\"dir%2Fa.txt\"\r\n"
      "Content-Type: Application/X-Directory; x=y\r\n\r\n\r\n--bound--\r\nepilogue";
  const std::pair<std::size_t, std::size_t> reads[] = {{1, 7},       {3, 7},          {1000, 7},         {1, 1 << 16},
                                                       {3, 1 << 16}, {1000, 1 << 20}, {1 << 20, 1 << 20}};
  for (const auto& [piece, read] : reads) {
    const auto parts = read_parts(body, "bound", piece, read);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first.name, "path");
    EXPECT_FALSE(parts[0].first.filename);
    EXPECT_EQ(parts[0].second, tricky);
    EXPECT_EQ(parts[1].first.filename, "dir/a.txt");
    EXPECT_EQ(parts[1].first.content_type, "application/x-directory");
    EXPECT_EQ(parts[1].second, "");
  }
  // A large part whose bytes hold pieces of the delimiter at every place a
  // source's piece or a read may end.
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) large += i % 3 == 0 ? "\r\n--boun" : "x\r\n-" + std::to_string(i);
  const std::string big_body =
      "--bound\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n" + large +
      "\r\n--bound\r\nContent-Disposition: form-data; name=\"next\"\r\n\r\nnext\r\n--bound--\r\n";
  for (const auto& [piece, read] : reads) {
    const auto parts = read_parts(big_body, "bound", piece == 1 ? 4093 : piece, read);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].second, large) << piece << " " << read;
    EXPECT_EQ(parts[1].second, "next");
  }
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_FALSE(multipart_boundary("application/json"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
}

TEST(Multipart, CutOrMalformedBodiesFail) {
  const std::vector<std::string> bad = {
      "--bound\r\nContent-Disposition: form-data\r\n\r\nno end",
      "--bound\r\nno colon here\r\n\r\nx\r\n--bound--",
      "no delimiter at all",
      "--boundXX\r\n\r\n",
      "--bound\r\n" + std::string(20000, 'h'),
  };
  for (const auto& body : bad) {
    EXPECT_THROW(read_parts(body, "bound", 5), CommandError) << body.substr(0, 40);
    EXPECT_THROW(read_parts(body, "bound", 5, 1 << 16), CommandError) << body.substr(0, 40);
  }
}

TEST(GoText, JsonEscapesAsGo) {
  EXPECT_EQ(go_json(nlohmann::ordered_json{{"b", "<&>\xe2\x80\xa8"}, {"a", 1}}),
            "{\"b\":\"\\u003c\\u0026\\u003e\\u2028\",\"a\":1}");
  EXPECT_EQ(go_json(nlohmann::ordered_json("\xff")), "\"\xef\xbf\xbd\"");
}

TEST(GoText, Durations) {
  const std::pair<const char*, std::int64_t> ok[] = {{"24h", 86400000000000},
                                                     {"1h30m", 5400000000000},
                                                     {"1.5s", 1500000000},
                                                     {"300ms", 300000000},
                                                     {"0", 0},
                                                     {"-2m", -120000000000},
                                                     {"1us", 1000},
                                                     {"1\xc2\xb5s", 1000}};
  for (const auto& [text, ns] : ok) {
    auto got = parse_go_duration(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, ns) << text;
  }
  EXPECT_EQ(parse_go_duration("1d").error(), "time: unknown unit \"d\" in duration \"1d\"");
  EXPECT_EQ(parse_go_duration("12").error(), "time: missing unit in duration \"12\"");
  EXPECT_EQ(parse_go_duration("").error(), "time: invalid duration \"\"");
  EXPECT_FALSE(parse_go_duration("h").ok());
  EXPECT_FALSE(parse_go_duration("9999999999h").ok());
}

TEST(GoText, BoolsAndInts) {
  EXPECT_EQ(parse_go_bool("TRUE"), true);
  EXPECT_EQ(parse_go_bool("f"), false);
  EXPECT_FALSE(parse_go_bool("yes"));
  EXPECT_FALSE(parse_go_bool("tRUE"));
  EXPECT_EQ(parse_go_int("1048592"), 1048592);
  EXPECT_EQ(parse_go_int("0x10"), 16);
  EXPECT_EQ(parse_go_int("010"), 8);
  EXPECT_EQ(parse_go_int("0b11"), 3);
  EXPECT_EQ(parse_go_int("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parse_go_int("9223372036854775808"));
  EXPECT_FALSE(parse_go_int("12a"));
  EXPECT_FALSE(parse_go_int(""));
  EXPECT_FALSE(parse_go_int("08"));
}

TEST(Paths, QueryAndContentAndMfsRules) {
  const auto query = parse_query("arg=%2F7&create=true&x=a+b&flag&arg=%zz");
  ASSERT_EQ(query.size(), 5u);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"arg", "/7"}));
  EXPECT_EQ(query[2].second, "a b");
  EXPECT_EQ(query[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(query[4].second, "%zz");

  const std::string cid = "Qmf412jQZiuVUtdgnB36FXFX7xg5V6KEbSJ4dpQuhkLyfD";
  EXPECT_EQ(parse_content_path(cid)->text(), "/ipfs/" + cid);
  EXPECT_EQ(parse_content_path("/ipfs/" + cid + "/a//b")->rest, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_content_path("/ipns/k51x")->ns, ContentPath::Namespace::Ipns);
  EXPECT_EQ(parse_content_path("/ipfs").error(), "invalid path \"/ipfs\": path does not have enough components");
  EXPECT_FALSE(parse_content_path("/ipfs/nonsense").ok());
  EXPECT_FALSE(parse_content_path("/foo/" + cid).ok());
  EXPECT_FALSE(parse_content_path("notacid").ok());

  EXPECT_EQ(*Mfs::clean_path("//a/./b/../c/"), "/a/c");
  EXPECT_EQ(*Mfs::clean_path("/.."), "/");
  EXPECT_EQ(Mfs::clean_path("7").error(), "paths must start with a leading slash");
  EXPECT_EQ(Mfs::clean_path("").error(), "paths must not be empty");
}

TEST(NameRecords, OnlyTheKeyOwnersUntamperedRecordCounts) {
  const auto key = libp2p::Ed25519PrivateKey::generate();
  const auto other = libp2p::Ed25519PrivateKey::generate();
  const auto name = libp2p::PeerId::from_public_key(key.public_key());
  const NameRecord record{"/ipfs/Qmf412jQZiuVUtdgnB36FXFX7xg5V6KEbSJ4dpQuhkLyfD", 3, 1000, 5};
  const std::string text = encode_record(record, key);
  auto back = decode_record(text, name);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, record.value);
  EXPECT_EQ(back->sequence, 3u);
  // Signed by another key, or any field changed: refused.
  EXPECT_FALSE(decode_record(encode_record(record, other), name));
  auto tampered = nlohmann::json::parse(text);
  tampered["Sequence"] = 4;
  EXPECT_FALSE(decode_record(tampered.dump(), name));
  EXPECT_FALSE(decode_record("{\"Value\":1}", name));
  EXPECT_FALSE(decode_record("not json", name));
}

}  // namespace
}  // namespace zarnu_kubo
