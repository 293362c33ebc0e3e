/*
 * Pins the user-visible text of the files, client and connection errors, including the bracketed
 * code in front. Each test lists pairs of an error and its expected text, and many pairs rely on
 * conversions from lower-layer errors. Some conversions add a code of the outer type, while others
 * pass on a text that already carries one. The tests also check that a wrapped error can be taken
 * out again with its kind intact.
 */
#include "protocol/src/client/error.h"

#include <gtest/gtest.h>

namespace zarnu_protocol::testing {
namespace {

using client::error::Error;
namespace files = client::files;

// Converts in two steps, from the sqlite error to the data error and on to files::Error through
// the return type. The SQLite result code 19 does not show in the final text, only the message
// does.
files::Error store_failure() {
  return client::data::Error(zarnu_common::sqlite::Error::sqlite(19, "UNIQUE constraint failed: t.c"));
}

TEST(ErrorTest, FilesErrorTexts) {
  // The last pair holds an ipfs error: it converts to files::Error but keeps its own E20003
  // instead of gaining an E302xx code.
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
      {files::Error::not_a_directory("/a.txt"), "[E30218] not a directory `/a.txt`"},
      {zarnu_ipfs::error::Error::not_started(), "[E20003] start ipfs daemon process first"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(ErrorTest, ClientErrorTextsAndWrapping) {
  // The 3 is the position that appears as "at byte 3" in the expected text.
  const libp2p::base58::Error bad{libp2p::base58::Error::Kind::InvalidCharacter, '0', 3};
  const libp2p::pb::DecodeError undecodable{"invalid varint", {}};
  // The first three texts come through as they are, because they already carry a code. A data
  // error put straight into Error gets E30000, whereas the same type inside a files error gets
  // E30200. For the decode and key errors the expected text is built from message(), so the
  // library's own wording is not fixed here.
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
  // Must be an ASSERT, because the next lines dereference the pointer.
  ASSERT_NE(wrapped.files_error(), nullptr);
  EXPECT_EQ(wrapped.files_error()->kind(), files::Error::Kind::EntryNotFound);
  EXPECT_EQ(*wrapped.files_error()->path(), "/x");
}

TEST(ErrorTest, ConnectionErrorTextsShowUnchangedInTheClientError) {
  namespace connection = client::connection;
  // Real parse failures supply the library errors used in the list below. Each is asserted to have
  // failed before its error() is read.
  const auto words = libp2p::Multiaddr::parse("plain words");
  ASSERT_FALSE(words.ok());
  // The character 0 is not in the base58 alphabet. Eight valid characters precede it, so counting
  // from 0 gives the "byte 8" expected below.
  const auto zero = libp2p::PeerId::from_base58("12D3KooW0");
  ASSERT_FALSE(zero.ok());
  // The p2p errors keep their E310xx codes, while address, peer id, send and dial failures get
  // E301xx ones. The discovery text depends on the platform: EADDRNOTAVAIL is 99 on Linux.
  const std::pair<connection::error::Error, std::string> cases[] = {
      {p2p::error::Error::io("No such file or directory (os error 2)"),
       "[E31000] No such file or directory (os error 2)"},
      {p2p::error::Error::noise("bad key"), "[E31001] bad key"},
      {p2p::error::Error::discovery(boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category())),
       "[E31002] Cannot assign requested address (os error 99)"},
      {words.error(), "[E30100] invalid multiaddr"},
      {libp2p::Multiaddr::parse("/ip4/1.2.3.4/tcpx/1").error(), "[E30100] unknown protocol string: tcpx"},
      {zero.error(),
       "[E30101] peer id decoding error `base-58 decode error: provided string contained invalid character '0' at "
       "byte 8`"},
      {connection::error::Error::send(), "[E30102] send failed because receiver is gone"},
      {connection::error::Error::dial("no reservation"), "[E30103] no reservation"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
    // Wrapping must add no second code in front, so the same text is expected again.
    const Error wrapped(error);
    EXPECT_EQ(wrapped.kind(), Error::Kind::Connection);
    EXPECT_EQ(wrapped.text(), text);
    ASSERT_NE(wrapped.connection_error(), nullptr);
    // The outer kind says only Connection; the precise kind has to be read from the inner error.
    EXPECT_EQ(wrapped.connection_error()->kind(), error.kind());
  }
}

}  // namespace
}  // namespace zarnu_protocol::testing
