// The node's identity, keys and IPNS names on one node, and a local
// network of nodes that see each other's blocks and records.
#include <gtest/gtest.h>

#include "tools/kubo/tests/node_process.h"

namespace zarnu_kubo::testing {
namespace {

using nlohmann::json;

std::string message(const HttpReply& reply) { return json::parse(reply.body)["Message"]; }

// `id` names the node of the repository's configuration, which is how the
// daemon tells its own node from another one at the same address.
TEST(Identity, IdIsTheRepositorysPeer) {
  TempDir dir;
  Node node(dir.path());
  node.start();
  const std::string peer = json::parse(read_file(node.repo() / "config"))["Identity"]["PeerID"];
  const auto id = node.post("id?");
  ASSERT_EQ(id.status, 200) << id.body;
  EXPECT_EQ(id.json()["ID"], peer);
  EXPECT_EQ(id.json()["AgentVersion"], "kubo/0.36.0/");
  // The public key protobuf of an ed25519 key: 08 01 12 20 and 32 bytes.
  EXPECT_EQ(id.json()["PublicKey"].get<std::string>().rfind("CAESI", 0), 0u);
  EXPECT_EQ(node.post("id?arg=" + peer).body, id.body);

  const auto other = node.post("id?arg=12D3KooWSzRuSFHgLsKr6jJboAPdP7xMga2YBgBspYuErxswcgvt");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(message(other), "this node knows no peer other than itself");
}

TEST(Keys, GenListAndKubosErrors) {
  TempDir dir;
  Node node(dir.path());
  node.start();
  const auto fresh = node.post("key/list?").json();
  ASSERT_EQ(fresh["Keys"].size(), 1u);
  EXPECT_EQ(fresh["Keys"][0]["Name"], "self");
  const std::string self_id = fresh["Keys"][0]["Id"];

  const auto gen = node.post("key/gen?arg=zarnu_keeper&type=ed25519&size=256");
  ASSERT_EQ(gen.status, 200) << gen.body;
  const std::string id = gen.json()["Id"];
  EXPECT_EQ(gen.body, "{\"Name\":\"zarnu_keeper\",\"Id\":\"" + id + "\"}\n");
  EXPECT_EQ(id.size(), 62u);
  EXPECT_EQ(id.rfind("k51qzi5uqu5d", 0), 0u);
  // The key file is where Kubo keeps it.
  EXPECT_TRUE(std::filesystem::exists(node.repo() / "keystore" / "key_pjqxe3tvl5vwkzlqmvza"));

  const std::pair<std::string, std::string> errors[] = {
      {"key/gen?arg=zarnu_keeper&type=ed25519", "key with name 'zarnu_keeper' already exists"},
      {"key/gen?arg=self", "cannot create key with name 'self'"},
      {"key/gen?arg=", "key name must be at least one character"},
      {"key/gen?arg=x&type=dsa", "unrecognized key type: dsa"},
  };
  for (const auto& [query, text] : errors) {
    const auto reply = node.post(query);
    EXPECT_EQ(reply.status, 500) << query;
    EXPECT_EQ(message(reply), text) << query;
  }
  ASSERT_EQ(node.post("key/gen?arg=a_first").status, 200);
  const std::string b58 = node.post("key/gen?arg=other&ipns-base=b58mh").json()["Id"];
  EXPECT_EQ(b58.rfind("12D3KooW", 0), 0u);

  // self first, then by name; the same ids after a restart.
  const auto before = node.post("key/list?").body;
  node.start();
  const auto after = node.post("key/list?");
  EXPECT_EQ(after.body, before);
  const auto keys = after.json()["Keys"];
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0]["Id"], self_id);
  EXPECT_EQ(keys[1]["Name"], "a_first");
  EXPECT_EQ(keys[2]["Name"], "other");
  EXPECT_EQ(keys[3]["Name"], "zarnu_keeper");
  EXPECT_EQ(keys[3]["Id"], id);
  EXPECT_EQ(node.post("key/ls?").body, before);
}

