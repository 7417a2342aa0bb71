/*
 * Produces the bytes a step receives for one of its parameters. make_parameter_value chains the
 * stages: resolve_parameter_value picks the JSON text, parse_parameter_value encodes it for the
 * storage kind into a buffer owned by the plan, and check_parameter_value tests the result against
 * the descriptor. The checks read the encoded bytes, not the JSON, so they depend on the layout
 * that encoding gives each kind. A returned payload only points into the plan's parameter storage
 * and must not outlive it.
 */
#include "plan/parameter_values.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "document/control_bytes.h"
#include "document/json_text.h"

namespace qv::plan {
namespace {

using catalog::StorageKind;
using document::escape_control_bytes;
using document::Json;

std::string missing_required_message(const catalog::ParameterDescriptor& parameter,
                                     std::string_view node_id) {
  return "Missing required parameter '" + escape_control_bytes(parameter.key) + "' for node " +
         escape_control_bytes(node_id);
}

// Copies the object representation, in the machine's own byte order, so T must be trivially
// copyable. Numbers always come out as the 8 bytes that numeric_value expects.
template <typename T>
std::string bytes_of(const T& value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// The value's bytes for the storage kind; no coercion between JSON types.
std::expected<std::string, std::string> encode_value(const Json& value, StorageKind kind) {
  switch (kind) {
    case StorageKind::kBool:
      if (!value.is_boolean()) return std::unexpected(std::string("expected a boolean"));
      return std::string(1, value.get<bool>() ? '\1' : '\0');
    case StorageKind::kI64:
      if (value.is_number_unsigned()) {
        // Above the signed range the bit pattern is kept and reads back negative.
        return bytes_of(value.get<std::uint64_t>());
      }
      if (value.is_number_integer()) return bytes_of(value.get<std::int64_t>());
      return std::unexpected(std::string("expected an integer"));
    case StorageKind::kF64:
      // Unsigned is tested first because the integer test accepts unsigned values as well; read as
      // signed, 18446744073709551615 would become -1.
      if (value.is_number_unsigned())
        return bytes_of(static_cast<double>(value.get<std::uint64_t>()));
      if (value.is_number_integer())
        return bytes_of(static_cast<double>(value.get<std::int64_t>()));
      if (value.is_number_float()) return bytes_of(value.get<double>());
      return std::unexpected(std::string("expected a number"));
    case StorageKind::kNone:
    case StorageKind::kString:
      // A string is stored as its bare text, without quotes, which is what allowed values are
      // compared with. Other JSON values are kept as their JSON text, so the number 5 becomes the
      // one character 5.
      if (value.is_string()) return value.get<std::string>();
      return document::compact_json(value);
    case StorageKind::kJson:
      return document::compact_json(value);
    case StorageKind::kVectorF64:
      return std::unexpected(std::string("vector parameters are not supported"));
  }
  // Reached only when the kind holds a number outside the cases above.
  return std::unexpected(std::string("unknown storage kind"));
}

// The payload's value as a double, for the bound checks of the numeric kinds.
std::optional<double> numeric_value(StorageKind kind, const Payload& payload) {
  if (payload.data == nullptr || payload.size != 8) return std::nullopt;
  if (kind == StorageKind::kI64) {
    std::int64_t value = 0;
    std::memcpy(&value, payload.data, sizeof value);
    return static_cast<double>(value);
  }
  if (kind == StorageKind::kF64) {
    double value = 0;
    std::memcpy(&value, payload.data, sizeof value);
    return value;
  }
  return std::nullopt;
}

// Compares whole byte sequences by length, so case and spaces count and a zero byte does not end
// the value.
bool is_allowed(const Payload& payload, const std::vector<std::string>& allowed) {
  const std::string_view value(static_cast<const char*>(payload.data), payload.size);
  for (const std::string& text : allowed) {
    if (value == text) return true;
  }
  return false;
}

std::string allowed_message(const catalog::ParameterDescriptor& parameter,
                            std::string_view node_id) {
  std::string message = "Invalid value for parameter '" + escape_control_bytes(parameter.key) +
                        "' on node " + escape_control_bytes(node_id) + ". Allowed: ";
  for (std::size_t i = 0; i < parameter.allowed_values.size(); ++i) {
    if (i > 0) message += ", ";
    message += escape_control_bytes(parameter.allowed_values[i]);
  }
  return message;
}

std::expected<void, std::string> check_bounds(const catalog::ParameterDescriptor& parameter,
                                              const Payload& payload, std::string_view node_id) {
  const std::optional<double> value = numeric_value(parameter.storage_kind, payload);
  // Kinds other than integer and double yield no number, so bounds declared for them have no
  // effect.
  if (!value) return {};
  const std::string subject = "Parameter '" + escape_control_bytes(parameter.key) + "' on node " +
                              escape_control_bytes(node_id);
  // Both bounds are inclusive. With a minimum of 1, the value 1 passes and 0 is refused with 'must
  // be >= 1.000000'.
  if (parameter.min_value && *value < *parameter.min_value) {
    return std::unexpected(subject + " must be >= " + format_fixed6(*parameter.min_value));
  }
  if (parameter.max_value && *value > *parameter.max_value) {
    return std::unexpected(subject + " must be <= " + format_fixed6(*parameter.max_value));
  }
  return {};
}

}  // namespace

// Returns unparsed JSON text from the first source that has any: the node's value under the key,
// its binding under the IRI, then the default. As the default comes before the required test, a
// required parameter with a default is not reported missing here.
std::expected<std::string, std::string> resolve_parameter_value(
    const document::PipelineNode& node, const catalog::ParameterDescriptor& parameter) {
  if (auto by_key = node.parameters.find(parameter.key); by_key != node.parameters.end()) {
    return by_key->second;
  }
  if (auto by_iri = node.parameter_bindings.find(parameter.iri);
      by_iri != node.parameter_bindings.end()) {
    return by_iri->second;
  }
  if (parameter.has_default) return parameter.default_json;
  if (parameter.required) return std::unexpected(missing_required_message(parameter, node.id));
  // Absence is spelled as JSON null because the result is parsed next, and an empty text is not
  // valid JSON.
  return std::string("null");
}

std::expected<Payload, std::string> parse_parameter_value(std::string_view text,
                                                          catalog::StorageKind kind,
                                                          ExecutionPlan& plan) {
  auto value = document::parse_json_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto bytes = encode_value(*value, kind);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  // The buffer is added only once encoding has succeeded, so a refused value leaves the plan
  // untouched. Payloads made earlier stay valid when the storage vector grows: it moves the owning
  // pointers, not the bytes.
  std::byte* data = append_buffer(plan.parameter_storage, bytes->size());
  // An empty string adds a buffer of size zero, and check_parameter_value then treats the payload
  // as empty.
  if (!bytes->empty()) std::memcpy(data, bytes->data(), bytes->size());
  return Payload{static_cast<std::int32_t>(kind), 0, data, bytes->size()};
}

std::expected<void, std::string> check_parameter_value(
    const catalog::ParameterDescriptor& parameter, const Payload& payload,
    std::string_view node_id) {
  // Emptiness is settled first: an empty value fails a required parameter, while an optional one
  // passes without meeting the allowed values or bounds.
  const bool empty = payload.data == nullptr || payload.size == 0;
  if (empty) {
    if (parameter.required) return std::unexpected(missing_required_message(parameter, node_id));
    return {};
  }
  // The list is enforced for the string kind alone; other kinds go straight to the bounds.
  if (!parameter.allowed_values.empty() && parameter.storage_kind == StorageKind::kString &&
      !is_allowed(payload, parameter.allowed_values)) {
    return std::unexpected(allowed_message(parameter, node_id));
  }
  return check_bounds(parameter, payload, node_id);
}

std::expected<Payload, std::string> make_parameter_value(
    const document::PipelineNode& node, const catalog::ParameterDescriptor& parameter,
    ExecutionPlan& plan) {
  auto text = resolve_parameter_value(node, parameter);
  if (!text) return std::unexpected(std::move(text.error()));
  auto payload = parse_parameter_value(*text, parameter.storage_kind, plan);
  if (!payload) {
    // The parser's or encoder's own reason is replaced by a message naming the parameter and node.
    return std::unexpected("Failed to parse parameter '" + escape_control_bytes(parameter.key) +
                           "' for node " + escape_control_bytes(node.id));
  }
  auto checked = check_parameter_value(parameter, *payload, node.id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Copies the small descriptor of the value; the bytes stay in the plan.
  return *payload;
}

// Used for the bounds in messages: 0.5 becomes 0.500000.
std::string format_fixed6(double value) {
  // to_chars never consults the locale; the largest double needs 309 integer
  // digits, a sign, a point and six decimals.
  std::array<char, 330> buffer{};
  // The longest result is 317 characters against 330 available, so the conversion cannot run out
  // of room and its error code is not consulted.
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::fixed, 6);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace qv::plan
