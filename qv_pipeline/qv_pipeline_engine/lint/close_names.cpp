/*
 * Builds the tail of a message about a name, to be appended as it is: the nearest candidate, or
 * else a labelled list of them all. The suggestion step asks for the closest name first, which
 * scores each candidate by edit distance and breaks ties by shared prefix. Nothing is kept between
 * calls.
 */
#include "lint/close_names.h"

#include <algorithm>
#include <cstddef>

namespace qv::lint {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits between the two (insert, delete, replace, or swap two neighbours: the
// usual slips of typing), letter case ignored.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t width = b.size() + 1;
  // One flat table, row by row: at(i, j) is the distance between the first i characters of a and
  // the first j of b, hence the extra row and column for empty prefixes.
  std::vector<std::size_t> d((a.size() + 1) * width);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // A swap counts as one edit: "form" against "from" gives 1, where replacements alone would
      // give 2.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1]))
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  return at(a.size(), b.size());
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && lower(a[n]) == lower(b[n])) ++n;
  return n;
}

}  // namespace

std::optional<std::string> closest_name(std::string_view name,
                                        const std::vector<std::string>& candidates) {
  const std::size_t allowed = std::max<std::size_t>(1, name.size() / 3);
  std::optional<std::string> best;
  std::size_t best_distance = allowed + 1;
  std::size_t best_prefix = 0;
  for (const std::string& candidate : candidates) {
    // Compared with case, so a candidate differing only in case goes on to score distance 0 and
    // can be suggested.
    if (candidate == name) return std::nullopt;
    const std::size_t distance = edit_distance(name, candidate);
    // Of two as near, the one that begins the same way is the likelier.
    const std::size_t prefix = common_prefix(name, candidate);
    // On a full tie the earlier candidate stays, so list order matters.
    if (distance < best_distance || (distance == best_distance && prefix > best_prefix)) {
      best_distance = distance;
      best_prefix = prefix;
      best = candidate;
    }
  }
  return best;
}

std::string suggestion(std::string_view name, const std::vector<std::string>& candidates,
                       std::string_view list_label) {
  if (auto close = closest_name(name, candidates)) return " (did you mean '" + *close + "'?)";
  if (list_label.empty() || candidates.empty()) return "";
  std::string text = " (" + std::string(list_label) + ": ";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) text += ", ";
    text += candidates[i];
  }
  return text + ")";
}

}  // namespace qv::lint
