/*
 * Folds node and connection arrays into records while the parser is still running, and builds a
 * normal tree from everything else. Outside a folded array, events go to the library's tree
 * builder; inside one, they are recorded on a tape that holds a single element. When that element
 * ends, it is read straight from the tape, or rebuilt as a tree if its shape is unusual, and the
 * tape is cleared for the next. A binary marker in the tree links the array's place to its list,
 * and folded_marker decodes it later.
 */
#include "document/pipeline_events.h"

#include <cstdint>
#include <utility>

#include "document/event_tape.h"
#include "document/pipeline_elements.h"

namespace qv::document {
namespace {

using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// Marker subtypes carry the kind in the lowest bit, the list index above it.
std::uint64_t marker_subtype(FoldedKind kind, std::size_t list) {
  // Nodes list 3 becomes 6 and connections list 3 becomes 7. folded_marker undoes this, so the two
  // must change together.
  return (static_cast<std::uint64_t>(list) << 1) | (kind == FoldedKind::kConnections ? 1u : 0u);
}

// A record read straight from an element's events; nothing when the element
// is no object, only refers to a "@graph" element, or has a shape whose
// reading (and messages) the tree reader owns.
template <typename Record>
using TapeRead = std::optional<std::expected<Record, std::string>>;

// The opposite of stands_for_itself for an object at the root of the tape. Both go through
// kContentMembers, so the tape and the tree agree on what is a reference.
bool is_reference(const EventTape& tape) {
  if (!tape.member(0, "@id")) return false;
  for (std::string_view member : kContentMembers)
    if (tape.member(0, member)) return false;
  return true;
}

// read_iri on the tape.
std::string tape_iri(const EventTape& tape, std::optional<std::size_t> value) {
  // An absent value, or one of another shape, gives an empty string and no error.
  if (!value) return {};
  if (tape.at(*value).kind == TapeKind::kString) return std::string(tape.text(*value));
  const auto id = tape.member(*value, "@id");
  if (id && tape.at(*id).kind == TapeKind::kString) return std::string(tape.text(*id));
  return {};
}

// A scalar as a tree value; nothing for an object or an array.
std::optional<Json> tape_scalar(const EventTape& tape, std::size_t position) {
  const TapeEvent& event = tape.at(position);
  switch (event.kind) {
    case TapeKind::kNull:
      return Json(nullptr);
    case TapeKind::kBoolean:
      return Json(event.boolean);
    case TapeKind::kInteger:
      return Json(event.integer);
    case TapeKind::kUnsigned:
      return Json(event.unsigned_integer);
    case TapeKind::kFloat:
      return Json(event.floating);
    case TapeKind::kString:
      return Json(std::string(tape.text(position)));
    // Containers are left to the tree reader, which gets the whole element again through the
    // fallback in fold.
    default:
      return std::nullopt;
  }
}

// read_node in the named form.
TapeRead<PipelineNode> node_from_tape(const EventTape& tape) {
  // Has three outcomes: a record, an error that ends the list, or nothing, which makes fold
  // rebuild the element as a tree. Whenever a record or an error is returned here, it has to equal
  // what read_node would give for the same element.
  if (tape.at(0).kind != TapeKind::kStartObject || is_reference(tape)) return std::nullopt;
  const auto id = tape.member(0, "@id");
  const auto definition = tape.member(0, "qv:nodeDefinition");
  if (!id || !definition)
    return std::unexpected(std::string("Pipeline node missing @id or qv:nodeDefinition"));
  // A malformed "@id" goes to the tree reader, because its message includes the library's
  // description of the type error.
  if (tape.at(*id).kind != TapeKind::kString) return std::nullopt;
  PipelineNode node;
  node.id = tape.text(*id);
  node.step_iri = tape_iri(tape, definition);
  const auto list = tape.member(0, "qv:hasParameter");
  if (!list) return node;
  // False means that the tape reader gives up on the whole node. True means go on, whether the
  // parameter was stored or skipped for lack of a name or value.
  auto read_parameter = [&](std::size_t parameter) {
    const auto value = tape.member(parameter, "qv:parameterValue");
    const auto name = tape.member(parameter, "qv:parameterName");
    if (!value || !name) return true;
    if (tape.at(*name).kind != TapeKind::kString) return false;
    auto scalar = tape_scalar(tape, *value);
    if (!scalar) return false;
    auto text = compact_json(*scalar);
    // Text that cannot be serialised also takes the tree path, where the message naming the
    // parameter is made.
    if (!text) return false;
    node.parameters.insert_or_assign(std::string(tape.text(*name)), std::move(*text));
    return true;
  };
  const TapeEvent& list_event = tape.at(*list);
  // A lone object counts as a list of one; a scalar in this place yields no parameters.
  if (list_event.kind == TapeKind::kStartObject) {
    if (!read_parameter(*list)) return std::nullopt;
  } else if (list_event.kind == TapeKind::kStartArray) {
    // The bound leaves out the array's closing event. With the list at 5 and its end at 9, p
    // starts at 6 and must stay below 8.
    for (std::size_t p = *list + 1; p + 1 < list_event.end; p = tape.skip(p))
      if (!read_parameter(p)) return std::nullopt;
  }
  return node;
}

// read_connection.
TapeRead<PipelineConnection> connection_from_tape(const EventTape& tape) {
  // Needs the fallback less often than the node reader: odd IRIs become empty and a label that is
  // no string is dropped, so past this test the result is a record or an error.
  if (tape.at(0).kind != TapeKind::kStartObject || is_reference(tape)) return std::nullopt;
  const auto source = tape.member(0, "qv:sourceNode");
  const auto target = tape.member(0, "qv:targetNode");
  if (!source || !target)
    return std::unexpected(std::string("Pipeline connection missing qv:sourceNode/qv:targetNode"));
  PipelineConnection connection;
  connection.source_node = tape_iri(tape, source);
  connection.source_port = tape_iri(tape, tape.member(0, "qv:sourcePortKey"));
  connection.target_node = tape_iri(tape, target);
  connection.target_port = tape_iri(tape, tape.member(0, "qv:targetPortKey"));
  const auto label = tape.member(0, "qv:targetLabel");
  if (label && tape.at(*label).kind == TapeKind::kString)
    connection.target_label = tape.text(*label);
  return connection;
}

// Where an open container stands: only the document object and the elements
// of its "@graph" array can be the pipeline, so only their lists fold.
enum class Place { kDocument, kGraph, kGraphElement, kOther };

// What the value after the current key is.
enum class Pending { kNone, kGraph, kNodes, kConnections };

// Works in two modes. While folding_ is empty, main_ gets the events and places_ tracks the open
// containers; while it is set, tape_ gets them and depth_ counts the containers open within the
// current element. Handlers test folding_ first, so main_ sees nothing of a folded array but its
// marker.
class PipelineEvents final : public JsonEvents {
 public:
  // main_ builds directly into out.document, so the target must outlive this object and stay where
  // it is during the parse.
  explicit PipelineEvents(FoldedPipeline& out) : out_(out), main_(out.document, false) {}

