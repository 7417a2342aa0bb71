// Steps for the executor's tests. Every call and validation is appended as
// one line to the file named by QV_EXEC_RECORD, so a test can see what each
// node received, in which order nodes ran and how many ran at once.

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "exec_steps_sig.h"
#include "qv/step_plugin.h"

namespace {

// Guards the record file for both writing and reading, so wait_for_record does not meet a
// half-written line from this process.
std::mutex record_lock;
// Number of instrumented calls that have entered and not yet finished their work.
std::atomic<int> active{0};
std::mutex calls_lock;
std::map<std::string, std::int64_t> calls;  // per tag, for the whole process

// The first call for a tag returns 1, since the map starts new entries at 0. Nodes that share a
// tag share the count, and nothing resets it between runs in one process.
std::int64_t count_call(const std::string& tag) {
  std::lock_guard lock(calls_lock);
  return ++calls[tag];
}

const char* const kThreadVariables[] = {
    "OMP_NUM_THREADS",     "OMP_DYNAMIC",          "MKL_NUM_THREADS",
    "MKL_DYNAMIC",         "OPENBLAS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS",
    "NUMEXPR_NUM_THREADS", "OMP_PROC_BIND",        "OMP_PLACES"};

// The thread variables and the calling thread's OpenMP count, as the step sees them.
std::string thread_settings() {
  std::string text = " omp=" + std::to_string(omp_get_max_threads()) + " env=";
  // An unset variable prints as "<unset>", which keeps it apart from one set to an empty string.
  // The array order fixes the order in the line.
  for (const char* name : kThreadVariables) {
    const char* value = std::getenv(name);
    text += std::string(name) + ":" + (value ? value : "<unset>") + ",";
  }
  return text;
}

// Does nothing unless QV_EXEC_RECORD is set. Opening and closing the file for each line flushes it
// at once, so a waiting node can see it.
void record(const std::string& line) {
  const char* path = std::getenv("QV_EXEC_RECORD");
  if (path == nullptr) return;
  std::lock_guard lock(record_lock);
  if (std::FILE* file = std::fopen(path, "ab")) {
    std::fputs((line + "\n").c_str(), file);
    std::fclose(file);
  }
}

// Waits until the record holds a line starting with `prefix`: orders a node
// after another's event without guessing a time. Gives up after 60 s, so a
// broken order fails the test's check instead of hanging it.
void wait_for_record(const std::string& prefix) {
  const char* path = std::getenv("QV_EXEC_RECORD");
  // An empty prefix means no wait. Without this check it would match the first line, or wait out
  // the full time on an empty file.
  if (path == nullptr || prefix.empty()) return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    {
      // The inner block releases the lock before the sleep; held across it, the lock would keep
      // other nodes from writing the awaited line.
      std::lock_guard lock(record_lock);
      if (std::FILE* file = std::fopen(path, "rb")) {
        char line[4096];
        bool found = false;
        // Each pass reads from the start of the file, so an event recorded before the wait began
        // also counts.
        while (!found && std::fgets(line, sizeof line, file) != nullptr)
          found = std::strncmp(line, prefix.c_str(), prefix.size()) == 0;
        std::fclose(file);
        if (found) return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string text_of(const qv::Payload& p) {
  if (p.data == nullptr) return "";
  return std::string(static_cast<const char*>(p.data), p.size);
}

// memcpy avoids relying on the alignment of the payload's bytes. Missing or short data reads as 0,
// so an absent numeric parameter acts as zero.
std::int64_t long_of(const qv::Payload& p) {
  std::int64_t v = 0;
  if (p.data != nullptr && p.size >= 8) std::memcpy(&v, p.data, 8);
  return v;
}

double double_of(const qv::Payload& p) {
  double v = 0;
  if (p.data != nullptr && p.size >= 8) std::memcpy(&v, p.data, 8);
  return v;
}

// kind:size:value, with "-" for absent bytes.
std::string describe(const qv::Payload& p) {
  // Text "hi" of kind 5 gives "5:2:hi", the double 1.5 gives "4:8:1.500000", and an empty text
  // without a block gives "5:0:-".
  std::string value = "-";
  if (p.data != nullptr) {
    switch (p.storage_kind) {
      case QV_STORAGE_BOOL:
        value = *static_cast<const unsigned char*>(p.data) ? "true" : "false";
        break;
      case QV_STORAGE_I64:
        value = std::to_string(long_of(p));
        break;
      case QV_STORAGE_F64:
        value = std::to_string(double_of(p));
        break;
      case QV_STORAGE_VECTOR_F64:
        // The elements are not printed, but the size tells how many there are: 16 bytes are two
        // doubles.
        value = "vector";
        break;
      default:
        value = text_of(p);
    }
  }
  return std::to_string(p.storage_kind) + ":" + std::to_string(p.size) + ":" + value;
}

void* alloc(qv::StepContext* context, std::uint64_t size) {
  return context->allocator->alloc(size, context->allocator->user);
}

void append_diagnostic(qv::DiagnosticList* list, std::int32_t severity, const char* message) {
  qv::PayloadAllocator* a = list->allocator;
  // A full list grows from 0 to 4 entries, then doubles. Items and capacity change only after the
  // allocation succeeds, so on failure the list stays valid and the new diagnostic is dropped.
  if (list->count == list->capacity) {
    std::uint64_t capacity = list->capacity == 0 ? 4 : list->capacity * 2;
    auto* items =
        static_cast<qv::Diagnostic*>(a->alloc(capacity * sizeof(qv::Diagnostic), a->user));
    if (items == nullptr) return;
    // An empty list may have a null items pointer, which memcpy must not receive even for zero
    // bytes.
    if (list->count > 0) std::memcpy(items, list->items, list->count * sizeof(qv::Diagnostic));
    list->items = items;
    list->capacity = capacity;
  }
  // The message is copied into the list's allocator because add_diagnostics passes a temporary
  // string that ends with the call. If the copy cannot be allocated, the entry is still added,
  // with a null message.
  char* copy = nullptr;
  if (message != nullptr) {
    copy = static_cast<char*>(a->alloc(std::strlen(message) + 1, a->user));
    if (copy != nullptr) std::strcpy(copy, message);
  }
  list->items[list->count++] = qv::Diagnostic{severity, 0, copy, nullptr, nullptr};
}

// "2:first|1:note|2" -> diagnostics; a severity without ":" has no message.
void add_diagnostics(qv::DiagnosticList* list, const std::string& spec) {
  // For "2:first|1:note|2" the items span 0 to 7, 8 to 14 and 15 to 16; start then becomes 17,
  // past the size of 16, and the loop ends.
  std::size_t start = 0;
  while (start < spec.size()) {
    std::size_t end = spec.find('|', start);
    if (end == std::string::npos) end = spec.size();
    std::string item = spec.substr(start, end - start);
    // Only the first colon splits, so a message may contain more of them. An empty item gives
    // severity 0 and no message.
    std::size_t colon = item.find(':');
    std::int32_t severity = std::atoi(item.substr(0, colon).c_str());
    if (colon == std::string::npos)
      append_diagnostic(list, severity, nullptr);
    else
      append_diagnostic(list, severity, item.substr(colon + 1).c_str());
    start = end + 1;
  }
}

// Sig supplies the parameter positions, so one body serves several steps. The status and the
// diagnostics come from separate parameters, which lets a test combine success with errors or
// failure with an empty list.
template <typename Sig>
std::int32_t validate(qv::StepContext* context, const qv::Payload* params, std::uint64_t,
                      const qv::Payload* inputs, std::uint64_t input_count,
                      qv::DiagnosticList* list) {
  std::string line = "validate " + text_of(params[Sig::P_tag]);
  // A null thread_info is recorded here and not dereferenced, whereas instrumented reads it and
  // needs it set.
  line += context->thread_info == nullptr ? " info=null" : " info=set";
  for (std::uint64_t i = 0; i < input_count; ++i) line += " in=" + describe(inputs[i]);
  record(line);
  add_diagnostics(list, text_of(params[Sig::P_diagnostics]));
  return static_cast<std::int32_t>(long_of(params[Sig::P_validate_status]));
}

// Records entry (with how many calls run at once) and exit around the work.
template <typename Sig, typename Work>
std::int32_t instrumented(qv::StepContext* context, const qv::Payload* params,
                          const qv::Payload* inputs, std::uint64_t input_count, Work work) {
  const std::string tag = text_of(params[Sig::P_tag]);
  // Increment and read are one atomic step, so two overlapping calls get different numbers; 2
  // means one other call was inside. The line is written later under another lock, so lines may
  // not follow the order of the numbers.
  const int now = ++active;
  std::string line = "enter " + tag + " active=" + std::to_string(now) +
                     " threads=" + std::to_string(context->thread_info->threads);
  for (std::uint64_t i = 0; i < input_count; ++i)
    line += " in" + std::to_string(i) + "=" + describe(inputs[i]);
  if constexpr (std::is_same_v<Sig, qv_sig::Heavy> || std::is_same_v<Sig, qv_sig::Team>)
    line += thread_settings();
  // Written before the sleep and the wait, so that another node can wait for this "enter" line
  // while this one is still running.
  record(line);
  // Every call is counted, whether or not it is meant to fail. A P_fail_at of 3 fails the third
  // call for the tag, and 0 matches none because counts start at 1.
  const bool fail_now = long_of(params[Sig::P_fail_at]) == count_call(tag);
  std::this_thread::sleep_for(std::chrono::milliseconds(long_of(params[Sig::P_sleep_ms])));
  wait_for_record(text_of(params[Sig::P_wait_for]));
  work();
  // The count drops before the "leave" line appears, so a node released by that line no longer
  // counts this call as active.
  --active;
  record("leave " + tag);
  // A planned failure still does the work and records its exit, and it takes precedence over
  // P_status.
  if (fail_now) return 1;
  return static_cast<std::int32_t>(long_of(params[Sig::P_status]));
}

std::int32_t emit(qv::StepContext* context, const qv::Payload* params, std::uint64_t,
                  const qv::Payload* inputs, std::uint64_t input_count, qv::Payload* outputs,
                  std::uint64_t) {
  using S = qv_sig::Emit;
  // The lambda may capture by reference because instrumented runs it before returning.
  return instrumented<S>(context, params, inputs, input_count, [&] {
    // With P_touch false the output stays exactly as the caller handed it over. The parameter must
    // carry at least one byte, as its data is read without a null check.
    if (!*static_cast<const unsigned char*>(params[S::P_touch].data)) return;
    const auto kind = static_cast<std::int32_t>(long_of(params[S::P_kind]));
    const double number = double_of(params[S::P_number]);
    const std::string text = text_of(params[S::P_text]);
    qv::Payload& out = outputs[qv_sig::Emit::O_out];
    // The kind is copied unchecked; any value without a branch of its own, such as STRING or JSON,
    // gets the text bytes.
    out.storage_kind = kind;
    if (kind == QV_STORAGE_BOOL) {
      auto* b = static_cast<unsigned char*>(alloc(context, 1));
      *b = number != 0;
      out.data = b;
      out.size = 1;
    } else if (kind == QV_STORAGE_I64) {
      // The cast drops the fraction towards zero: 2.9 becomes 2 and -2.9 becomes -2.
      std::int64_t v = static_cast<std::int64_t>(number);
      void* block = alloc(context, 8);
      std::memcpy(block, &v, 8);
      out.data = block;
      out.size = 8;
    } else if (kind == QV_STORAGE_F64 || kind == QV_STORAGE_VECTOR_F64) {
      // A vector holds the number twice, so 1.5 gives 16 bytes with 1.5 in both places.
      const std::uint64_t count = kind == QV_STORAGE_F64 ? 1 : 2;
      auto* values = static_cast<double*>(alloc(context, 8 * count));
      for (std::uint64_t i = 0; i < count; ++i) values[i] = number;
      out.data = values;
      out.size = 8 * count;
    } else {
      // Empty text gives a null pointer and size 0 without calling the allocator.
      void* block = text.empty() ? nullptr : alloc(context, text.size());
      if (block != nullptr) std::memcpy(block, text.data(), text.size());
      out.data = block;
      out.size = text.size();
    }
  });
}

// Passes its ordinary input through.
template <typename Sig>
std::int32_t pass(qv::StepContext* context, const qv::Payload* params, std::uint64_t,
                  const qv::Payload* inputs, std::uint64_t input_count, qv::Payload* outputs,
                  std::uint64_t) {
  // Copies the payload record, not the bytes, so the output points to the same memory as the input
  // and nothing is allocated.
  return instrumented<Sig>(context, params, inputs, input_count,
                           [&] { outputs[Sig::O_out] = inputs[Sig::I_in]; });
}

// Bypasses instrumented, so it adds no enter or leave line and is left out of the active and
// per-tag counts.
std::int32_t window(qv::StepContext*, const qv::Payload* params, std::uint64_t, const qv::Payload*,
                    std::uint64_t, qv::Payload*, std::uint64_t) {
  record("window");
  return static_cast<std::int32_t>(long_of(params[qv_sig::FifoWindowBufferStep::P_status]));
}

const char* const kSteps[] = {qv_generated::kEmitIri, qv_generated::kRecordIri,
                              qv_generated::kHeavyIri, qv_generated::kTeamIri,
                              qv_generated::kFifoWindowBufferStepIri};

}  // namespace

QV_PLUGIN_EXPORT std::uint64_t qv_list_steps(const char* const** out) {
  *out = kSteps;
  return sizeof kSteps / sizeof kSteps[0];
}

// Heavy and Team have no validate entry, so the record holds no "validate" line for them. Each
// template instance must go with the hash of the same step, since the hash and the parameter
// positions belong to one signature.
QV_PLUGIN_EXPORT std::int32_t qv_resolve_step(const char* iri, qv::StepVTable* out) {
  using namespace qv_generated;
  if (std::strcmp(iri, kEmitIri) == 0)
    *out = qv::StepVTable{nullptr, kEmitSigHash, emit, validate<qv_sig::Emit>};
  else if (std::strcmp(iri, kRecordIri) == 0)
    *out = qv::StepVTable{nullptr, kRecordSigHash, pass<qv_sig::Record>, validate<qv_sig::Record>};
  else if (std::strcmp(iri, kHeavyIri) == 0)
    *out = qv::StepVTable{nullptr, kHeavySigHash, pass<qv_sig::Heavy>, nullptr};
  else if (std::strcmp(iri, kTeamIri) == 0)
    *out = qv::StepVTable{nullptr, kTeamSigHash, pass<qv_sig::Team>, nullptr};
  else if (std::strcmp(iri, kFifoWindowBufferStepIri) == 0)
    *out = qv::StepVTable{nullptr, kFifoWindowBufferStepSigHash, window, nullptr};
  else
    return 1;
  return 0;
}
