/*
 * Checks which variables child_environment passes on to a child process and which it drops. The
 * function takes a list of name and value pairs and a flag: false compares names exactly, true
 * ignores case as Windows does. The first test feeds a whole table through at once and looks up
 * each name in the result. The second compares the entire result with an expected list.
 */
#include "opcua_server/child_environment.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv::opcua {
namespace {

// A variable name and whether it must survive the filter.
struct KeptCase {
  const char* name;
  bool kept;
};

// What starts programs stays; secrets and anything unknown go.
const KeptCase kPosixCases[] = {
    {"PATH", true},
    {"HOME", true},
    {"LANG", true},
    {"LC_ALL", true},
    {"LC_NUMERIC", true},
    {"TMPDIR", true},
    {"XDG_RUNTIME_DIR", true},
    {"QV_OPCUA_NODE", true},
    {"QV_OPCUA_OWNER_IDLE_SECONDS", true},
    {"QV_OPCUA_SESSION_IDLE_SECONDS", true},
    {"QV_OPCUA_MAX_SESSIONS", true},
    {"QV_OPCUA_CONSUMER_IDLE_SECONDS", true},
    {"QV_OPCUA_KEEPALIVE_SECONDS", true},
    {"QV_OPCUA_USER", false},           // travels per request, like the password
    {"QV_OPCUA_PASSWORD_FILE", false},  // read by the front end
    {"ASAN_OPTIONS", true},
    {"QV_OPCUA_PASSWORD", false},
    {"QV_OPCUA_DEMO_PASSWORD", false},
    {"QV_OPCUA_TRUST", false},  // travels per request
    {"AWS_SECRET_ACCESS_KEY", false},
    {"DB_PASSWORD", false},
    {"NODE_OPTIONS", false},
    {"LD_PRELOAD", false},
    {"Path", false},  // names keep their case here
    {"PATHS", false},
    {"LC", false},
};

TEST(ChildEnvironment, KeepsOnlyWhatProgramsNeedAndOwnSettings) {
  os::Environment from;
  // Each value is made from its name, such as "v-PATH" for PATH, so a value that ended up under
  // another name would be noticed.
  for (const KeptCase& c : kPosixCases) from.emplace_back(c.name, std::string("v-") + c.name);
  os::Environment kept = child_environment(from, false);
  for (const KeptCase& c : kPosixCases) {
    SCOPED_TRACE(c.name);
    auto found = std::find_if(kept.begin(), kept.end(),
                              [&](const auto& entry) { return entry.first == c.name; });
    // Checks both directions: a name marked true must be present, and one marked false must be
    // absent.
    ASSERT_EQ(found != kept.end(), c.kept);
    if (found != kept.end()) {
      EXPECT_EQ(found->second, std::string("v-") + c.name);
    }
  }
}

// Comparing whole lists also fixes the order and the spelling: "Lc_All" matches despite its case
// but comes out as it was given. Ignoring case must not let secrets through either, so the
// lower-case qv_opcua_password is dropped.
TEST(ChildEnvironment, WindowsNamesMatchWithoutCase) {
  os::Environment from{{"Path", "C:\\bin"},
                       {"SystemRoot", "C:\\Windows"},
                       {"qv_opcua_password", "x"},
                       {"windir", "C:\\Windows"},
                       {"Lc_All", "C"},
                       {"Secret", "y"}};
  os::Environment kept = child_environment(from, true);
  os::Environment expected{{"Path", "C:\\bin"},
                           {"SystemRoot", "C:\\Windows"},
                           {"windir", "C:\\Windows"},
                           {"Lc_All", "C"}};
  EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace qv::opcua
