// GpBinaryV18 decoder. Compact forms widen into their alternative; capacity
// reserved from a declared count never exceeds what the remaining input can
// fill and is paid from the reader's decode budget, so a lying count costs
// nothing before the read fails, and nested counts cannot reserve against
// the same input again and again.

#include <algorithm>
#include <vector>

#include "ser/codec_support.hpp"
#include "ser/gp_binary_v18_detail.hpp"

namespace tarko::ser::v18 {

using namespace detail;
using codec::add_decoded_entry;
using codec::new_hashtable;
using codec::reserve_within_budget;

namespace {

// Shared by decode_value, read_under and the dictionary header parsing, so the depth limit gives
// the same error wherever it is hit.
constexpr const char* kDecodeDepthError = "GpBinaryV18 decode depth limit exceeded";

// Reads a count and then the elements as one block of count * sizeof(T) bytes. The block is copied
// as it stands, which relies on the host storing numbers little-endian like the wire.
template <class T>
Result<std::vector<T>> read_fixed_array(ValueReader& reader) {
    TARKO_ASSIGN(count, read_varuint32(reader));
    // Taking the span before sizing the vector makes a count beyond the input fail without an
    // allocation, so no budget call is needed here.
    TARKO_ASSIGN(bytes, reader.read_span(static_cast<std::size_t>(count) * sizeof(T)));
    std::vector<T> items(count);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count != 0) {
        std::memcpy(items.data(), bytes.data(), bytes.size());
    }
    return items;
}

Result<std::vector<bool>> read_bool_array(ValueReader& reader) {
    TARKO_ASSIGN(count, read_varuint32(reader));
    // Eight items share a byte, rounded up: 10 items take (10 + 7) / 8 = 2 bytes. The count is
    // widened before the addition, as 0xFFFFFFFF + 7 in 32 bits would wrap to 6 and ask for no
    // bytes at all.
    TARKO_ASSIGN(bytes, reader.read_span((static_cast<std::size_t>(count) + 7) / 8));
    std::vector<bool> items(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The lowest bit comes first, so item 9 is bit 1 of byte 1. Unused high bits of the last
        // byte are ignored.
        items[i] = (bytes[i / 8] >> (i % 8)) & 1;
    }
    return items;
}

Result<std::vector<std::int32_t>> read_int_array(ValueReader& reader) {
    TARKO_ASSIGN(count, read_varuint32(reader));
    std::vector<std::int32_t> items;
    // A varint takes at least one byte, so the remaining input bounds how many elements can really
    // follow. Elements vary in width, which rules out the block copy of read_fixed_array.
    TARKO_TRY(reserve_within_budget(reader, items, count, 1));
    for (std::uint32_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(u, read_varuint32(reader));
        // Zigzag puts the sign into the lowest bit so that small negatives stay short: 3 becomes
        // -2 and 4 becomes 2.
        items.push_back(unzigzag32(u));
    }
    return items;
}

Result<std::vector<std::int64_t>> read_long_array(ValueReader& reader) {
    TARKO_ASSIGN(count, read_varuint32(reader));
    std::vector<std::int64_t> items;
    TARKO_TRY(reserve_within_budget(reader, items, count, 1));
    for (std::uint32_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(u, read_varuint64(reader));
        // The same zigzag mapping in 64 bits; the element type differs, so a long array does not
        // come back as an int array.
        items.push_back(unzigzag64(u));
    }
    return items;
}

Result<std::vector<std::string>> read_string_array(ValueReader& reader) {
    TARKO_ASSIGN(count, read_varuint32(reader));
    std::vector<std::string> items;
    TARKO_TRY(reserve_within_budget(reader, items, count, 1));
    for (std::uint32_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(item, read_string(reader));
        items.push_back(std::move(item));
    }
    return items;
}

// Reads a count and self-described elements for object arrays and jagged arrays. The caller passes
// its own depth and the elements are decoded one deeper: at depth 32 an empty array still
// succeeds, while a first element would be refused at depth 33.
Result<std::vector<Value>> read_values(ValueReader& reader, std::size_t depth) {
    TARKO_ASSIGN(count, read_varuint32(reader));
    std::vector<Value> items;
    TARKO_TRY(reserve_within_budget(reader, items, count, 1));
    for (std::uint32_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(item, decode_value(reader, depth + 1));
        items.push_back(std::move(item));
    }
    return items;
}

// Reads a length and that many bytes. The result is a copy because the span points into the
// packet, or into the decrypted buffer that decode_message drops when it returns.
Result<Bytes> read_block(ValueReader& reader) {
    TARKO_ASSIGN(length, read_varuint32(reader));
    TARKO_ASSIGN(bytes, reader.read_span(length));
    return Bytes(bytes.begin(), bytes.end());
}

// Null keys are dropped; a repeated key keeps the last value.
Result<HashtablePtr> read_hashtable_body(ValueReader& reader, std::size_t depth) {
    TARKO_ASSIGN(count, read_varuint32(reader));
    TARKO_ASSIGN(table, new_hashtable(reader));
    // An entry needs at least two bytes, one type code for the key and one for the value, hence
    // the 2.
    TARKO_TRY(reserve_within_budget(reader, *table, count, 2));
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t key_start = reader.position();
        TARKO_ASSIGN(key, decode_value(reader, depth + 1));
        // The encoded size of the key, type code included, taken as the distance between two
        // reader positions. An int key of 5 written as code 11 and one byte gives 2.
        const std::size_t key_size = reader.position() - key_start;
        // Read even when the key turned out null. Skipping it would leave its bytes in the input
        // and the next key would start in the wrong place.
        TARKO_ASSIGN(value, decode_value(reader, depth + 1));
        if (!key.is_null()) {
            TARKO_TRY(add_decoded_entry(reader, *table, std::move(key), std::move(value), key_size,
                                        RepeatedKey::KeepLast));
        }
    }
    return std::move(table);
}

