#pragma once

// Reading a pipeline document without holding its node and connection lists
// as JSON trees, which take several times the document's size. Where a
// pipeline can stand (the document itself or an element of its "@graph"),
// each element of a "qv:hasNode" or "qv:hasConnection" array becomes a record
// as soon as its text ends; the array's place in the tree holds a marker that
// names the folded list. JSON text never yields binary values, so a marker
// cannot be mistaken for anything the document wrote.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/json_text.h"
#include "document/pipeline_spec.h"

namespace qv::document {

// Records are kept in chunks of this many: one growing array would be copied
// at every doubling, touching about twice the memory it ends with.
inline constexpr std::size_t kFoldedChunkRecords = 256;

// One folded array in document order. Elements that only refer to a "@graph"
// element, or are no object, stay JSON: what they stand for is known only at
// the end. The first element that failed ends the list; later ones are not kept.
template <typename Record>
struct FoldedList {
  std::vector<std::vector<Record>> chunks;                     // the other elements, in order
  std::vector<std::pair<std::size_t, Json>> kept;              // position, element
  std::size_t size = 0;                                        // elements seen
  std::optional<std::pair<std::size_t, std::string>> failure;  // position, message
};

template <typename Record>
void append_record(FoldedList<Record>& list, Record&& record) {
  if (list.chunks.empty() || list.chunks.back().size() == kFoldedChunkRecords) {
    list.chunks.emplace_back();
    list.chunks.back().reserve(kFoldedChunkRecords);
  }
  list.chunks.back().push_back(std::move(record));
}

struct FoldedPipeline {
  Json document;  // with markers in place of the folded arrays
  std::vector<FoldedList<PipelineNode>> node_lists;
  std::vector<FoldedList<PipelineConnection>> connection_lists;
};

enum class FoldedKind { kNodes, kConnections };

struct FoldedMarker {
  FoldedKind kind;
  std::size_t list;  // into node_lists or connection_lists
};

// The folded list a value marks; nothing for any other value.
[[nodiscard]] std::optional<FoldedMarker> folded_marker(const Json& value);

// Parses the file like read_json_file, folding the lists on the way.
[[nodiscard]] std::expected<FoldedPipeline, FileReadError> read_folded_pipeline(
    const std::string& path);

}  // namespace qv::document
