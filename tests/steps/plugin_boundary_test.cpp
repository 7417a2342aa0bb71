// The built standard step plugin at its binary boundary, loaded in this
// process: what it lists and resolves, and how each step meets payloads of a
// kind its catalog does not promise (which a typed pipeline never delivers,
// so the engine cannot show them) and parameters its validation refuses.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/library.h"
#include "qv/step_plugin.h"
#include "qv_standard_steps_sig.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

const std::string kPluginPath = std::string(QV_STANDARD_PLUGIN_DIR) + "/qv_standard_steps" QV_LIB;

// Blocks owned by the test, like the engine's per-iteration storage.
struct Storage {
  // The vector may grow and move its elements, but the blocks themselves stay where they are, so
  // pointers already given to a step remain valid.
  std::vector<std::unique_ptr<std::byte[]>> blocks;
  // The allocator carries the address of this Storage, so the object must stay in place: one moved
  // elsewhere would still allocate into the old one.
  PayloadAllocator allocator{&Storage::alloc, &Storage::release, this};

  static void* alloc(std::uint64_t size, void* user) {
    if (size == 0 || user == nullptr) return nullptr;
    auto& blocks = static_cast<Storage*>(user)->blocks;
    blocks.push_back(std::make_unique<std::byte[]>(size));
    return blocks.back().get();
  }
  // Releasing does nothing; the blocks go when the Storage goes. Outputs can thus be read after
  // the call, as long as the Storage is still there.
  static void release(void*, void*) {}
};

struct Plugin {
  platform::Library library;
  ListStepsFn list = nullptr;
  ResolveStepFn resolve = nullptr;
};

// The library is loaded on the first call and shared by the tests, with no close here. If it can't
// be opened, the function pointers stay null, which is why the tests assert on list or resolve
// before they use them.
Plugin& plugin() {
  static Plugin loaded = [] {
    Plugin p;
    auto library = platform::open_library(kPluginPath);
    if (!library) return p;
    p.library = *library;
    p.list = reinterpret_cast<ListStepsFn>(platform::find_symbol(p.library, kListStepsExport));
    p.resolve =
        reinterpret_cast<ResolveStepFn>(platform::find_symbol(p.library, kResolveStepExport));
    return p;
  }();
  return loaded;
}

// An EXPECT is used because ASSERT can't leave a function that returns a value. A failed lookup is
// recorded and the caller goes on with whatever the table holds, which starts out zeroed. The
// resolve pointer itself must already be known not to be null.
StepVTable resolve(const char* iri) {
  StepVTable table{};
  EXPECT_EQ(plugin().resolve(iri, &table), 0) << iri;
  return table;
}

// One node of a step as the engine runs it: the state its extension asks
// for is made with the node's parameters, every call gets it in its frame,
// and it is freed when the node goes.
struct StepNode {
  StepVTable table;
  // The vector is the node's own, but its payloads point to values held elsewhere. Those values
  // must outlive the node, because the parameters are passed again with each call.
  std::vector<Payload> parameters;
  const StepExtension* extension = nullptr;
  void* state = nullptr;
  // Kept apart from the state pointer so that the destructor goes by the result of create_state,
  // not by whether the pointer is null.
  bool made = false;

  StepNode(const char* iri, std::vector<Payload> parameters_in)
      : table(resolve(iri)), parameters(std::move(parameters_in)) {
    extension = static_cast<const StepExtension*>(table.reserved);
    // A step without an extension, or without create_state, is stateless: state stays null, made
    // stays false, and the destructor has nothing to free.
    if (extension == nullptr || extension->create_state == nullptr) return;
    const char* failure = nullptr;
    // Zero means success. The plugin may give its reason through failure, which is preset to null
    // so that the message below can tell when none was given.
    made = extension->create_state("node", parameters.data(), parameters.size(), &state,
                                   &failure) == 0;
    EXPECT_TRUE(made) << (failure != nullptr ? failure : "no reason");
  }
  // A copy would hold the same state pointer, and the two destructors would free it twice.
  StepNode(const StepNode&) = delete;
  StepNode& operator=(const StepNode&) = delete;
  ~StepNode() {
    if (made && extension->destroy_state != nullptr) extension->destroy_state(state);
  }

