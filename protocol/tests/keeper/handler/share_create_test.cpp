// Share creation at the keeper, refused: byte strings that do not read
// back, and a keeper that has published no identity. None writes a row.
// (Creations that succeed need a published identity: the black-box tests
// run them through a started keeper.)
#include <gtest/gtest.h>

#include "protocol/tests/keeper/handler/handler_fixture.h"

namespace zarnu_protocol::keeper::testing {
namespace {

using ShareCreateRefusals = HandlerTest;

TEST_F(ShareCreateRefusals, NothingIsWritten) {
  const Member creator(filled(7));
  const auto share = creator.group.public_params().serialize();
  const auto uid_text = creator.uid();
  const std::vector<std::uint8_t> uid(uid_text.begin(), uid_text.end());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> share, uid;
    std::string error;  // the text's beginning
  };
  const Case cases[] = {
      {"no group parameters", {}, uid, "[E32207] "},
      {"group parameters cut short", {share.begin(), share.end() - 1}, uid, "[E32207] "},
      {"no uid ciphertext", share, {}, "[E32207] "},
      {"a uid ciphertext cut short", share, {uid.begin(), uid.end() - 1}, "[E32207] "},
      {"no identity published yet", share, uid, "[E32203] start keeper daemon process first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot();
    auto created = run(handler_.create_share({c.share, c.uid}));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().text().rfind(c.error, 0), 0u) << created.error().text();
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(rows("keeper_member"), 0u);
}

}  // namespace
}  // namespace zarnu_protocol::keeper::testing
