// GpBinaryV18 encoder: compact forms for small numbers and zeros, canonical
// hashtable order, dictionaries under their type descriptors.

#include <algorithm>
#include <array>
#include <vector>

#include "ser/gp_binary_v18_detail.hpp"

namespace tarko::ser::v18 {

using namespace detail;

namespace {

// Shared by the value walk and the descriptor parser, so both kinds of excess nesting report the
// same text.
constexpr const char* kEncodeDepthError = "GpBinaryV18 encode depth limit exceeded";

// Picks a form by sign and magnitude: up to 65535 either way, the sign sits in the type code and
// the magnitude follows in one or two bytes. So -300 becomes kIntNegativeShort, 2C 01. Larger
// numbers go through zigzag: 70000 becomes 140000, written as E0 C5 08 after kCompressedInt. The
// smallest int32 also ends there, so the negations below cannot overflow.
void put_int32(Bytes& out, std::int32_t n) {
    if (n == 0) {
        put_u8(out, kIntZero);
    } else if (n > 0 && n <= 0xFF) {
        put_u8(out, kIntPositiveByte);
        put_u8(out, static_cast<std::uint8_t>(n));
    } else if (n > 0 && n <= 0xFFFF) {
        put_u8(out, kIntPositiveShort);
        put_le<std::uint16_t>(out, static_cast<std::uint16_t>(n));
    } else if (n < 0 && n >= -0xFF) {
        put_u8(out, kIntNegativeByte);
        put_u8(out, static_cast<std::uint8_t>(-n));
    } else if (n < 0 && n >= -0xFFFF) {
        put_u8(out, kIntNegativeShort);
        put_le<std::uint16_t>(out, static_cast<std::uint16_t>(-n));
    } else {
        put_u8(out, kCompressedInt);
        put_varuint32(out, zigzag32(n));
    }
}

// Same ranges as put_int32 but with the long codes, which keep the 64-bit type visible on the wire
// even for small numbers. The smallest int64 reaches the zigzag branch, where it maps to all ones
// and takes ten varint bytes.
void put_int64(Bytes& out, std::int64_t n) {
    if (n == 0) {
        put_u8(out, kLongZero);
    } else if (n > 0 && n <= 0xFF) {
        put_u8(out, kLongPositiveByte);
        put_u8(out, static_cast<std::uint8_t>(n));
    } else if (n > 0 && n <= 0xFFFF) {
        put_u8(out, kLongPositiveShort);
        put_le<std::uint16_t>(out, static_cast<std::uint16_t>(n));
    } else if (n < 0 && n >= -0xFF) {
        put_u8(out, kLongNegativeByte);
        put_u8(out, static_cast<std::uint8_t>(-n));
    } else if (n < 0 && n >= -0xFFFF) {
        put_u8(out, kLongNegativeShort);
        put_le<std::uint16_t>(out, static_cast<std::uint16_t>(-n));
    } else {
        put_u8(out, kCompressedLong);
        put_varuint64(out, zigzag64(n));
    }
}

// +0.0 only: -0.0 and NaN keep their bits on the wire.
template <class F>
bool is_positive_zero(F value) {
    // Compares bits because -0.0 == 0.0 is true, and the short zero form would then lose the sign.
    if constexpr (sizeof(F) == 4) {
        return std::bit_cast<std::uint32_t>(value) == 0;
    } else {
        return std::bit_cast<std::uint64_t>(value) == 0;
    }
}

// Copies the vector's memory as one block after the count, so the element layout in memory is the
// wire layout. That needs a little-endian host, which put_le asserts, and an element type that may
// be copied bytewise. Three shorts give 03 and six bytes.
template <class T>
Status put_fixed_array(Bytes& out, const std::vector<T>& items, const char* too_large) {
    TARKO_TRY(put_count(out, items.size(), too_large));
    const std::size_t at = out.size();
    out.resize(at + items.size() * sizeof(T));
    // An empty vector may hand out a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (!items.empty()) {
        std::memcpy(out.data() + at, items.data(), items.size() * sizeof(T));
    }
    return {};
}

// Packs eight flags per byte, lowest bit first. Ten flags take (10 + 7) / 8 = 2 bytes, and flag 9
// is bit 1 of the second byte.
Status put_bool_array(Bytes& out, const std::vector<bool>& items) {
    TARKO_TRY(put_count(out, items.size(), "boolean array too large"));
    const std::size_t at = out.size();
    // The zero fill matters: the loop only sets bits, so false flags and the spare bits of the
    // last byte rely on it.
    out.resize(at + (items.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i]) {
            out[at + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        }
    }
    return {};
}

// Elements carry no type code of their own, just length and text. One string over the limit fails
// the whole array after earlier elements were already appended.
Status put_string_array(Bytes& out, const std::vector<std::string>& items) {
    TARKO_TRY(put_count(out, items.size(), "string array too large"));
    for (const auto& item : items) {
        TARKO_TRY(put_string(out, item));
    }
    return {};
}

// Serves both widths: a 32-bit zigzag result widens to 64 bits without changing its varint bytes.
// The items -1 and 1 become 1 and 2, so the array is written as 02 01 02.
template <class T, class ZigZag>
Status put_zigzag_array(Bytes& out, const std::vector<T>& items, const char* too_large,
                        ZigZag zigzag) {
    TARKO_TRY(put_count(out, items.size(), too_large));
    for (T item : items) {
        put_varuint64(out, zigzag(item));
    }
    return {};
}

// Elements go through encode_value, so they may differ in type and each brings its own type code.
// They count as one level deeper than their container.
Status put_values(Bytes& out, const std::vector<Value>& items, std::size_t depth,
                  const char* too_large) {
    TARKO_TRY(put_count(out, items.size(), too_large));
    for (const auto& item : items) {
        TARKO_TRY(encode_value(out, item, depth + 1));
    }
    return {};
}

// Writes length and payload without the custom code, because a single value and an array place
// that code differently.
Status put_custom_data(Bytes& out, const Bytes& data, const char* too_large) {
    TARKO_TRY(put_count(out, data.size(), too_large));
    out.insert(out.end(), data.begin(), data.end());
    return {};
}

// Where one key's bytes sit in the scratch area at the end of `out`.
struct KeySlot {
    // Relative to the start of the scratch area instead of a pointer, since `out` may move to new
    // memory as it grows.
    std::size_t offset;
    std::size_t length;
    // Points into the table being encoded, which must therefore stay unchanged until its values
    // are written.
    const Hashtable::value_type* entry;
};

// The count, then the entries sorted by their encoded key bytes, so equal
// maps always give equal bytes. The keys are first encoded into a scratch
// area at the end of `out` (no allocation for the usual small tables) and
// that area is removed again afterwards.
Status put_hashtable_body(Bytes& out, const HashtablePtr& table, std::size_t depth) {
    if (!table) {
        return invalid("null hashtable pointer");
    }
    // The count goes out before the scratch area starts, so it stays in place when that area is
    // removed.
    TARKO_TRY(put_count(out, table->size(), "hashtable too large"));
    if (table->empty()) {
        return {};
    }

    // The array lives on the stack of each nested table's call, so a larger number here costs
    // stack space at every level of nesting.
    constexpr std::size_t kInlineSlots = 16;
    std::array<KeySlot, kInlineSlots> inline_slots;
    std::vector<KeySlot> heap_slots;
    std::span<KeySlot> slots;
    if (table->size() <= kInlineSlots) {
        slots = std::span<KeySlot>(inline_slots.data(), table->size());
    } else {
        heap_slots.resize(table->size());
        slots = heap_slots;
    }

    // From here `out` holds, in order, the earlier bytes with the count, the unsorted keys, and
    // later the finished entries.
    const std::size_t scratch_begin = out.size();
    std::size_t n = 0;
    for (const auto& entry : *table) {
        const std::size_t start = out.size();
        // A nested table clears its own scratch bytes before returning, so the size difference
        // taken next is exactly the length of the finished key.
        TARKO_TRY(encode_value(out, entry.first, depth + 1));
        slots[n++] = KeySlot{start - scratch_begin, out.size() - start, &entry};
    }
    const std::size_t scratch_end = out.size();

    // Orders by unsigned bytes, type code included, not by numeric value. The ints 511 and 512
    // share a code but are stored as FF 01 and 00 02, so 512 comes first. A key that is a prefix
    // of another sorts before it.
    std::sort(slots.begin(), slots.end(),
              [&out, scratch_begin](const KeySlot& a, const KeySlot& b) {
                  const std::uint8_t* base = out.data() + scratch_begin;
                  return std::lexicographical_compare(base + a.offset, base + a.offset + a.length,
                                                      base + b.offset, base + b.offset + b.length);
              });

    for (const auto& slot : slots) {
        const std::size_t at = out.size();
        // Grow first, then take both addresses afresh, because the resize may move the buffer. The
        // source lies in the scratch area and the target behind it, so the two ranges never
        // overlap and memcpy is allowed.
        out.resize(at + slot.length);
        std::memcpy(out.data() + at, out.data() + scratch_begin + slot.offset, slot.length);
        TARKO_TRY(encode_value(out, slot.entry->second, depth + 1));
    }
    // Closes the gap by moving the finished entries down onto the scratch area. With the count
    // ending at offset 10 and six bytes of keys, entries written from 16 on end up at 10. An error
    // return above skips this, so `out` then still contains the scratch keys.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(scratch_begin),
              out.begin() + static_cast<std::ptrdiff_t>(scratch_end));
    return {};
}