  std::int32_t call(PayloadAllocator& allocator, const Payload* inputs, std::uint64_t input_count,
                    Payload* outputs, std::uint64_t output_count) {
    StepThreadInfo info{1, 0, 1, 0};
    // The step is handed the address of the context inside this frame, and the node's state
    // travels in the same frame. The size and version describe the frame's layout to the plugin.
    CallFrame frame{StepContext{&allocator, &info}, sizeof(CallFrame), kStepExtensionVersion, state,
                    nullptr};
    return table.call(&frame.context, parameters.data(), parameters.size(), inputs, input_count,
                      outputs, output_count);
  }
};

// The payload stores the address of the value, not a copy, so the value must outlive the payload.
// That is why the case tables use the constants below instead of literals for their numbers.
template <typename T>
Payload value_payload(std::int32_t kind, const T& value) {
  return Payload{kind, 0, &value, sizeof value};
}

// The size leaves out the terminating zero, so a reader has to go by the size and not look for an
// end mark.
Payload text_payload(std::int32_t kind, const std::string& text) {
  return Payload{kind, 0, text.data(), text.size()};
}

// These have static storage because the case tables return payloads that point to them, and those
// are used after the function that built them has returned.
const double kOne = 1.0;
const std::int64_t kThree = 3;
const std::int64_t kZero = 0;
const unsigned char kTrue = 1;
const std::string kMember = "t";
const std::string kAbove = "above";
const std::string kSideways = "sideways";
const std::string kEmpty;
const std::string kReading = R"({"t":{"value":2.5,"statusCode":"Good"}})";
// The array holds two whole doubles, 16 bytes. The ragged case passes it with a size of 12, one
// and a half doubles, so the bytes named are all there and only the length is wrong.
const double kTwelveBytes[2] = {1, 2};

struct CallCase {
  const char* name;
  const char* iri;
  std::vector<Payload> parameters;
  Payload input;
  std::int32_t status;
  // The whole text expected on stderr, newline included; empty when the call is to succeed without
  // a word.
  std::string err;
};

std::vector<CallCase> call_cases() {
  using namespace qv_generated;
  // A zeroed payload has kind 0 and no data, which the steps report as "nothing".
  const Payload none{};
  return {
      {"json from a double",
       kJsonScalarToDoubleStepIri,
       {text_payload(QV_STORAGE_STRING, kMember)},
       value_payload(QV_STORAGE_F64, kOne),
       1,
       "JsonScalarToDoubleStep: input 'data' expected JSON (kind 6) or STRING (kind 5), got F64 "
       "(kind 4)\n"},
      {"json from nothing",
       kJsonScalarToDoubleStepIri,
       {text_payload(QV_STORAGE_STRING, kMember)},
       none,
       1,
       "JsonScalarToDoubleStep: input 'data' expected JSON (kind 6) or STRING (kind 5), got "
       "nothing (kind 0)\n"},
      {"json from empty text",
       kJsonScalarToDoubleStepIri,
       {text_payload(QV_STORAGE_STRING, kMember)},
       text_payload(QV_STORAGE_JSON, ""),
       1,
       "JsonScalarToDoubleStep: input 'data' is empty\n"},
      {"json held in a string",
       kJsonScalarToDoubleStepIri,
       {text_payload(QV_STORAGE_STRING, kMember)},
       text_payload(QV_STORAGE_STRING, kReading),
       0,
       ""},
      {"window from json",
       kFifoWindowBufferStepIri,
       {value_payload(QV_STORAGE_I64, kThree)},
       text_payload(QV_STORAGE_JSON, kReading),
       1,
       "FifoWindowBufferStep: input 'value' expected a double, F64 (kind 4), got JSON (kind 6) of "
       "39 bytes\n"},
      {"window from nothing",
       kFifoWindowBufferStepIri,
       {value_payload(QV_STORAGE_I64, kThree)},
       none,
       1,
       "FifoWindowBufferStep: input 'value' expected a double, F64 (kind 4), got nothing (kind 0) "
       "of 0 bytes\n"},
      {"statistics from a double",
       kWindowStatisticsStepIri,
       {},
       value_payload(QV_STORAGE_F64, kOne),
       1,
       "WindowStatisticsStep: input 'window' expected VECTOR_F64 (kind 7), got F64 (kind 4)\n"},
      {"statistics from a ragged vector",
       kWindowStatisticsStepIri,
       {},
       Payload{QV_STORAGE_VECTOR_F64, 0, kTwelveBytes, 12},
       1,
       "WindowStatisticsStep: input 'window' has 12 bytes, not a whole number of doubles\n"},
      {"threshold from a boolean",
       kThresholdCheckStepIri,
       {text_payload(QV_STORAGE_STRING, kAbove), value_payload(QV_STORAGE_F64, kOne)},
       value_payload(QV_STORAGE_BOOL, kTrue),
       1,
       "ThresholdCheckStep: input 'value' expected a double, F64 (kind 4), got BOOL (kind 2) of 1 "
       "bytes\n"},
  };
}

