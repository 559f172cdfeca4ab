/*
 * Checks how admin command lines are parsed and how the user and device listings look as text. The
 * parser tests walk tables of argument lists and compare the resulting fields or the error
 * message; the formatter tests build rows by hand and compare the whole printed table. Messages
 * and tables are matched character for character, so a change of wording, spacing or column order
 * in the commands code has to be carried over here.
 */
#include "server/commands.hpp"

#include <gtest/gtest.h>

namespace orbivane::server {
namespace {

using Args = std::vector<std::string>;

TEST(ParseAdminCommand, Accepted) {
  // A row names just the fields its command should change. The others keep the defaults below and
  // are still compared, so a flag that leaks into the wrong field fails the test.
  struct Case {
    Args args;
    CommandKind kind;
    std::string email = "", db = "", nickname = "";
    std::optional<std::string> password = std::nullopt;
    bool verified = true;
    std::int64_t device_id = 0;
  } cases[] = {
      {.args = {"user", "add", "a@x", "pw"}, .kind = CommandKind::kUserAdd, .email = "a@x", .password = "pw"},
      {.args = {"user", "add", "a@x", "-unverified", "-nickname", "N", "-db=/d"},
       .kind = CommandKind::kUserAdd,
       .email = "a@x",
       .db = "/d",
       .nickname = "N",
       .verified = false},
      {.args = {"user", "add", "--db", "/d", "a@x", "--unverified"},
       .kind = CommandKind::kUserAdd,
       .email = "a@x",
       .db = "/d",
       .verified = false},
      {.args = {"user", "list", "--db=/d"}, .kind = CommandKind::kUserList, .db = "/d"},
      {.args = {"user", "passwd", "a@x"}, .kind = CommandKind::kUserPasswd, .email = "a@x"},
      {.args = {"user", "passwd", "a@x", "-password", "p w"},
       .kind = CommandKind::kUserPasswd,
       .email = "a@x",
       .password = "p w"},
      {.args = {"user", "remove", "-db", "/d", "a@x"},
       .kind = CommandKind::kUserRemove,
       .email = "a@x",
       .db = "/d"},
      {.args = {"device", "list"}, .kind = CommandKind::kDeviceList},
      {.args = {"device", "list", "-user", "a@x"}, .kind = CommandKind::kDeviceList, .email = "a@x"},
      {.args = {"device", "remove", "12"}, .kind = CommandKind::kDeviceRemove, .device_id = 12},
      {.args = {"device", "remove", "-h"}, .kind = CommandKind::kHelp},
      {.args = {"user", "--help"}, .kind = CommandKind::kHelp},
  };
  for (const auto& c : cases) {
    auto got = ParseAdminCommand(c.args);
    // Stops at the first rejected row, because the checks below dereference got. The message
    // prints args[1], so a row here needs at least two arguments.
    ASSERT_TRUE(got) << c.args[1] << ": " << got.error().text();
    EXPECT_EQ(got->kind, c.kind) << c.args[1];
    EXPECT_EQ(got->email, c.email);
    EXPECT_EQ(got->db, c.db);
    EXPECT_EQ(got->nickname, c.nickname);
    EXPECT_EQ(got->password, c.password);
    EXPECT_EQ(got->verified, c.verified);
    EXPECT_EQ(got->device_id, c.device_id);
  }
}

TEST(ParseAdminCommand, UsageErrorsSayWhatIsWrong) {
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"user"}, "missing command"},
      {{"user", "bogus"}, "unknown command: user bogus"},
      {{"device", "add", "x"}, "unknown command: device add"},
      {{"user", "add"}, "user add takes EMAIL [PASSWORD]"},
      {{"user", "add", "a", "b", "c"}, "user add takes EMAIL [PASSWORD]"},
      {{"user", "list", "x"}, "user list takes no arguments"},
      {{"user", "passwd"}, "user passwd takes one EMAIL"},
      {{"user", "list", "-nickname", "x"}, "unknown flag for user list: -nickname"},
      {{"user", "add", "a", "-unverified=yes"}, "flag takes no value: -unverified=yes"},
      {{"device", "list", "-user"}, "flag needs an argument: -user"},
      {{"device", "list", "-user="}, "-user needs an e-mail address"},
      {{"device", "remove", "0"}, "device ID must be a positive number, not 0"},
      {{"device", "remove", "1x"}, "device ID must be a positive number, not 1x"},
      {{"device", "remove", "99999999999999999999"},
       "device ID must be a positive number, not 99999999999999999999"},
      {{"device", "remove", "-3"}, "unknown flag for device remove: -3"},
      {{"device", "remove", "1", "2"}, "device remove takes one device ID"},
      {{"device", "remove", "\x1b[2J"}, "device ID must be a positive number, not \\x1b[2J"},
  };
  for (const auto& c : cases) {
    auto got = ParseAdminCommand(c.args);
    ASSERT_FALSE(got) << c.error;
    // The offending text is part of the match: 99999999999999999999 does not fit in 64 bits and
    // gets the same message as 0, and a raw escape byte must come back as visible characters. The
    // -3 row expects a flag error, since the leading dash counts before the number does.
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(FormatDevices, AlignedWithUserTextEscaped) {
  DeviceRow study;
  study.id = 1;
  study.user_id = 1;
  study.code = "123456789";
  // Two characters that fill four terminal columns. The expected row adds nine spaces, making the
  // same 13 columns as the 11-character escaped alias with its two, so padding goes by display
  // width and not by bytes.
  study.alias = "书房";
  study.os = "linux";
  study.os_version = "Linux 6.1.0";
  // Seconds since the Unix epoch, shown in UTC. The second device leaves this unset and gets a
  // dash.
  study.last_seen = 1767268800;
  DeviceRow evil;
  evil.id = 12;
  evil.user_id = 2;  // an owner the list does not know
  evil.code = "987654321";
  evil.alias = "x\x1b[31m\n";
  evil.os = "windows";
  UserRow ann;
  ann.id = 1;
  ann.email = "ann@example.com";
  EXPECT_EQ(FormatDevices({study, evil}, {ann}),
            "ID  CODE       ALIAS        OS                   OWNER            LAST SEEN\n"
            "1   123456789  书房         linux (Linux 6.1.0)  ann@example.com  2026-01-01T12:00:00Z\n"
            "12  987654321  x\\x1b[31m\\n  windows              #2               -\n");
}

TEST(FormatUsers, CountsDevices) {
  UserRow ann;
  ann.id = 1;
  ann.email = "ann@example.com";
  ann.nickname = "安";
  ann.plan = "free";
  ann.verified = true;
  UserRow bob = ann;
  bob.id = 2;
  bob.email = "bob@example.com";
  bob.nickname = "bob\t";
  bob.verified = false;
  DeviceRow d;
  d.user_id = 1;
  // The same device row is passed twice and counts as two for ann: rows are matched by user_id and
  // not merged by ID.
  EXPECT_EQ(FormatUsers({ann, bob}, {d, d}),
            "ID  EMAIL            NICKNAME  PLAN  VERIFIED  DEVICES\n"
            "1   ann@example.com  安        free  yes       2\n"
            "2   bob@example.com  bob\\t     free  no        0\n");
}

}  // namespace
}  // namespace orbivane::server
