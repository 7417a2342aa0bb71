/*
 * Runs two tables of cases through choose_private_dir and check_private_dir, passing directories,
 * path facts and user id 1000 as plain arguments, so no case needs a real directory or a certain
 * user.
 */
#include "opcua_server/private_dir.h"

#include <gtest/gtest.h>

namespace qv::opcua {
namespace {

struct ChooseCase {
  std::optional<std::string> runtime_dir;
  std::optional<std::string> temp_dir;
  const char* expected;
};

// An empty string counts as unset: "" with "/var/tmp" gives "/var/tmp/qv-opcua-1000". The user id
// is appended only outside the runtime directory.
const ChooseCase kChooseCases[] = {
    {"/run/user/1000", "/var/tmp", "/run/user/1000/qv-opcua"},
    {"", "/var/tmp", "/var/tmp/qv-opcua-1000"},
    {std::nullopt, std::nullopt, "/tmp/qv-opcua-1000"},
    {std::nullopt, "", "/tmp/qv-opcua-1000"},
};

TEST(ChoosePrivateDir, Cases) {
  for (const ChooseCase& c : kChooseCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(choose_private_dir(c.runtime_dir, c.temp_dir, 1000), c.expected);
  }
}

// The rows give info as exists, symbolic link, directory, owner's user id and mode, in that order.
struct CheckCase {
  const char* name;
  os::PathInfo info;
  const char* message;  // empty when accepted
};

// Only group and other bits matter in the mode: 0710 is refused for its group bit, 01700 passes.
// The link row has mode 0777 yet must be refused as a link.
const CheckCase kCheckCases[] = {
    {"own private directory", {true, false, true, 1000, 0700}, ""},
    {"missing", {false, false, false, 0, 0}, "refusing private directory '/d': it does not exist"},
    {"symbolic link",
     {true, true, false, 1000, 0777},
     "refusing private directory '/d': it is a symbolic link"},
    {"plain file",
     {true, false, false, 1000, 0600},
     "refusing private directory '/d': it is not a directory"},
    {"another user's",
     {true, false, true, 0, 0700},
     "refusing private directory '/d': it belongs to user id 0, not 1000"},
    {"open to all",
     {true, false, true, 1000, 0755},
     "refusing private directory '/d': its mode 0755 lets other users in (needs 0700)"},
    {"group may enter",
     {true, false, true, 1000, 0710},
     "refusing private directory '/d': its mode 0710 lets other users in (needs 0700)"},
    {"sticky but private", {true, false, true, 1000, 01700}, ""},
};

TEST(CheckPrivateDir, Cases) {
  for (const CheckCase& c : kCheckCases) {
    SCOPED_TRACE(c.name);
    auto result = check_private_dir("/d", c.info, 1000);
    // An empty message means acceptance is expected; a mismatch ends the test, leaving later rows
    // unrun.
    ASSERT_EQ(result.has_value(), std::string(c.message).empty());
    if (!result) {
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

}  // namespace
}  // namespace qv::opcua