TEST(StandardPlugin, ListsItsSteps) {
  ASSERT_NE(plugin().list, nullptr) << kPluginPath;
  const char* const* iris = nullptr;
  const std::uint64_t count = plugin().list(&iris);
  std::set<std::string> listed(iris, iris + count);
  // The set makes the order of the list irrelevant, but its contents must match exactly: a step
  // added to the plugin has to be added here too.
  EXPECT_EQ(listed,
            (std::set<std::string>{
                qv_generated::kJsonScalarToDoubleStepIri, qv_generated::kFifoWindowBufferStepIri,
                qv_generated::kWindowStatisticsStepIri, qv_generated::kThresholdCheckStepIri,
                qv_generated::kNumberToRowStepIri, qv_generated::kOpcuaSamplesToRowsStepIri}));
  for (const std::string& iri : listed) {
    StepVTable table = resolve(iri.c_str());
    EXPECT_NE(table.sig, nullptr);
    EXPECT_NE(table.call, nullptr);
  }
}

TEST(StandardPlugin, LeavesTheBuiltInStepsToTheEngine) {
  ASSERT_NE(plugin().resolve, nullptr) << kPluginPath;
  // Two steps are known to the generated header but not provided by this plugin, and the third IRI
  // names no step. For all three resolve must answer with something other than 0.
  for (const char* iri : {qv_generated::kOpcuaReaderStepIri,
                          qv_generated::kTessaryParquetSinkStepIri, "https://w3id.org/qv/qv#x"}) {
    StepVTable table{};
    EXPECT_NE(plugin().resolve(iri, &table), 0) << iri;
  }
}

TEST(StandardPlugin, RefusesInputsOfTheWrongKind) {
  ASSERT_NE(plugin().resolve, nullptr) << kPluginPath;
  for (const CallCase& c : call_cases()) {
    SCOPED_TRACE(c.name);
    // Making the node before the capture starts keeps anything printed during creation out of the
    // compared text. A new node per case also means that no window is carried from one case to the
    // next.
    StepNode node(c.iri, c.parameters);
    Storage storage;
    std::vector<Payload> outputs(8);
    testing::internal::CaptureStderr();
    const std::int32_t status =
        node.call(storage.allocator, &c.input, 1, outputs.data(), outputs.size());
    // Fetching the text also ends the capture, so it comes before the status check, whose own
    // failure output should reach the terminal.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(status, c.status);
  }
}

struct ValidateCase {
  const char* name;
  const char* iri;
  std::vector<Payload> parameters;
  const char* message;  // empty: no diagnostic
};