TEST(Names, PublishResolveRepublishAndRestart) {
  TempDir dir;
  Node node(dir.path());
  node.start();
  const std::string cid = node.add("first record");
  const std::string id = node.post("key/gen?arg=zarnu_keeper&type=ed25519&size=256").json()["Id"];
  const auto publish = node.post("name/publish?arg=" + cid + "&resolve=true&lifetime=24h&key=zarnu_keeper");
  ASSERT_EQ(publish.status, 200) << publish.body;
  EXPECT_EQ(publish.body, "{\"Name\":\"" + id + "\",\"Value\":\"/ipfs/" + cid + "\"}\n");

  // Every text form of the name resolves to the published path.
  const std::string forms[] = {id, "%2Fipns%2F" + id, node.post("key/list?ipns-base=b58mh").json()["Keys"][1]["Id"]};
  for (const auto& form : forms) {
    const auto resolve = node.post("name/resolve?arg=" + form + "&recursive=true&nocache=true");
    ASSERT_EQ(resolve.status, 200) << form << resolve.body;
    EXPECT_EQ(resolve.body, "{\"Path\":\"/ipfs/" + cid + "\"}\n");
  }
  EXPECT_EQ(node.cat("%2Fipns%2F" + id), "first record");

  const std::string second = node.add("second record");
  ASSERT_EQ(node.post("name/publish?arg=%2Fipfs%2F" + second + "&key=zarnu_keeper").status, 200);
  EXPECT_EQ(node.post("name/resolve?arg=" + id).json()["Path"], "/ipfs/" + second);
  node.start();
  EXPECT_EQ(node.post("name/resolve?arg=" + id + "&recursive=true&nocache=true").json()["Path"], "/ipfs/" + second);

  // Publishing under the node's own key, and a name that names a name.
  const std::string self = node.post("name/publish?arg=%2Fipns%2F" + id).json()["Name"];
  EXPECT_EQ(node.post("name/resolve?").json()["Path"], "/ipfs/" + second);
  EXPECT_EQ(node.post("name/resolve?arg=" + self + "&recursive=false").json()["Path"], "/ipns/" + id);

  const auto expired = node.post("name/publish?arg=" + cid + "&key=zarnu_keeper&lifetime=1ns");
  ASSERT_EQ(expired.status, 200);
  EXPECT_EQ(message(node.post("name/resolve?arg=" + id)), "could not resolve name");

  const std::pair<std::string, std::string> errors[] = {
      {"name/resolve?arg=k51qzi5uqu5dlz49qkb657myg6f1buu6rauv8c6b489a9i1e4dkt7a3yo9j2wr", "could not resolve name"},
      {"name/resolve?arg=nonsense", "could not resolve name"},
      {"name/publish?arg=" + cid + "&key=nokey", "no key by the given name was found"},
      {"name/publish?arg=" + cid + "&key=zarnu_keeper&lifetime=1d",
       "error parsing lifetime option: time: unknown unit \"d\" in duration \"1d\""},
      {"name/publish?arg=QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQX",
       "block was not found locally (offline): ipld: could not find QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQX"},
  };
  for (const auto& [query, text] : errors) {
    const auto reply = node.post(query);
    EXPECT_EQ(reply.status, 500) << query;
    EXPECT_EQ(message(reply), text) << query;
  }
}

// Two nodes on one machine share a network folder: content added on one
// is read on the other, names published by one resolve on the other.
TEST(LocalNetwork, NodesSeeEachOthersBlocksAndNames) {
  TempDir dir;
  const std::map<std::string, std::string> env = {{"IPFS_LOCAL_NETWORK", (dir.path() / "net").string()}};
  Node a(dir.path() / "a", env);
  Node b(dir.path() / "b", env);
  Node alone(dir.path() / "alone");
  a.start();
  b.start();
  alone.start();

  const std::string big = chacha_bytes(700000, "net");
  const std::string cid = a.add(big);
  EXPECT_TRUE(b.cat(cid) == big);
  const auto range = b.post("cat?arg=" + cid + "&offset=300000&length=10");
  EXPECT_EQ(range.body, big.substr(300000, 10));
  EXPECT_EQ(alone.post("cat?arg=" + cid).status, 500);

  // MFS content by the CID that stat reported, as a share member reads it.
  ASSERT_EQ(a.post("files/write?arg=%2F7&create=true&truncate=true", {{"data", std::nullopt, "sealed"}}).status, 200);
  const std::string written = a.post("files/stat?arg=%2F7").json()["Hash"];
  EXPECT_EQ(b.cat(written), "sealed");

  const std::string id = a.post("key/gen?arg=zarnu_keeper").json()["Id"];
  ASSERT_EQ(a.post("name/publish?arg=" + cid + "&key=zarnu_keeper").status, 200);
  EXPECT_EQ(b.post("name/resolve?arg=" + id + "&recursive=true&nocache=true").json()["Path"], "/ipfs/" + cid);
  EXPECT_TRUE(b.cat("%2Fipns%2F" + id) == big);
  EXPECT_EQ(alone.post("name/resolve?arg=" + id).status, 500);

  const std::string record = a.add("new identity");
  ASSERT_EQ(a.post("name/publish?arg=" + record + "&key=zarnu_keeper").status, 200);
  EXPECT_EQ(b.post("name/resolve?arg=" + id + "&nocache=true").json()["Path"], "/ipfs/" + record);
  EXPECT_EQ(b.cat("%2Fipns%2F" + id), "new identity");

  // A stopped node serves no blocks, but the names it put on the network
  // stay, and what B fetched B keeps.
  const std::string unseen = a.add("never fetched");
  a.kill();
  EXPECT_EQ(b.post("cat?arg=" + unseen).status, 500);
  EXPECT_EQ(b.cat(record), "new identity");
  EXPECT_EQ(b.post("name/resolve?arg=" + id).json()["Path"], "/ipfs/" + record);
}

}  // namespace
}  // namespace zarnu_kubo::testing
