/*
 * Turns the arguments into one command run and its outcome into an exit code. The arguments are
 * parsed first: a usage error prints its message and help to `err`, a help request prints to
 * `out`, and only then is a command dispatched. Exceptions from the command end here as exit code
 * 1.
 */
#include "tessary_tool/tool.h"

#include <exception>
#include <iostream>
#include <new>

#include "tessary_native/store_paths.h"

namespace qv::tessary_tool {
namespace {

int run_command(const ToolOptions& options, ToolStreams& streams) {
  switch (options.command) {
    case Command::kLs:
      return run_ls(options, streams);
    case Command::kCompact:
      return run_compact(options, streams);
    case Command::kVerify:
      return run_verify(options, streams);
    case Command::kPrune:
      return run_prune(options, streams);
    case Command::kPush:
      return run_push(options, streams);
  }
  return kExitUsage;
}

}  // namespace

int run_tool(const std::vector<std::string>& args, ToolStreams& streams) {
  auto options = parse_tool_options(args);
  if (!options) {
    if (!options.error().message.empty()) {
      streams.err << "qv-tessary: " << tessary::shown_text(options.error().message) << "\n\n";
    }
    streams.err << options.error().help;
    return kExitUsage;
  }
  if (options->help) {
    // The parsed command cannot tell the two helps apart, since it defaults to kLs: "--help" alone
    // would look like "ls --help". The first argument decides instead.
    const bool of_command = !args.empty() && !args[0].starts_with("-") && args[0] != "help";
    streams.out << (of_command ? command_help(options->command) : tool_help());
    return kExitOk;
  }
  // Nothing may end the tool with an exception: report it as a failure.
  try {
    return run_command(*options, streams);
  } catch (const std::bad_alloc&) {
    streams.err << "qv-tessary: out of memory\n";
  } catch (const std::exception& e) {
    streams.err << "qv-tessary: internal error: " << tessary::shown_text(e.what()) << '\n';
  }
  return kExitFailed;
}

}  // namespace qv::tessary_tool