std::vector<ValidateCase> validate_cases() {
  using namespace qv_generated;
  const Payload none{};
  // An absent value and an absent parameter are different cases: "threshold missing" passes two
  // parameters with the second one empty and is told about its kind, while "too few parameters"
  // passes just one and is told about the count.
  return {
      {"member text", kJsonScalarToDoubleStepIri, {text_payload(QV_STORAGE_STRING, kMember)}, ""},
      {"member as json",
       kJsonScalarToDoubleStepIri,
       {text_payload(QV_STORAGE_JSON, kReading)},
       "JsonScalarToDoubleStep: parameter 'member' must be a string, got JSON (kind 6)"},
      {"window of three", kFifoWindowBufferStepIri, {value_payload(QV_STORAGE_I64, kThree)}, ""},
      {"window of zero",
       kFifoWindowBufferStepIri,
       {value_payload(QV_STORAGE_I64, kZero)},
       "FifoWindowBufferStep: parameter 'size' must be between 1 and 1000000, got 0"},
      {"window size as double",
       kFifoWindowBufferStepIri,
       {value_payload(QV_STORAGE_F64, kOne)},
       "FifoWindowBufferStep: parameter 'size' expected an integer, I64 (kind 3), got F64 (kind 4) "
       "of 8 bytes"},
      {"threshold above",
       kThresholdCheckStepIri,
       {text_payload(QV_STORAGE_STRING, kAbove), value_payload(QV_STORAGE_F64, kOne)},
       ""},
      {"threshold sideways",
       kThresholdCheckStepIri,
       {text_payload(QV_STORAGE_STRING, kSideways), value_payload(QV_STORAGE_F64, kOne)},
       "ThresholdCheckStep: parameter 'direction' must be \"above\" or \"below\", got "
       "\"sideways\""},
      {"threshold missing",
       kThresholdCheckStepIri,
       {text_payload(QV_STORAGE_STRING, kAbove), none},
       "ThresholdCheckStep: parameter 'threshold' expected a double, F64 (kind 4), got nothing "
       "(kind 0) of 0 bytes"},
      {"row name", kNumberToRowStepIri, {text_payload(QV_STORAGE_STRING, kMember)}, ""},
      {"empty row name",
       kNumberToRowStepIri,
       {text_payload(QV_STORAGE_STRING, kEmpty)},
       "NumberToRowStep: parameter 'name' must not be empty"},
      {"row name as json",
       kNumberToRowStepIri,
       {text_payload(QV_STORAGE_JSON, kReading)},
       "NumberToRowStep: parameter 'name' must be a string, got JSON (kind 6)"},
      {"too few parameters",
       kThresholdCheckStepIri,
       {text_payload(QV_STORAGE_STRING, kAbove)},
       "ThresholdCheckStep: fewer parameters than its catalog"},
  };
}

TEST(StandardPlugin, ValidationReportsUnusableParameters) {
  ASSERT_NE(plugin().resolve, nullptr) << kPluginPath;
  for (const ValidateCase& c : validate_cases()) {
    SCOPED_TRACE(c.name);
    StepVTable table = resolve(c.iri);
    ASSERT_NE(table.validate, nullptr);
    Storage storage;
    // Here the context stands alone, without thread information and without a surrounding call
    // frame, so validate can't rely on a node's state.
    StepContext context{&storage.allocator, nullptr};
    // The list starts empty and brings the allocator along, so that the plugin can make room for
    // its diagnostics. Storage must live until the messages have been compared.
    DiagnosticList list{nullptr, 0, 0, &storage.allocator};
    const Payload inputs[1]{};
    // The return value is 0 for bad parameters too: it says that validation ran, and the verdict
    // is in the list.
    ASSERT_EQ(table.validate(&context, c.parameters.data(), c.parameters.size(), inputs, 1, &list),
              0);
    if (std::string(c.message).empty()) {
      EXPECT_EQ(list.count, 0u);
      continue;
    }
    // Exactly one diagnostic is required before the first item is read; with an empty list there
    // would be no item to read.
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0].severity, kDiagnosticError);
    EXPECT_STREQ(list.items[0].message, c.message);
  }
}

