// qv-tessary's command line: what each command takes, and the message for
// what it does not.

#include "tessary_tool/tool_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::tessary_tool {
namespace {

// Filled by position, so the order of the fields matters: three optional texts in a row and then
// three flags, which the compiler cannot tell apart if they are swapped.
struct AcceptedCase {
  std::vector<std::string> args;
  Command command;
  std::string workspace;
  // An empty pair of braces in the table means the option was not given, which is not the same as
  // an empty text.
  std::optional<std::string> id, partition, before;
  bool json, yes, help;
};

// Runs each command line through the parser and compares every field. Options are tried before and
// after the positional arguments, and values both as a separate argument and after "=".
TEST(ToolCommandLine, Accepted) {
  const AcceptedCase cases[] = {
      {{"ls", "ws"}, Command::kLs, "ws", {}, {}, {}, false, false, false},
      {{"ls", "ws", "line-1", "--json"}, Command::kLs, "ws", "line-1", {}, {}, true, false, false},
      {{"ls", "--json", "ws"}, Command::kLs, "ws", {}, {}, {}, true, false, false},
      {{"compact", "ws"}, Command::kCompact, "ws", {}, {}, {}, false, false, false},
      {{"compact", "ws", "a", "--partition", "date=2026-12-15"},
       Command::kCompact,
       "ws",
       "a",
       "date=2026-12-15",
       {},
       false,
       false,
       false},
      {{"compact", "ws", "--partition=date=2024-02-29"},
       Command::kCompact,
       "ws",
       {},
       "date=2024-02-29",
       {},
       false,
       false,
       false},
      {{"verify", "ws", "a"}, Command::kVerify, "ws", "a", {}, {}, false, false, false},
      {{"prune", "ws", "a", "--before", "2026-12-01"},
       Command::kPrune,
       "ws",
       "a",
       {},
       "2026-12-01",
       false,
       false,
       false},
      {{"prune", "ws", "a", "--before=2026-12-01", "--yes"},
       Command::kPrune,
       "ws",
       "a",
       {},
       "2026-12-01",
       false,
       true,
       false},
      {{"prune", "--help"}, Command::kPrune, "", {}, {}, {}, false, false, true},
      {{"verify", "ws", "-h"}, Command::kVerify, "ws", {}, {}, {}, false, false, true},
      {{"--help"}, Command::kLs, "", {}, {}, {}, false, false, true},
  };
  for (const AcceptedCase& c : cases) {
    // Reads args[0] without a check, so every case in this table needs at least one argument.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto options = parse_tool_options(c.args);
    // An ASSERT leaves the whole test, so the cases after the first refused one are not run.
    ASSERT_TRUE(options.has_value()) << options.error().message;
    EXPECT_EQ(options->command, c.command);
    EXPECT_EQ(options->help, c.help);
    // With help asked for, only the command and the flag count; the remaining columns of those
    // rows are not compared. A bare "--help" is expected to report kLs.
    if (c.help) continue;
    EXPECT_EQ(options->workspace, c.workspace);
    EXPECT_EQ(options->pipeline_id, c.id);
    EXPECT_EQ(options->partition, c.partition);
    EXPECT_EQ(options->before, c.before);
    EXPECT_EQ(options->json, c.json);
    EXPECT_EQ(options->yes, c.yes);
  }
}

// `message` is compared in full, so a change of wording in the parser has to be repeated here.
struct RefusedCase {
  std::vector<std::string> args;
  std::string message;
};

// Covers missing and surplus arguments, ids the store would not accept, and options that belong to
// another command: "--yes" is unknown to ls and "--json" to verify. Dates have to exist in the
// calendar, so 2026-02-30 is refused although its shape is right.
TEST(ToolCommandLine, Refused) {
  const RefusedCase cases[] = {
      {{}, ""},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"ls"}, "WORKSPACE is missing"},
      {{"ls", "ws", "a", "b"}, "unexpected argument 'b'"},
      {{"ls", "ws", "--yes"}, "unknown option '--yes'"},
      {{"verify", "ws", "--json"}, "unknown option '--json'"},
      {{"ls", "ws", "../x"}, "pipeline id '../x' contains a path separator"},
      {{"ls", "ws", ".."}, "pipeline id '..' is not a directory name"},
      {{"compact", "ws", "--partition"}, "--partition needs a value"},
      {{"compact", "ws", "--partition", "2026-12-15"},
       "--partition '2026-12-15' is not a partition date=YYYY-MM-DD"},
      {{"compact", "ws", "--partition", "date=2026-02-30"},
       "--partition 'date=2026-02-30' is not a partition date=YYYY-MM-DD"},
      {{"prune", "ws"}, "ID is missing"},
      {{"prune", "ws", "a"}, "--before YYYY-MM-DD is missing"},
      {{"prune", "ws", "a", "--before", "yesterday"},
       "--before 'yesterday' is not a date YYYY-MM-DD"},
      {{"prune", "ws", "a", "--before", "2026-13-01"},
       "--before '2026-13-01' is not a date YYYY-MM-DD"},
  };
  for (const RefusedCase& c : cases) {
    // The first case has no arguments at all, so args[0] may not be read there. It expects an
    // empty message, and the usage text still comes with it.
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    auto options = parse_tool_options(c.args);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().message, c.message);
    // Each refusal carries the usage text beside its message, whichever command was meant.
    EXPECT_TRUE(options.error().help.starts_with("Usage: qv-tessary")) << options.error().help;
  }
}

