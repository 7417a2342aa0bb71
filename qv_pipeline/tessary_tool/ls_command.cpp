// qv-tessary ls: what the store holds, as a table or as JSON.

#include <nlohmann/json.hpp>
#include <ostream>

#include "tessary_native/store_paths.h"
#include "tessary_tool/push_record.h"
#include "tessary_tool/store_inventory.h"
#include "tessary_tool/text_table.h"
#include "tessary_tool/tool.h"

namespace qv::tessary_tool {
namespace {

using Json = nlohmann::ordered_json;

// Sums over files. A file whose row count is unknown still adds to files and bytes but adds one to
// unreadable instead of rows, so rows is a lower bound whenever unreadable is not 0.
struct Totals {
  std::size_t files = 0;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::size_t unreadable = 0;
};

Totals totals_of(const InventoryPartition& partition) {
  Totals totals;
  for (const InventoryFile& file : partition.files) {
    ++totals.files;
    totals.bytes += file.bytes;
    if (file.rows)
      totals.rows += *file.rows;
    else
      ++totals.unreadable;
  }
  return totals;
}

void add(Totals& sum, const Totals& part) {
  sum.files += part.files;
  sum.rows += part.rows;
  sum.bytes += part.bytes;
  sum.unreadable += part.unreadable;
}

// Every kind other than kMerged reads as "part".
std::string kind_name(const InventoryFile& file) {
  return file.kind == tessary::StoreFileKind::kMerged ? "merged" : "part";
}

// Where push put the file and checked it; nothing when it is not recorded.
std::optional<std::string> pushed_to(const InventoryPipeline& pipeline,
                                     const InventoryPartition& partition,
                                     const InventoryFile& file) {
  auto record = read_push_record(pipeline.path, partition.name, file.name);
  // A record whose size differs from the file's present size does not describe this file, so it
  // counts as not pushed: 900 bytes recorded against 1000 listed gives nothing.
  if (!record || record->bytes != file.bytes) return std::nullopt;
  return record->url;
}

Json file_json(const InventoryFile& file, const std::optional<std::string>& pushed) {
  // The ordered JSON type keeps the keys in the order written here. An unknown row count becomes
  // null, not 0, so a reader can tell an unreadable file from an empty one.
  Json json = {{"name", file.name},
               {"kind", kind_name(file)},
               {"tier", file.tier},
               {"rows", file.rows ? Json(*file.rows) : Json()},
               {"bytes", file.bytes}};
  // These two keys appear only when there is something to tell; readers must expect them to be
  // absent.
  if (!file.error.empty()) json["error"] = file.error;
  if (pushed) json["pushed"] = *pushed;
  return json;
}

// Builds the document from the inside out: the files of a partition, then the partition with its
// sums, then the pipeline, whose rows and bytes are gathered from the partition sums in the same
// pass.
Json inventory_json(const std::string& workspace, const Inventory& inventory) {
  Json pipelines = Json::array();
  for (const InventoryPipeline& pipeline : inventory.pipelines) {
    Json partitions = Json::array();
    Totals pipeline_totals;
    for (const InventoryPartition& partition : pipeline.partitions) {
      Json files = Json::array();
      for (const InventoryFile& file : partition.files) {
        files.push_back(file_json(file, pushed_to(pipeline, partition, file)));
      }
      const Totals totals = totals_of(partition);
      add(pipeline_totals, totals);
      // The JSON library takes a list of pairs that each start with a string as an object, so this
      // appends one object, not an array of arrays.
      partitions.push_back({{"partition", partition.name},
                            {"files", files},
                            {"rows", totals.rows},
                            {"bytes", totals.bytes},
                            {"temporary_files", partition.temporary_files},
                            {"unfinished_merges", partition.unfinished_merges}});
    }
    pipelines.push_back({{"id", pipeline.id},
                         {"partitions", partitions},
                         {"rows", pipeline_totals.rows},
                         {"bytes", pipeline_totals.bytes}});
  }
  return Json{{"workspace", workspace}, {"pipelines", pipelines}};
}

// Gives "2 temporary, 1 unfinished merge" when both counts are set, one half alone without the
// comma, and an empty cell when both are 0.
std::string notes_of(const InventoryPartition& partition) {
  std::string notes;
  if (partition.temporary_files > 0) {
    notes += std::to_string(partition.temporary_files) + " temporary";
  }
  if (partition.unfinished_merges > 0) {
    if (!notes.empty()) notes += ", ";
    notes += std::to_string(partition.unfinished_merges) + " unfinished merge";
  }
  return notes;
}

// One line per partition of every pipeline.
TextTable partition_table(const Inventory& inventory, Totals& all) {
  // The flags follow the headers by position: FILES, ROWS and BYTES hold numbers and align right.
  TextTable table{{"PIPELINE", "PARTITION", "FILES", "ROWS", "BYTES", "NOTES"},
                  {false, false, true, true, true, false},
                  {}};
  for (const InventoryPipeline& pipeline : inventory.pipelines) {
    for (const InventoryPartition& partition : pipeline.partitions) {
      const Totals totals = totals_of(partition);
      // Also adds to the caller's sum, so the closing line of the listing agrees with the table
      // without a second pass; the caller passes it in zeroed.
      add(all, totals);
      table.rows.push_back({tessary::shown_text(pipeline.id), partition.name,
                            std::to_string(totals.files), std::to_string(totals.rows),
                            std::to_string(totals.bytes), notes_of(partition)});
    }
  }
  return table;
}

// One line per file of the one pipeline; once push has recorded any of its
// files, a last column says where each one is.
TextTable file_table(const InventoryPipeline& pipeline, Totals& all) {
  TextTable table{
      {"PARTITION", "FILE", "TIER", "ROWS", "BYTES"}, {false, false, true, true, true}, {}};
  bool any_pushed = false;
  for (const InventoryPartition& partition : pipeline.partitions) {
    add(all, totals_of(partition));
    for (const InventoryFile& file : partition.files) {
      auto pushed = pushed_to(pipeline, partition, file);
      any_pushed = any_pushed || pushed.has_value();
      // Each row gets a sixth cell although there are five headers so far, because whether any
      // file was pushed is known only after the last one.
      table.rows.push_back(
          {partition.name, tessary::shown_text(file.name), std::to_string(file.tier),
           file.rows ? std::to_string(*file.rows) : "unreadable", std::to_string(file.bytes),
           pushed ? tessary::shown_text(*pushed) : std::string("-")});
    }
  }
  // Evens out headers and rows: either the sixth header and its alignment flag are added, or every
  // row gives up its sixth cell.
  if (any_pushed) {
    table.headers.push_back("PUSHED");
    table.right_aligned.push_back(false);
  } else {
    for (auto& row : table.rows) row.pop_back();
  }
  return table;
}

}  // namespace

// Only a failed scan ends in kExitFailed. A file that carries an error is told on err, and the
// listing still goes on and ends in kExitOk.
int run_ls(const ToolOptions& options, ToolStreams& streams) {
  auto inventory = scan_store(options.workspace, {options.pipeline_id, std::nullopt, true});
  if (!inventory) {
    streams.err << "qv-tessary ls: " << tessary::shown_text(inventory.error()) << '\n';
    return kExitFailed;
  }
  // File problems go to err, so that out holds nothing but the document when JSON is asked for.
  for (const InventoryPipeline& pipeline : inventory->pipelines) {
    for (const InventoryPartition& partition : pipeline.partitions) {
      for (const InventoryFile& file : partition.files) {
        if (!file.error.empty())
          streams.err << "qv-tessary ls: " << tessary::shown_text(file.error) << '\n';
      }
    }
  }
  if (options.json) {
    // Indents by two spaces and leaves non-ASCII text unescaped. The replace handler turns invalid
    // UTF-8, as a file name may contain, into U+FFFD; the default handler would throw.
    streams.out << inventory_json(options.workspace, *inventory)
                       .dump(2, ' ', false, Json::error_handler_t::replace)
                << '\n';
    return kExitOk;
  }
  Totals all;
  if (options.pipeline_id) {
    // front() needs a successful scan for a given id to hold at least one pipeline.
    print_table(streams.out, file_table(inventory->pipelines.front(), all));
  } else {
    print_table(streams.out, partition_table(*inventory, all));
  }
  // Counted from the inventory, not from the table, so a pipeline without partitions is in the
  // pipeline number though it has no line above.
  std::size_t partitions = 0;
  for (const InventoryPipeline& pipeline : inventory->pipelines) {
    partitions += pipeline.partitions.size();
  }
  streams.out << inventory->pipelines.size() << " pipeline(s), " << partitions << " partition(s), "
              << all.files << " file(s), " << all.rows << " row(s), " << all.bytes << " byte(s)\n";
  return kExitOk;
}

}  // namespace qv::tessary_tool
