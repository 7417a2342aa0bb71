#pragma once

// The command line of qv-tessary: one command and its arguments.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tessary_tool {

enum class Command { kLs, kCompact, kVerify, kPrune, kPush };

struct ToolOptions {
  Command command = Command::kLs;
  bool help = false;  // print the help text of the command (or the tool) and stop
  std::string workspace;
  std::optional<std::string> pipeline_id;
  std::optional<std::string> partition;          // "date=YYYY-MM-DD" (compact)
  std::optional<std::string> before;             // "YYYY-MM-DD" (prune)
  bool json = false;                             // ls, push
  bool yes = false;                              // prune without asking
  std::string destination;                       // push: "s3://BUCKET/PREFIX"
  std::optional<std::string> endpoint;           // push
  std::optional<std::string> region;             // push
  std::optional<std::string> ca_file;            // push
  bool dry_run = false;                          // push
  std::optional<std::string> then_prune_before;  // push: "YYYY-MM-DD"
};

// What went wrong with the command line, and the help that goes with it.
struct UsageError {
  std::string message;  // empty when there is nothing but the help to show
  std::string help;
};

[[nodiscard]] std::string_view tool_help();
[[nodiscard]] std::string_view command_help(Command command);

// Reads the arguments after the program name.
[[nodiscard]] std::expected<ToolOptions, UsageError> parse_tool_options(
    const std::vector<std::string>& args);

// Whether the text is a valid "YYYY-MM-DD" date.
[[nodiscard]] bool is_date(std::string_view text);

}  // namespace qv::tessary_tool