Result<std::vector<HashtablePtr>> read_hashtable_array(ValueReader& reader, std::size_t depth) {
    TARKO_ASSIGN(count, read_varuint32(reader));
    std::vector<HashtablePtr> tables;
    TARKO_TRY(reserve_within_budget(reader, tables, count, 1));
    for (std::uint32_t i = 0; i < count; ++i) {
        // The elements carry no type code of their own, only count and entries, so the body is
        // read directly and not through decode_value. An empty table is a single count byte, which
        // is why the reserve above uses 1.
        TARKO_ASSIGN(table, read_hashtable_body(reader, depth + 1));
        tables.push_back(std::move(table));
    }
    return tables;
}

// Declared ahead because the two recurse into each other: read_dictionary_body reads its entries
// through read_under, which returns to it for a nested dictionary.
Result<Value> read_under(ValueReader& reader, const TypeDesc& desc, std::size_t depth);

// Count and entries under a header: a ParameterMap for byte keys and any
// values, a GenericDictionary sharing `header_bytes` otherwise.
Result<Value> read_dictionary_body(ValueReader& reader, const DictionaryHeader& header,
                                   const SharedBytes& header_bytes, std::size_t depth) {
    TARKO_ASSIGN(count, read_varuint32(reader));
    if (header.is_byte_object()) {
        ParameterMap map;
        // Byte keys allow at most 256 distinct entries, so a larger count reserves no more than
        // that. The loop still reads all `count` entries, since repeated keys take up input too.
        TARKO_TRY(reserve_within_budget(reader, map, std::min<std::size_t>(count, 256), 2));
        for (std::uint32_t i = 0; i < count; ++i) {
            TARKO_ASSIGN(key, read_under(reader, header.key, depth + 1));
            // get_if gives null when the key decoded as another alternative, so the check must
            // stand before the dereference below.
            const auto* byte = key.get_if<std::uint8_t>();
            if (!byte) {
                return invalid("Dictionary<byte,object> key did not decode as byte");
            }
            TARKO_ASSIGN(value, decode_value(reader, depth + 1));
            // A repeated key takes the later value, as in decode_parameters.
            map.insert_or_assign(*byte, std::move(value));
        }
        return Value(std::move(map));
    }
    // Entries are appended in wire order without looking for repeated keys, so duplicates and
    // order survive here, unlike in the map above.
    GenericDictionary dict;
    dict.header = header_bytes;
    TARKO_TRY(reserve_within_budget(reader, dict.entries, count, 1));
    for (std::uint32_t i = 0; i < count; ++i) {
        // Key and value follow the descriptors of the header, so they have a type code of their
        // own only where the descriptor is Any.
        TARKO_ASSIGN(key, read_under(reader, header.key, depth + 1));
        TARKO_ASSIGN(value, read_under(reader, header.value, depth + 1));
        dict.entries.emplace_back(std::move(key), std::move(value));
    }
    return Value(std::move(dict));
}

