// The plugin interface records are shared with separately built libraries:
// every size and offset is part of the contract.

#include "qv/step_plugin.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace qv {
namespace {

// The offset and size are measured by the compiler of this build, the expected ones are fixed
// literals. As run-time rows, all mismatched fields show up in a single run instead of stopping at
// the first.
struct FieldCase {
  const char* field;
  std::size_t offset;
  std::size_t size;
  std::size_t expected_offset;
  std::size_t expected_size;
};

// The numbers assume 8-byte data and function pointers. In each record a field starts where the
// one before it ends: Payload.padding covers bytes 4 to 7, so that data lands on 8 with no hidden
// gap. Changing an expected number means that libraries built against the old layout read the
// wrong bytes.
const FieldCase kFieldCases[] = {
    {"Payload.storage_kind", offsetof(Payload, storage_kind), sizeof(Payload::storage_kind), 0, 4},
    {"Payload.padding", offsetof(Payload, padding), sizeof(Payload::padding), 4, 4},
    {"Payload.data", offsetof(Payload, data), sizeof(Payload::data), 8, 8},
    {"Payload.size", offsetof(Payload, size), sizeof(Payload::size), 16, 8},

    {"StepVTable.reserved", offsetof(StepVTable, reserved), sizeof(StepVTable::reserved), 0, 8},
    {"StepVTable.sig", offsetof(StepVTable, sig), sizeof(StepVTable::sig), 8, 8},
    {"StepVTable.call", offsetof(StepVTable, call), sizeof(StepVTable::call), 16, 8},
    {"StepVTable.validate", offsetof(StepVTable, validate), sizeof(StepVTable::validate), 24, 8},

    {"StepContext.allocator", offsetof(StepContext, allocator), sizeof(StepContext::allocator), 0,
     8},
    {"StepContext.thread_info", offsetof(StepContext, thread_info),
     sizeof(StepContext::thread_info), 8, 8},

    {"PayloadAllocator.alloc", offsetof(PayloadAllocator, alloc), sizeof(PayloadAllocator::alloc),
     0, 8},
    {"PayloadAllocator.release", offsetof(PayloadAllocator, release),
     sizeof(PayloadAllocator::release), 8, 8},
    {"PayloadAllocator.user", offsetof(PayloadAllocator, user), sizeof(PayloadAllocator::user), 16,
     8},

    {"StepThreadInfo.version", offsetof(StepThreadInfo, version), sizeof(StepThreadInfo::version),
     0, 4},
    {"StepThreadInfo.deterministic", offsetof(StepThreadInfo, deterministic),
     sizeof(StepThreadInfo::deterministic), 4, 4},
    {"StepThreadInfo.threads", offsetof(StepThreadInfo, threads), sizeof(StepThreadInfo::threads),
     8, 4},
    {"StepThreadInfo.reserved", offsetof(StepThreadInfo, reserved),
     sizeof(StepThreadInfo::reserved), 12, 4},

    {"DiagnosticList.items", offsetof(DiagnosticList, items), sizeof(DiagnosticList::items), 0, 8},
    {"DiagnosticList.count", offsetof(DiagnosticList, count), sizeof(DiagnosticList::count), 8, 8},
    {"DiagnosticList.capacity", offsetof(DiagnosticList, capacity),
     sizeof(DiagnosticList::capacity), 16, 8},
    {"DiagnosticList.allocator", offsetof(DiagnosticList, allocator),
     sizeof(DiagnosticList::allocator), 24, 8},

    {"Diagnostic.severity", offsetof(Diagnostic, severity), sizeof(Diagnostic::severity), 0, 4},
    {"Diagnostic.padding", offsetof(Diagnostic, padding), sizeof(Diagnostic::padding), 4, 4},
    {"Diagnostic.message", offsetof(Diagnostic, message), sizeof(Diagnostic::message), 8, 8},
    {"Diagnostic.reserved0", offsetof(Diagnostic, reserved0), sizeof(Diagnostic::reserved0), 16, 8},
    {"Diagnostic.reserved1", offsetof(Diagnostic, reserved1), sizeof(Diagnostic::reserved1), 24, 8},
};

TEST(StepPluginAbi, FieldOffsetsAndSizes) {
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.offset, c.expected_offset);
    EXPECT_EQ(c.size, c.expected_size);
  }
}

// Standard layout is needed for offsetof to be supported unconditionally and for the fields to lie
// in memory in declaration order.
struct RecordCase {
  const char* record;
  std::size_t size;
  std::size_t expected_size;
  bool standard_layout;
};