// Elements are bare table bodies without the kHashtable code. A null element fails the whole
// array, as the format written here has no mark for it.
Status put_hashtable_array(Bytes& out, const std::vector<HashtablePtr>& tables, std::size_t depth) {
    TARKO_TRY(put_count(out, tables.size(), "hashtable array too large"));
    for (const auto& table : tables) {
        TARKO_TRY(put_hashtable_body(out, table, depth + 1));
    }
    return {};
}

// Declared ahead because put_generic_body and put_under call each other when dictionaries nest.
Status put_under(Bytes& out, const TypeDesc& desc, const Value& value, std::size_t depth);

// Count and entries of a byte-keyed dictionary (keys as raw bytes).
Status put_parameter_map_body(Bytes& out, const ParameterMap& map, std::size_t depth) {
    // The count is a varuint32 here, unlike the single byte in encode_parameters. Entries follow
    // the map's own iteration order and are not sorted.
    TARKO_TRY(put_count(out, map.size(), "dictionary too large"));
    for (const auto& entry : map) {
        put_u8(out, entry.key);
        TARKO_TRY(encode_value(out, entry.value, depth + 1));
    }
    return {};
}

// Writes both halves of each entry as the header declares them, in the order in which the entries
// are stored. Unlike a hashtable, two dictionaries with the same entries in another order give
// different bytes.
Status put_generic_body(Bytes& out, const GenericDictionary& dict, const DictionaryHeader& header,
                        std::size_t depth) {
    TARKO_TRY(put_count(out, dict.entries.size(), "dictionary too large"));
    for (const auto& [key, value] : dict.entries) {
        TARKO_TRY(put_under(out, header.key, key, depth + 1));
        TARKO_TRY(put_under(out, header.value, value, depth + 1));
    }
    return {};
}

