/*
 * Turns a Value and the records it can hold into bytes and back. encode_value writes the
 * alternative's index and then its payload; decode_value reads the index and picks the matching
 * decoder, and containers call back into these two for their elements. Variable-length payloads
 * start with a u32 count, which is what tells the reader where they end. `depth` travels along
 * with the recursion and is tested on entry to both functions, so nesting is bounded in either
 * direction. Each encoder and its decoder must keep the same field order.
 */
#include "ser/ipc_binary_values.hpp"

#include <limits>
#include <string>
#include <vector>

#include "ser/codec_support.hpp"

namespace tarko::ser::ipc_binary {

namespace {

using codec::add_decoded_entry;
using codec::new_hashtable;
using codec::put_bytes;
using codec::put_le;
using codec::reserve_within_budget;

Error too_deep() {
    return Error(ErrorCode::DepthLimit, "Nesting too deep");
}

// A container of 2^32 elements or more cannot be described by its u32 count;
// writing a truncated count would desynchronise the reader, so it is refused.
Status put_count(Bytes& out, std::size_t count) {
    // The comparison also refuses the marker value itself, so the count of a real table can't be
    // read back as a null table.
    if (count >= kNullHashtable) {
        return Error(ErrorCode::Invalid, "IPCBinary count too large for u32");
    }
    put_le(out, static_cast<std::uint32_t>(count));
    return {};
}

// Unwraps a typed result and wraps it again as a Value, passing an error through unchanged. This
// lets the cases of decode_value hand over any typed decoder's result in one expression.
template <class T>
Result<Value> as_value(Result<T> decoded) {
    if (!decoded) {
        return std::move(decoded).error();
    }
    return Value(std::move(decoded).value());
}

// ---- encoding ----------------------------------------------------------

template <class T>
Status encode_numbers(Bytes& out, const std::vector<T>& items) {
    // The elements go out as one block in their memory layout, and decode_numbers copies them back
    // the same way: three 32-bit integers take 4 + 12 = 16 bytes.
    TARKO_TRY(put_count(out, items.size()));
    const std::size_t at = out.size();
    out.resize(at + items.size() * sizeof(T));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!items.empty()) {
        std::memcpy(out.data() + at, items.data(), items.size() * sizeof(T));
    }
    return {};
}

// `depth` is already the level of the items: the caller has added one for the array, so nothing is
// added here. The dictionary and hashtable encoders below do add it themselves.
Status encode_values(Bytes& out, const std::vector<Value>& items, std::size_t depth) {
    TARKO_TRY(put_count(out, items.size()));
    for (const auto& item : items) {
        TARKO_TRY(encode_value(out, item, depth));
    }
    return {};
}

Status encode_generic_dictionary(Bytes& out, const GenericDictionary& dictionary,
                                 std::size_t depth) {
    // The header goes first as an opaque block with its own length; the entry count follows it.
    // Pairs are written in stored order, and the decoder appends them the same way, so repeated
    // keys are kept.
    TARKO_TRY(encode_block(out, dictionary.header.bytes()));
    TARKO_TRY(put_count(out, dictionary.entries.size()));
    for (const auto& [key, value] : dictionary.entries) {
        TARKO_TRY(encode_value(out, key, depth + 1));
        TARKO_TRY(encode_value(out, value, depth + 1));
    }
    return {};
}

Status encode_hashtable(Bytes& out, const HashtablePtr& table, std::size_t depth) {
    if (!table) {
        // The marker stands where the count would be and nothing follows it. An empty table writes
        // the count 0 instead, which keeps null and empty apart.
        put_le(out, kNullHashtable);
        return {};
    }
    TARKO_TRY(put_count(out, table->size()));
    // Entries leave in the table's own iteration order, so equal tables with different bucket
    // layouts can produce different bytes.
    for (const auto& [key, value] : *table) {
        TARKO_TRY(encode_value(out, key, depth + 1));
        TARKO_TRY(encode_value(out, value, depth + 1));
    }
    return {};
}

Status encode_custom(Bytes& out, const CustomValue& custom) {
    out.push_back(custom.code);
    return encode_block(out, custom.data);
}

// Encodes every element of `items` with `encode_one`, after the u32 count.
template <class T, class EncodeOne>
Status encode_each(Bytes& out, const std::vector<T>& items, EncodeOne&& encode_one) {
    TARKO_TRY(put_count(out, items.size()));
    for (const auto& item : items) {
        TARKO_TRY(encode_one(item));
    }
    return {};
}

// ---- decoding ----------------------------------------------------------

template <class T>
Result<std::vector<T>> decode_numbers(ValueReader& reader) {
    TARKO_ASSIGN(count, reader.read_le<std::uint32_t>());
    // Computed in std::size_t: where that has 64 bits, 0x40000000 four-byte elements give
    // 4,294,967,296 bytes, while a 32-bit product would wrap to 0 and pass as an empty read.
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
    // The bytes are claimed before the vector is allocated, so a count larger than the remaining
    // input ends here instead of reserving memory for it.
    TARKO_ASSIGN(data, reader.read_span(bytes));
    std::vector<T> items(count);
    if (count != 0) {
        std::memcpy(items.data(), data.data(), bytes);
    }
    return items;
}

// std::vector<bool> packs its elements into bits and offers no array to copy into, so
// decode_numbers can't serve it. The input has one byte per element, and any non-zero byte reads
// as true.
Result<std::vector<bool>> decode_bools(ValueReader& reader) {
    TARKO_ASSIGN(count, reader.read_le<std::uint32_t>());
    TARKO_ASSIGN(data, reader.read_span(count));
    std::vector<bool> items(count);
    for (std::size_t i = 0; i < count; ++i) {
        items[i] = data[i] != 0;
    }
    return items;
}

// Decodes `count` elements with `decode_one` (each at least `min_size` bytes).
template <class T, class DecodeOne>
Result<std::vector<T>> decode_each(ValueReader& reader, std::size_t min_size,
                                   DecodeOne&& decode_one) {
    TARKO_ASSIGN(count, reader.read_le<std::uint32_t>());
    std::vector<T> items;
    // `min_size` is the fewest bytes one element can take in the input. Callers must not pass more
    // than that, or the budget would be worked out for elements larger than real ones can be.
    TARKO_TRY(reserve_within_budget(reader, items, count, min_size));
    for (std::size_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(item, decode_one());
        items.push_back(std::move(item));
    }
    return items;
}

Result<std::vector<Value>> decode_values(ValueReader& reader, std::size_t depth) {
    // One byte is the minimum because a Null is nothing but its index byte. As in encode_values,
    // `depth` arrives already raised.
    return decode_each<Value>(reader, 1, [&] { return decode_value(reader, depth); });
}

Result<GenericDictionary> decode_generic_dictionary(ValueReader& reader, std::size_t depth) {
    GenericDictionary dictionary;
    TARKO_ASSIGN(header, decode_block(reader));
    dictionary.header = std::move(header);
    TARKO_ASSIGN(count, reader.read_le<std::uint32_t>());
    // Two bytes is the smallest pair: a Null key and a Null value with one index byte each.
    TARKO_TRY(reserve_within_budget(reader, dictionary.entries, count, 2));
    for (std::size_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(key, decode_value(reader, depth + 1));
        TARKO_ASSIGN(value, decode_value(reader, depth + 1));
        dictionary.entries.emplace_back(std::move(key), std::move(value));
    }
    return dictionary;
}

Result<HashtablePtr> decode_hashtable(ValueReader& reader, std::size_t depth) {
    TARKO_ASSIGN(count, reader.read_le<std::uint32_t>());
    // Has to be tested before the count is used, since the marker would otherwise be taken for a
    // huge number of entries.
    if (count == kNullHashtable) {
        return HashtablePtr();
    }
    TARKO_ASSIGN(table, new_hashtable(reader));
    TARKO_TRY(reserve_within_budget(reader, *table, count, 2));
    for (std::size_t i = 0; i < count; ++i) {
        // The key's encoded size is measured from the reader's position for add_decoded_entry. The
        // difference must be taken before the value is decoded, or it would include the value's
        // bytes; an Int32 key gives 1 + 4 = 5.
        const std::size_t key_start = reader.position();
        TARKO_ASSIGN(key, decode_value(reader, depth + 1));
        const std::size_t key_size = reader.position() - key_start;
        TARKO_ASSIGN(value, decode_value(reader, depth + 1));
        // The first value of a repeated key stays.
        TARKO_TRY(add_decoded_entry(reader, *table, std::move(key), std::move(value), key_size,
                                    RepeatedKey::KeepFirst));
    }
    return table;
}

Result<CustomValue> decode_custom(ValueReader& reader) {
    CustomValue custom;
    TARKO_ASSIGN(code, reader.read_u8());
    TARKO_ASSIGN(data, decode_block(reader));
    custom.code = code;
    custom.data = std::move(data);
    return custom;
}

// Serves events and operation requests, which are both a code byte followed by parameters. `depth`
// is passed on unchanged because decode_parameters raises it for the values.
template <class Record>
Result<Value> decode_coded_parameters(ValueReader& reader, std::size_t depth) {
    Record record;
    TARKO_ASSIGN(code, reader.read_u8());
    TARKO_ASSIGN(parameters, decode_parameters(reader, depth));
    // The two records name their code field differently. The branch not taken is discarded for
    // that Record, so it may name a field the type lacks.
    if constexpr (std::is_same_v<Record, EventMessage>) {
        record.code = code;
    } else {
        record.operation_code = code;
    }
    record.parameters = std::move(parameters);
    return Value(std::move(record));
}

}  // namespace

