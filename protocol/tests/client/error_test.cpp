#include "protocol/src/client/error.h"

#include <gtest/gtest.h>

namespace zarnu_protocol::testing {
namespace {

using client::error::Error;
namespace files = client::files;

files::Error store_failure() {
  return client::data::Error(zarnu_common::sqlite::Error::sqlite(19, "UNIQUE constraint failed: t.c"));
}

TEST(ErrorTest, FilesErrorTexts) {
  const std::pair<files::Error, std::string> cases[] = {
      {store_failure(), "[E30200] UNIQUE constraint failed: t.c"},
      {files::Error::data_inconsistency(), "[E30201] data inconsistency error"},
      {files::Error::directory_exists("/a"), "[E30202] directory already exists `/a`"},
      {files::Error::entry_not_found("/x"), "[E30203] entry not found `/x`"},
      {files::Error::no_such_file_or_directory("/"), "[E30204] no such file or directory `/`"},
      {files::Error::not_a_file("/d"), "[E30205] not a file `/d`"},
      {files::Error::file_creation("p"), "[E30206] file creation error `p`"},
      {files::Error::file_read("p"), "[E30207] file read error `p`"},
      {files::Error::file_write("p"), "[E30208] file write error `p`"},
      {files::Error::file_encryption(), "[E30209] file encryption error"},
      {files::Error::file_decryption(), "[E30210] file decryption error"},
      {files::Error::buffer(), "[E30211] buffer error"},
      {files::Error::into_own_subtree(), "[E30212] cannot copy or move an entry into its own subtree"},
      {files::Error::root_not_movable(), "[E30213] cannot copy or move the root"},
      {files::Error::invalid_version_key(), "[E30214] version key is not 32 bytes"},
      {files::Error::open_for_writing("/f"), "[E30215] file is already open for writing `/f`"},
      {files::Error::write_out_of_order("/f"), "[E30216] write does not continue at the end of the file `/f`"},
      {files::Error::invalid_name("/d/."), "[E30217] invalid name `/d/.`"},
      {zarnu_ipfs::error::Error::not_started(), "[E20003] start ipfs daemon process first"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(ErrorTest, ClientErrorTextsAndWrapping) {
  const libp2p::base58::Error bad{libp2p::base58::Error::Kind::InvalidCharacter, '0', 3};
  const libp2p::pb::DecodeError undecodable{"invalid varint", {}};
  const std::pair<Error, std::string> cases[] = {
      {Error(files::Error::entry_not_found("/x")), "[E30203] entry not found `/x`"},
      {Error(zarnu_ipfs::error::Error::not_started()), "[E20003] start ipfs daemon process first"},
      {Error::keeper("[E32206] verification failure"), "[E32206] verification failure"},
      {Error(client::data::Error(zarnu_common::sqlite::Error::out_of_range_value())),
       "[E30000] out of range integral type conversion attempted"},
      {Error::data_inconsistency(), "[E30001] data inconsistency error"},
      {Error::data_conversion(), "[E30002] data conversion error"},
      {Error(bad), "[E30003] provided string contained invalid character '0' at byte 3"},
      {Error(undecodable), "[E30004] " + undecodable.message()},
      {Error(libp2p::KeyError{libp2p::KeyError::Kind::InvalidKey, "bad"}),
       "[E30005] Key decoding error: " + libp2p::KeyError{libp2p::KeyError::Kind::InvalidKey, "bad"}.message()},
      {Error::unexpected_response(), "[E30006] unexpected keeper response"},
      {Error::share_exists("/docs"), "[E30007] share already exists `/docs`"},
      {Error::share_not_found(), "[E30008] share does not exist"},
      {Error::no_credential(), "[E30009] load credential first"},
      {Error::verification(), "[E30011] verification failure"},
      {Error(zarnu_common::compact::Error{"not enough bytes (need 32, got 3)"}),
       "[E30012] not enough bytes (need 32, got 3)"},
      {Error::rsa("padding check failed"), "[E30013] padding check failed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);

  const Error wrapped(files::Error::entry_not_found("/x"));
  ASSERT_NE(wrapped.files_error(), nullptr);
  EXPECT_EQ(wrapped.files_error()->kind(), files::Error::Kind::EntryNotFound);
  EXPECT_EQ(*wrapped.files_error()->path(), "/x");
}

}  // namespace
}  // namespace zarnu_protocol::testing
