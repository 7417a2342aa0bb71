// How one OPC UA DataValue becomes a member of the read result:
// { value, dataType, sourceTimestamp, serverTimestamp, statusCode }.

function iso_time(date) {
  // The stack's "no time" is its minimum date in 1601; report it as absent.
  if (!(date instanceof Date) || Number.isNaN(date.getTime()) || date.getUTCFullYear() <= 1601) return null;
  return date.toISOString();
}

// Int64 arrives as [high, low] 32-bit words; beyond 2^53 a number would lose digits.
function wide_integer(words, signed) {
  if (!Array.isArray(words)) return words;
  const high = BigInt(words[0] >>> 0);
  const low = BigInt(words[1] >>> 0);
  let value = (high << 32n) | low;
  if (signed && high >= 0x80000000n) value -= 1n << 64n;
  const number = Number(value);
  return Number.isSafeInteger(number) ? number : value.toString();
}

function scalar(value, data_type, opcua) {
  const T = opcua.DataType;
  if (value === null || value === undefined) return null;
  switch (data_type) {
    case T.Int64: return wide_integer(value, true);
    case T.UInt64: return wide_integer(value, false);
    case T.Float:
    case T.Double:
      // JSON has no NaN or infinities.
      return Number.isFinite(value) ? value : String(value);
    case T.DateTime: return iso_time(value);
    case T.ByteString: return Buffer.isBuffer(value) ? value.toString("base64") : null;
    case T.LocalizedText: return value.text ?? null;
    case T.QualifiedName: return value.name ?? null;
    case T.NodeId:
    case T.ExpandedNodeId: return value.toString();
    case T.StatusCode: return value.name ?? String(value);
    case T.Variant: return variant_value(value, opcua);
    case T.ExtensionObject: return typeof value.toJSON === "function" ? value.toJSON() : null;
    case T.DiagnosticInfo: return null;
    default:
      return typeof value === "object" && typeof value.toString === "function" && !Array.isArray(value)
        ? value.toString()
        : value;
  }
}

// Arrays and matrices become flat JSON arrays.
function variant_value(variant, opcua) {
  if (!variant || variant.dataType === opcua.DataType.Null) return null;
  if (variant.arrayType === opcua.VariantArrayType.Scalar) return scalar(variant.value, variant.dataType, opcua);
  return Array.from(variant.value ?? [], (item) => scalar(item, variant.dataType, opcua));
}

export function bad_entry(status_name) {
  return { value: null, dataType: "Null", sourceTimestamp: null, serverTimestamp: null, statusCode: status_name };
}

export function to_result_entry(data_value, opcua) {
  const variant = data_value.value;
  const data_type = variant ? opcua.DataType[variant.dataType] ?? "Null" : "Null";
  return {
    value: variant_value(variant, opcua),
    dataType: data_type,
    sourceTimestamp: iso_time(data_value.sourceTimestamp),
    serverTimestamp: iso_time(data_value.serverTimestamp),
    statusCode: data_value.statusCode ? data_value.statusCode.name : "Good",
  };
}