// Reads an array after its type code, which decode_value has consumed or a dictionary descriptor
// has supplied. The depth matters only to object and hashtable arrays, whose elements can nest.
Result<Value> read_array_body(ValueReader& reader, std::uint8_t code, std::size_t depth) {
    switch (code) {
        case kObjectArray: {
            TARKO_ASSIGN(items, read_values(reader, depth));
            return Value(ObjectArray{std::move(items)});
        }
        case kBoolArray: {
            TARKO_ASSIGN(items, read_bool_array(reader));
            return Value(std::move(items));
        }
        case kByteArray: {
            TARKO_ASSIGN(items, read_block(reader));
            return Value(std::move(items));
        }
        case kShortArray: {
            TARKO_ASSIGN(items, read_fixed_array<std::int16_t>(reader));
            return Value(std::move(items));
        }
        case kFloatArray: {
            TARKO_ASSIGN(items, read_fixed_array<float>(reader));
            return Value(std::move(items));
        }
        case kDoubleArray: {
            TARKO_ASSIGN(items, read_fixed_array<double>(reader));
            return Value(std::move(items));
        }
        case kStringArray: {
            TARKO_ASSIGN(items, read_string_array(reader));
            return Value(std::move(items));
        }
        case kIntArray: {
            TARKO_ASSIGN(items, read_int_array(reader));
            return Value(std::move(items));
        }
        case kLongArray: {
            TARKO_ASSIGN(items, read_long_array(reader));
            return Value(std::move(items));
        }
        case kHashtableArray: {
            TARKO_ASSIGN(items, read_hashtable_array(reader, depth));
            return Value(std::move(items));
        }
        // Custom and dictionary arrays end up here when a descriptor names them; decode_value
        // sends its own to read_custom_array and read_dictionary_array instead.
        default:
            return unknown_type("unsupported array payload descriptor");
    }
}

// Reads a payload whose type is already known. The compact codes, such as kIntZero or
// kIntPositiveByte, are not accepted here, so an int under a descriptor is always a zigzag varint.
Result<Value> read_primitive(ValueReader& reader, std::uint8_t code, std::size_t depth) {
    switch (code) {
        case kBool: {
            TARKO_ASSIGN(byte, reader.read_u8());
            // Any non-zero byte counts as true, so 2 and 1 give the same value.
            return Value(byte != 0);
        }
        case kByte: {
            TARKO_ASSIGN(byte, reader.read_u8());
            return Value(byte);
        }
        case kShort: {
            TARKO_ASSIGN(n, reader.read_le<std::int16_t>());
            return Value(n);
        }
        case kFloat: {
            TARKO_ASSIGN(f, reader.read_le<float>());
            return Value(f);
        }
        case kDouble: {
            TARKO_ASSIGN(d, reader.read_le<double>());
            return Value(d);
        }
        case kString: {
            TARKO_ASSIGN(text, read_string(reader));
            return Value(std::move(text));
        }
        case kCompressedInt: {
            TARKO_ASSIGN(u, read_varuint32(reader));
            return Value(unzigzag32(u));
        }
        case kCompressedLong: {
            TARKO_ASSIGN(u, read_varuint64(reader));
            return Value(unzigzag64(u));
        }
        // A hashtable is listed with the primitives because a dictionary descriptor can name it by
        // its code alone. decode_value takes this path too, so both forms share one reader.
        case kHashtable: {
            TARKO_ASSIGN(table, read_hashtable_body(reader, depth));
            return Value(std::move(table));
        }
        default:
            return unknown_type("unsupported primitive payload descriptor");
    }
}

