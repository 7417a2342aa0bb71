/*
 * Parses the arguments into ToolOptions in one pass from left to right, then checks the result as
 * a whole. parse_tool_options takes the command from the first argument, hands each "--" argument
 * to apply_option and collects the rest as positional words, which it assigns once their number is
 * known. check_options then looks for required arguments and validates the id and the dates.
 * Failures after the command is known carry that command's help, earlier ones the tool's help.
 */
#include "tessary_tool/tool_command_line.h"

#include <chrono>

#include "tessary_native/store_paths.h"

namespace qv::tessary_tool {
namespace {

constexpr std::string_view kToolHelp =
    "Usage: qv-tessary <command> [arguments]\n"
    "\n"
    "Looks after a tessary store: the Parquet files the engine's tessary sink\n"
    "writes under WORKSPACE/<pipeline id>/date=YYYY-MM-DD/.\n"
    "\n"
    "Commands:\n"
    "  ls WORKSPACE [ID] [--json]     pipelines, partitions, files, rows and bytes\n"
    "  compact WORKSPACE [ID] [--partition date=YYYY-MM-DD]\n"
    "                                 merge each partition's files as far as they go\n"
    "  verify WORKSPACE [ID]          read every file whole and check it\n"
    "  prune WORKSPACE ID --before YYYY-MM-DD [--yes]\n"
    "                                 remove whole partitions older than a date\n"
    "  push WORKSPACE s3://BUCKET/PREFIX [ID] [--endpoint URL] [--region R]\n"
    "       [--ca-file FILE] [--dry-run] [--then-prune-before YYYY-MM-DD] [--json]\n"
    "                                 upload settled files to S3-compatible storage\n"
    "\n"
    "\"qv-tessary <command> --help\" describes a command.\n"
    "Exit codes: 0 success, 1 failure (verify: a damaged file), 2 wrong usage.\n";

constexpr std::string_view kLsHelp =
    "Usage: qv-tessary ls WORKSPACE [ID] [--json]\n"
    "\n"
    "Without ID: one line per partition of every pipeline, with its files, rows\n"
    "and bytes. With ID: one line per file of that pipeline. Rows are read from\n"
    "each file's footer. --json prints everything, file by file, as one JSON\n"
    "object. Files the store did not write are not listed.\n";

constexpr std::string_view kCompactHelp =
    "Usage: qv-tessary compact WORKSPACE [ID] [--partition date=YYYY-MM-DD]\n"
    "\n"
    "Merges the files of every partition (of pipeline ID, of the one date) into\n"
    "as few files as they go, with the code the library merges with after each\n"
    "write. First finishes merges that a crash interrupted and removes temporary\n"
    "files no writer holds any more. Engines may keep writing meanwhile: the\n"
    "files they write while it runs are left to their own merging and the next\n"
    "compaction, so it ends however fast they write. A large file is rewritten\n"
    "only with at least a tenth of its rows more. A partition whose merge lock\n"
    "another merge holds is waited for up to a minute.\n"
    "Exit 1 when a partition could not be merged or a file could not be read.\n";

constexpr std::string_view kVerifyHelp =
    "Usage: qv-tessary verify WORKSPACE [ID]\n"
    "\n"
    "Reads every file of the store (of pipeline ID) whole: its footer, every page\n"
    "of every column, the row counts, the statistics of pages and columns, and\n"
    "the row order of merged files. Names each damaged file and exits 1 when one\n"
    "is found. Merges a crash interrupted are reported too (run compact).\n";

constexpr std::string_view kPruneHelp =
    "Usage: qv-tessary prune WORKSPACE ID --before YYYY-MM-DD [--yes]\n"
    "\n"
    "Removes the whole partitions of pipeline ID dated before the given day,\n"
    "after asking on the terminal, or without asking with --yes. Without an\n"
    "answer (no terminal) nothing is removed and the exit code is 1.\n";

constexpr std::string_view kPushHelp =
    "Usage: qv-tessary push WORKSPACE s3://BUCKET/PREFIX [ID] [--endpoint URL]\n"
    "       [--region R] [--ca-file FILE] [--dry-run] [--then-prune-before YYYY-MM-DD]\n"
    "       [--json]\n"
    "\n"
    "Uploads every settled file of the store (of pipeline ID) to\n"
    "PREFIX/<pipeline id>/date=YYYY-MM-DD/<file name>: files that reached the\n"
    "settled size, and all files of a past day once compacted. A file the bucket\n"
    "holds with the same size and checksum is skipped; an uploaded one counts as\n"
    "pushed once the bucket shows its size and checksum. Large files go up in\n"
    "parts; unfinished uploads of an interrupted push are aborted. Credentials\n"
    "come from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN or\n"
    "from the profile AWS_PROFILE (default \"default\") in ~/.aws/credentials.\n"
    "The endpoint is --endpoint, else AWS_ENDPOINT_URL, else AWS's own for the\n"
    "region (--region, AWS_REGION, AWS_DEFAULT_REGION, else us-east-1); addresses\n"
    "are path-style. --dry-run only says what would go up. --then-prune-before\n"
    "removes the partitions before the date whose files are all pushed.\n"
    "Exit 1 when a file could not be pushed or the bucket refused access.\n";

std::optional<Command> command_of(std::string_view name) {
  if (name == "ls") return Command::kLs;
  if (name == "compact") return Command::kCompact;
  if (name == "verify") return Command::kVerify;
  if (name == "prune") return Command::kPrune;
  if (name == "push") return Command::kPush;
  return std::nullopt;
}

// Pairs the message with the help of the command being parsed, so the user sees the right argument
// list below the error.
UsageError usage(Command command, std::string message) {
  return UsageError{std::move(message), std::string(command_help(command))};
}

// The option's value, from "--name=value" or the next argument.
std::expected<std::string, std::string> option_value(const std::vector<std::string>& args,
                                                     std::size_t& i, std::string_view name) {
  const std::string& arg = args[i];
  // Only a '=' directly after the name counts, so "--region=a=b" gives "a=b" and "--region=" gives
  // an empty value, not an error. The size is tested first to keep the index inside the text.
  if (arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
  if (i + 1 >= args.size()) return std::unexpected(std::string(name) + " needs a value");
  // Moves the caller's index onto the value, so that the parsing loop steps past it and does not
  // take it for a positional word. The value is taken as it is, even when it starts with "--".
  return args[++i];
}

// Runs after all arguments are in, because an option may stand before or after the words it
// belongs with. Required arguments are tested before the form of the dates, so "prune WORKSPACE
// demo" reports that --before is missing.
std::expected<void, std::string> check_options(const ToolOptions& options) {
  if (options.workspace.empty()) return std::unexpected(std::string("WORKSPACE is missing"));
  if (options.pipeline_id) {
    if (auto checked = tessary::check_pipeline_id(*options.pipeline_id); !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (options.command == Command::kPrune) {
    if (!options.pipeline_id) return std::unexpected(std::string("ID is missing"));
    if (!options.before) return std::unexpected(std::string("--before YYYY-MM-DD is missing"));
  }
  if (options.command == Command::kPush && options.destination.empty()) {
    return std::unexpected(std::string("s3://BUCKET/PREFIX is missing"));
  }
  if (options.then_prune_before && !is_date(*options.then_prune_before)) {
    return std::unexpected("--then-prune-before '" + *options.then_prune_before +
                           "' is not a date YYYY-MM-DD");
  }
  if (options.before && !is_date(*options.before)) {
    return std::unexpected("--before '" + *options.before + "' is not a date YYYY-MM-DD");
  }
  // The prefix is tested before substr(5), which would throw on a text shorter than five
  // characters.
  if (options.partition &&
      !(options.partition->starts_with("date=") && is_date(options.partition->substr(5)))) {
    return std::unexpected("--partition '" + *options.partition +
                           "' is not a partition date=YYYY-MM-DD");
  }
  return {};
}

// Applies one "--..." argument of the command; fails for options it does not take.
std::expected<void, std::string> apply_option(ToolOptions& options,
                                              const std::vector<std::string>& args,
                                              std::size_t& i) {
  // `arg` refers to the element at the index on entry and stays on the option's name when
  // option_value moves `i` to the value.
  const std::string& arg = args[i];
  const Command command = options.command;
  // The command is part of the condition, so an option of another command falls through to
  // "unknown option": "verify WORKSPACE --json" is refused.
  if (arg == "--json" && (command == Command::kLs || command == Command::kPush)) {
    options.json = true;
  } else if (arg == "--dry-run" && command == Command::kPush) {
    options.dry_run = true;
  } else if (command == Command::kPush && arg.starts_with("--")) {
    std::optional<std::string>* target = nullptr;
    std::string_view name;
    // Pairs each value option of push with the field it fills. A match needs the whole name, or
    // the name followed by '=': "--region=x" matches, "--regions" does not. The field is written
    // after the loop, and a repeated option overwrites the earlier value.
    for (auto [option, field] :
         {std::pair{"--endpoint", &options.endpoint}, std::pair{"--region", &options.region},
          std::pair{"--ca-file", &options.ca_file},
          std::pair{"--then-prune-before", &options.then_prune_before}}) {
      const std::string_view text(option);
      if (arg == text ||
          (arg.starts_with(text) && arg.size() > text.size() && arg[text.size()] == '=')) {
        target = field;
        name = text;
      }
    }
    if (target == nullptr) return std::unexpected("unknown option '" + arg + "'");
    auto value = option_value(args, i, name);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  } else if (arg == "--yes" && command == Command::kPrune) {
    options.yes = true;
  } else if (arg.starts_with("--partition") && command == Command::kCompact) {
    auto value = option_value(args, i, "--partition");
    if (!value) return std::unexpected(value.error());
    options.partition = *value;
  } else if (arg.starts_with("--before") && command == Command::kPrune) {
    auto value = option_value(args, i, "--before");
    if (!value) return std::unexpected(value.error());
    options.before = *value;
  } else {
    return std::unexpected("unknown option '" + arg + "'");
  }
  return {};
}

}  // namespace

std::string_view tool_help() { return kToolHelp; }

std::string_view command_help(Command command) {
  switch (command) {
    case Command::kLs:
      return kLsHelp;
    case Command::kCompact:
      return kCompactHelp;
    case Command::kVerify:
      return kVerifyHelp;
    case Command::kPrune:
      return kPruneHelp;
    case Command::kPush:
      return kPushHelp;
  }
  return kToolHelp;
}

// The length and both dashes are checked first, which keeps the fixed positions read below inside
// the text. "2024-1-05" already fails here with nine characters.
bool is_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // Reads exactly `digits` decimal digits starting at `at`; a sign or a space gives nothing. At
  // most four digits are read, so the value cannot overflow.
  auto number = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (!year || !month || !day) return false;
  // The calendar decides what the digits cannot: "2024-02-29" is accepted, "2023-02-29" and
  // "2024-13-01" are not.
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(*year)),
                                     std::chrono::month(*month), std::chrono::day(*day))
      .ok();
}

std::expected<ToolOptions, UsageError> parse_tool_options(const std::vector<std::string>& args) {
  // An empty message tells the caller to print the help alone, still as a usage error and not as a
  // help request.
  if (args.empty()) return std::unexpected(UsageError{"", std::string(kToolHelp)});
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    ToolOptions options;
    options.help = true;
    return options;
  }
  auto command = command_of(args[0]);
  if (!command) {
    return std::unexpected(UsageError{"unknown command '" + args[0] + "'", std::string(kToolHelp)});
  }
  ToolOptions options;
  options.command = *command;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns before check_options, so "prune --help" works without a workspace or a date. The
    // arguments are read in order, though: an unknown option standing before --help is reported
    // instead.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }
    if (arg.starts_with("--")) {
      // `i` is passed by reference and may come back one further, on the value the option
      // consumed.
      if (auto applied = apply_option(options, args, i); !applied) {
        return std::unexpected(usage(*command, applied.error()));
      }
      continue;
    }
    positional.push_back(arg);
  }
  // With fewer than two words the destination stays empty, and check_options reports it as
  // missing.
  if (*command == Command::kPush && positional.size() > 1) {
    // push WORKSPACE s3://BUCKET/PREFIX [ID]: the destination comes second.
    options.destination = positional[1];
    positional.erase(positional.begin() + 1);
  }
  // Counted after the destination is out, so push may be given three words and the other commands
  // two.
  if (positional.size() > 2) {
    return std::unexpected(usage(*command, "unexpected argument '" + positional[2] + "'"));
  }
  if (!positional.empty()) options.workspace = positional[0];
  if (positional.size() > 1) options.pipeline_id = positional[1];
  if (auto checked = check_options(options); !checked) {
    return std::unexpected(usage(*command, checked.error()));
  }
  return options;
}

}  // namespace qv::tessary_tool