// Parses the descriptor bytes kept in a stored generic dictionary.
Result<DictionaryHeader> parse_stored_header(const Bytes& header, std::size_t depth) {
    ValueReader reader(header);
    // Bool keys are let through here, and nesting inside the descriptor is counted from the level
    // at which the dictionary itself sits.
    TARKO_ASSIGN(parsed, parse_dictionary_header(reader, true, depth, kEncodeDepthError));
    // The stored header is later copied out whole, so leftover bytes would be taken for the start
    // of the entry count.
    if (!reader.at_end()) {
        return invalid("dictionary header has trailing bytes");
    }
    return parsed;
}

// The header is parsed before the first byte is written, so a bad one leaves `out` untouched. The
// parsed form steers the entries, while the stored bytes themselves go on the wire.
Status put_generic_dictionary(Bytes& out, const GenericDictionary& dict, std::size_t depth) {
    if (dict.header.empty()) {
        return invalid("generic dictionary missing header");
    }
    TARKO_ASSIGN(header, parse_stored_header(dict.header.bytes(), depth));
    put_u8(out, kDictionary);
    out.insert(out.end(), dict.header.begin(), dict.header.end());
    return put_generic_body(out, dict, header, depth);
}

Status put_generic_dictionary_array(Bytes& out, const std::vector<GenericDictionary>& dicts,
                                    std::size_t depth) {
    // The header is taken from the first element, so without elements there is no type to declare.
    if (dicts.empty()) {
        return invalid("cannot encode empty exact dictionary array without header");
    }
    const Bytes& header_bytes = dicts.front().header.bytes();
    if (header_bytes.empty()) {
        return invalid("generic dictionary array element missing header");
    }
    TARKO_ASSIGN(header, parse_stored_header(header_bytes, depth));
    // The header is written once for all elements, so a body with another layout would be misread.
    // An element with an empty header adopts that of the first. This loop runs before any output.
    for (const auto& dict : dicts) {
        if (!dict.header.empty() && dict.header != header_bytes) {
            return invalid("dictionary array elements have mismatched headers");
        }
    }
    put_u8(out, kDictionaryArray);
    out.insert(out.end(), header_bytes.begin(), header_bytes.end());
    TARKO_TRY(put_count(out, dicts.size(), "dictionary array too large"));
    for (const auto& dict : dicts) {
        // Bodies only, one level below the array; the shared header was written above.
        TARKO_TRY(put_generic_body(out, dict, header, depth + 1));
    }
    return {};
}

