/*
 * Turns each finished iteration into trace events and keeps them in one JSON file that is edited
 * in place. The free functions only add text to a string; TraceFile owns the stream and the
 * offsets that say where text goes. After open, each append builds its events in memory, writes
 * them over the closing brackets and moves end_of_events_ forward. A failed write goes through
 * restore_closing, and enough iterations trigger keep_newest, which shifts every stored offset.
 * Those offsets must match the file byte for byte, so a change to what is written must also change
 * how they are counted.
 */
#include "observe/trace_file.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "document/control_bytes.h"
#include "document/json_ld.h"
#include "document/json_text.h"
#include "executor/payload_json.h"
#include "platform/file_refusal.h"

namespace qv::observe {
namespace {

namespace fs = std::filesystem;

// Every event after the first brings its own leading comma, so these four bytes can follow any
// event and be overwritten by the next one.
constexpr std::string_view kClosing = "\n]}\n";
constexpr std::uint32_t kEngineTrack = 0;  // the thread that validates and dispatches

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Nanoseconds as microseconds with three decimals: exact, and what the format
// counts in.
void append_micros(std::string& out, std::int64_t ns) {
  // The sign is taken off before the split: -1500 becomes "-1.500", while the remainder of a
  // negative number would be negative and give characters below '0'.
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  append_number(out, static_cast<std::uint64_t>(ns / 1000));
  const auto fraction = static_cast<int>(ns % 1000);
  out += '.';
  // Each digit is written separately to keep leading zeros: 1234005 ns splits into 1234 and 5, and
  // comes out as "1234.005".
  out += static_cast<char>('0' + fraction / 100);
  out += static_cast<char>('0' + fraction / 10 % 10);
  out += static_cast<char>('0' + fraction % 10);
}

// For text that is still raw. Names escaped in open must not pass through here, or their
// backslashes would be escaped twice.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  out += executor::escape_json_string(text);
  out += '"';
}

// ,\n{"ph":"X","pid":1,"tid":T,"name":"...","cat":"...","ts":...,"dur":...,"args":{
// Name and category arrive escaped.
void open_complete_event(std::string& out, std::uint32_t track, std::string_view name,
                         std::string_view category, std::int64_t begin, std::int64_t end) {
  // The args object is left open: the caller adds its members and must then write "}}" to close
  // both the args and the event.
  out += ",\n{\"ph\":\"X\",\"pid\":1,\"tid\":";
  append_number(out, track);
  out += ",\"name\":\"";
  out += name;
  out += "\",\"cat\":\"";
  out += category;
  out += "\",\"ts\":";
  append_micros(out, begin);
  out += ",\"dur\":";
  // An end that lies before its begin gives a duration of 0, not a negative one.
  append_micros(out, std::max<std::int64_t>(0, end - begin));
  out += ",\"args\":{";
}

void add_failure_instant(std::string& out, std::uint32_t track, std::int64_t at,
                         std::string_view message) {
  // An instant with scope "t" is drawn on its own thread's track, so the mark appears on the row
  // of the worker or phase that failed.
  out += ",\n{\"ph\":\"i\",\"s\":\"t\",\"pid\":1,\"tid\":";
  append_number(out, track);
  out += ",\"name\":";
  append_string(out, message);
  out += ",\"cat\":\"failure\",\"ts\":";
  append_micros(out, at);
  out += ",\"args\":{\"message\":";
  append_string(out, message);
  out += "}}";
}

// Writes two metadata events. The sort index is the track number, so the engine comes first and
// worker 10 follows worker 2, which sorting by name would reverse.
void add_thread_name(std::string& out, std::uint32_t track) {
  out += ",\n{\"ph\":\"M\",\"pid\":1,\"tid\":";
  append_number(out, track);
  out += ",\"name\":\"thread_name\",\"args\":{\"name\":\"";
  if (track == kEngineTrack) {
    out += "engine";
  } else {
    out += "worker ";
    append_number(out, track);
  }
  out += "\"}},\n{\"ph\":\"M\",\"pid\":1,\"tid\":";
  append_number(out, track);
  out += ",\"name\":\"thread_sort_index\",\"args\":{\"sort_index\":";
  append_number(out, track);
  out += "}}";
}

// The text the node task gave the iteration for this run's failure; empty
// for a run that did not fail.
std::string run_failure_message(executor::RunOutcome outcome, std::string_view id) {
  // Takes the raw id, since the message is escaped as a whole when it is written.
  if (outcome == executor::RunOutcome::kFailed)
    return "Execution failed for node " + std::string(id);
  if (outcome == executor::RunOutcome::kNoInputMemory)
    return "Failed to allocate multi-input payload for node " + std::string(id);
  return {};
}

std::string_view status_text(executor::RunOutcome outcome) {
  switch (outcome) {
    case executor::RunOutcome::kOk:
      return "ok";
    case executor::RunOutcome::kStoppedEarly:
      return "stopped_early";
    // An outcome not listed above reads as failed, including kNoInputMemory; a new outcome that is
    // not a failure needs its own case.
    default:
      return "failed";
  }
}

// Writes into space already reserved at the end of a string. A string's own
// append checks its length and capacity for every piece; for a thousand
// events an iteration, that was most of the cost of the trace.
struct Cursor {
  // Moves past each piece written. Nothing here checks for the end of the space, so the bound
  // given to append_bounded must cover everything put.
  char* at;