  bool null() override {
    if (folding_) return element_value([&] { tape_.add(TapeKind::kNull); });
    return main_value([&] { return main_.null(); });
  }
  bool boolean(bool v) override {
    if (folding_) return element_value([&] { tape_.add_boolean(v); });
    return main_value([&] { return main_.boolean(v); });
  }
  bool number_integer(Json::number_integer_t v) override {
    if (folding_) return element_value([&] { tape_.add_integer(v); });
    return main_value([&] { return main_.number_integer(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) override {
    if (folding_) return element_value([&] { tape_.add_unsigned(v); });
    return main_value([&] { return main_.number_unsigned(v); });
  }
  bool number_float(Json::number_float_t v, const std::string& text) override {
    if (folding_) return element_value([&] { tape_.add_float(v); });
    return main_value([&] { return main_.number_float(v, text); });
  }
  bool string(std::string& v) override {
    if (folding_) return element_value([&] { tape_.add_text(TapeKind::kString, v); });
    return main_value([&] { return main_.string(v); });
  }

  bool key(std::string& k) override {
    if (folding_) {
      tape_.add_text(TapeKind::kKey, k);
      return true;
    }
    pending_ = Pending::kNone;
    const Place place = places_.back();
    // Only the outermost object's "@graph" counts. The same key deeper down is ordinary data, and
    // lists below it do not fold.
    if (place == Place::kDocument && k == "@graph") pending_ = Pending::kGraph;
    if (place == Place::kDocument || place == Place::kGraphElement) {
      if (k == "qv:hasNode") pending_ = Pending::kNodes;
      if (k == "qv:hasConnection") pending_ = Pending::kConnections;
    }
    return main_.key(k);
  }

  // An object standing where a list was expected clears pending_ and is built as a tree, so a lone
  // node under "qv:hasNode" is not folded. The first container sees an empty places_, which is how
  // the document object is recognised.
  bool start_object() override {
    if (folding_) return open_element(TapeKind::kStartObject);
    pending_ = Pending::kNone;
    places_.push_back(places_.empty()                   ? Place::kDocument
                      : places_.back() == Place::kGraph ? Place::kGraphElement
                                                        : Place::kOther);
    return main_.start_object(-1);
  }

  bool start_array() override {
    if (folding_) return open_element(TapeKind::kStartArray);
    // Taken and cleared in one step, so that the key's meaning applies to this array and not to
    // one nested in it.
    const Pending pending = std::exchange(pending_, Pending::kNone);
    if (pending == Pending::kNodes || pending == Pending::kConnections) {
      const FoldedKind kind =
          pending == Pending::kNodes ? FoldedKind::kNodes : FoldedKind::kConnections;
      const std::size_t list =
          kind == FoldedKind::kNodes ? out_.node_lists.size() : out_.connection_lists.size();
      if (kind == FoldedKind::kNodes)
        out_.node_lists.emplace_back();
      else
        out_.connection_lists.emplace_back();
      folding_ = kind;
      Json::binary_t marker;
      marker.set_subtype(marker_subtype(kind, list));
      // The marker becomes the value of the key main_ has just received. No place is pushed for
      // the folded array, so its end must not pop one.
      return main_.binary(marker);
    }
    places_.push_back(pending == Pending::kGraph ? Place::kGraph : Place::kOther);
    return main_.start_array(-1);
  }

  bool end_object() override {
    if (folding_) return close_element(TapeKind::kEndObject);
    places_.pop_back();
    return main_.end_object();
  }

  bool end_array() override {
    if (folding_) {
      if (depth_ == 0) {  // the folded array itself ends
        folding_.reset();
        return true;
      }
      // Depth above 0 means this is an array inside an element, such as a parameter list, and
      // belongs on the tape.
      return close_element(TapeKind::kEndArray);
    }
    places_.pop_back();
    return main_.end_array();
  }

 private:
  template <typename Call>
  bool main_value(Call call) {
    // Without this reset, the graph [{"qv:hasNode": 1}, [2]] would carry kNodes past the end of
    // the object and fold the unrelated array [2].
    pending_ = Pending::kNone;
    return call();
  }

  template <typename Add>
  bool element_value(Add add) {
    add();
    // A scalar outside any container is a complete list element, so it is finished here rather
    // than by a closing event.
    if (depth_ == 0) finish_element();
    return true;
  }

  bool open_element(TapeKind kind) {
    ++depth_;
    tape_.open(kind);
    return true;
  }

  bool close_element(TapeKind kind) {
    // The closing event must be on the tape before finish_element reads the element and clears it.
    tape_.close(kind);
    if (--depth_ == 0) finish_element();
    return true;
  }

  // The list being filled is the last one of its kind, since no further list can start while
  // folding. The empty index and prefix map suffice because the named form uses neither, and fold
  // passes on only elements that need no resolving.
  void finish_element() {
    if (*folding_ == FoldedKind::kNodes)
      fold(out_.node_lists.back(), node_from_tape(tape_),
           [](const Json& node) { return read_node(node, true, GraphIndex(), PrefixMap()); });
    else
      fold(out_.connection_lists.back(), connection_from_tape(tape_),
           [](const Json& c) { return read_connection(c); });
    tape_.clear();
  }

  // An element read from the tape goes in as it is; one the tape reader left
  // to the tree is built and read as a tree.
  template <typename Record, typename Read>
  void fold(FoldedList<Record>& list, TapeRead<Record> from_tape, Read read) {
    // Counted even after a failure, so size covers the whole array and positions match the
    // document.
    const std::size_t position = list.size++;
    if (list.failure) return;
    if (!from_tape) {
      Json element = tape_.to_json();
      // For a node, a bare reference and another node, position 1 goes to kept and the chunks hold
      // the records of 0 and 2. The reader merges them again by position.
      if (!element.is_object() || !stands_for_itself(element)) {
        list.kept.emplace_back(position, std::move(element));
        return;
      }
      from_tape = read(element);
    }
    // A failure is stored and the parse goes on, because this list may belong to a graph element
    // that is not chosen as the pipeline.
    if (*from_tape)
      append_record(list, std::move(**from_tape));
    else
      list.failure.emplace(position, std::move(from_tape->error()));
  }

  FoldedPipeline& out_;
  DomBuilder main_;
  // One entry for each container open outside a folded array, innermost last.
  std::vector<Place> places_;
  Pending pending_ = Pending::kNone;
  // Set from the start of a folded array to its matching end.
  std::optional<FoldedKind> folding_;
  std::size_t depth_ = 0;  // of the element being recorded
  EventTape tape_;
};

}  // namespace

std::optional<FoldedMarker> folded_marker(const Json& value) {
  if (!value.is_binary() || !value.get_binary().has_subtype()) return std::nullopt;
  const auto subtype = static_cast<std::uint64_t>(value.get_binary().subtype());
  // Subtype 7 has its lowest bit set and gives connections list 3; subtype 6 gives nodes list 3.
  return FoldedMarker{(subtype & 1u) != 0 ? FoldedKind::kConnections : FoldedKind::kNodes,
                      static_cast<std::size_t>(subtype >> 1)};
}

// The handler writes into the local result by reference. If the parse fails, the partly filled
// result is dropped and only the error is returned.
std::expected<FoldedPipeline, FileReadError> read_folded_pipeline(const std::string& path) {
  FoldedPipeline folded;
  PipelineEvents events(folded);
  auto read = read_json_file_events(path, events);
  if (!read) return std::unexpected(std::move(read.error()));
  return folded;
}

}  // namespace qv::document