// Reads one key or value as its descriptor says. Any falls back to a self-described value; the
// other kinds find no type code in the input and take it from the descriptor.
Result<Value> read_under(ValueReader& reader, const TypeDesc& desc, std::size_t depth) {
    switch (desc.kind) {
        case TypeDesc::Any:
            return decode_value(reader, depth);
        case TypeDesc::Primitive:
            return read_primitive(reader, desc.code, depth);
        case TypeDesc::Dictionary:
            // decode_value makes this check for self-described values, but a nested typed
            // dictionary does not pass through it, so the limit has to be enforced here as well.
            if (depth > kMaxDepth) {
                return Error(ErrorCode::DepthLimit, kDecodeDepthError);
            }
            // Both pointers are dereferenced unchecked, so a descriptor of kind Dictionary must
            // have its key and value set.
            return read_dictionary_body(reader, DictionaryHeader{*desc.key, *desc.value},
                                        desc.header, depth);
        case TypeDesc::Array:
            if (desc.rank == 1) {
                return read_array_body(reader, desc.code, depth);
            } else {
                // At a rank other than 1 the elements are themselves arrays that bring their own
                // type codes, so desc.code is not used for them.
                TARKO_ASSIGN(items, read_values(reader, depth));
                return Value(JaggedArray{std::move(items)});
            }
        default:
            return unknown_type("unsupported payload descriptor");
    }
}

Result<Value> read_dictionary(ValueReader& reader, std::size_t depth) {
    // The type code is already consumed, so the bytes from here to the end of parsing are exactly
    // the key and value descriptors.
    const std::size_t start = reader.position();
    TARKO_ASSIGN(header, parse_dictionary_header(reader, false, depth, kDecodeDepthError));
    // The header bytes are captured as an argument, before the body is read; taken any later,
    // consumed_since would include the entries.
    return read_dictionary_body(reader, header, SharedBytes(reader.consumed_since(start)), depth);
}

// One header stands in front of the count and applies to every element, so an element is just its
// own count and entries. The generic dictionaries all share the same header bytes.
Result<Value> read_dictionary_array(ValueReader& reader, std::size_t depth) {
    const std::size_t start = reader.position();
    TARKO_ASSIGN(header, parse_dictionary_header(reader, false, depth, kDecodeDepthError));
    const SharedBytes header_bytes(reader.consumed_since(start));
    TARKO_ASSIGN(count, read_varuint32(reader));
    // This test must agree with the one in read_dictionary_body, which picks the alternative that
    // the get_if calls below expect.
    if (header.is_byte_object()) {
        std::vector<ParameterMap> maps;
        TARKO_TRY(reserve_within_budget(reader, maps, count, 1));
        for (std::uint32_t i = 0; i < count; ++i) {
            TARKO_ASSIGN(element, read_dictionary_body(reader, header, header_bytes, depth + 1));
            auto* map = element.get_if<ParameterMap>();
            if (!map) {
                return invalid(
                    "dictionary array element did not decode as Dictionary<byte,object>");
            }
            // `map` points into `element`, so moving out of it takes the entries without copying
            // them.
            maps.push_back(std::move(*map));
        }
        return Value(std::move(maps));
    }
    std::vector<GenericDictionary> dicts;
    TARKO_TRY(reserve_within_budget(reader, dicts, count, 1));
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each element counts as one level below the array, and its own keys and values as two.
        TARKO_ASSIGN(element, read_dictionary_body(reader, header, header_bytes, depth + 1));
        auto* dict = element.get_if<GenericDictionary>();
        if (!dict) {
            return invalid("dictionary array element did not decode as GenericDictionary");
        }
        dicts.push_back(std::move(*dict));
    }
    return Value(std::move(dicts));
}