  void put(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  // Twenty characters fit both kinds of number: the unsigned maximum has 20 digits, the signed
  // minimum 19 digits and a sign.
  void number(std::uint64_t value) { at = std::to_chars(at, at + 20, value).ptr; }
  void signed_number(std::int64_t value) { at = std::to_chars(at, at + 20, value).ptr; }
  void micros(std::int64_t ns) {
    if (ns < 0) {
      *at++ = '-';
      ns = -ns;
    }
    number(static_cast<std::uint64_t>(ns / 1000));
    const auto fraction = static_cast<int>(ns % 1000);
    at[0] = '.';
    at[1] = static_cast<char>('0' + fraction / 100);
    at[2] = static_cast<char>('0' + fraction / 10 % 10);
    at[3] = static_cast<char>('0' + fraction % 10);
    at += 4;
  }
};

// Appends what `write` puts through a cursor, which may write up to `bound`
// bytes.
template <typename Write>
void append_bounded(std::string& out, std::size_t bound, Write write) {
  // The string grows once to the bound, keeps its first `size` bytes, and is then cut to the
  // length the callback returns. `write` must not touch `out` itself, whose contents are in flux
  // during the call.
  const std::size_t size = out.size();
  out.resize_and_overwrite(size + bound, [&](char* data, std::size_t) {
    Cursor cursor{data + size};
    write(cursor);
    return static_cast<std::size_t>(cursor.at - data);
  });
}

// The fixed text of a run's event, and room for its eight numbers.
constexpr std::size_t kRunEventBound = 512;

void add_node_run(std::string& out, const executor::TraceBuffer& buffer, std::size_t node,
                  std::string_view name, std::string_view step, std::string_view id) {
  const executor::NodeRunRecord& run = buffer.nodes[node];
  // Name and step are the pieces without a fixed limit, so their lengths are added to the bound.
  // Any field of variable length put here later must be added too.
  append_bounded(out, kRunEventBound + name.size() + step.size(), [&](Cursor& c) {
    c.put(",\n{\"ph\":\"X\",\"pid\":1,\"tid\":");
    c.number(run.worker);
    c.put(",\"name\":\"");
    c.put(name);
    c.put("\",\"cat\":\"");
    c.put(step);
    c.put("\",\"ts\":");
    c.micros(run.begin);
    c.put(",\"dur\":");
    c.micros(std::max<std::int64_t>(0, run.end - run.begin));
    c.put(",\"args\":{\"iteration\":");
    c.number(run.iteration);
    c.put(",\"status\":\"");
    c.put(status_text(run.outcome));
    c.put("\",\"granted_threads\":");
    c.number(run.granted);
    c.put(",\"reserved_units\":");
    c.number(run.units);
    c.put(",\"input_bytes\":");
    c.number(run.input_bytes);
    c.put(",\"output_bytes\":");
    c.number(run.output_bytes);
    c.put(",\"wait_us\":");
    // Not raised to 0 as the duration is: a run that began before its ready time would show a
    // negative wait.
    c.micros(run.begin - executor::ready_time(buffer, node));
    if (run.called) {
      // Left out when `called` is not set, so that a missing status is not mistaken for a status
      // of 0.
      c.put(",\"step_status\":");
      c.signed_number(run.status);
    }
  });
  // Appended through the string and not the cursor, because escaping can make the message longer
  // than any bound worked out beforehand.
  const std::string failure = run_failure_message(run.outcome, id);
  if (!failure.empty()) {
    out += ",\"error\":";
    append_string(out, failure);
  }
  out += "}}";
  // The instant is an event of its own, so it can only follow once the run's event has been
  // closed.
  if (!failure.empty()) add_failure_instant(out, run.worker, run.end, failure);
}

// Writes the iteration's event and then the validation's, both on the engine's track. Node
// failures get their instants in add_node_run; here only a failed validation does.
void add_phases(std::string& out, const executor::TraceBuffer& buffer,
                const executor::IterationResult& result, std::size_t runs) {
  const executor::IterationTimes& times = buffer.times;
  std::string name = "iteration ";
  append_number(name, buffer.iteration);
  open_complete_event(out, kEngineTrack, name, "iteration", times.begin, times.end);
  out += "\"iteration\":";
  append_number(out, buffer.iteration);
  out += result.ok ? ",\"status\":\"ok\"" : ",\"status\":\"failed\"";
  out += ",\"node_runs\":";
  append_number(out, runs);
  if (!result.ok) {
    out += ",\"error\":";
    append_string(out, result.error);
  }
  out += "}}";

  open_complete_event(out, kEngineTrack, "validation", "validation", times.validation_begin,
                      times.validation_end);
  out += "\"iteration\":";
  append_number(out, buffer.iteration);
  out += times.validation_failed ? ",\"status\":\"failed\"" : ",\"status\":\"ok\"";
  if (times.validation_failed) {
    out += ",\"error\":";
    // The validation has no message of its own: the iteration's error is used for this event and
    // its instant as well.
    append_string(out, result.error);
  }
  out += "}}";
  if (times.validation_failed)
    add_failure_instant(out, kEngineTrack, times.validation_end, result.error);
}

// Where to write: a symbolic link's target, so the link stays one.
fs::path resolve_target(const std::string& path) {
  // keep_newest renames a new file over this path; over the link itself, that would replace the
  // link with a regular file. The weak form also accepts a target that does not exist yet. If
  // resolving fails, the path is used as given.
  std::error_code error;
  if (fs::is_symlink(path, error)) {
    fs::path target = fs::weakly_canonical(path, error);
    if (!error) return target;
  }
  return fs::path(path);
}

}  // namespace

std::expected<TraceFile, std::string> TraceFile::open(const std::string& path,
                                                      const plan::ExecutionPlan& plan,
                                                      std::uint32_t keep_iterations) {
  TraceFile trace;
  trace.path_ = resolve_target(path).string();
  // At least 1: with 0, append would call keep_newest every time, and that would index one past
  // the last iteration start.
  trace.keep_ = std::max<std::uint32_t>(1, keep_iterations);
  std::error_code error;
  // A path that does not exist, or whose status cannot be read, passes the next check and leaves
  // any error to the opening.
  const fs::file_status status = fs::status(trace.path_, error);
  // The file is written in place and renamed over: only a regular file will do.
  if (fs::exists(status) && !fs::is_regular_file(status))
    return std::unexpected("Trace file is not a regular file: '" +
                           document::escape_control_bytes(path) + "'");
  // Opened for reading too, because copy_events reads back through this stream. Binary mode keeps
  // file offsets equal to string lengths.
  trace.file_.open(trace.path_, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
  if (!trace.file_) {
    document::note_file_refusal(system::write_refusal(trace.path_));
    return std::unexpected("Failed to open trace file '" + document::escape_control_bytes(path) +
                           "'");
  }
  // All three lists are in plan order, the same index append uses for the buffer's node records.
  for (const plan::PlanNode& node : plan.nodes) {
    trace.node_names_.push_back(executor::escape_json_string(node.id));
    trace.step_names_.push_back(executor::escape_json_string(document::local_name(node.step_iri)));
    trace.node_ids_.push_back(node.id);
  }
  const std::string start = trace.header();
  if (!trace.write_at(0, start + std::string(kClosing)))
    return std::unexpected("Failed to write trace file '" + document::escape_control_bytes(path) +
                           "'");
  // Points at the closing brackets, not past them: with a header of 300 bytes, the first iteration
  // is written from offset 300.
  trace.end_of_events_ = static_cast<std::streamoff>(start.size());
  return trace;
}

// Used for a new file and for each rewrite. Its process_name event is the one event without a
// leading comma, so it must stay first in the array.
std::string TraceFile::header() const {
  std::string out = "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"engine\":\"qv_pipeline_v2\"";
  out += ",\"trace_iterations\":";
  append_number(out, keep_);
  out += "},\"traceEvents\":[\n";
  out += "{\"ph\":\"M\",\"pid\":1,\"tid\":0,\"name\":\"process_name\",\"args\":{\"name\":";
  out += "\"qv_pipeline_v2\"}}";
  // A rewrite drops the iterations that first named the workers, so all names known so far are
  // repeated here. In a new file only the engine is named.
  for (std::uint32_t track = kEngineTrack; track <= workers_named_; ++track)
    add_thread_name(out, track);
  return out;
}

// Flushes so that a full disk shows up in this call's result. A stream that has already failed
// keeps returning false until it is cleared or reopened.
bool TraceFile::write_at(std::streamoff offset, const std::string& text) {
  file_.seekp(offset);
  file_.write(text.data(), static_cast<std::streamsize>(text.size()));
  file_.flush();
  return static_cast<bool>(file_);
}

std::expected<void, std::string> TraceFile::append(const executor::TraceBuffer& buffer,
                                                   const executor::IterationResult& result) {
  // Both buffers keep their memory from one iteration to the next: a fresh
  // block of this size each time would be mapped and unmapped by the C
  // library, page by page.
  std::vector<std::size_t>& runs = runs_;
  runs.clear();
  for (std::size_t n = 0; n < buffer.node_count && n < node_names_.size(); ++n)
    if (executor::ran_in_current_iteration(buffer, n)) runs.push_back(n);
  // Events go out in order of start time, not in plan order.
  std::sort(runs.begin(), runs.end(), [&buffer](std::size_t a, std::size_t b) {
    return buffer.nodes[a].begin < buffer.nodes[b].begin;
  });

  std::string& out = text_;
  out.clear();
  std::uint32_t workers = 0;
  for (std::size_t n : runs) workers = std::max(workers, buffer.nodes[n].worker);
  // With two workers named and worker 4 the highest here, threads 3 and 4 are named ahead of this
  // iteration's events.
  for (; workers_named_ < workers; ++workers_named_) add_thread_name(out, workers_named_ + 1);
  add_phases(out, buffer, result, runs.size());
  for (std::size_t n : runs)
    add_node_run(out, buffer, n, node_names_[n], step_names_[n], node_ids_[n]);
  // Taken before the closing brackets are added, so that the next iteration overwrites them.
  const std::size_t events = out.size();
  out += kClosing;

  const std::streamoff start = end_of_events_;
  // On failure neither the offsets nor the list of starts has moved, so the next append writes at
  // the same place.
  if (!write_at(start, out)) {
    restore_closing();
    return std::unexpected("Failed to write trace file '" + document::escape_control_bytes(path_) +
                           "'");
  }
  iteration_starts_.push_back(start);
  end_of_events_ = start + static_cast<std::streamoff>(events);
  // With 100 to keep, the 200th iteration held triggers the rewrite, which leaves 100.
  if (iteration_starts_.size() >= 2 * static_cast<std::size_t>(keep_)) return keep_newest();
  return {};
}

void TraceFile::restore_closing() {
  // Closed first: the stream would try its unwritten bytes again. The file
  // is cut back to the events before the failed write with room for the
  // closing brackets, which were there before it: writing them again needs
  // no space the disk no longer has.
  file_.close();
  std::error_code error;
  fs::resize_file(path_, static_cast<std::uintmax_t>(end_of_events_) + kClosing.size(), error);
  // Clears the failed write's error bits, so that the check below tells only whether the file
  // opened again.
  file_.clear();
  // Opened without truncation, which would wipe the iterations already written.
  file_.open(path_, std::ios::in | std::ios::out | std::ios::binary);
  if (file_) (void)write_at(end_of_events_, std::string(kClosing));
}

bool TraceFile::copy_events(std::ostream& out, std::streamoff from) {
  // In blocks: the kept part may run to tens of megabytes.
  constexpr std::streamoff kBlock = 1 << 20;
  std::vector<char> block(static_cast<std::size_t>(kBlock));
  // The seek also allows the switch from writing to reading, which a file stream does not permit
  // without one.
  file_.seekg(from);
  // Stops at end_of_events_, so the old closing brackets are not copied; 2.5 MiB goes in blocks of
  // 1, 1 and 0.5 MiB.
  for (std::streamoff left = end_of_events_ - from; left > 0;) {
    const std::streamoff size = std::min(left, kBlock);
    if (!file_.read(block.data(), static_cast<std::streamsize>(size))) return false;
    out.write(block.data(), static_cast<std::streamsize>(size));
    left -= size;
  }
  return static_cast<bool>(out);
}

std::expected<void, std::string> TraceFile::keep_newest() {
  // Needs at least keep_ starts: with 200 held and 100 to keep, this is the start of the 101st.
  const std::streamoff from = iteration_starts_[iteration_starts_.size() - keep_];
  // Written beside the trace and renamed over it: the trace is whole at
  // every moment.
  const std::string start = header();
  const std::string temporary = path_ + ".partial";
  std::error_code error;
  {
    std::ofstream out(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
    out << start;
    const bool copied = copy_events(out, from);
    out << kClosing;
    out.flush();
    // Up to here the trace itself is only read, so giving up costs nothing but the temporary file.
    if (!copied || !out) {
      out.close();
      fs::remove(temporary, error);
      return std::unexpected("Failed to rewrite trace file '" +
                             document::escape_control_bytes(path_) + "'");
    }
  }
  // Closed before the rename: some systems refuse to replace an open file, and elsewhere the
  // stream would go on writing to the old one.
  file_.close();
  fs::rename(temporary, path_, error);
  if (error) {
    fs::remove(temporary, error);
    return std::unexpected("Failed to replace trace file '" +
                           document::escape_control_bytes(path_) + "'");
  }
  file_.open(path_, std::ios::in | std::ios::out | std::ios::binary);
  if (!file_)
    return std::unexpected("Failed to open trace file '" + document::escape_control_bytes(path_) +
                           "'");

  // The kept events moved from `from` to just behind the new header: from 50000 with a header of
  // 600 bytes, each offset drops by 49400 and the first becomes 600.
  const std::streamoff shift = from - static_cast<std::streamoff>(start.size());
  iteration_starts_.erase(iteration_starts_.begin(),
                          iteration_starts_.end() - static_cast<std::ptrdiff_t>(keep_));
  for (std::streamoff& offset : iteration_starts_) offset -= shift;
  end_of_events_ -= shift;
  return {};
}

}  // namespace qv::observe
