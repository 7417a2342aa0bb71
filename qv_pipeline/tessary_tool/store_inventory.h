#pragma once

// What a workspace holds: its pipelines, their date partitions and the
// store's files in each, found by listing the directories.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tessary_native/partition_files.h"

namespace qv::tessary_tool {

struct InventoryFile {
  std::string name;
  std::string path;
  tessary::StoreFileKind kind = tessary::StoreFileKind::kPart;  // kPart or kMerged
  int tier = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> rows;  // from the footer, when read and readable
  std::string error;                  // why the footer could not be read
};

struct InventoryPartition {
  std::string name;  // "date=YYYY-MM-DD"
  std::string path;
  std::vector<InventoryFile> files;  // by name
  std::size_t temporary_files = 0;
  std::size_t unfinished_merges = 0;
};

struct InventoryPipeline {
  std::string id;
  std::string path;
  std::vector<InventoryPartition> partitions;  // by date
};

struct Inventory {
  std::vector<InventoryPipeline> pipelines;  // by id
};

struct ScanOptions {
  std::optional<std::string> pipeline_id;  // only this pipeline (must exist)
  std::optional<std::string> partition;    // only partitions of this name
  bool read_rows = false;                  // open each footer for its row count
};

[[nodiscard]] std::expected<Inventory, std::string> scan_store(const std::string& workspace,
                                                               const ScanOptions& options);

// Whether the directory name is a partition: "date=" and a valid date.
[[nodiscard]] bool is_partition_name(const std::string& name);

}  // namespace qv::tessary_tool