// The length counts bytes, not characters: "abc" becomes 03 00 00 00 61 62 63. There is no
// terminator, so a text may contain zero bytes and still come back whole.
Status encode_string(Bytes& out, std::string_view text) {
    TARKO_TRY(put_count(out, text.size()));
    put_bytes(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return {};
}

Result<std::string> decode_string(ValueReader& reader) {
    TARKO_ASSIGN(length, reader.read_le<std::uint32_t>());
    TARKO_ASSIGN(text, reader.read_span(length));
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

Status encode_block(Bytes& out, const Bytes& bytes) {
    TARKO_TRY(put_count(out, bytes.size()));
    put_bytes(out, bytes.data(), bytes.size());
    return {};
}

// The bytes are copied out, so the result does not depend on the packet's buffer staying alive.
Result<Bytes> decode_block(ValueReader& reader) {
    TARKO_ASSIGN(length, reader.read_le<std::uint32_t>());
    TARKO_ASSIGN(data, reader.read_span(length));
    return Bytes(data.begin(), data.end());
}

Status encode_optional_string(Bytes& out, const std::optional<std::string>& text) {
    // The presence byte keeps an absent text apart from an empty one: absent is the single byte
    // 00, empty is 01 followed by a zero length, five bytes in total.
    out.push_back(text ? 1 : 0);
    if (text) {
        return encode_string(out, *text);
    }
    return {};
}

Result<std::optional<std::string>> decode_optional_string(ValueReader& reader) {
    TARKO_ASSIGN(present, reader.read_u8());
    if (present == 0) {
        return std::optional<std::string>();
    }
    TARKO_ASSIGN(text, decode_string(reader));
    return std::optional<std::string>(std::move(text));
}

Status encode_response(Bytes& out, const OperationResponseMessage& response, std::size_t depth) {
    out.push_back(response.operation_code);
    // The width written follows from the field's type, and decode_response reads 16 bits here, so
    // changing that type shifts everything after it.
    put_le(out, response.return_code);
    TARKO_TRY(encode_optional_string(out, response.debug_message));
    return encode_parameters(out, response.parameters, depth);
}

// Everything is decoded into locals first and moved over at the end, so a failure part-way leaves
// `response` as the caller passed it.
Status decode_response(ValueReader& reader, std::size_t depth, OperationResponseMessage& response) {
    TARKO_ASSIGN(code, reader.read_u8());
    TARKO_ASSIGN(return_code, reader.read_le<std::int16_t>());
    TARKO_ASSIGN(debug_message, decode_optional_string(reader));
    TARKO_ASSIGN(parameters, decode_parameters(reader, depth));
    response.operation_code = code;
    response.return_code = return_code;
    response.debug_message = std::move(debug_message);
    response.parameters = std::move(parameters);
    return {};
}

Status encode_parameters(Bytes& out, const ParameterMap& parameters, std::size_t depth) {
    TARKO_TRY(put_count(out, parameters.size()));
    for (const auto& entry : parameters) {
        // The key is a bare byte without a type index, while the value goes through encode_value
        // and carries one.
        out.push_back(entry.key);
        TARKO_TRY(encode_value(out, entry.value, depth + 1));
    }
    return {};
}

Result<ParameterMap> decode_parameters(ValueReader& reader, std::size_t depth) {
    TARKO_ASSIGN(count, reader.read_le<std::uint32_t>());
    ParameterMap parameters;
    // One-byte keys allow at most 256 different entries, so a larger count reserves no more than
    // that: 1000 reserves 256, yet the loop still reads 1000 entries. Two bytes is the smallest
    // entry, a key and a Null's index.
    TARKO_TRY(reserve_within_budget(reader, parameters, std::min<std::size_t>(count, 256), 2));
    for (std::size_t i = 0; i < count; ++i) {
        TARKO_ASSIGN(key, reader.read_u8());
        TARKO_ASSIGN(value, decode_value(reader, depth + 1));
        // Assigning through the key means the last value of a repeated key wins, the opposite of
        // decode_hashtable.
        parameters[key] = std::move(value);
    }
    return parameters;
}

// A value at exactly kMaxDepth is still accepted; one level deeper is refused before its index is
// written. Bytes already appended for the enclosing containers stay in `out`, so a failed encode
// leaves a partial result for the caller to discard.
Status encode_value(Bytes& out, const Value& value, std::size_t depth) {
    if (depth > kMaxDepth) {
        return too_deep();
    }
    // decode_value casts this byte straight to ValueKind, so the enumerators must match the order
    // of the alternatives, and reordering either changes the format.
    out.push_back(static_cast<std::uint8_t>(value.index()));
    switch (value.kind()) {
        case ValueKind::Null:
            return {};
        case ValueKind::Bool:
            // The switch has already established which alternative is held, so the get_if results
            // here and in the other cases are dereferenced without a null check.
            out.push_back(*value.get_if<bool>() ? 1 : 0);
            return {};
        case ValueKind::Byte:
            out.push_back(*value.get_if<std::uint8_t>());
            return {};
        case ValueKind::Int16:
            put_le(out, *value.get_if<std::int16_t>());
            return {};
        case ValueKind::Int32:
            put_le(out, *value.get_if<std::int32_t>());
            return {};
        case ValueKind::Int64:
            put_le(out, *value.get_if<std::int64_t>());
            return {};
        case ValueKind::Float:
            put_le(out, *value.get_if<float>());
            return {};
        case ValueKind::Double:
            put_le(out, *value.get_if<double>());
            return {};
        case ValueKind::String:
            return encode_string(out, *value.get_if<std::string>());
        case ValueKind::Bytes:
            return encode_block(out, *value.get_if<Bytes>());
        case ValueKind::BoolArray: {
            // The bits of std::vector<bool> can't be copied as a block, so each element is widened
            // to a byte of its own, as decode_bools expects.
            const auto& items = *value.get_if<std::vector<bool>>();
            TARKO_TRY(put_count(out, items.size()));
            for (const bool item : items) {
                out.push_back(item ? 1 : 0);
            }
            return {};
        }
        case ValueKind::Int16Array:
            return encode_numbers(out, *value.get_if<std::vector<std::int16_t>>());
        case ValueKind::Int32Array:
            return encode_numbers(out, *value.get_if<std::vector<std::int32_t>>());
        case ValueKind::Int64Array:
            return encode_numbers(out, *value.get_if<std::vector<std::int64_t>>());
        case ValueKind::FloatArray:
            return encode_numbers(out, *value.get_if<std::vector<float>>());
        case ValueKind::DoubleArray:
            return encode_numbers(out, *value.get_if<std::vector<double>>());
        case ValueKind::StringArray:
            return encode_each(out, *value.get_if<std::vector<std::string>>(),
                               [&](const std::string& item) { return encode_string(out, item); });
        case ValueKind::ObjectArray:
            // The level is raised here because encode_values passes its depth on as it is: items
            // of an array at depth 0 are encoded at depth 1.
            return encode_values(out, value.get_if<ObjectArray>()->items, depth + 1);
        case ValueKind::JaggedArray:
            return encode_values(out, value.get_if<JaggedArray>()->items, depth + 1);
        case ValueKind::Dictionary:
            // No increment here, since encode_parameters adds one for its values; raising it twice
            // would halve the nesting that dictionaries can reach.
            return encode_parameters(out, *value.get_if<ParameterMap>(), depth);
        case ValueKind::GenericDictionary:
            return encode_generic_dictionary(out, *value.get_if<GenericDictionary>(), depth);
        case ValueKind::Hashtable:
            return encode_hashtable(out, *value.get_if<HashtablePtr>(), depth);
        case ValueKind::Custom:
            return encode_custom(out, *value.get_if<CustomValue>());
        case ValueKind::Event: {
            const auto& event = *value.get_if<EventMessage>();
            out.push_back(event.code);
            return encode_parameters(out, event.parameters, depth);
        }
        case ValueKind::OperationRequest: {
            const auto& request = *value.get_if<OperationRequestMessage>();
            out.push_back(request.operation_code);
            return encode_parameters(out, request.parameters, depth);
        }
        case ValueKind::OperationResponse:
            return encode_response(out, *value.get_if<OperationResponseMessage>(), depth);
        case ValueKind::DictionaryArray:
            // The array and each dictionary in it count as separate levels: for an array at depth
            // 0 the dictionaries get depth 1 and their values depth 2. The decoder adds the same
            // amounts, so both sides reach the limit at the same nesting.
            return encode_each(
                out, *value.get_if<std::vector<ParameterMap>>(),
                [&](const ParameterMap& item) { return encode_parameters(out, item, depth + 1); });
        case ValueKind::GenericDictionaryArray:
            return encode_each(out, *value.get_if<std::vector<GenericDictionary>>(),
                               [&](const GenericDictionary& item) {
                                   return encode_generic_dictionary(out, item, depth + 1);
                               });
        case ValueKind::HashtableArray:
            return encode_each(
                out, *value.get_if<std::vector<HashtablePtr>>(),
                [&](const HashtablePtr& item) { return encode_hashtable(out, item, depth + 1); });
        case ValueKind::CustomArray:
            return encode_each(out, *value.get_if<std::vector<CustomValue>>(),
                               [&](const CustomValue& item) { return encode_custom(out, item); });
        case ValueKind::PreSerialized:
            // The bytes are written as an opaque block under this alternative's own index, not
            // spliced in as the value they may encode, so the reader gets a PreSerialized back.
            return encode_block(out, value.get_if<PreSerialized>()->bytes);
    }
    return Error(ErrorCode::Invalid, "unsupported Value alternative for IPCBinary");
}

// The depth test comes before any byte is read, which bounds the recursion however deeply the
// input claims to nest.
Result<Value> decode_value(ValueReader& reader, std::size_t depth) {
    if (depth > kMaxDepth) {
        return too_deep();
    }
    TARKO_ASSIGN(index, reader.read_u8());
    // The range is checked before the cast, so the switch works on a number that belongs to an
    // alternative.
    if (index >= kValueAlternativeCount) {
        return Error(ErrorCode::UnknownType, "Unknown type index");
    }
    switch (static_cast<ValueKind>(index)) {
        case ValueKind::Null:
            return Value();
        case ValueKind::Bool: {
            TARKO_ASSIGN(byte, reader.read_u8());
            return Value(byte != 0);
        }
        case ValueKind::Byte:
            // The width read decides the type handed to as_value, and with it the alternative that
            // the Value ends up holding.
            return as_value(reader.read_u8());
        case ValueKind::Int16:
            return as_value(reader.read_le<std::int16_t>());
        case ValueKind::Int32:
            return as_value(reader.read_le<std::int32_t>());
        case ValueKind::Int64:
            return as_value(reader.read_le<std::int64_t>());
        case ValueKind::Float:
            return as_value(reader.read_le<float>());
        case ValueKind::Double:
            return as_value(reader.read_le<double>());
        case ValueKind::String:
            return as_value(decode_string(reader));
        case ValueKind::Bytes:
            return as_value(decode_block(reader));
        case ValueKind::BoolArray:
            return as_value(decode_bools(reader));
        case ValueKind::Int16Array:
            return as_value(decode_numbers<std::int16_t>(reader));
        case ValueKind::Int32Array:
            return as_value(decode_numbers<std::int32_t>(reader));
        case ValueKind::Int64Array:
            return as_value(decode_numbers<std::int64_t>(reader));
        case ValueKind::FloatArray:
            return as_value(decode_numbers<float>(reader));
        case ValueKind::DoubleArray:
            return as_value(decode_numbers<double>(reader));
        case ValueKind::StringArray:
            // Four bytes is the smallest string: an empty one is just its length.
            return as_value(
                decode_each<std::string>(reader, 4, [&] { return decode_string(reader); }));
        case ValueKind::ObjectArray: {
            TARKO_ASSIGN(items, decode_values(reader, depth + 1));
            // Object and jagged arrays have the same layout after the index; the wrapper type
            // chosen here is what keeps them apart.
            return Value(ObjectArray{std::move(items)});
        }
        case ValueKind::JaggedArray: {
            TARKO_ASSIGN(items, decode_values(reader, depth + 1));
            return Value(JaggedArray{std::move(items)});
        }
        case ValueKind::Dictionary:
            return as_value(decode_parameters(reader, depth));
        case ValueKind::GenericDictionary:
            return as_value(decode_generic_dictionary(reader, depth));
        case ValueKind::Hashtable:
            return as_value(decode_hashtable(reader, depth));
        case ValueKind::Custom:
            return as_value(decode_custom(reader));
        case ValueKind::Event:
            return decode_coded_parameters<EventMessage>(reader, depth);
        case ValueKind::OperationRequest:
            return decode_coded_parameters<OperationRequestMessage>(reader, depth);
        case ValueKind::OperationResponse: {
            OperationResponseMessage response;
            TARKO_TRY(decode_response(reader, depth, response));
            return Value(std::move(response));
        }
        case ValueKind::DictionaryArray:
            return as_value(decode_each<ParameterMap>(
                reader, 4, [&] { return decode_parameters(reader, depth + 1); }));
        case ValueKind::GenericDictionaryArray:
            // Eight bytes is the smallest element: a zero header length and a zero entry count,
            // four bytes each.
            return as_value(decode_each<GenericDictionary>(
                reader, 8, [&] { return decode_generic_dictionary(reader, depth + 1); }));
        case ValueKind::HashtableArray:
            // Four bytes covers both a null table, which is the marker alone, and an empty one,
            // which is a zero count.
            return as_value(decode_each<HashtablePtr>(
                reader, 4, [&] { return decode_hashtable(reader, depth + 1); }));
        case ValueKind::CustomArray:
            // Five bytes is the smallest element: the code byte and the length of an empty block.
            return as_value(
                decode_each<CustomValue>(reader, 5, [&] { return decode_custom(reader); }));
        case ValueKind::PreSerialized: {
            TARKO_ASSIGN(bytes, decode_block(reader));
            return Value(PreSerialized{std::move(bytes)});
        }
    }
    return Error(ErrorCode::UnknownType, "Unknown type index");
}

}  // namespace tarko::ser::ipc_binary