Status put_custom(Bytes& out, const CustomValue& custom) {
    // Repeats the limit that put_count enforces, but ahead of the type code, so an oversized
    // payload adds nothing to `out`.
    if (custom.data.size() > std::numeric_limits<std::uint32_t>::max()) {
        return invalid("custom payload too large");
    }
    // Codes below 100 are folded into the type byte: code 5 is the single byte kSlimCustomFirst +
    // 5, while code 100 takes two bytes, kCustom and 100.
    if (custom.code < 100) {
        put_u8(out, static_cast<std::uint8_t>(kSlimCustomFirst + custom.code));
    } else {
        put_u8(out, kCustom);
        put_u8(out, custom.code);
    }
    return put_custom_data(out, custom.data, "custom payload too large");
}

Status put_custom_array(Bytes& out, const std::vector<CustomValue>& items) {
    if (items.empty()) {
        return invalid("cannot encode empty custom type array without custom code");
    }
    const std::uint8_t code = items.front().code;
    // All elements are checked before the first byte goes out. The custom code is written once for
    // the whole array, so mixed codes cannot be expressed.
    for (const auto& item : items) {
        if (item.code != code) {
            return invalid("custom type array contains mixed custom codes");
        }
        if (item.data.size() > std::numeric_limits<std::uint32_t>::max()) {
            return invalid("custom type array element too large");
        }
    }
    put_u8(out, kCustomTypeArray);
    TARKO_TRY(put_count(out, items.size(), "custom type array too large"));
    // The code stands after the count here, whereas a dictionary array puts its header before the
    // count.
    put_u8(out, code);
    for (const auto& item : items) {
        TARKO_TRY(put_custom_data(out, item.data, "custom type array element too large"));
    }
    return {};
}

