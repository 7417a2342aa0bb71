// qv-tessary as operators meet it: the built program run on real stores,
// checked for its exit code, its output and its errors.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/tessary_support.h"
#include "tessary_tool/file_verify.h"
#include "tessary_tool/tool.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

ProgramRun tool(const std::vector<std::string>& args) {
  ProgramRun run = run_program(QV_TESSARY_TOOL_EXE, args);
  run.out = text_lines(run.out);
  run.err = text_lines(run.err);
  return run;
}

// A final newline does not add an empty line, so the line counts the tests expect are those of the
// visible lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits on runs of whitespace, so column widths do not matter. An empty column yields no word at
// all, which is why a partition without notes compares as five words under six headings.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Searches all levels below the directory, so it serves for one partition and for the whole
// scratch directory alike. Lock files and markers are not counted.
std::uintmax_t bytes_of(const fs::path& partition) {
  std::uintmax_t bytes = 0;
  for (const auto& file : parquet_files_under(partition)) bytes += fs::file_size(file);
  return bytes;
}

// line-1: a tier's worth of calls plus two on 2026-12-15 (the tier merged,
// two not yet) and three on the day after; other: one call.
constexpr long long kDay1Calls = tessary::kFanIn + 2;
// Each call stores six rows, one per member of its data. The three calls of the second day add 18
// and the single call of "other" adds 6.
const std::string kDay1Rows = std::to_string(6 * kDay1Calls);
const std::string kMergedRows = std::to_string(6 * tessary::kFanIn);
const std::string kAllRows = std::to_string(6 * kDay1Calls + 18 + 6);

// The members are initialised in the order they are declared, and each path is built from ws,
// which itself needs dir. Keep that order when adding to them.
struct Store {
  ScratchDir dir;
  std::string ws = dir.file("ws");
  fs::path day1 = day_partition(ws);
  fs::path day2 = fs::path(ws) / "line-1" / "date=2026-12-16";
  fs::path other = day_partition(ws, "other");

  Store() {
    // write_call merges by default, so the writes themselves merge the first kFanIn files. One
    // merged file and two parts remain, the three files that the tests below expect. EXPECT is
    // used because GoogleTest's ASSERT macros cannot return from a constructor.
    for (long long call = 0; call < kDay1Calls; ++call) EXPECT_EQ(write_call(ws, call).rc, 1);
    // At one second per call, 86400 is midnight of 2026-12-16, so these three land in the next
    // partition. They are too few to be merged and stay three files.
    for (long long call = 86400; call < 86403; ++call) EXPECT_EQ(write_call(ws, call).rc, 1);
    EXPECT_EQ(write_call(ws, 5, true, "other").rc, 1);
  }
};

// Help that was asked for is a success: exit code 0, text on the output and nothing among the
// errors. In "prune ws --help" it also takes precedence over the missing ID and --before.
TEST(ToolProgram, HelpForTheToolAndEveryCommand) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "Usage: qv-tessary <command> [arguments]"},
      {{"help"}, "Usage: qv-tessary <command> [arguments]"},
      {{"ls", "--help"}, "Usage: qv-tessary ls WORKSPACE [ID] [--json]"},
      {{"compact", "--help"},
       "Usage: qv-tessary compact WORKSPACE [ID] [--partition date=YYYY-MM-DD]"},
      {{"verify", "-h"}, "Usage: qv-tessary verify WORKSPACE [ID]"},
      {{"prune", "ws", "--help"},
       "Usage: qv-tessary prune WORKSPACE ID --before YYYY-MM-DD [--yes]"},
  };
  for (const auto& [args, first_line] : cases) {
    SCOPED_TRACE(args[0]);
    ProgramRun run = tool(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(lines_of(run.out).at(0), first_line);
    EXPECT_EQ(run.err, "");
  }
}