Result<Value> read_custom_array(ValueReader& reader) {
    TARKO_ASSIGN(count, read_varuint32(reader));
    // The custom code comes once, after the count, and applies to all items. Each item is then
    // only a length and its bytes, at least one byte, which is what the reserve below counts with.
    TARKO_ASSIGN(code, reader.read_u8());
    std::vector<CustomValue> items;
    TARKO_TRY(reserve_within_budget(reader, items, count, 1));
    for (std::uint32_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(data, read_block(reader));
        items.push_back(CustomValue{code, std::move(data)});
    }
    return Value(std::move(items));
}

// Has the same field order as the body of a response packet, but works at any depth, so a response
// nested inside another value still counts toward the limit through its parameters.
Result<Value> read_response(ValueReader& reader, std::size_t depth) {
    OperationResponseMessage response;
    TARKO_ASSIGN(code, reader.read_u8());
    TARKO_ASSIGN(return_code, reader.read_le<std::int16_t>());
    TARKO_ASSIGN(debug, decode_string_or_null(reader));
    TARKO_ASSIGN(parameters, decode_parameters(reader, depth));
    response.operation_code = code;
    response.return_code = return_code;
    response.debug_message = std::move(debug);
    response.parameters = std::move(parameters);
    return Value(std::move(response));
}

}  // namespace

