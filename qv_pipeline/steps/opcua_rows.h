#pragma once

// The OPC UA reader's answer as the store's rows: one row object per value,
// every subscription sample included, so nothing read between two iterations
// is lost on the way to the store.

#include <expected>
#include <string>
#include <string_view>

namespace qv::steps {

// A JSON array of one-member objects, {"<name>": {value, sourceTimestamp,
// serverTimestamp, statusCode}}, in the answer's order:
// - a member with "samples" gives one row per sample (none when empty);
// - a member without gives itself, as a plain read does;
// - a count of dropped samples gives a row "<name>.dropped" with the count;
// - each gap gives a row "<name>.gap": its reason and end as text, its start
//   as the source time, status BadNoCommunication.
// Empty text means no row at all.
std::expected<std::string, std::string> opcua_rows(std::string_view answer);

}  // namespace qv::steps
