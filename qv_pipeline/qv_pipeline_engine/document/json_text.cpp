#include "document/json_text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::document {
namespace {

// Depth of the first JSON value in the text, counting brackets outside
// strings; stops once that value is closed.
std::size_t first_value_depth(std::string_view text) {
  // The parser skips a leading byte order mark; so must the count, or a
  // marked document would escape the limit.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) break;  // a string at the top level
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      if (depth == 0 || --depth == 0) break;
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      break;  // a scalar at the top level
    }
  }
  return deepest;
}

std::string depth_error() {
  return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

}  // namespace

std::expected<Json, std::string> parse_json_prefix(std::string_view text) {
  if (first_value_depth(text) > kMaxJsonDepth) return std::unexpected(depth_error());
  try {
    // Reading from a stream stops after the first complete value.
    std::istringstream stream{std::string(text)};
    Json value;
    stream >> value;
    return value;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  if (first_value_depth(text) > kMaxJsonDepth) return std::unexpected(depth_error());
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> compact_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> read_file_text(const std::string& path) {
  // A directory opens as a stream on some systems; it is no document.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    return std::unexpected(std::string("is a directory"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open"));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("cannot read"));
  return text.str();
}

}  // namespace qv::document