// The command and the workspace have no field here, because every case uses push and "ws".
struct PushCase {
  std::vector<std::string> args;
  std::string destination;
  // Five optional texts in a row, filled by position: in the table, count the braces to see which
  // option a value belongs to.
  std::optional<std::string> id, endpoint, region, ca_file, then_prune_before;
  bool dry_run, json;
};

// After the workspace, push takes a destination and then, if wanted, a pipeline id. The last case
// puts an option with its value before both, so "ca.pem" must not be taken for the workspace.
TEST(ToolCommandLine, Push) {
  const PushCase cases[] = {
      {{"push", "ws", "s3://b/p"}, "s3://b/p", {}, {}, {}, {}, {}, false, false},
      {{"push", "ws", "s3://b/p", "line-1", "--endpoint", "http://127.0.0.1:9", "--region=eu-1",
        "--dry-run", "--json"},
       "s3://b/p",
       "line-1",
       "http://127.0.0.1:9",
       "eu-1",
       {},
       {},
       true,
       true},
      {{"push", "--ca-file", "ca.pem", "ws", "s3://b", "--then-prune-before", "2026-12-01"},
       "s3://b",
       {},
       {},
       {},
       "ca.pem",
       "2026-12-01",
       false,
       false},
  };
  for (const PushCase& c : cases) {
    auto options = parse_tool_options(c.args);
    ASSERT_TRUE(options.has_value()) << options.error().message;
    EXPECT_EQ(options->command, Command::kPush);
    EXPECT_EQ(options->workspace, "ws");
    EXPECT_EQ(options->destination, c.destination);
    EXPECT_EQ(options->pipeline_id, c.id);
    EXPECT_EQ(options->endpoint, c.endpoint);
    EXPECT_EQ(options->region, c.region);
    EXPECT_EQ(options->ca_file, c.ca_file);
    EXPECT_EQ(options->then_prune_before, c.then_prune_before);
    EXPECT_EQ(options->dry_run, c.dry_run);
    EXPECT_EQ(options->json, c.json);
  }
  // The same table type as for the other commands. Push takes at most three positional arguments,
  // so "b" is the surplus one, and "--dry-run" is refused for ls.
  const RefusedCase refused[] = {
      {{"push", "ws"}, "s3://BUCKET/PREFIX is missing"},
      {{"push", "ws", "s3://b", "a", "b"}, "unexpected argument 'b'"},
      {{"push", "ws", "s3://b", "--endpoint"}, "--endpoint needs a value"},
      {{"push", "ws", "s3://b", "--secret", "x"}, "unknown option '--secret'"},
      {{"push", "ws", "s3://b", "--then-prune-before", "2026-02-30"},
       "--then-prune-before '2026-02-30' is not a date YYYY-MM-DD"},
      {{"ls", "ws", "--dry-run"}, "unknown option '--dry-run'"},
  };
  for (const RefusedCase& c : refused) {
    auto options = parse_tool_options(c.args);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().message, c.message);
  }
}

TEST(ToolCommandLine, Dates) {
  // 2024 is a leap year, so its 29 February is a date; year 1 is accepted as well.
  for (const char* date : {"2026-12-15", "2024-02-29", "0001-01-01"}) EXPECT_TRUE(is_date(date));
  // Each text breaks one rule: 2026 is no leap year, the month lacks its leading zero, a character
  // follows the day, the dashes are missing, month 00 does not exist, and the last is empty.
  for (const char* date :
       {"2026-02-29", "2026-1-01", "2026-12-15T", "20261215", "2026-00-10", ""}) {
    EXPECT_FALSE(is_date(date)) << date;
  }
}

}  // namespace
}  // namespace qv::tessary_tool