// The fixed fields carry no type codes: one byte for the operation and two little-endian bytes for
// the return code. The message does carry one, so that kNull can stand in for it, and the
// parameters come last.
Status put_response(Bytes& out, const OperationResponseMessage& response, std::size_t depth) {
    put_u8(out, kOperationResponse);
    put_u8(out, response.operation_code);
    put_le<std::int16_t>(out, response.return_code);
    // An empty debug message travels as none.
    if (response.debug_message && !response.debug_message->empty()) {
        TARKO_TRY(encode_string_or_null(out, response.debug_message));
    } else {
        put_u8(out, kNull);
    }
    return encode_parameters(out, response.parameters, depth);
}

// The body of a rank-1 array of element code `code`, without type code; the
// Value must hold that code's alternative.
Status put_array_body(Bytes& out, std::uint8_t code, const Value& value, std::size_t depth) {
    // encode_value picks `code` from the value's own kind, so the mismatch errors concern calls
    // from put_under, where a dictionary header declares the type and the value may hold something
    // else. The cases match the codes that is_array_code accepts; a code added there needs a case
    // here as well.
    switch (code) {
        case kObjectArray:
            if (const auto* items = value.get_if<ObjectArray>()) {
                return put_values(out, items->items, depth, "object array too large");
            }
            return invalid("expected object[] payload");
        case kBoolArray:
            if (const auto* items = value.get_if<std::vector<bool>>()) {
                return put_bool_array(out, *items);
            }
            return invalid("expected bool[] payload");
        case kByteArray:
            if (const auto* items = value.get_if<Bytes>()) {
                return put_fixed_array(out, *items, "byte array too large");
            }
            return invalid("expected byte[] payload");
        case kShortArray:
            if (const auto* items = value.get_if<std::vector<std::int16_t>>()) {
                return put_fixed_array(out, *items, "short array too large");
            }
            return invalid("expected short[] payload");
        case kFloatArray:
            if (const auto* items = value.get_if<std::vector<float>>()) {
                return put_fixed_array(out, *items, "float array too large");
            }
            return invalid("expected float[] payload");
        case kDoubleArray:
            if (const auto* items = value.get_if<std::vector<double>>()) {
                return put_fixed_array(out, *items, "double array too large");
            }
            return invalid("expected double[] payload");
        case kStringArray:
            if (const auto* items = value.get_if<std::vector<std::string>>()) {
                return put_string_array(out, *items);
            }
            return invalid("expected string[] payload");
        case kIntArray:
            if (const auto* items = value.get_if<std::vector<std::int32_t>>()) {
                return put_zigzag_array(out, *items, "int array too large", zigzag32);
            }
            return invalid("expected int[] payload");
        case kLongArray:
            if (const auto* items = value.get_if<std::vector<std::int64_t>>()) {
                return put_zigzag_array(out, *items, "long array too large", zigzag64);
            }
            return invalid("expected long[] payload");
        case kHashtableArray:
            if (const auto* items = value.get_if<std::vector<HashtablePtr>>()) {
                return put_hashtable_array(out, *items, depth);
            }
            return invalid("expected Hashtable[] payload");
        default:
            return unknown_type("unsupported array payload descriptor");
    }
}