// The output stays empty so that a script reading it never takes usage text for data. Without
// arguments there is no complaint to print and the usage itself comes first. The line break inside
// the last id is expected as \x0a, which keeps the message on one line.
TEST(ToolProgram, WrongUsageExitsWithTwoAndSaysWhy) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "Usage: qv-tessary <command> [arguments]"},
      {{"frobnicate"}, "qv-tessary: unknown command 'frobnicate'"},
      {{"ls"}, "qv-tessary: WORKSPACE is missing"},
      {{"prune", "ws", "line-1", "--before", "2026-02-30"},
       "qv-tessary: --before '2026-02-30' is not a date YYYY-MM-DD"},
      {{"ls", "ws", "a\nb"}, "qv-tessary: pipeline id 'a\\x0ab' contains a control character"},
  };
  for (const auto& [args, first_line] : cases) {
    SCOPED_TRACE(first_line);
    ProgramRun run = tool(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(lines_of(run.err).at(0), first_line);
    EXPECT_NE(run.err.find("Usage: qv-tessary"), std::string::npos);
  }
}

TEST(ToolProgram, LsShowsPartitionsFilesRowsAndBytes) {
  Store store;
  ProgramRun run = tool({"ls", store.ws});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = lines_of(run.out);
  // The heading, three partitions and the total.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(words_of(lines[0]),
            (std::vector<std::string>{"PIPELINE", "PARTITION", "FILES", "ROWS", "BYTES", "NOTES"}));
  const std::vector<std::vector<std::string>> expected = {
      {"line-1", "date=2026-12-15", "3", kDay1Rows, std::to_string(bytes_of(store.day1))},
      {"line-1", "date=2026-12-16", "3", "18", std::to_string(bytes_of(store.day2))},
      {"other", "date=2026-12-15", "1", "6", std::to_string(bytes_of(store.other))},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(words_of(lines[i + 1]), expected[i]);
  // The store is all that the scratch directory holds, so its Parquet bytes are the grand total.
  // The file count is 3 + 3 + 1 = 7.
  EXPECT_EQ(lines[4], "2 pipeline(s), 3 partition(s), 7 file(s), " + kAllRows + " row(s), " +
                          std::to_string(bytes_of(store.dir.path())) + " byte(s)");

  ProgramRun files = tool({"ls", store.ws, "line-1"});
  ASSERT_EQ(files.exit_code, 0) << files.err;
  const std::vector<std::string> file_lines = lines_of(files.out);
  // The heading, the six files of line-1 and one line more.
  ASSERT_EQ(file_lines.size(), 8u) << files.out;
  EXPECT_EQ(words_of(file_lines[0]),
            (std::vector<std::string>{"PARTITION", "FILE", "TIER", "ROWS", "BYTES"}));
  const std::vector<std::string> merged = words_of(file_lines[1]);
  // Words 1 and 3 are the FILE and ROWS columns of the heading checked above. Only the start of
  // the name is compared, because the rest is not fixed by this test.
  EXPECT_EQ(merged[1].rfind("merged-t1-", 0), 0u) << file_lines[1];
  EXPECT_EQ(merged[3], kMergedRows);

  ProgramRun json = tool({"ls", store.ws, "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const nlohmann::json listing = nlohmann::json::parse(json.out);
  EXPECT_EQ(listing["workspace"], store.ws);
  ASSERT_EQ(listing["pipelines"].size(), 2u);
  const nlohmann::json& day1 = listing["pipelines"][0]["partitions"][0];
  EXPECT_EQ(day1["partition"], "date=2026-12-15");
  EXPECT_EQ(day1["rows"], 6 * kDay1Calls);
  EXPECT_EQ(day1["files"].size(), 3u);
  // The merged file is expected ahead of the parts, with its tier given as a number.
  EXPECT_EQ(day1["files"][0]["kind"], "merged");
  EXPECT_EQ(day1["files"][0]["tier"], 1);
  EXPECT_EQ(day1["files"][1]["kind"], "part");
  EXPECT_EQ(listing["pipelines"][0]["rows"], 6 * kDay1Calls + 18);
}

TEST(ToolProgram, LsOfWhatIsNotThereFails) {
  ScratchDir dir;
  ProgramRun missing = tool({"ls", dir.file("nothing")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  // Only the start is compared; the reason after the last colon is left open.
  EXPECT_EQ(
      missing.err.rfind("qv-tessary ls: cannot list directory '" + dir.file("nothing") + "': ", 0),
      0u)
      << missing.err;
  // The workspace exists here and only the pipeline is unknown, which is an error too and not an
  // empty listing.
  Store store;
  ProgramRun unknown = tool({"ls", store.ws, "line-9"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "qv-tessary ls: no pipeline 'line-9' in workspace '" + store.ws + "'\n");
}

TEST(ToolProgram, CompactMergesEachPartitionToOneFile) {
  Store store;
  // Taken before the merge, so that the comparison afterwards shows that no call was lost or
  // stored twice. The file counts alone would also be right if rows had vanished.
  const CallCensus before = call_census(store.ws);
  ProgramRun run = tool({"compact", store.ws, "line-1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "line-1/date=2026-12-15: merged 3 files into 1 (" + kDay1Rows +
                         " rows)\n"
                         "line-1/date=2026-12-16: merged 3 files into 1 (18 rows)\n");
  EXPECT_EQ(parquet_files_under(store.day1).size(), 1u);
  EXPECT_EQ(parquet_files_under(store.day2).size(), 1u);
  const CallCensus after = call_census(store.ws);
  EXPECT_EQ(after.calls, before.calls);
  EXPECT_EQ(after.rows, before.rows);

  // Without an ID this covers both pipelines. The partition of line-1 is down to one file by now
  // and "other" never had more; having nothing to merge is still a success.
  ProgramRun again = tool({"compact", store.ws, "--partition", "date=2026-12-15"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "line-1/date=2026-12-15: nothing to merge\n"
            "other/date=2026-12-15: nothing to merge\n");
}

TEST(ToolProgram, CompactFinishesAnInterruptedMerge) {
  Store store;
  // A merge that died after naming its output, before removing the inputs.
  const fs::path merged = parquet_files_under(store.day1).front();
  const std::string marker = tessary::merge_marker_name(merged.filename().string());
  write_file(store.day1 / marker, "");
  // ls and verify only report the marker: the compact run below still finds it and finishes one
  // merge. For verify an unfinished merge is not damage, so the exit code stays 0.
  ProgramRun listed = tool({"ls", store.ws});
  EXPECT_NE(listed.out.find("1 unfinished merge"), std::string::npos) << listed.out;
  ProgramRun verified = tool({"verify", store.ws});
  EXPECT_EQ(verified.exit_code, 0) << verified.out;
  EXPECT_NE(verified.out.find("unfinished merge in " + store.day1.string()), std::string::npos)
      << verified.out;

  ProgramRun run = tool({"compact", store.ws, "line-1", "--partition", "date=2026-12-15"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Finishing the old merge does not end the run: the three files left in the partition are merged
  // as well, and the row count shows that nothing was dropped with the marker.
  EXPECT_EQ(run.out, "line-1/date=2026-12-15: merged 3 files into 1 (" + kDay1Rows +
                         " rows); finished 1 interrupted merge(s)\n");
  EXPECT_FALSE(fs::exists(store.day1 / marker));
}

TEST(ToolProgram, VerifyNamesDamagedFiles) {
  Store store;
  ProgramRun good = tool({"verify", store.ws});
  ASSERT_EQ(good.exit_code, 0) << good.out << good.err;
  EXPECT_EQ(good.out,
            "verified 7 file(s) with " + kAllRows + " row(s) in 3 partition(s): 0 damaged\n");

  // One file cut short, one with a page's bytes changed.
  const fs::path cut = parquet_files_under(store.day2)[0];
  const fs::path changed = parquet_files_under(store.day1)[0];
  std::string bytes = read_file(cut);
  // Parquet files carry their magic at both ends. Half a file keeps the first and loses the last,
  // which is what the message for this file reports.
  write_file(cut, bytes.substr(0, bytes.size() / 2));
  bytes = read_file(changed);
  // XOR with a non-zero value is certain to change each of the 20 bytes. The length and both ends
  // stay as they were, so this damage shows only when the contents are read.
  for (std::size_t i = 40; i < 60; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  write_file(changed, bytes);

  ProgramRun bad = tool({"verify", store.ws});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "");
  const std::vector<std::string> lines = lines_of(bad.out);
  ASSERT_EQ(lines.size(), 3u) << bad.out;
  // Files are reported in partition order, so the changed file of the first day comes before the
  // cut one. The reason after the path is not compared here.
  EXPECT_EQ(lines[0].rfind("DAMAGED damaged file '" + changed.string() + "': ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "DAMAGED damaged file '" + cut.string() +
                          "': no Parquet magic at its ends (written only in part?)");
  // Damaged files count among the seven, but their rows do not: two parts are left on each day and
  // one in "other", which makes 5 * 6 = 30.
  EXPECT_EQ(lines[2], "verified 7 file(s) with 30 row(s) in 3 partition(s): 2 damaged");

  // Limited to one pipeline, the damage in the other one affects neither the check nor the exit
  // code.
  ProgramRun other = tool({"verify", store.ws, "other"});
  EXPECT_EQ(other.exit_code, 0) << other.out;
}

TEST(ToolProgram, PruneAsksFirstAndRemovesWholeOldPartitions) {
  Store store;
  // The given day itself is kept: before 2026-12-16 selects only 2026-12-15. No answer is
  // supplied, and that must count as a no.
  ProgramRun unanswered = tool({"prune", store.ws, "line-1", "--before", "2026-12-16"});
  EXPECT_EQ(unanswered.exit_code, 1);
  // The list and the question go to the output, the refusal to the errors. bytes_of runs after the
  // tool and still finds the files, since nothing may have been removed.
  EXPECT_EQ(unanswered.out, store.day1.string() + ": 3 file(s), " +
                                std::to_string(bytes_of(store.day1)) +
                                " byte(s)\nRemove these 1 partition(s)? [y/N] ");
  EXPECT_EQ(unanswered.err,
            "qv-tessary prune: not confirmed, nothing removed (--yes prunes "
            "without asking)\n");
  EXPECT_TRUE(fs::exists(store.day1));

  // The oldest partition is the day given here, so none qualifies. That is a success and not an
  // error.
  ProgramRun none = tool({"prune", store.ws, "line-1", "--before", "2026-12-15", "--yes"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "nothing to prune: no partition of 'line-1' before 2026-12-15\n");

  ProgramRun pruned = tool({"prune", store.ws, "line-1", "--before", "2026-12-16", "--yes"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("removed " + store.day1.string() + "\n"), std::string::npos)
      << pruned.out;
  EXPECT_FALSE(fs::exists(store.day1));
  EXPECT_TRUE(fs::exists(store.day2));
  EXPECT_TRUE(fs::exists(store.other)) << "another pipeline's day is not touched";
}

TEST(ToolProgram, PruneConfirmedOnTheTerminalKeepsForeignFiles) {
  Store store;
  // A file the store did not write, which prune has to leave in place together with its directory.
  write_file(store.day1 / "notes.txt", "an operator's file");
  // Calls run_tool inside the test process, where a string stream can stand in for the operator's
  // answer. The date takes in both days, so one confirmation covers both partitions.
  std::istringstream answer("y\n");
  std::ostringstream out, err;
  tessary_tool::ToolStreams streams{out, err, answer};
  const int code =
      tessary_tool::run_tool({"prune", store.ws, "line-1", "--before", "2026-12-17"}, streams);
  EXPECT_EQ(code, 0) << err.str();
  EXPECT_NE(out.str().find("removed " + store.day2.string() + "\n"), std::string::npos)
      << out.str();
  // The first day's directory outlives the prune only because of the foreign file; the second day
  // has none and disappears whole.
  EXPECT_NE(out.str().find("removed the store's files of " + store.day1.string() +
                           "; kept it for 1 file(s) the store did not write"),
            std::string::npos)
      << out.str();
  // files_under lists hidden files as well, so this also demands that no lock file or marker stays
  // behind in the directory that was kept.
  EXPECT_EQ(files_under(store.day1), std::vector<fs::path>{store.day1 / "notes.txt"});
  EXPECT_FALSE(fs::exists(store.day2));
}

}  // namespace
}  // namespace qv::test
