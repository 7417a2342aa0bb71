#include "tessary_native/partition_merge.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "qv/tessary_native.h"
#include "tessary_native/merge_inputs.h"
#include "tessary_native/parquet_file.h"
#include "tessary_native/partition_files.h"
#include "tessary_native/store_paths.h"
#include "tessary_native/time_text.h"

namespace qv::tessary {
namespace {

// Removes the files of an unfinished merge on every way out, unless the
// merge got as far as its final name.
struct MergeScratch {
  std::string temporary;
  std::string marker;
  OutputFile file;
  // The flags, not a look at the disk, decide what the destructor removes, so each is set only
  // once its file has been created.
  bool temporary_created = false;
  bool marker_created = false;
  // Set once the output has its final name. From then on a failure must leave the marker behind,
  // because recovery finds the remaining inputs through it.
  bool named = false;

  ~MergeScratch() {
    if (file.handle.valid()) (void)close_file(file);
    if (named) return;
    if (temporary_created) (void)remove_file(temporary);
    if (marker_created) (void)remove_file(marker);
  }
};

// The names as a JSON array of strings, the form replaced_inputs parses again.
std::string replaces_text(const std::vector<std::string>& names) {
  return nlohmann::json(names).dump();
}

// Writes the merged rows as a whole Parquet file into the open file;
// `offset` ends as the file's size.
std::expected<std::uint64_t, std::string> write_merged(OutputFile& file,
                                                       std::vector<MergeInput>& inputs,
                                                       FileMetadata metadata,
                                                       std::int64_t& offset) {
  offset = 0;
  auto put = [&](const std::vector<std::uint8_t>& bytes) -> std::expected<void, std::string> {
    if (auto written = write_all(file, bytes); !written) return written;
    offset += static_cast<std::int64_t>(bytes.size());
    return {};
  };
  if (auto written = put({std::begin(kParquetMagic), std::end(kParquetMagic)}); !written) {
    return std::unexpected(written.error());
  }
  auto rows =
      merge_rows(inputs,
                 [&](const RowBlock& block,
                     std::span<const std::uint32_t> order) -> std::expected<void, std::string> {
                   auto group = encode_row_group(block, order, true, offset);
                   if (!group) return std::unexpected(std::move(group.error()));
                   if (auto written = put(group->bytes); !written) return written;
                   metadata.row_groups.push_back(std::move(group->metadata));
                   return {};
                 });
  if (!rows) return rows;
  metadata.num_rows = static_cast<std::int64_t>(*rows);
  if (auto written = put(encode_footer(metadata)); !written)
    return std::unexpected(written.error());
  return rows;
}

std::expected<void, std::string> create_marker(MergeScratch& scratch) {
  auto marker = create_new_file(scratch.marker);
  if (!marker) return std::unexpected(std::move(marker.error()));
  scratch.marker_created = true;
  // Closed on every way out, a throw included: an open marker could not be
  // removed on Windows.
  struct Closer {
    OutputFile& file;
    ~Closer() {
      if (file.handle.valid()) (void)close_file(file);
    }
  } closer{*marker};
  auto synced = sync_empty_file(*marker);
  auto closed = close_file(*marker);
  if (!synced) return synced;
  return closed;
}

// Renames the input aside, or removes it when a leftover of an earlier
// attempt already has that name.
std::expected<void, std::string> set_aside(const std::string& directory, const std::string& name) {
  const std::string input = join_path(directory, name);
  auto renamed = rename_no_replace(input, join_path(directory, replaced_name(name)));
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  // Whichever way it goes, the input no longer has its plain name afterwards, so readers stop
  // seeing its rows beside the merged ones.
  if (*renamed == RenameOutcome::kTargetExists) return remove_file(input);
  return {};
}

// Steps 3 to 5 of the merge, once the output is whole and marked.
std::expected<void, std::string> publish(MergeScratch& scratch, const std::string& directory,
                                         const std::string& output_path,
                                         const std::vector<std::string>& merged) {
  auto renamed = rename_no_replace(scratch.temporary, output_path);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  // named is still false here, so the scratch removes the temporary file and the marker, and the
  // inputs stay as they were.
  if (*renamed == RenameOutcome::kTargetExists) {
    return std::unexpected("cannot name the merged file '" + output_path + "': the name is taken");
  }
  scratch.named = true;
  // From here on the marker stays until every input is gone: recovery
  // finishes whatever this merge could not.
  for (const std::string& name : merged) {
    // The first failure ends the loop: inputs not yet reached keep their plain names, and
    // merge_files reports an error although the merged file exists.
    if (auto aside = set_aside(directory, name); !aside) {
      return std::unexpected("merged into '" + output_path + "' but " + aside.error() +
                             " (the next merge in this partition removes it)");
    }
  }
  // The new name and the renames must be on the disk before an input is deleted. Otherwise a crash
  // could lose the output's name together with the inputs.
  if (auto synced = sync_directory(directory); !synced) return synced;
  // Hidden and replaced by a durable file: no flush needed after these.
  for (const std::string& name : merged) {
    // This also clears an older set-aside file that set_aside found in the way.
    if (auto removed = remove_file(join_path(directory, replaced_name(name))); !removed) {
      return removed;
    }
  }
  return remove_file(scratch.marker);
}

// Releases a guard's lock on every way out once it was taken.
struct NamingLock {
  NamingGuard* guard = nullptr;
  ~NamingLock() {
    if (guard != nullptr) guard->unlock();
  }
};

}  // namespace

std::expected<MergeResult, std::string> merge_files(const std::string& directory,
                                                    const std::vector<std::string>& inputs,
                                                    NamingGuard* guard) {
  MergeResult result;
  std::vector<MergeInput> opened;
  // Closed on every way out, a throw while opening the next included: an
  // input left open could not be removed on Windows.
  struct CloseInputs {
    std::vector<MergeInput>& inputs;
    ~CloseInputs() { close_merge_inputs(inputs); }
  } close_inputs{opened};
  std::uint64_t calls = 0;
  std::optional<std::int64_t> first_run;
  for (const std::string& name : inputs) {
    auto input = open_merge_input(join_path(directory, name));
    if (!input) {
      result.left_out.push_back(input.error());
      continue;
    }
    calls += input->calls;
    if (input->first_run_time && (!first_run || *input->first_run_time < *first_run)) {
      first_run = input->first_run_time;
    }
    result.merged.push_back(name);
    opened.push_back(std::move(*input));
  }
  if (opened.size() < 2) {
    result.merged.clear();
    return result;
  }

  MergeScratch scratch;
  NamingLock creating;
  if (guard != nullptr) {
    if (auto locked = guard->lock_for_creating(); !locked) return std::unexpected(locked.error());
    creating.guard = guard;
  }
  // The name's number is random per process: a taken name is a fluke that
  // a fresh number settles.
  for (int attempt = 0; attempt < kNameAttempts && !scratch.temporary_created; ++attempt) {
    result.output =
        merged_file_name(tier_of_calls(calls), first_run.value_or(now_micros()), unique_number());
    scratch.temporary = join_path(directory, temporary_file_name(result.output));
    auto file = create_file_if_free(scratch.temporary);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!file->has_value()) continue;
    scratch.file = std::move(**file);
    scratch.temporary_created = true;
  }
  if (!scratch.temporary_created) {
    return std::unexpected("cannot find a free name for a merged file in '" + directory +
                           "' after " + std::to_string(kNameAttempts) + " attempts");
  }
  if (creating.guard != nullptr) {
    guard->unlock();
    creating.guard = nullptr;
  }
  const std::string output_path = join_path(directory, result.output);
  scratch.marker = join_path(directory, merge_marker_name(result.output));
  FileMetadata metadata;
  metadata.created_by = kCreatedBy;
  metadata.key_values = base_key_values(TESSARY_LAYOUT_VERSION);
  metadata.key_values.emplace_back(kCallsKey, std::to_string(calls));
  metadata.key_values.emplace_back(kSortKey, kSortOrder);
  metadata.key_values.emplace_back(kReplacesKey, replaces_text(result.merged));
  std::int64_t bytes = 0;
  auto rows = write_merged(scratch.file, opened, std::move(metadata), bytes);
  if (!rows) return std::unexpected(std::move(rows.error()));
  result.rows = *rows;
  result.bytes = static_cast<std::uint64_t>(bytes);
  // Closed before they are removed: the last close of a removed file would
  // free it there and then, a flush of its own on journalling file systems.
  close_merge_inputs(opened);
  if (auto synced = sync_file(scratch.file); !synced) return std::unexpected(synced.error());
  NamingLock naming;
  if (guard == nullptr) {
    if (auto closed = close_file(scratch.file); !closed) return std::unexpected(closed.error());
  } else {
    if (auto locked = guard->lock_for_naming(result.output, result.merged); !locked) {
      return std::unexpected(locked.error());
    }
    naming.guard = guard;
  }
  if (auto marked = create_marker(scratch); !marked) return std::unexpected(marked.error());
  if (auto synced = sync_directory(directory); !synced) return std::unexpected(synced.error());
  if (auto published = publish(scratch, directory, output_path, result.merged); !published) {
    return std::unexpected(published.error());
  }
  // Flushed before it was named: closing now only lets the handle go.
  if (scratch.file.handle.valid()) (void)close_file(scratch.file);
  return result;
}

std::expected<std::vector<std::string>, std::string> replaced_inputs(
    const std::string& merged_path) {
  auto source = open_parquet(merged_path);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::optional<std::string> text = key_value(source->footer, kReplacesKey);
  // The text is a string of its own, so the file can be closed before it is parsed.
  close_parquet(*source);
  // A file without the key replaces nothing, which is not an error.
  if (!text) return std::vector<std::string>{};
  std::vector<std::string> names;
  // Both a text that is not JSON and an item that is not a string, as in [1], throw a json
  // exception and are reported as damage.
  try {
    const nlohmann::json list = nlohmann::json::parse(*text);
    for (const auto& item : list) names.push_back(item.get<std::string>());
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("damaged file '" + merged_path +
                           "': its list of replaced files is not "
                           "a JSON array of names");
  }
  // One bad name refuses the whole list. Recovery deletes files by these names, so it then removes
  // none of them.
  for (const std::string& name : names) {
    if (!is_mergeable_name(name)) {
      return std::unexpected("damaged file '" + merged_path + "': it claims to replace '" + name +
                             "', which is no file name of the store");
    }
  }
  return names;
}

}  // namespace qv::tessary
