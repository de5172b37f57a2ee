/*
 * Turns Value trees into protocol 1.6 bytes and back: a type code, then a big-endian payload.
 * encode_value and decode_value recurse through containers, adding one to the depth per level, and
 * refuse anything deeper than kMaxDepth. Where a container names a type once for all its elements,
 * the encoder leaves out the single codes and the decoder goes straight to decode_payload.
 * Decoders of counted containers reserve against the reader's budget before they fill them.
 * Encoders append to the output and stop at the first error, leaving what was already written.
 */
#include "ser/gp_binary_v16_values.hpp"

#include <limits>
#include <string>
#include <vector>

#include "ser/codec_support.hpp"

namespace tarko::ser::gp_binary_v16 {

namespace {

using codec::add_decoded_entry;
using codec::new_hashtable;
using codec::put_be;
using codec::put_bytes;
using codec::reserve_within_budget;

// 65535, the limit for element counts and string lengths; only byte arrays have a u32 length.
constexpr std::size_t kU16Max = std::numeric_limits<std::uint16_t>::max();

Error invalid(std::string text) {
    return Error(ErrorCode::Invalid, std::move(text));
}

// A decoded payload as the Value holding it.
template <class T>
Result<Value> as_value(Result<T> decoded) {
    // Hands an error on unchanged, so a switch case can return the result of any typed decoder
    // directly.
    if (!decoded) {
        return std::move(decoded).error();
    }
    return Value(std::move(decoded).value());
}

Error depth_exceeded() {
    return Error(ErrorCode::DepthLimit, "value depth limit");
}

// Tells whether a dictionary side or array element type leaves each item to carry its own code.
// Both 0 and kNull mean so.
bool is_any(std::uint8_t type_byte) {
    return type_byte == 0 || type_byte == kNull;
}

// Writes a u16 count or length; `field` names it in the error.
Status put_u16_count(Bytes& out, std::size_t count, const char* field) {
    // Checked before the cast, which would otherwise wrap: 65536 would go out as 0 and the
    // elements after it would be read as something else.
    if (count > kU16Max) {
        return invalid(std::string(field) + " too large for u16");
    }
    put_be(out, static_cast<std::uint16_t>(count));
    return {};
}

// The code is left out when the enclosing dictionary has already named the type for this side.
void put_code(Bytes& out, std::uint8_t code, bool with_code) {
    if (with_code) {
        out.push_back(code);
    }
}

template <class T>
Status encode_number_array(Bytes& out, const std::vector<T>& items, std::uint8_t element_code,
                           bool with_code) {
    // The count comes before the element code. Two int16 values 1 and 2 go out as the array code,
    // 00 02, the int16 code, then 00 01 00 02.
    put_code(out, kTypedArray, with_code);
    TARKO_TRY(put_u16_count(out, items.size(), "generic array count"));
    out.push_back(element_code);
    // Each number is written at its full width, so sizeof(T) is also its size on the wire and one
    // growth is enough.
    out.reserve(out.size() + items.size() * sizeof(T));
    for (const T item : items) {
        put_be(out, item);
    }
    return {};
}

Status encode_generic_dictionary(Bytes& out, const GenericDictionary& dictionary, std::size_t depth,
                                 bool with_code) {
    // The count and the header are checked before anything is written, so these two refusals leave
    // `out` unchanged.
    if (dictionary.entries.size() > kU16Max) {
        return invalid("dictionary count too large for u16");
    }
    if (dictionary.header.size() != 2) {
        return invalid("v16 generic dictionary header must be 2 bytes");
    }
    const std::uint8_t key_type = dictionary.header[0];
    const std::uint8_t value_type = dictionary.header[1];
    put_code(out, kDictionary, with_code);
    out.push_back(key_type);
    out.push_back(value_type);
    put_be(out, static_cast<std::uint16_t>(dictionary.entries.size()));
    for (const auto& [key, value] : dictionary.entries) {
        // Items of a typed side go out without a code, so the reader trusts the header. An item of
        // another type would be read as the wrong thing and shift all that follows; hence the
        // check for each entry.
        if (!is_any(key_type)) {
            // The comparison below would refuse null as well; this gives the clearer text.
            if (key.is_null()) {
                return invalid("Cannot serialize null key in typed dictionary");
            }
            // Values whose table entry is 0 cannot pass, since a typed side is never 0.
            if (type_code_of(key) != key_type) {
                return invalid("Key type mismatch in typed dictionary");
            }
        }
        if (!is_any(value_type)) {
            if (value.is_null()) {
                return invalid("Cannot serialize null value in typed dictionary");
            }
            if (type_code_of(value) != value_type) {
                return invalid("Value type mismatch in typed dictionary");
            }
        }
        // An "any" side writes the code with each item, a typed side leaves it out; decode_side
        // makes the same choice when reading.
        TARKO_TRY(encode_value(out, key, depth + 1, is_any(key_type)));
        TARKO_TRY(encode_value(out, value, depth + 1, is_any(value_type)));
    }
    return {};
}

// ---- decoding ----------------------------------------------------------

template <class T>
Result<std::vector<T>> decode_numbers(ValueReader& reader, std::size_t count) {
    std::vector<T> items;
    // The count is only the sender's claim, up to 65535, so the reservation goes through the
    // budget. The last argument matches the bytes one element takes on the wire, for example 8 for
    // an int64.
    TARKO_TRY(reserve_within_budget(reader, items, count, sizeof(T)));
    for (std::size_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(item, reader.read_be<T>());
        items.push_back(item);
    }
    return items;
}

// Strict: any byte but 0 and 1 is an error instead of counting as true. The caller's text says
// whether a single value or an array element was wrong.
Result<bool> decode_bool(ValueReader& reader, const char* error_text) {
    TARKO_ASSIGN(byte, reader.read_u8());
    if (byte > 1) {
        return invalid(error_text);
    }
    return byte == 1;
}

Result<std::vector<std::string>> decode_strings(ValueReader& reader, std::size_t count) {
    std::vector<std::string> items;
    // 2 is the least a string takes: an empty one is just its length, 00 00.
    TARKO_TRY(reserve_within_budget(reader, items, count, 2));
    for (std::size_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(text, decode_string(reader));
        items.push_back(std::move(text));
    }
    return items;
}

// Declared ahead because the container decoders below and decode_payload call each other.
Result<Value> decode_payload(ValueReader& reader, std::uint8_t code, std::size_t depth);

// A key or value of a dictionary side: self-described when the side is "any".
Result<Value> decode_side(ValueReader& reader, std::uint8_t side_type, std::size_t depth) {
    if (is_any(side_type)) {
        return decode_value(reader, depth);
    }
    // The type is known from the header, so no code byte is read.
    return decode_payload(reader, side_type, depth);
}

Result<Value> decode_dictionary(ValueReader& reader, std::size_t depth) {
    TARKO_ASSIGN(key_type, reader.read_u8());
    TARKO_ASSIGN(value_type, reader.read_u8());
    TARKO_ASSIGN(count, reader.read_be<std::uint16_t>());
    // Byte keys with "any" values are what a ParameterMap is written as, so they come back as one;
    // all other combinations become a GenericDictionary. A GenericDictionary with such a header
    // therefore changes type on a round trip.
    if (key_type == kByte && is_any(value_type)) {
        ParameterMap map;
        // Byte keys allow at most 256 different entries, so a count of 60000 still reserves for
        // 256. The loop reads all the entries declared.
        TARKO_TRY(reserve_within_budget(reader, map, std::min<std::size_t>(count, 256), 2));
        for (std::size_t i = 0; i < count; ++i) {
            TARKO_ASSIGN(key, reader.read_u8());
            TARKO_ASSIGN(value, decode_value(reader, depth + 1));
            // For a repeated key the last value wins here, unlike in decode_parameters and
            // decode_hashtable.
            map[key] = std::move(value);
        }
        return Value(std::move(map));
    }
    GenericDictionary dictionary;
    // Kept as received, so encoding the dictionary again gives the same two type bytes, even where
    // 0 and kNull mean the same.
    dictionary.header = {key_type, value_type};
    TARKO_TRY(reserve_within_budget(reader, dictionary.entries, count, 2));
    for (std::size_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(key, decode_side(reader, key_type, depth + 1));
        TARKO_ASSIGN(value, decode_side(reader, value_type, depth + 1));
        // Entries are appended in wire order, and repeated keys stay as separate entries.
        dictionary.entries.emplace_back(std::move(key), std::move(value));
    }
    return Value(std::move(dictionary));
}

Result<Value> decode_hashtable(ValueReader& reader, std::size_t depth) {
    TARKO_ASSIGN(count, reader.read_be<std::uint16_t>());
    TARKO_ASSIGN(table, new_hashtable(reader));
    TARKO_TRY(reserve_within_budget(reader, *table, count, 2));
    for (std::size_t i = 0; i < count; ++i) {
        // Taken before the key is read, so that the difference afterwards is the key's encoded
        // size, type code included. The string "ab" gives 1 + 2 + 2 = 5.
        const std::size_t key_start = reader.position();
        TARKO_ASSIGN(key, decode_value(reader, depth + 1));
        // Has to be worked out before the value is read, or the value's bytes would count as part
        // of the key.
        const std::size_t key_size = reader.position() - key_start;
        TARKO_ASSIGN(value, decode_value(reader, depth + 1));
        // The first value of a repeated key stays.
        TARKO_TRY(add_decoded_entry(reader, *table, std::move(key), std::move(value), key_size,
                                    RepeatedKey::KeepFirst));
    }
    return Value(std::move(table));
}

Result<Value> decode_typed_array(ValueReader& reader, std::size_t depth) {
    TARKO_ASSIGN(count, reader.read_be<std::uint16_t>());
    TARKO_ASSIGN(element_type, reader.read_u8());
    // Numbers, strings and booleans get a compact vector of their own. Bytes have no case here, so
    // an array of byte elements becomes an object array of single byte values.
    switch (element_type) {
        case kDouble:
            return as_value(decode_numbers<double>(reader, count));
        case kFloat:
            return as_value(decode_numbers<float>(reader, count));
        case kInt32:
            return as_value(decode_numbers<std::int32_t>(reader, count));
        case kInt16:
            return as_value(decode_numbers<std::int16_t>(reader, count));
        case kInt64:
            return as_value(decode_numbers<std::int64_t>(reader, count));
        // Gives the same value as the string array code does, so it is written back in that
        // shorter form.
        case kString:
            return as_value(decode_strings(reader, count));
        case kBool: {
            std::vector<bool> items;
            // Read one byte per element, though std::vector<bool> packs them.
            TARKO_TRY(reserve_within_budget(reader, items, count, 1));
            for (std::size_t i = 0; i < count; ++i) {
                TARKO_ASSIGN(item, decode_bool(reader, "boolean array element not 0/1"));
                items.push_back(item);
            }
            return Value(std::move(items));
        }
        default:
            break;
    }
    // Any other element type gives an object array: self-described elements
    // for "any", else the payload of that type code per element.
    ObjectArray array;
    // An "any" element takes at least its code byte, hence 1.
    TARKO_TRY(reserve_within_budget(reader, array.items, count, 1));
    for (std::size_t i = 0; i < count; ++i) {
        // An unknown element type is found only when an element is decoded: with a count of 0 the
        // result is an empty array, with 1 or more it is an UnknownType error.
        TARKO_ASSIGN(item, decode_side(reader, element_type, depth + 1));
        array.items.push_back(std::move(item));
    }
    return Value(std::move(array));
}

// The payload of type `code` (the code itself already read) at `depth`.
Result<Value> decode_payload(ValueReader& reader, std::uint8_t code, std::size_t depth) {
    // Repeated from decode_value because decode_side can come here directly.
    if (depth > kMaxDepth) {
        return depth_exceeded();
    }
    switch (code) {
        // Null has no payload; both codes are accepted, while encode_value writes kNull.
        case 0:
        case kNull:
            return Value();
        case kDictionary:
            return decode_dictionary(reader, depth);
        case kStringArray: {
            TARKO_ASSIGN(count, reader.read_be<std::uint16_t>());
            return as_value(decode_strings(reader, count));
        }
        case kByte:
            return as_value(reader.read_u8());
        // The data stays undecoded, under its custom code, for others to interpret.
        case kCustom: {
            CustomValue custom;
            TARKO_ASSIGN(custom_code, reader.read_u8());
            TARKO_ASSIGN(length, reader.read_be<std::uint16_t>());
            TARKO_ASSIGN(data, reader.read_span(length));
            custom.code = custom_code;
            // Copied because `data` is a view of the input, which may be a decrypted buffer that
            // ends with the decoding call.
            custom.data.assign(data.begin(), data.end());
            return Value(std::move(custom));
        }
        case kDouble:
            return as_value(reader.read_be<double>());
        case kFloat:
            return as_value(reader.read_be<float>());
        case kHashtable:
            return decode_hashtable(reader, depth);
        case kInt32:
            return as_value(reader.read_be<std::int32_t>());
        case kInt16:
            return as_value(reader.read_be<std::int16_t>());
        case kInt64:
            return as_value(reader.read_be<std::int64_t>());
        // A form without an element code. It is only read: encode_value writes int32 arrays as
        // typed arrays.
        case kInt32Array: {
            TARKO_ASSIGN(count, reader.read_be<std::uint16_t>());
            return as_value(decode_numbers<std::int32_t>(reader, count));
        }
        case kBool:
            return as_value(decode_bool(reader, "boolean not 0/1"));
        case kString:
            return as_value(decode_string(reader));
        case kBytes: {
            // Four length bytes here, where the other counts have two.
            TARKO_ASSIGN(length, reader.read_be<std::uint32_t>());
            TARKO_ASSIGN(data, reader.read_span(length));
            // The copy is made only after the reader has delivered the whole span, so the declared
            // length alone allocates nothing here.
            return Value(Bytes(data.begin(), data.end()));
        }
        case kTypedArray:
            return decode_typed_array(reader, depth);
        case kObjectArray: {
            TARKO_ASSIGN(count, reader.read_be<std::uint16_t>());
            ObjectArray array;
            TARKO_TRY(reserve_within_budget(reader, array.items, count, 1));
            for (std::size_t i = 0; i < count; ++i) {
                // Each element brings its own code, so one array can mix types, null among them.
                TARKO_ASSIGN(item, decode_value(reader, depth + 1));
                array.items.push_back(std::move(item));
            }
            return Value(std::move(array));
        }
        default:
            return Error(ErrorCode::UnknownType, "unknown type code");
    }
}

}  // namespace

// Gives the code that a typed dictionary side is compared with. Several types share one: the
// number and boolean arrays are all kTypedArray, so a side of that type may mix int16 and float
// arrays, each with its own element code.
std::uint8_t type_code_of(const Value& value) noexcept {
    // Indexed by the position of the alternative in Value, so the order must follow that of
    // Value's alternatives; inserting one there means inserting one here. 0 marks those without a
    // code of their own.
    static constexpr std::uint8_t kCodes[kValueAlternativeCount] = {
        kNull,
        kBool,
        kByte,
        kInt16,
        kInt32,
        kInt64,
        kFloat,
        kDouble,
        kString,
        kBytes,
        kTypedArray,
        kTypedArray,
        kTypedArray,
        kTypedArray,
        kTypedArray,
        kTypedArray,
        kStringArray,
        kObjectArray,
        0,
        kDictionary,
        kDictionary,
        kHashtable,
        kCustom,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
    };
    return kCodes[value.index()];
}

Status encode_string(Bytes& out, std::string_view text) {
    // The length counts bytes, not characters.
    TARKO_TRY(put_u16_count(out, text.size(), "string length"));
    put_bytes(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return {};
}

Result<std::string> decode_string(ValueReader& reader) {
    TARKO_ASSIGN(length, reader.read_be<std::uint16_t>());
    TARKO_ASSIGN(text, reader.read_span(length));
    // Taken over byte for byte, with no check of the text encoding; zero bytes inside are kept
    // because the size is passed along.
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// `with_code` covers only this value's own code; elements nested in arrays, hashtables and
// parameter maps still get theirs. The depth starts at the caller's level, and kMaxDepth itself is
// still allowed.
Status encode_value(Bytes& out, const Value& value, std::size_t depth, bool with_code) {
    if (depth > kMaxDepth) {
        return depth_exceeded();
    }
    switch (value.kind()) {
        case ValueKind::Null:
            // Without a code nothing at all is written; encode_generic_dictionary refuses null on
            // a typed side before it comes to that.
            put_code(out, kNull, with_code);
            return {};
        case ValueKind::Bool:
            put_code(out, kBool, with_code);
            out.push_back(*value.get_if<bool>() ? 1 : 0);
            return {};
        case ValueKind::Byte:
            put_code(out, kByte, with_code);
            out.push_back(*value.get_if<std::uint8_t>());
            return {};
        case ValueKind::Int16:
            put_code(out, kInt16, with_code);
            put_be(out, *value.get_if<std::int16_t>());
            return {};
        case ValueKind::Int32:
            put_code(out, kInt32, with_code);
            put_be(out, *value.get_if<std::int32_t>());
            return {};
        case ValueKind::Int64:
            put_code(out, kInt64, with_code);
            put_be(out, *value.get_if<std::int64_t>());
            return {};
        case ValueKind::Float:
            put_code(out, kFloat, with_code);
            put_be(out, *value.get_if<float>());
            return {};
        case ValueKind::Double:
            put_code(out, kDouble, with_code);
            put_be(out, *value.get_if<double>());
            return {};
        case ValueKind::String:
            put_code(out, kString, with_code);
            return encode_string(out, *value.get_if<std::string>());
        case ValueKind::Bytes: {
            const auto& bytes = *value.get_if<Bytes>();
            // Checked before the code is written, so a refusal adds nothing to `out`.
            if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
                return invalid("byte[] length too large for u32");
            }
            put_code(out, kBytes, with_code);
            put_be(out, static_cast<std::uint32_t>(bytes.size()));
            put_bytes(out, bytes.data(), bytes.size());
            return {};
        }
        case ValueKind::BoolArray: {
            const auto& items = *value.get_if<std::vector<bool>>();
            put_code(out, kTypedArray, with_code);
            TARKO_TRY(put_u16_count(out, items.size(), "generic array count"));
            out.push_back(kBool);
            // Written by hand because std::vector<bool> is packed, while the wire has one byte per
            // element.
            for (const bool item : items) {
                out.push_back(item ? 1 : 0);
            }
            return {};
        }
        case ValueKind::Int16Array:
            return encode_number_array(out, *value.get_if<std::vector<std::int16_t>>(), kInt16,
                                       with_code);
        case ValueKind::Int32Array:
            return encode_number_array(out, *value.get_if<std::vector<std::int32_t>>(), kInt32,
                                       with_code);
        case ValueKind::Int64Array:
            return encode_number_array(out, *value.get_if<std::vector<std::int64_t>>(), kInt64,
                                       with_code);
        case ValueKind::FloatArray:
            return encode_number_array(out, *value.get_if<std::vector<float>>(), kFloat, with_code);
        case ValueKind::DoubleArray:
            return encode_number_array(out, *value.get_if<std::vector<double>>(), kDouble,
                                       with_code);
        case ValueKind::StringArray: {
            const auto& items = *value.get_if<std::vector<std::string>>();
            put_code(out, kStringArray, with_code);
            TARKO_TRY(put_u16_count(out, items.size(), "string[] count"));
            for (const auto& item : items) {
                TARKO_TRY(encode_string(out, item));
            }
            return {};
        }
        case ValueKind::ObjectArray: {
            const auto& items = value.get_if<ObjectArray>()->items;
            put_code(out, kObjectArray, with_code);
            TARKO_TRY(put_u16_count(out, items.size(), "object[] count"));
            for (const auto& item : items) {
                // Elements go one level deeper and with their code, as an object array names no
                // element type.
                TARKO_TRY(encode_value(out, item, depth + 1));
            }
            return {};
        }
        case ValueKind::Dictionary: {
            const auto& map = *value.get_if<ParameterMap>();
            put_code(out, kDictionary, with_code);
            // Key type byte, value type "any": the header that decode_dictionary turns back into a
            // ParameterMap.
            out.push_back(kByte);
            out.push_back(0);
            TARKO_TRY(put_u16_count(out, map.size(), "dictionary count"));
            for (const auto& entry : map) {
                // The bare key byte, since the header has already given its type. The value
                // carries its own code.
                out.push_back(entry.key);
                TARKO_TRY(encode_value(out, entry.value, depth + 1));
            }
            return {};
        }
        case ValueKind::GenericDictionary:
            return encode_generic_dictionary(out, *value.get_if<GenericDictionary>(), depth,
                                             with_code);
        case ValueKind::Hashtable: {
            const auto& table = *value.get_if<HashtablePtr>();
            put_code(out, kHashtable, with_code);
            // An empty pointer goes out as an empty table.
            TARKO_TRY(put_u16_count(out, table ? table->size() : 0, "hashtable count"));
            if (table) {
                for (const auto& [key, item] : *table) {
                    // Keys and values both carry codes, as a hashtable has no types in its header.
                    // Entries go out in the table's iteration order.
                    TARKO_TRY(encode_value(out, key, depth + 1));
                    TARKO_TRY(encode_value(out, item, depth + 1));
                }
            }
            return {};
        }
        case ValueKind::Custom: {
            const auto& custom = *value.get_if<CustomValue>();
            put_code(out, kCustom, with_code);
            out.push_back(custom.code);
            TARKO_TRY(put_u16_count(out, custom.data.size(), "custom payload length"));
            put_bytes(out, custom.data.data(), custom.data.size());
            return {};
        }
        case ValueKind::PreSerialized: {
            // Copied through as it is, whatever `with_code` says. The bytes must already hold the
            // type code where the reader expects one.
            const auto& bytes = value.get_if<PreSerialized>()->bytes;
            put_bytes(out, bytes.data(), bytes.size());
            return {};
        }
        default:
            // Alternatives that this protocol has no form for end here with an error instead of
            // being left out, which would make the count before them wrong.
            return invalid("unsupported variant member for GpBinaryV16");
    }
}

Result<Value> decode_value(ValueReader& reader, std::size_t depth) {
    // Checked before the code is read, so nested input stops the recursion at a fixed depth.
    if (depth > kMaxDepth) {
        return depth_exceeded();
    }
    TARKO_ASSIGN(code, reader.read_u8());
    return decode_payload(reader, code, depth);
}

Status encode_parameters(Bytes& out, const ParameterMap& parameters, std::size_t depth) {
    if (depth > kMaxDepth) {
        return Error(ErrorCode::DepthLimit, "depth limit in parameters");
    }
    // Unlike a dictionary value there are no type bytes: the count, then a key byte and a
    // self-described value per entry. One entry with key 1 and byte value 5 is 00 01, 01, the byte
    // code, 05.
    TARKO_TRY(put_u16_count(out, parameters.size(), "parameter count"));
    for (const auto& entry : parameters) {
        out.push_back(entry.key);
        // With the parameters at depth 0, their values start at depth 1.
        TARKO_TRY(encode_value(out, entry.value, depth + 1));
    }
    return {};
}

Result<ParameterMap> decode_parameters(ValueReader& reader, std::size_t depth) {
    if (depth > kMaxDepth) {
        return Error(ErrorCode::DepthLimit, "depth limit in parameters");
    }
    TARKO_ASSIGN(count, reader.read_be<std::uint16_t>());
    ParameterMap parameters;
    // At most 256 different byte keys exist, so a larger count reserves no more than that; 2 is a
    // key byte plus a type code.
    TARKO_TRY(reserve_within_budget(reader, parameters, std::min<std::size_t>(count, 256), 2));
    for (std::size_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(key, reader.read_u8());
        // Decoded even when the key is a repeat, because its bytes must be passed to reach the
        // next entry.
        TARKO_ASSIGN(value, decode_value(reader, depth + 1));
        // The first value of a repeated key stays.
        if (!parameters.contains(key)) {
            parameters[key] = std::move(value);
        }
    }
    return parameters;
}

}  // namespace tarko::ser::gp_binary_v16
