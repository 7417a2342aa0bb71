// Running programs to their end, the same on every side: the pipes, the
// start, the timeout and the collection. The sides (platform_posix.cpp,
// platform_win32.cpp) read the pipes and find the program.

#include <algorithm>

#include "platform/child.h"
#include "platform/platform_sides.h"
#include "platform/process.h"

namespace qv::platform {
namespace {

// The exit code of a collected child; -1 when it did not exit by itself.
int exit_code_of(const std::optional<system::ChildExit>& exit) {
  return exit && exit->how == system::ChildExit::How::kExited ? exit->code : -1;
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const std::vector<EnvChange>& env_changes,
                                                      std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::unexpected(std::string("no program to run"));
  system::UniqueHandle out_read, out_write, err_read, err_write;
  if (!side::make_pipe(out_read, out_write) || !side::make_pipe(err_read, err_write))
    return std::unexpected("cannot create pipe: " + system::last_error_text());
  system::ChildStart start = system::start_with_output(argv, out_write.get(), err_write.get());
  start.env_changes = env_changes;
  start.input.kind = system::ChildStream::Kind::kNull;
  auto child = system::start_child(start);
  out_write.reset();
  err_write.reset();
  if (!child) return std::unexpected("cannot start process: " + child.error().text);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto time_left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  // Both streams are drained as data comes, or a child filling one pipe would
  // stall.
  side::OpenPipe out{out_read, result.out}, err{err_read, result.err};
  while (out.open || err.open) {
    std::chrono::milliseconds wait(-1);
    if (timeout.count() > 0) {
      wait = time_left();
      if (wait.count() <= 0) {
        result.timed_out = true;
        system::signal_child(*child, false);
        break;
      }
    }
    side::read_pipes(out, err, wait);
  }
  // A child may close both streams and keep running: the timeout still holds.
  std::optional<system::ChildExit> exit;
  if (!result.timed_out && timeout.count() > 0) {
    exit = system::collect_child(*child, std::max(time_left(), std::chrono::milliseconds(0)));
    if (!exit) {
      result.timed_out = true;
      system::signal_child(*child, false);
    }
  }
  if (!exit) exit = system::collect_child(*child, std::chrono::milliseconds(-1));
  if (!result.timed_out || !side::killed_child_reports_exit_code())
    result.exit_code = exit_code_of(exit);
  return result;
}

CapturedRun run_captured_process(const std::vector<std::string>& argv) {
  CapturedRun run;
  if (argv.empty() || argv[0].empty()) return run;
  const std::optional<std::string> program = side::captured_program(argv[0], run.refused);
  if (!program) return run;
  system::UniqueHandle read_end, write_end;
  if (!side::make_pipe(read_end, write_end)) return run;

  // Standard input stays the engine's; both output streams share the pipe.
  system::ChildStart start = system::start_with_output(argv, write_end.get(), write_end.get());
  start.program = *program;
  auto child = system::start_child(start);
  write_end.reset();
  if (!child) return run;
  run.started = true;
  side::read_to_end(read_end, run.output);
  read_end.reset();
  // A status that cannot be read counts as a failure.
  run.success = exit_code_of(system::collect_child(*child, std::chrono::milliseconds(-1))) == 0;
  return run;
}

}  // namespace qv::platform
