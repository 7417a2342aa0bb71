#pragma once

// "Did you mean": the known name a misspelt one most likely stands for.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::lint {

// The candidate nearest to `name` by edits (case ignored), when few enough
// edits separate them to be a slip: at most one per three characters, and
// at least one. Nothing when no candidate is that close or `name` is one.
[[nodiscard]] std::optional<std::string> closest_name(std::string_view name,
                                                      const std::vector<std::string>& candidates);

// " (did you mean 'x'?)" for the closest candidate; otherwise, when
// `list_label` is not empty and there are candidates, " (<list_label>: a, b)";
// otherwise nothing.
[[nodiscard]] std::string suggestion(std::string_view name,
                                     const std::vector<std::string>& candidates,
                                     std::string_view list_label = "");

}  // namespace qv::lint