// What a call of the entry point writes into its outputs.
struct Called {
  // The value before any call, distinct from the 0, 1 and 2 that the tests expect.
  std::int32_t status = -1;
  std::vector<Payload> outputs;
};

// The outputs point into storage, so the caller must keep it alive while reading them. Taking the
// node by reference lets several calls share one state.
Called call(Storage& storage, StepNode& node, const Payload& input, std::size_t output_count) {
  Called called;
  called.outputs.resize(output_count);
  called.status =
      node.call(storage.allocator, &input, 1, called.outputs.data(), called.outputs.size());
  return called;
}

// The node lives for this one call, so a step with state starts afresh each time; use the overload
// above to follow a window over several calls. The outputs remain readable afterwards because
// their data is in storage, not in the node.
Called call(Storage& storage, const char* iri, const std::vector<Payload>& parameters,
            const Payload& input, std::size_t output_count) {
  StepNode node(iri, parameters);
  return call(storage, node, input, output_count);
}

std::string text_of(const Payload& payload) {
  return std::string(static_cast<const char*>(payload.data), payload.size);
}

TEST(StandardPlugin, WindowIsAVectorOfDoublesOldestFirst) {
  ASSERT_NE(plugin().resolve, nullptr) << kPluginPath;
  Storage storage;
  // The window is the node's state: one node, one window.
  StepNode node(qv_generated::kFifoWindowBufferStepIri, {value_payload(QV_STORAGE_I64, kThree)});
  std::vector<std::int32_t> statuses;
  Called last;
  // With size 3, the values 1 and 2 leave the window unfilled and give status 2, no output yet.
  // The 3 fills it, status 0, and the 4 pushes out the 1, which leaves 2, 3, 4.
  for (double v : {1.0, 2.0, 3.0, 4.0}) {
    last = call(storage, node, value_payload(QV_STORAGE_F64, v),
                qv_sig::FifoWindowBufferStep::kOutputCount);
    statuses.push_back(last.status);
  }
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{2, 2, 0, 0}));
  const Payload& window = last.outputs[qv_sig::FifoWindowBufferStep::O_window];
  EXPECT_EQ(window.storage_kind, QV_STORAGE_VECTOR_F64);
  // The size has to be right before the copy below, which reads exactly three doubles from the
  // payload.
  ASSERT_EQ(window.size, 3 * sizeof(double));
  double values[3];
  std::memcpy(values, window.data, sizeof values);
  EXPECT_EQ(std::vector<double>(values, values + 3), (std::vector<double>{2, 3, 4}));
}

TEST(StandardPlugin, WindowDeclaresItsExtensionAndEachNodeKeepsItsOwnWindow) {
  ASSERT_NE(plugin().resolve, nullptr) << kPluginPath;
  const StepVTable table = resolve(qv_generated::kFifoWindowBufferStepIri);
  const auto* extension = static_cast<const StepExtension*>(table.reserved);
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(extension->size, sizeof(StepExtension));
  EXPECT_EQ(extension->version, kStepExtensionVersion);
  // The flag announces in advance that a call may end without output, as this step does with
  // status 2 until its window is full.
  EXPECT_EQ(extension->flags, kStepMayHaveNoOutput);

  Storage storage;
  // A named variable, because both nodes keep a payload that points to it for as long as they
  // live.
  const std::int64_t two = 2;
  StepNode a(qv_generated::kFifoWindowBufferStepIri, {value_payload(QV_STORAGE_I64, two)});
  StepNode b(qv_generated::kFifoWindowBufferStepIri, {value_payload(QV_STORAGE_I64, two)});
  const std::size_t outputs = qv_sig::FifoWindowBufferStep::kOutputCount;
  // Node a takes one value, b one value, then a its second, which fills a window of two. If the
  // nodes shared a window, b's call would already have filled it and returned 0 instead of 2.
  EXPECT_EQ(call(storage, a, value_payload(QV_STORAGE_F64, kOne), outputs).status, 2);
  EXPECT_EQ(call(storage, b, value_payload(QV_STORAGE_F64, kOne), outputs).status, 2);
  EXPECT_EQ(call(storage, a, value_payload(QV_STORAGE_F64, kOne), outputs).status, 0);

  // A size validation refuses cannot make a window either; the reason is given.
  void* state = nullptr;
  const char* failure = nullptr;
  const Payload zero = value_payload(QV_STORAGE_I64, kZero);
  // create_state is called directly, without validate before it, so it must check the size by
  // itself. It returns nonzero and gives a shorter reason than the validation message.
  EXPECT_NE(extension->create_state("w", &zero, 1, &state, &failure), 0);
  EXPECT_STREQ(failure, "FifoWindowBufferStep: unusable parameter 'size'");
}

