// The helpers both built-in steps share: lookups, payload text, output and
// diagnostic writing, and the failure line.

#include "builtins/builtin_support.h"

#include <gtest/gtest.h>

#include "builtins/builtins_support.h"

namespace qv::test {
namespace {

using builtins::find_parameter_index;
using builtins::find_port_by_name;
using builtins::payload_text;
using builtins::write_output_payload;

// "Nodes" at index 1 differs in case, so "nodes" resolves to 2, the first of the two equal keys at
// 2 and 3. A mere prefix ("node") and an empty key both give -1.
TEST(FindParameterIndex, ExactKeyFirstMatch) {
  NodeBuilder b("n", "basic-io/OpcuaReaderStep");
  b.param("endpoint", "a").param("Nodes", "b").param("nodes", "c").param("nodes", "d");
  EXPECT_EQ(find_parameter_index(b.node, "endpoint"), 0);
  EXPECT_EQ(find_parameter_index(b.node, "nodes"), 2);
  EXPECT_EQ(find_parameter_index(b.node, "node"), -1);
  EXPECT_EQ(find_parameter_index(b.node, ""), -1);
}

// The keys become one port each, in order, and the index is the expected position in that list,
// with -1 for no match.
struct PortCase {
  std::vector<std::string> keys;
  const char* name;
  std::int32_t index;
};

// A port matches when its key equals the name or when the name is the whole part after the key's
// '#' or '/'. The match is case-sensitive and not by prefix, so neither "database" nor "Data"
// answers to "data".
const PortCase kPortCases[] = {
    {{"https://w3id.org/qv/qv#data"}, "data", 0},
    {{"urn:x/status_port"}, "status_port", 0},
    {{"data"}, "data", 0},
    {{"https://w3id.org/qv/qv#other", "https://w3id.org/qv/qv#data"}, "data", 1},
    // Each port is tested both ways before the next one.
    {{"urn:a#data", "data"}, "data", 0},
    {{"https://w3id.org/qv/qv#data"}, "https://w3id.org/qv/qv#data", 0},
    {{"https://w3id.org/qv/qv#database"}, "data", -1},
    {{"https://w3id.org/qv/qv#Data"}, "data", -1},
    {{}, "data", -1},
};

TEST(FindPortByName, Cases) {
  for (const PortCase& c : kPortCases) {
    // Calling front() on an empty vector is undefined, so the case without ports gets a fixed
    // label.
    SCOPED_TRACE(c.keys.empty() ? std::string("(none)") : c.keys.front());
    std::vector<catalog::PortDescriptor> ports;
    for (const std::string& key : c.keys) {
      catalog::PortDescriptor port;
      // Both fields get the same text, so the expected index holds whichever of them the lookup
      // reads.
      port.iri = key;
      port.key = key;
      ports.push_back(port);
    }
    EXPECT_EQ(find_port_by_name(ports, c.name), c.index);
  }
}

TEST(PayloadText, AbsentNullOrEmptyGiveEmptyText) {
  const char bytes[] = "abc";
  const Payload with_data{QV_STORAGE_STRING, 0, bytes, 3};
  // This payload claims three bytes at a null address, so the pointer has to be checked as well as
  // the size.
  const Payload null_data{QV_STORAGE_STRING, 0, nullptr, 3};
  const Payload zero_size{QV_STORAGE_STRING, 0, bytes, 0};
  EXPECT_EQ(payload_text(&with_data), "abc");
  EXPECT_EQ(payload_text(&null_data), "");
  EXPECT_EQ(payload_text(&zero_size), "");
  EXPECT_EQ(payload_text(nullptr), "");
}

TEST(WriteOutputPayload, CopiesIntoAllocatorMemory) {
  TestAllocator memory;
  StepContext context = memory.context();
  std::string text = "{\"a\":1}";
  Payload slot{};
  ASSERT_EQ(write_output_payload(&context, &slot, QV_STORAGE_JSON, text.data(), text.size()), 0);
  EXPECT_EQ(memory.calls, 1);
  EXPECT_EQ(slot.storage_kind, QV_STORAGE_JSON);
  EXPECT_NE(slot.data, static_cast<const void*>(text.data()));
  // Changing the source after the write shows that the slot does not look at the caller's buffer.
  text[0] = 'X';  // the slot holds a copy
  EXPECT_EQ(written_text(slot), "{\"a\":1}");
}

TEST(WriteOutputPayload, SizeZeroSucceedsWithoutCallingTheAllocator) {
  TestAllocator memory;
  StepContext context = memory.context();
  const char stale[] = "stale";
  // The slot starts with a non-null pointer and size 5, so the null and zero checked below can
  // only come from the call clearing what was there.
  Payload slot{0, 0, stale, 5};
  ASSERT_EQ(write_output_payload(&context, &slot, QV_STORAGE_STRING, "", 0), 0);
  EXPECT_EQ(memory.calls, 0);
  EXPECT_EQ(slot.storage_kind, QV_STORAGE_STRING);
  EXPECT_EQ(slot.data, nullptr);
  EXPECT_EQ(slot.size, 0u);
}

// The calls take away one thing at a time: the slot, the context, the allocator, its alloc
// function and finally the memory. Each must return 1.
TEST(WriteOutputPayload, MissingPiecesOrMemoryFail) {
  TestAllocator memory;
  StepContext context = memory.context();
  Payload slot{};
  EXPECT_EQ(write_output_payload(&context, nullptr, QV_STORAGE_STRING, "x", 1), 1);
  EXPECT_EQ(write_output_payload(nullptr, &slot, QV_STORAGE_STRING, "x", 1), 1);
  StepContext no_allocator{nullptr, nullptr};
  EXPECT_EQ(write_output_payload(&no_allocator, &slot, QV_STORAGE_STRING, "x", 1), 1);
  PayloadAllocator no_alloc{nullptr, nullptr, &memory};
  StepContext no_alloc_context{&no_alloc, nullptr};
  EXPECT_EQ(write_output_payload(&no_alloc_context, &slot, QV_STORAGE_STRING, "x", 1), 1);
  // Set last, so none of the failures above can be put down to an allocator that ran out of
  // memory.
  memory.fail = true;
  EXPECT_EQ(write_output_payload(&context, &slot, QV_STORAGE_STRING, "x", 1), 1);
}

// The list starts with no capacity, so the first append makes room for 4 entries and the fifth
// doubles that to 8. The five messages must survive the move in order.
TEST(AppendErrorDiagnostic, GrowsFromFourByDoublingAndCopiesMessages) {
  TestAllocator memory;
  DiagnosticList list = memory.diagnostics();
  std::string message = "first";
  builtins::append_error_diagnostic(&list, message);
  // The entry must still read "first" after this, which shows that the message text was copied and
  // not referenced.
  message = "changed";
  EXPECT_EQ(list.capacity, 4u);
  for (int i = 2; i <= 5; ++i) builtins::append_error_diagnostic(&list, "m" + std::to_string(i));
  EXPECT_EQ(list.capacity, 8u);
  ASSERT_EQ(list.count, 5u);
  EXPECT_EQ(messages_of(list), (std::vector<std::string>{"first", "m2", "m3", "m4", "m5"}));
  for (std::uint64_t i = 0; i < list.count; ++i) {
    EXPECT_EQ(list.items[i].severity, 2);
    EXPECT_EQ(list.items[i].reserved0, nullptr);
    EXPECT_EQ(list.items[i].reserved1, nullptr);
  }
}

TEST(AppendErrorDiagnostic, AbsentListOrAllocatorOrMemoryAppendsNothing) {
  builtins::append_error_diagnostic(nullptr, "ignored");
  // A list without an allocator cannot grow, so the append has to return with the count still 0.
  DiagnosticList no_allocator{nullptr, 0, 0, nullptr};
  builtins::append_error_diagnostic(&no_allocator, "ignored");
  EXPECT_EQ(no_allocator.count, 0u);
  TestAllocator memory;
  memory.fail = true;
  DiagnosticList list = memory.diagnostics();
  // When no memory can be had the message is lost, and the count must not rise for an entry that
  // was never stored.
  builtins::append_error_diagnostic(&list, "dropped");
  EXPECT_EQ(list.count, 0u);
}

TEST(ReportBuiltinFailure, WritesOneLineAndReturnsTheCode) {
  NodeBuilder b("sink-1", "basic-sinks/TessaryParquetSinkStep");
  // The capture has to start before the calls, since it holds just what is written to standard
  // error after this point.
  testing::internal::CaptureStderr();
  // The code passed in comes back unchanged, 2 and then 1, which lets a caller report and return
  // in one statement.
  EXPECT_EQ(builtins::report_builtin_failure(b.node, 2, "something broke"), 2);
  EXPECT_EQ(builtins::report_builtin_failure(b.node, 1, "again"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qv_pipeline_engine built-in step failure [sink-1]: something broke\n"
            "qv_pipeline_engine built-in step failure [sink-1]: again\n");
}

}  // namespace
}  // namespace qv::test
