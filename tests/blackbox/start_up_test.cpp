// The daemon's start-up as a user meets it: consent, configuration,
// console colours, the listener and its refusals.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/src/sqlite.h"
#include "tests/blackbox/daemon_process.h"

namespace zarnu::testing {
namespace {

// The trailing space is part of the prompt and no newline follows it, so after a refusal these are
// the last bytes of the output. ConsentAnswers compares and slices by the exact length, so it must
// match the daemon's text to the byte.
constexpr const char* kPrompt = "I accept [y/N]: ";

// Fills the ports in member order. PortInUse relies on the same order when it puts its occupied
// port in the middle, the daemon's place.
Ports fresh_ports() { return {free_port(), free_port(), free_port()}; }

// Blanks around the answer and its letter case do not matter, but the word must be y or yes as a
// whole: " YES\t\n" is accepted, while "ye" and "yes please" are not. Input that ends without a
// byte counts as a refusal.
TEST(StartUp, ConsentAnswers) {
  struct Case {
    std::string input;  // written, then standard input is closed
    bool accepted;
  };
  const Case cases[] = {
      {"y\n", true},   {"Y\n", true},           {"yes\n", true}, {"YES\n", true}, {" YES\t\n", true}, {"Yes \n", true},
      {"ye\n", false}, {"yes please\n", false}, {"n\n", false},  {"\n", false},   {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto ports = fresh_ports();
    dir.write("config", config_text(ports));
    DaemonProcess daemon(dir.path());
    daemon.write_input(c.input);
    daemon.close_input();
    if (c.accepted) {
      // ASSERT leaves the whole test, so the remaining cases are not run if a daemon that should
      // start does not. Without this line the slicing below could work on output that lacks the
      // prompt.
      ASSERT_TRUE(daemon.wait_for_output("Listening on ")) << c.input << daemon.output();
      const std::string out = daemon.output();
      // The text from the end of the prompt is compared as a whole, so an extra warning or a
      // missing line fails too. Standard input is not echoed here, which is why the expected text
      // starts with the daemon's own newline.
      const std::string after = out.substr(out.find(kPrompt) + std::string(kPrompt).size());
      EXPECT_EQ(after,
                "\nDaemon | Zarnu v0.1.0\nDaemon | Listening on 127.0.0.1:" + std::to_string(ports.daemon) + "\n")
          << c.input;
      // wait_exit gives an empty result while the process still runs, so false means that the
      // daemon outlived the 200 ms even though its standard input is closed.
      EXPECT_FALSE(daemon.wait_exit(std::chrono::milliseconds(200))) << "a started daemon keeps serving";
    } else {
      // Refusing is an ordinary end with status 0, unlike the configuration failures, which end
      // with 1.
      EXPECT_EQ(daemon.wait_exit(), 0) << c.input;
      const std::string out = daemon.output();
      ASSERT_GE(out.size(), std::string(kPrompt).size());
      EXPECT_EQ(out.substr(out.size() - std::string(kPrompt).size()), kPrompt)
          << "nothing after the prompt: " << c.input;
    }
  }
}

// The directory holds no config file, yet the exit status is 0: consent is asked before the
// configuration is read, otherwise the missing file would end the run with 1.
TEST(StartUp, DisclaimerComesFirst) {
  TempDir dir;
  DaemonProcess daemon(dir.path());
  daemon.close_input();
  EXPECT_EQ(daemon.wait_exit(), 0);
  const std::string out = daemon.output();
  // rfind with position 0 can match only at the start, so this is a prefix test: nothing may be
  // printed ahead of the disclaimer.
  EXPECT_EQ(out.rfind("This is an alpha release of Zarnu.", 0), 0u);
  EXPECT_NE(out.find("software.\n\nI accept [y/N]: "), std::string::npos);
}

// The code tells a file that cannot be opened, E00100, from one that opens but cannot be read or
// parsed, E00101. Columns count bytes from 1 and name the byte where parsing stopped.
TEST(StartUp, ConfigurationFailuresEndWithOneLine) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nullopt: no file; "/": a directory
    std::string line;
  };
  // In the port-as-text case the value "1" fills columns 28 to 30, and the error names its closing
  // quote; in the too-large case 70000 ends at column 11. In the nesting case {"x": takes five
  // bytes, so column 132 is the 127th bracket, which together with the object makes 128 open
  // levels.
  const Case cases[] = {
      {"missing", std::nullopt, "[E00100] No such file or directory (os error 2)"},
      {"directory", "/", "[E00101] Is a directory (os error 21)"},
      {"empty", "", "[E00101] EOF while parsing a value at line 1 column 0"},
      {"empty object", "{}", "[E00101] missing field `protocol` at line 1 column 2"},
      {"port as text", R"({"protocol":{"keeper_port":"1"},"daemon":{"port":1},"webdav":{"port":1}})",
       "[E00101] invalid type: string \"1\", expected u16 at line 1 column 30"},
      {"port too large", R"([[1],[70000],[3]])",
       "[E00101] invalid value: integer `70000`, expected u16 at line 1 column 11"},
      {"byte-order mark", "\xEF\xBB\xBF[[1],[2],[3]]", "[E00101] expected value at line 1 column 1"},
      {"invalid UTF-8", "{\"\xc3\x28\":1}", "[E00101] invalid unicode code point at line 1 column 4"},
      {"deep nesting", "{\"x\":" + std::string(300, '['), "[E00101] recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The three states must stay apart: nullopt leaves the path absent, "/" makes a directory in
    // its place, and an empty string still writes a file, whose error differs from that of a
    // missing one.
    if (c.config && *c.config == "/") {
      std::filesystem::create_directory(dir.path() / "config");
    } else if (c.config) {
      dir.write("config", *c.config);
    }
    DaemonProcess daemon(dir.path());
    daemon.write_input("y\n");
    EXPECT_EQ(daemon.wait_exit(), 1) << c.name;
    const std::string out = daemon.output();
    // The banner must stand directly before the error line, so nothing may be logged between the
    // two.
    EXPECT_NE(out.find("\nDaemon | Zarnu v0.1.0\nDaemon | " + c.line + "\n"), std::string::npos) << c.name << "\n"
                                                                                                 << out;
    // The extra 1 is for the newline. With the check above, this shows that the error is also the
    // last line, with no second message after it.
    EXPECT_EQ(out.substr(out.size() - c.line.size() - 1), c.line + "\n") << c.name;
  }
}

// A large input that is not text must end in an ordinary error rather than a crash or a hang. Only
// the code is compared, since the position depends on the generated bytes.
TEST(StartUp, GarbageConfigurationOfTenMegabytes) {
  TempDir dir;
  std::string garbage(10 * 1024 * 1024, '\0');
  std::uint32_t x = 99;
  for (auto& c : garbage) {
    // The unsigned arithmetic wraps modulo 2^32, and the fixed start value gives the same bytes on
    // every run, so a failure can be repeated. The top byte is taken because the low bits of such
    // a generator have short periods.
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  // An opening bracket gets the parser past the first byte, so that it meets the garbage inside an
  // array.
  garbage[0] = '[';
  dir.write("config", garbage);
  DaemonProcess daemon(dir.path());
  daemon.write_input("y\n");
  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_NE(daemon.output().find("Daemon | [E00101] "), std::string::npos);
}

// The daemon's port is held on both loopback addresses: taken on either,
// the start fails the same way.
TEST(StartUp, PortInUse) {
  const boost::asio::ip::address taken_at[] = {boost::asio::ip::address_v4::loopback(),
                                               boost::asio::ip::address_v6::loopback()};
  for (const auto& address : taken_at) {
    boost::asio::io_context context;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor taken(context);
    // Port 0 lets the system choose a free port, which is read back below for the config. The
    // acceptor lives until the end of the iteration, so the port stays taken while the daemon
    // tries it.
    taken.open(boost::asio::ip::tcp::endpoint(address, 0).protocol(), ec);
    if (!ec) taken.bind({address, 0}, ec);
    if (!ec) taken.listen(1, ec);
    if (ec && address.is_v6()) continue;  // a machine without IPv6 loopback
    ASSERT_FALSE(ec) << address;
    TempDir dir;
    dir.write("config", config_text({free_port(), taken.local_endpoint().port(), free_port()}));
    DaemonProcess daemon(dir.path());
    daemon.write_input("y\n");
    EXPECT_EQ(daemon.wait_exit(), 1) << address;
    EXPECT_NE(daemon.output().find(
                  "Daemon | [E10001] Networking or low-level protocol error: Address already in use (os error 98)\n"),
              std::string::npos)
        << address << "\n"
        << daemon.output();
  }
}

// The cases fix the precedence. CLICOLOR_FORCE=1 wins over everything, even NO_COLOR=1 on a
// terminal. Otherwise NO_COLOR turns colours off, also when it is set but empty, then CLICOLOR=0
// does, and in the end the terminal decides. CLICOLOR_FORCE=0 forces nothing.
TEST(StartUp, ColourMatrix) {
  struct Case {
    bool terminal;
    std::optional<std::string> no_color, clicolor, clicolor_force;
    bool colours;
  };
  const Case cases[] = {
      {false, {}, {}, {}, false},  {true, {}, {}, {}, true},   {true, "1", {}, {}, false}, {false, "1", {}, {}, false},
      {true, {}, "0", {}, false},  {true, {}, "1", {}, true},  {false, {}, {}, "1", true}, {true, "1", "0", "1", true},
      {false, {}, {}, "0", false}, {true, "", {}, "0", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("config", "{}");  // the run ends at once with a red line
    DaemonProcess::Options options;
    options.terminal = c.terminal;
    options.env = {{"NO_COLOR", c.no_color}, {"CLICOLOR", c.clicolor}, {"CLICOLOR_FORCE", c.clicolor_force}};
    DaemonProcess daemon(dir.path(), options);
    ASSERT_TRUE(daemon.wait_for_output(kPrompt));
    daemon.write_input("y\n");
    EXPECT_EQ(daemon.wait_exit(), 1);
    const std::string out = daemon.output();
    const std::string orange = "\x1b[38;2;255;140;000mThis is an alpha release";
    const std::string banner =
        "\x1b[1m\x1b[38;2;000;128;128mDaemon\x1b[0m \x1b[1m\x1b[38;2;000;128;128m|\x1b[0m Zarnu v0.1.0";
    const std::string red = "\x1b[1m\x1b[38;2;128;000;000m[E00101] missing field `protocol`";
    // An unset variable is shown as "-", so that it can be told from one set to an empty string,
    // which is a case of its own.
    const std::string trace = std::string(c.terminal ? "tty" : "pipe") + " NO_COLOR=" + c.no_color.value_or("-") +
                              " CLICOLOR=" + c.clicolor.value_or("-") +
                              " CLICOLOR_FORCE=" + c.clicolor_force.value_or("-");
    if (c.colours) {
      EXPECT_EQ(out.rfind(orange, 0), 0u) << trace;
      EXPECT_NE(out.find(banner), std::string::npos) << trace;
      EXPECT_NE(out.find(red), std::string::npos) << trace;
    } else {
      // No escape byte may occur anywhere, so a single line that ignores the setting is enough to
      // fail.
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << trace;
    }
  }
}

// Gives each test a daemon that is already serving, on its own ports and directory. The daemon is
// optional because the config must be written before the process starts, and it is declared last
// so that it is destroyed before the directory it works in.
class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = fresh_ports();
    dir_.write("config", config_text(ports_));
    daemon_.emplace(dir_.path());
    // A fatal failure in SetUp makes the framework skip the test body, so the tests may use
    // daemon_ unchecked.
    ASSERT_TRUE(daemon_->start_serving()) << daemon_->output();
  }
  TempDir dir_;
  Ports ports_{};
  std::optional<DaemonProcess> daemon_;
};

// The connection goes to the daemon in each case; only the headers differ. A Host or Origin that
// is not the daemon's own gives 403, a body not declared as JSON 415, and a wrong method 405. The
// preflight has both a foreign origin and another method and gets 403.
TEST_F(Serving, RefusesWhatABrowserPageCouldSend) {
  const std::string host = "127.0.0.1:" + std::to_string(ports_.daemon);
  // No such method is needed: status 200 shows only that the request passed the HTTP checks, and
  // the body is not examined.
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"nothing"})";
  struct Case {
    const char* name;
    std::string method;
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"own host", "POST", {{"Host", host}, {"Content-Type", "application/json"}}, 200},
      {"localhost",
       "POST",
       {{"Host", "localhost:" + std::to_string(ports_.daemon)}, {"Content-Type", "application/json; charset=utf-8"}},
       200},
      {"rebound name",
       "POST",
       {{"Host", "evil.example:" + std::to_string(ports_.daemon)}, {"Content-Type", "application/json"}},
       403},
      {"foreign origin",
       "POST",
       {{"Host", host}, {"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
       403},
      {"own origin", "POST", {{"Host", host}, {"Origin", "http://" + host}, {"Content-Type", "application/json"}}, 200},
      {"form post", "POST", {{"Host", host}, {"Content-Type", "text/plain"}}, 415},
      {"get", "GET", {{"Host", host}}, 405},
      {"preflight", "OPTIONS", {{"Host", host}, {"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    auto answer = http_request(ports_.daemon, c.method, "/", c.method == "POST" ? call : "", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    for (const auto& [name, value] : answer.headers) {
      // Such a header could permit a page of another origin to read the answer, so refusals must
      // not carry one either.
      EXPECT_NE(name.rfind("access-control-", 0), 0u) << c.name << " sent " << name;
    }
  }
}

// 127.0.0.1 and [::1] (where the machine has it), which `localhost`
// names; no other address.
TEST_F(Serving, ListensOnTheLoopbackAddressesOnly) {
  boost::asio::io_context context;
  struct Case {
    boost::asio::ip::address address;
    bool served;
  };
  const Case cases[] = {
      {boost::asio::ip::make_address("127.0.0.1"), true},
      {boost::asio::ip::make_address("::1"), true},
      {boost::asio::ip::make_address("127.0.0.2"), false},
  };
  for (const auto& c : cases) {
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect({c.address, ports_.daemon}, ec);
    if (c.address.is_v6() && ec == boost::system::errc::address_not_available) continue;  // no IPv6 loopback
    EXPECT_EQ(!ec, c.served) << c.address << ": " << ec.message();
  }
}

// The keeper's tables are made before the client's, so the index name
// idx_sid, which both stores use, names the keeper's index on keeper_pass.
TEST_F(Serving, FreshDataHoldsTheKeeperTablesFirst) {
  auto db = zarnu_common::sqlite::Connection::open((dir_.path() / "data").string());
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto rows =
      db->query_all("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid",
                    {}, [](zarnu_common::sqlite::Row& r) {
                      std::vector<std::string> row{r.text(0), r.text(1), r.text(2)};
                      row.push_back(r.text(3));
                      return row;
                    });
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  const std::vector<std::vector<std::string>> keeper = {
      {"table", "keeper_event", "keeper_event",
       "CREATE TABLE keeper_event (\n"
       "            id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "            sid         BLOB NOT NULL,\n"
       "            sender      TEXT NOT NULL,\n"
       "            content     BLOB NOT NULL UNIQUE,\n"
       "            action      INTEGER NOT NULL,\n"
       "            timestamp   INTEGER NOT NULL\n"
       "        )"},
      {"index", "idx_sid_action_timestamp", "keeper_event",
       "CREATE INDEX idx_sid_action_timestamp\n        ON keeper_event (sid, action, timestamp)"},
      {"index", "idx_sid_action_timestamp_sender", "keeper_event",
       "CREATE INDEX idx_sid_action_timestamp_sender\n        ON keeper_event (sid, action, timestamp, sender)"},
      {"table", "keeper_invite", "keeper_invite",
       "CREATE TABLE keeper_invite (\n"
       "            id                  INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "            iid                 BLOB NOT NULL UNIQUE,\n"
       "            sid                 BLOB NOT NULL,\n"
       "            expiration_time     INTEGER NOT NULL,\n"
       "            max_requests        INTEGER NOT NULL,\n"
       "            amount_requests     INTEGER NOT NULL,\n"
       "            confirm             BOOL NOT NULL,\n"
       "            key                 BLOB NOT NULL UNIQUE\n"
       "        )"},
      {"table", "keeper_member", "keeper_member",
       "CREATE TABLE keeper_member (\n"
       "            id      INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "            sid     BLOB NOT NULL,\n"
       "            uid     BLOB NOT NULL UNIQUE,\n"
       "            role    INTEGER NOT NULL\n"
       "        )"},
      {"index", "idx_member_sid", "keeper_member", "CREATE INDEX idx_member_sid ON keeper_member (sid)"},
      {"table", "keeper_pass", "keeper_pass",
       "CREATE TABLE keeper_pass (\n"
       "            id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "            pid         BLOB NOT NULL UNIQUE,\n"
       "            sid         BLOB NOT NULL,\n"
       "            key         BLOB NOT NULL,\n"
       "            content     BLOB NOT NULL,\n"
       "            verdict     BLOB NOT NULL\n"
       "        )"},
      {"index", "idx_sid", "keeper_pass", "CREATE INDEX idx_sid ON keeper_pass (sid)"},
  };
  // Guards the iterator arithmetic below, and also demands at least one object beyond the
  // keeper's.
  ASSERT_GT(rows->size(), keeper.size());
  EXPECT_EQ(std::vector<std::vector<std::string>>(rows->begin(), rows->begin() + keeper.size()), keeper);
  for (auto row = rows->begin() + keeper.size(); row != rows->end(); ++row) {
    EXPECT_EQ((*row)[1].rfind("client_", 0) == 0 || (*row)[1].rfind("idx_", 0) == 0, true) << (*row)[1];
    // Index names are unique within a SQLite database, so the name cannot be given to a second
    // table.
    EXPECT_NE((*row)[1], "idx_sid") << "idx_sid belongs to keeper_pass";
  }
}

TEST_F(Serving, EndsOnSigterm) {
  ::kill(daemon_->pid(), SIGTERM);
  // A negative result is the number of the signal that ended the process. The daemon must
  // therefore die of SIGTERM itself, not catch it and exit with a status.
  EXPECT_EQ(daemon_->wait_exit(), -SIGTERM);
}

}  // namespace
}  // namespace zarnu::testing