TEST(StandardPlugin, ThresholdWritesABooleanAndAnEvent) {
  ASSERT_NE(plugin().resolve, nullptr) << kPluginPath;
  Storage storage;
  const double value = 2.5;
  Called called =
      call(storage, qv_generated::kThresholdCheckStepIri,
           {text_payload(QV_STORAGE_STRING, kAbove), value_payload(QV_STORAGE_F64, kOne)},
           value_payload(QV_STORAGE_F64, value), qv_sig::ThresholdCheckStep::kOutputCount);
  ASSERT_EQ(called.status, 0);
  const Payload& exceeded = called.outputs[qv_sig::ThresholdCheckStep::O_exceeded];
  EXPECT_EQ(exceeded.storage_kind, QV_STORAGE_BOOL);
  ASSERT_EQ(exceeded.size, 1u);
  // 2.5 lies above the threshold of 1.0, so the flag is 1. A boolean travels as a single byte,
  // which the size check above secures before the read.
  EXPECT_EQ(*static_cast<const unsigned char*>(exceeded.data), 1);
  const Payload& event = called.outputs[qv_sig::ThresholdCheckStep::O_event];
  EXPECT_EQ(event.storage_kind, QV_STORAGE_JSON);
  // The JSON is compared as text, so the order of the members and the form of the numbers, 1.0 and
  // not 1, are fixed as well.
  EXPECT_EQ(text_of(event), R"({"value":2.5,"threshold":1.0,"direction":"above","exceeded":true})");
}

TEST(StandardPlugin, StatisticsWriteEveryOutput) {
  ASSERT_NE(plugin().resolve, nullptr) << kPluginPath;
  Storage storage;
  const double window[4] = {1, 2, 3, 4};
  Called called = call(storage, qv_generated::kWindowStatisticsStepIri, {},
                       Payload{QV_STORAGE_VECTOR_F64, 0, window, sizeof window},
                       qv_sig::WindowStatisticsStep::kOutputCount);
  ASSERT_EQ(called.status, 0);
  using S = qv_sig::WindowStatisticsStep;
  // The mean is 10 / 4 = 2.5 and the squared deviations 2.25, 0.25, 0.25 and 2.25 add up to 5. The
  // deviation divides by the count: the root of 5 / 4 is 1.118, where dividing by 3 would give
  // about 1.291.
  EXPECT_EQ(
      text_of(called.outputs[S::O_stats]),
      R"({"count":4,"nan_count":0,"mean":2.5,"min":1.0,"max":4.0,"stddev":1.118033988749895})");
  // Copies the bytes out instead of casting the pointer, so the payload's data need not be aligned
  // for a double.
  auto f64 = [&](std::size_t index) {
    EXPECT_EQ(called.outputs[index].storage_kind, QV_STORAGE_F64);
    double v = 0;
    std::memcpy(&v, called.outputs[index].data, sizeof v);
    return v;
  };
  // The figures in the JSON text are also written as separate double outputs, and both forms must
  // agree.
  EXPECT_EQ(f64(S::O_mean), 2.5);
  EXPECT_EQ(f64(S::O_min), 1);
  EXPECT_EQ(f64(S::O_max), 4);
  EXPECT_DOUBLE_EQ(f64(S::O_stddev), 1.118033988749895);
}

}  // namespace
}  // namespace qv::test
