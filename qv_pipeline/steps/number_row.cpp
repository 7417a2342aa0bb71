/*
 * Turns one payload into the text of a JSON object by switching on its storage kind. Each case
 * checks the pointer and the byte size before it reads memory, then adds its members to an ordered
 * object that is dumped at the end. A mismatch returns an error text without a step name, which
 * the caller puts in front.
 */
#include "number_row.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "payload_io.h"

namespace qv::steps {
namespace {

// Members keep the order written: the vector's elements stay in order.
using Row = nlohmann::ordered_json;

// JSON has no word for NaN or infinity; the store reads these texts as such.
Row number_value(double value) {
  // The library would dump a non-finite number as null, losing which of the three it was.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return value;
}

// Copying the bytes avoids any demand on the alignment of the payload's data. The caller must have
// checked that data is not null and that size equals sizeof(T).
template <typename T>
T read_scalar(const Payload& payload) {
  T value{};
  std::memcpy(&value, payload.data, sizeof value);
  return value;
}

std::string of_kind(const Payload& payload) {
  return "expected a double, an integer, a boolean or a vector, got " +
         kind_name(payload.storage_kind) + " of " + std::to_string(payload.size) + " bytes";
}

}  // namespace

std::expected<std::string, std::string> number_row_json(const Payload& value,
                                                        std::string_view name) {
  const std::string key(name);
  Row row = Row::object();
  const bool has_data = value.data != nullptr;
  switch (value.storage_kind) {
    case QV_STORAGE_F64:
      if (!has_data || value.size != sizeof(double)) return std::unexpected(of_kind(value));
      row[key] = number_value(read_scalar<double>(value));
      break;
    case QV_STORAGE_I64:
      if (!has_data || value.size != sizeof(std::int64_t)) return std::unexpected(of_kind(value));
      row[key] = read_scalar<std::int64_t>(value);
      break;
    case QV_STORAGE_BOOL:
      if (!has_data || value.size != 1) return std::unexpected(of_kind(value));
      row[key] = *static_cast<const unsigned char*>(value.data) != 0;
      break;
    case QV_STORAGE_VECTOR_F64: {
      // Tested before the remainder, since 0 % 8 is 0 and an empty vector would otherwise pass and
      // give an object without members.
      if (value.size == 0 || !has_data) return std::unexpected(std::string("is an empty vector"));
      if (value.size % sizeof(double) != 0)
        return std::unexpected("is a vector of " + std::to_string(value.size) +
                               " bytes, not a whole number of doubles");
      const auto* bytes = static_cast<const unsigned char*>(value.data);
      for (std::uint64_t i = 0; i < value.size / sizeof(double); ++i) {
        double element = 0;
        std::memcpy(&element, bytes + i * sizeof(double), sizeof element);
        // For the name "temp" and 16 bytes, the members are "temp[0]" and "temp[1]".
        row[key + "[" + std::to_string(i) + "]"] = number_value(element);
      }
      break;
    }
    default:
      return std::unexpected(of_kind(value));
  }
  // dump throws when the name is not valid UTF-8; call_guarded in the step's call turns that into
  // a failure status.
  return row.dump();
}

}  // namespace qv::steps
