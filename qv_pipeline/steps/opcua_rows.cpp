/*
 * Parses the reader's answer and walks its members in order, flattening each into rows of one
 * array. For a member with samples, the sample rows come first, then a row for dropped samples,
 * then one per gap. Parse errors and wrong shapes come back as error texts without the step's
 * name.
 */
#include "opcua_rows.h"

#include <nlohmann/json.hpp>

namespace qv::steps {
namespace {

using Json = nlohmann::ordered_json;

Json row(const std::string& name, Json value) {
  Json object = Json::object();
  object[name] = std::move(value);
  return object;
}

}  // namespace

std::expected<std::string, std::string> opcua_rows(std::string_view answer) {
  Json parsed;
  try {
    parsed = Json::parse(answer);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("input 'data' is not valid JSON: ") + e.what());
  }
  if (!parsed.is_object()) {
    return std::unexpected("input 'data' must be a JSON object, not " +
                           std::string(parsed.type_name()));
  }
  Json rows = Json::array();
  for (const auto& [name, entry] : parsed.items()) {
    auto samples = entry.is_object() ? entry.find("samples") : entry.end();
    // A member that is not an object, or has no samples, becomes one row unchanged; its "dropped"
    // and "gaps" are not looked at.
    if (!entry.is_object() || samples == entry.end()) {
      rows.push_back(row(name, entry));
      continue;
    }
    if (!samples->is_array()) {
      return std::unexpected("member '" + name + "' has samples that are not an array");
    }
    for (const Json& sample : *samples) rows.push_back(row(name, sample));
    auto dropped = entry.find("dropped");
    // A count of 0 adds no row, so a row here means that samples were really lost.
    if (dropped != entry.end() && dropped->is_number() && dropped->get<double>() > 0) {
      // front() on an empty array is undefined, so the time is null when there are no samples.
      Json first_time =
          samples->empty() ? Json() : samples->front().value("sourceTimestamp", Json());
      rows.push_back(row(name + ".dropped", {{"value", *dropped},
                                             {"sourceTimestamp", first_time},
                                             {"serverTimestamp", nullptr},
                                             {"statusCode", "Good"}}));
    }
    auto gaps = entry.find("gaps");
    // This skips to the next member, so any handling added after the gaps would be missed by
    // members without them.
    if (gaps == entry.end() || !gaps->is_array()) continue;
    for (const Json& gap : *gaps) {
      if (!gap.is_object()) continue;
      // value() gives null for a missing key, so a missing "until" and one of another type both
      // read as "unknown".
      std::string until = gap.value("until", Json()).is_string() ? gap["until"].get<std::string>()
                                                                 : std::string("unknown");
      std::string reason =
          gap.value("reason", Json()).is_string() ? gap["reason"].get<std::string>() : "";
      rows.push_back(row(name + ".gap", {{"value", "until " + until + ": " + reason},
                                         {"sourceTimestamp", gap.value("since", Json())},
                                         {"serverTimestamp", nullptr},
                                         {"statusCode", "BadNoCommunication"}}));
    }
  }
  if (rows.empty()) return std::string();
  // Invalid UTF-8 is written as the replacement character, where the default handler would throw.
  return rows.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qv::steps