// Each size equals the end of the last field, for example 24 + 8 = 32 for Diagnostic, so there is
// no tail padding. A field added at the end leaves the offsets above intact and is caught only
// here. Size is also the stride of the Payload and Diagnostic arrays that cross the boundary.
const RecordCase kRecordCases[] = {
    {"Payload", sizeof(Payload), 24, std::is_standard_layout_v<Payload>},
    {"StepVTable", sizeof(StepVTable), 32, std::is_standard_layout_v<StepVTable>},
    {"StepContext", sizeof(StepContext), 16, std::is_standard_layout_v<StepContext>},
    {"PayloadAllocator", sizeof(PayloadAllocator), 24, std::is_standard_layout_v<PayloadAllocator>},
    {"StepThreadInfo", sizeof(StepThreadInfo), 16, std::is_standard_layout_v<StepThreadInfo>},
    {"DiagnosticList", sizeof(DiagnosticList), 32, std::is_standard_layout_v<DiagnosticList>},
    {"Diagnostic", sizeof(Diagnostic), 32, std::is_standard_layout_v<Diagnostic>},
};

TEST(StepPluginAbi, RecordSizes) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(c.size, c.expected_size);
    EXPECT_TRUE(c.standard_layout);
  }
}

// The field types fix signedness and width, which offsets alone do not.
TEST(StepPluginAbi, FieldTypes) {
  // A mismatch here stops compilation rather than failing a run. Swapping std::int32_t for
  // std::uint32_t, for instance, would keep all offsets and sizes in the tables.
  static_assert(std::is_same_v<decltype(Payload::storage_kind), std::int32_t>);
  static_assert(std::is_same_v<decltype(Payload::size), std::uint64_t>);
  static_assert(std::is_same_v<decltype(StepThreadInfo::threads), std::uint32_t>);
  static_assert(std::is_same_v<decltype(DiagnosticList::count), std::uint64_t>);
  static_assert(std::is_same_v<decltype(DiagnosticList::capacity), std::uint64_t>);
  static_assert(std::is_same_v<decltype(Diagnostic::severity), std::int32_t>);
  static_assert(std::is_same_v<decltype(Diagnostic::message), const char*>);
  static_assert(std::is_same_v<decltype(StepVTable::sig), const char*>);
  // The caller passes the address of its table pointer and the plugin points it at its own array,
  // which explains the three levels; the count is the return value.
  static_assert(std::is_same_v<ListStepsFn, std::uint64_t (*)(const char* const**)>);
  static_assert(std::is_same_v<ResolveStepFn, std::int32_t (*)(const char*, StepVTable*)>);
  // Parameters, inputs and outputs each travel as an array followed by its 64-bit count. The order
  // matters, because several neighbouring arguments share a type and swapped ones would still
  // compile in a plugin.
  static_assert(
      std::is_same_v<StepCallFn,
                     std::int32_t (*)(StepContext*, const Payload*, std::uint64_t, const Payload*,
                                      std::uint64_t, Payload*, std::uint64_t)>);
  // Validation takes the same parameter and input pairs as a call, but a diagnostic list in place
  // of the outputs.
  static_assert(std::is_same_v<StepValidateFn,
                               std::int32_t (*)(StepContext*, const Payload*, std::uint64_t,
                                                const Payload*, std::uint64_t, DiagnosticList*)>);
  // The second argument is the allocator's own user pointer, which callers hand back with each
  // request.
  static_assert(std::is_same_v<AllocFn, void* (*)(std::uint64_t, void*)>);
  // Nothing is left to check at run time: the test has passed once the file compiles.
  SUCCEED();
}

// The kinds are stored as plain integers in Payload::storage_kind, so the enum must be as wide as
// that field and its values must not move. If 3 and 4 were swapped, an 8-byte integer from an
// older plugin would be read as a double without a size error.
TEST(StepPluginAbi, StorageKindValues) {
  static_assert(sizeof(QvStorageKind) == 4);
  EXPECT_EQ(QV_STORAGE_NONE, 0);
  EXPECT_EQ(QV_STORAGE_BOOL, 2);
  EXPECT_EQ(QV_STORAGE_I64, 3);
  EXPECT_EQ(QV_STORAGE_F64, 4);
  EXPECT_EQ(QV_STORAGE_STRING, 5);
  EXPECT_EQ(QV_STORAGE_JSON, 6);
  EXPECT_EQ(QV_STORAGE_VECTOR_F64, 7);
  // This value goes into Diagnostic::severity, so it is fixed for the same reason as the kinds.
  EXPECT_EQ(kDiagnosticError, 2);
}

// The constants must spell the functions that plugins define, as the test plugins do with
// qv_list_steps and qv_resolve_step. Renaming a constant alone would still compile. The
// std::string wrappers compare the characters, not the pointers.
TEST(StepPluginAbi, ExportNames) {
  EXPECT_EQ(std::string(kListStepsExport), "qv_list_steps");
  EXPECT_EQ(std::string(kResolveStepExport), "qv_resolve_step");
}

}  // namespace
}  // namespace qv