// Writes the bare payload, since the dictionary header already names the type. The short forms of
// encode_value are not used: an int 5 is just zigzag 0A, and a float zero takes its full four
// bytes. Nothing is converted, so an int64 under kCompressedInt is refused, and so is a null
// value.
Status put_primitive(Bytes& out, std::uint8_t code, const Value& value, std::size_t depth) {
    switch (code) {
        case kBool:
            if (const auto* v = value.get_if<bool>()) {
                // A plain 1 or 0, not the kTrue and kFalse type codes that a self-describing bool
                // uses.
                put_u8(out, *v ? 1 : 0);
                return {};
            }
            return invalid("expected bool payload");
        case kByte:
            if (const auto* v = value.get_if<std::uint8_t>()) {
                put_u8(out, *v);
                return {};
            }
            return invalid("expected byte payload");
        case kShort:
            if (const auto* v = value.get_if<std::int16_t>()) {
                put_le(out, *v);
                return {};
            }
            return invalid("expected short payload");
        case kFloat:
            if (const auto* v = value.get_if<float>()) {
                put_le(out, *v);
                return {};
            }
            return invalid("expected float payload");
        case kDouble:
            if (const auto* v = value.get_if<double>()) {
                put_le(out, *v);
                return {};
            }
            return invalid("expected double payload");
        case kString:
            if (const auto* v = value.get_if<std::string>()) {
                return put_string(out, *v);
            }
            return invalid("expected string payload");
        case kCompressedInt:
            if (const auto* v = value.get_if<std::int32_t>()) {
                put_varuint32(out, zigzag32(*v));
                return {};
            }
            return invalid("expected int payload");
        case kCompressedLong:
            if (const auto* v = value.get_if<std::int64_t>()) {
                put_varuint64(out, zigzag64(*v));
                return {};
            }
            return invalid("expected long payload");
        case kHashtable:
            if (const auto* v = value.get_if<HashtablePtr>()) {
                return put_hashtable_body(out, *v, depth);
            }
            return invalid("expected hashtable payload");
        default:
            return unknown_type("unsupported primitive payload descriptor");
    }
}

// `value` written as `desc` declares it: raw payloads without type codes for
// primitives, bodies for nested dictionaries and typed arrays.
Status put_under(Bytes& out, const TypeDesc& desc, const Value& value, std::size_t depth) {
    switch (desc.kind) {
        case TypeDesc::Any:
            // An undeclared type means that the value must describe itself, so its type code is
            // written along with it.
            return encode_value(out, value, depth);
        case TypeDesc::Primitive:
            return put_primitive(out, desc.code, value, depth);
        case TypeDesc::Dictionary: {
            // Nested dictionaries reach this point without passing through encode_value, so the
            // limit has to be tested here too.
            if (depth > kMaxDepth) {
                return Error(ErrorCode::DepthLimit, kEncodeDepthError);
            }
            const DictionaryHeader nested{*desc.key, *desc.value};
            if (const auto* map = value.get_if<ParameterMap>()) {
                // A ParameterMap writes raw byte keys and self-describing values, which fits no
                // other declared layout.
                if (!nested.is_byte_object()) {
                    return invalid("convenience Dictionary only supports Dictionary<byte,object>");
                }
                return put_parameter_map_body(out, *map, depth);
            }
            if (const auto* dict = value.get_if<GenericDictionary>()) {
                // The nested body goes out without its own header, so a stored one must equal the
                // declared one byte for byte. An empty header simply takes on the declared type.
                if (!dict->header.empty() && dict->header != desc.header) {
                    return invalid("generic dictionary header mismatch");
                }
                return put_generic_body(out, *dict, nested, depth);
            }
            return invalid("expected dictionary payload");
        }
        case TypeDesc::Array:
            // Rank 1 is written as a bare body under the declared element code. For higher ranks
            // just the outer count is bare, and the inner arrays carry their type codes.
            if (desc.rank == 1) {
                return put_array_body(out, desc.code, value, depth);
            }
            if (const auto* items = value.get_if<JaggedArray>()) {
                return put_values(out, items->items, depth, "jagged array too large");
            }
            return invalid("expected jagged array payload");
        default:
            return unknown_type("unsupported payload descriptor");
    }
}

}  // namespace