Result<Value> decode_value(ValueReader& reader, std::size_t depth) {
    // Checked before a byte is read: depth 32 passes and 33 fails. This bounds the recursion,
    // since containers come back here with a greater depth for their self-described elements.
    if (depth > kMaxDepth) {
        return Error(ErrorCode::DepthLimit, kDecodeDepthError);
    }
    TARKO_ASSIGN(code, reader.read_u8());
    // The custom code is folded into the type code, which saves the extra byte that kCustom
    // spends: 0x85 means custom code 5, and the range reaches from 0 to 100. The resulting
    // CustomValue is the same as from the long form.
    if (code >= kSlimCustomFirst && code <= kSlimCustomLast) {
        TARKO_ASSIGN(data, read_block(reader));
        return Value(
            CustomValue{static_cast<std::uint8_t>(code - kSlimCustomFirst), std::move(data)});
    }
    switch (code) {
        case kBool:
        case kByte:
        case kShort:
        case kFloat:
        case kDouble:
        case kString:
        case kCompressedInt:
        case kCompressedLong:
            return read_primitive(reader, code, depth);
        case kNull:
            return Value{};
        case kIntPositiveByte:
        // The type code holds the sign and the byte the magnitude, so 200 under code 12 gives
        // -200, which a signed byte could not hold.
        case kIntNegativeByte: {
            TARKO_ASSIGN(byte, reader.read_u8());
            const std::int32_t n = byte;
            return Value(code == kIntPositiveByte ? n : -n);
        }
        case kIntPositiveShort:
        // The magnitude is unsigned and widened before it is negated, so the full range from
        // -65535 to 65535 fits.
        case kIntNegativeShort: {
            TARKO_ASSIGN(u, reader.read_le<std::uint16_t>());
            const std::int32_t n = u;
            return Value(code == kIntPositiveShort ? n : -n);
        }
        case kLongPositiveByte:
        // Widened to 64 bits so that the Value holds a long: a 5 under code 15 stays distinct from
        // a 5 under code 11.
        case kLongNegativeByte: {
            TARKO_ASSIGN(byte, reader.read_u8());
            const std::int64_t n = byte;
            return Value(code == kLongPositiveByte ? n : -n);
        }
        case kLongPositiveShort:
        case kLongNegativeShort: {
            TARKO_ASSIGN(u, reader.read_le<std::uint16_t>());
            const std::int64_t n = u;
            return Value(code == kLongPositiveShort ? n : -n);
        }
        case kCustom: {
            TARKO_ASSIGN(custom_code, reader.read_u8());
            TARKO_ASSIGN(data, read_block(reader));
            return Value(CustomValue{custom_code, std::move(data)});
        }
        case kDictionary:
            return read_dictionary(reader, depth);
        case kHashtable:
            return read_primitive(reader, kHashtable, depth);
        case kObjectArray:
            return read_array_body(reader, kObjectArray, depth);
        // The nested message and its parameter table share this depth; the parameter values are
        // one deeper.
        case kOperationRequest: {
            TARKO_ASSIGN(operation_code, reader.read_u8());
            TARKO_ASSIGN(parameters, decode_parameters(reader, depth));
            return Value(OperationRequestMessage{operation_code, std::move(parameters)});
        }
        case kOperationResponse:
            return read_response(reader, depth);
        case kEvent: {
            TARKO_ASSIGN(event_code, reader.read_u8());
            TARKO_ASSIGN(parameters, decode_parameters(reader, depth));
            return Value(EventMessage{event_code, std::move(parameters)});
        }
        case kFalse:
            return Value(false);
        case kTrue:
            return Value(true);
        // The zero codes have no payload. The type of each literal selects the alternative, so a
        // short zero must stay an int16 and not become a plain int.
        case kShortZero:
            return Value(std::int16_t{0});
        case kIntZero:
            return Value(std::int32_t{0});
        case kLongZero:
            return Value(std::int64_t{0});
        case kFloatZero:
            return Value(0.0f);
        case kDoubleZero:
            return Value(0.0);
        case kByteZero:
            return Value(std::uint8_t{0});
        // The layout is the same as for kObjectArray, but the result is a JaggedArray, which keeps
        // the two distinguishable after decoding.
        case kArray: {
            TARKO_ASSIGN(items, read_values(reader, depth));
            return Value(JaggedArray{std::move(items)});
        }
        case kBoolArray:
        case kByteArray:
        case kShortArray:
        case kFloatArray:
        case kDoubleArray:
        case kStringArray:
        case kIntArray:
        case kLongArray:
        case kHashtableArray:
            return read_array_body(reader, code, depth);
        case kCustomTypeArray:
            return read_custom_array(reader);
        case kDictionaryArray:
            return read_dictionary_array(reader, depth);
        // An unknown code says nothing about the length of its payload, so it cannot be skipped
        // and the whole read has to fail.
        default:
            return unknown_type("unsupported GpBinaryV18 type code");
    }
}

// The count is a single byte, so a table has at most 255 entries. The table does not check the
// depth itself; decode_value does so for each value, which means an empty table passes at any
// depth.
Result<ParameterMap> decode_parameters(ValueReader& reader, std::size_t depth) {
    TARKO_ASSIGN(count, reader.read_u8());
    ParameterMap parameters;
    TARKO_TRY(reserve_within_budget(reader, parameters, count, 2));
    for (unsigned i = 0; i < count; ++i) {
        TARKO_ASSIGN(key, reader.read_u8());
        TARKO_ASSIGN(value, decode_value(reader, depth + 1));
        // The last value of a repeated key wins, whereas the 1.6 codec keeps the first.
        parameters.insert_or_assign(key, std::move(value));
    }
    return parameters;
}

// Accepts only the two codes for a string and for none; any other type is an error and is not
// converted. Code 7 with an empty string gives a present but empty text, which differs from none.
Result<std::optional<std::string>> decode_string_or_null(ValueReader& reader) {
    TARKO_ASSIGN(code, reader.read_u8());
    if (code == kNull) {
        return std::optional<std::string>();
    }
    if (code != kString) {
        return invalid("expected typed string-or-null");
    }
    TARKO_ASSIGN(text, read_string(reader));
    return std::optional<std::string>(std::move(text));
}

}  // namespace tarko::ser::v18