// Writes a self-describing value: type code first, then the body. Containers call back with a
// larger depth, and a value exactly at kMaxDepth is still accepted. Bytes are appended as the walk
// proceeds, so after an error `out` may end in an incomplete value and must not be sent.
Status encode_value(Bytes& out, const Value& value, std::size_t depth) {
    if (depth > kMaxDepth) {
        return Error(ErrorCode::DepthLimit, kEncodeDepthError);
    }
    // The unchecked get_if dereferences below rely on kind() naming the alternative that is
    // actually held.
    switch (value.kind()) {
        case ValueKind::Null:
            put_u8(out, kNull);
            return {};
        case ValueKind::Bool:
            put_u8(out, *value.get_if<bool>() ? kTrue : kFalse);
            return {};
        case ValueKind::Byte: {
            const std::uint8_t byte = *value.get_if<std::uint8_t>();
            // Zero folds into the type code and takes one byte; other byte values take two.
            if (byte == 0) {
                put_u8(out, kByteZero);
            } else {
                put_u8(out, kByte);
                put_u8(out, byte);
            }
            return {};
        }
        case ValueKind::Int16: {
            const std::int16_t n = *value.get_if<std::int16_t>();
            // Zero is the one short form for this type: 1 still takes three bytes, the code and 01
            // 00.
            if (n == 0) {
                put_u8(out, kShortZero);
            } else {
                put_u8(out, kShort);
                put_le(out, n);
            }
            return {};
        }
        case ValueKind::Int32:
            put_int32(out, *value.get_if<std::int32_t>());
            return {};
        case ValueKind::Int64:
            put_int64(out, *value.get_if<std::int64_t>());
            return {};
        case ValueKind::Float: {
            const float f = *value.get_if<float>();
            if (is_positive_zero(f)) {
                put_u8(out, kFloatZero);
            } else {
                put_u8(out, kFloat);
                put_le(out, f);
            }
            return {};
        }
        case ValueKind::Double: {
            const double d = *value.get_if<double>();
            if (is_positive_zero(d)) {
                put_u8(out, kDoubleZero);
            } else {
                put_u8(out, kDouble);
                put_le(out, d);
            }
            return {};
        }
        case ValueKind::String:
            put_u8(out, kString);
            return put_string(out, *value.get_if<std::string>());
        // Typed arrays share put_array_body with dictionary payloads; the one difference is the
        // type code written in front.
        case ValueKind::Bytes:
            put_u8(out, kByteArray);
            return put_array_body(out, kByteArray, value, depth);
        case ValueKind::BoolArray:
            put_u8(out, kBoolArray);
            return put_array_body(out, kBoolArray, value, depth);
        case ValueKind::Int16Array:
            put_u8(out, kShortArray);
            return put_array_body(out, kShortArray, value, depth);
        case ValueKind::Int32Array:
            put_u8(out, kIntArray);
            return put_array_body(out, kIntArray, value, depth);
        case ValueKind::Int64Array:
            put_u8(out, kLongArray);
            return put_array_body(out, kLongArray, value, depth);
        case ValueKind::FloatArray:
            put_u8(out, kFloatArray);
            return put_array_body(out, kFloatArray, value, depth);
        case ValueKind::DoubleArray:
            put_u8(out, kDoubleArray);
            return put_array_body(out, kDoubleArray, value, depth);
        case ValueKind::StringArray:
            put_u8(out, kStringArray);
            return put_array_body(out, kStringArray, value, depth);
        case ValueKind::ObjectArray:
            put_u8(out, kObjectArray);
            return put_array_body(out, kObjectArray, value, depth);
        // Inner arrays are full values, so two int arrays give kArray, 02, and then kIntArray with
        // its body twice.
        case ValueKind::JaggedArray:
            put_u8(out, kArray);
            return put_values(out, value.get_if<JaggedArray>()->items, depth,
                              "jagged array too large");
        case ValueKind::Dictionary:
            // The fixed header reads as byte keys and, through the 0, values of undeclared type.
            // parse_dictionary_header turns the same two descriptor bytes into a header for which
            // is_byte_object() is true.
            put_u8(out, kDictionary);
            put_u8(out, kByte);
            put_u8(out, 0);
            return put_parameter_map_body(out, *value.get_if<ParameterMap>(), depth);
        case ValueKind::GenericDictionary:
            return put_generic_dictionary(out, *value.get_if<GenericDictionary>(), depth);
        case ValueKind::Hashtable: {
            const auto& table = *value.get_if<HashtablePtr>();
            // Tested before the type code is written, so a null table at this level adds no bytes.
            if (!table) {
                return invalid("null hashtable pointer");
            }
            put_u8(out, kHashtable);
            return put_hashtable_body(out, table, depth);
        }
        case ValueKind::Custom:
            return put_custom(out, *value.get_if<CustomValue>());
        case ValueKind::Event: {
            const auto& event = *value.get_if<EventMessage>();
            put_u8(out, kEvent);
            put_u8(out, event.code);
            // `depth` is passed on unchanged because encode_parameters itself adds the level for
            // its values.
            return encode_parameters(out, event.parameters, depth);
        }
        case ValueKind::OperationRequest: {
            const auto& request = *value.get_if<OperationRequestMessage>();
            put_u8(out, kOperationRequest);
            put_u8(out, request.operation_code);
            return encode_parameters(out, request.parameters, depth);
        }
        case ValueKind::OperationResponse:
            return put_response(out, *value.get_if<OperationResponseMessage>(), depth);
        case ValueKind::DictionaryArray: {
            const auto& maps = *value.get_if<std::vector<ParameterMap>>();
            put_u8(out, kDictionaryArray);
            // The header is fixed for this type, so an empty array can still be written, unlike an
            // array of generic dictionaries.
            put_u8(out, kByte);
            put_u8(out, 0);
            TARKO_TRY(put_count(out, maps.size(), "dictionary array too large"));
            for (const auto& map : maps) {
                TARKO_TRY(put_parameter_map_body(out, map, depth + 1));
            }
            return {};
        }
        case ValueKind::GenericDictionaryArray:
            return put_generic_dictionary_array(
                out, *value.get_if<std::vector<GenericDictionary>>(), depth);
        case ValueKind::HashtableArray:
            put_u8(out, kHashtableArray);
            return put_hashtable_array(out, *value.get_if<std::vector<HashtablePtr>>(), depth);
        case ValueKind::CustomArray:
            return put_custom_array(out, *value.get_if<std::vector<CustomValue>>());
        // Appended as it stands, with no type code added and no check of the content. The bytes
        // must already form one complete encoded value, type code included, or whatever follows
        // will be misread.
        case ValueKind::PreSerialized: {
            const auto& bytes = value.get_if<PreSerialized>()->bytes;
            out.insert(out.end(), bytes.begin(), bytes.end());
            return {};
        }
    }
    // Reached by a kind that has no case above, so a new ValueKind fails here until it gets one.
    return invalid("unsupported Value alternative for GpBinaryV18");
}

// A bare parameter list: a one-byte count, then raw byte keys with self-describing values, and no
// type code or dictionary header. An empty map is the single byte 00.
Status encode_parameters(Bytes& out, const ParameterMap& parameters, std::size_t depth) {
    // The count must fit its one byte; 256 would be cut to 0 and the entries behind it would be
    // read as something else.
    if (parameters.size() > 255) {
        return invalid("parameter count exceeds 255");
    }
    put_u8(out, static_cast<std::uint8_t>(parameters.size()));
    for (const auto& entry : parameters) {
        put_u8(out, entry.key);
        TARKO_TRY(encode_value(out, entry.value, depth + 1));
    }
    return {};
}

// Keeps absent and empty apart: no text gives kNull, while empty text gives kString and a zero
// length. put_response filters out empty messages before it calls this.
Status encode_string_or_null(Bytes& out, const std::optional<std::string>& text) {
    if (!text) {
        put_u8(out, kNull);
        return {};
    }
    put_u8(out, kString);
    return put_string(out, *text);
}

}  // namespace tarko::ser::v18
