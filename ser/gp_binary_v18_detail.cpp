/*
 * Turns the bytes under a ValueReader into varints, length-prefixed strings and the type
 * descriptions that head a dictionary. A header is read strictly in order: one key descriptor,
 * then one value descriptor, which may itself contain a further key and value pair and so
 * recurses. The reader's position is the state shared by these steps, so a refused input leaves it
 * part way through. The result is a tree of TypeDesc nodes that tells how keys and values are laid
 * out; no entries are read here.
 */
#include "ser/gp_binary_v18_detail.hpp"

namespace tarko::ser::v18::detail {

Result<std::uint32_t> read_varuint32(ValueReader& reader) {
    std::uint32_t result = 0;
    // Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. Padded forms are
    // accepted too, so 80 00 reads as 0.
    for (int i = 0; i < 5; ++i) {
        TARKO_ASSIGN(byte, reader.read_u8());
        // The fifth byte lands at bit 28, where a 32-bit result has four bits left, so it must be
        // below 16 and must not announce a sixth byte.
        if (i == 4) {
            if (byte & 0x80) {
                return invalid("varuint32 too long");
            }
            if (byte >= 16) {
                return invalid("varuint32 overflow");
            }
        }
        result |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            break;
        }
    }
    return result;
}

Result<std::uint64_t> read_varuint64(ValueReader& reader) {
    std::uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
        TARKO_ASSIGN(byte, reader.read_u8());
        // Nine bytes fill 63 bits, so the tenth may add just bit 63: 0 or 1 fits, 2 would be
        // shifted out of the result.
        if (i == 9) {
            if (byte & 0x80) {
                return invalid("varuint64 too long");
            }
            if (byte >= 2) {
                return invalid("varuint64 overflow");
            }
        }
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            break;
        }
    }
    return result;
}

Result<std::string> read_string(ValueReader& reader) {
    TARKO_ASSIGN(length, read_varuint32(reader));
    // Refused before any byte of the text is read.
    if (length > kMaxStringLength) {
        return invalid("string UTF-8 length exceeds 32767");
    }
    TARKO_ASSIGN(bytes, reader.read_span(length));
    // Built from pointer and size, so zero bytes inside the text are kept. The bytes are not
    // checked to be valid UTF-8.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_array_code(std::uint8_t code) {
    // kArray is left out because it needs a further descriptor behind it; parse_value handles it
    // apart. Codes missing here are refused as array elements in a dictionary header.
    switch (code) {
        case kObjectArray:
        case kBoolArray:
        case kByteArray:
        case kShortArray:
        case kFloatArray:
        case kDoubleArray:
        case kStringArray:
        case kIntArray:
        case kLongArray:
        case kHashtableArray:
            return true;
        default:
            return false;
    }
}

namespace {

Result<TypeDesc> parse_key(ValueReader& reader, bool allow_bool_keys) {
    TARKO_ASSIGN(code, reader.read_u8());
    switch (code) {
        case 0:
            return TypeDesc{};
        case kByte:
        case kShort:
        case kFloat:
        case kDouble:
        case kString:
        case kCompressedInt:
        case kCompressedLong:
            return TypeDesc{TypeDesc::Primitive, code, 0, nullptr, nullptr, {}};
        case kBool:
            // The encoder passes true for headers held in Values; otherwise a bool key falls
            // through to the error.
            if (allow_bool_keys) {
                return TypeDesc{TypeDesc::Primitive, code, 0, nullptr, nullptr, {}};
            }
            [[fallthrough]];
        default:
            return unknown_type("invalid dictionary key type descriptor");
    }
}

Result<TypeDesc> parse_value(ValueReader& reader, bool allow_bool_keys, std::size_t depth,
                             const char* depth_error) {
    TARKO_ASSIGN(code, reader.read_u8());
    switch (code) {
        case 0:
            return TypeDesc{};
        case kBool:
        case kByte:
        case kShort:
        case kFloat:
        case kDouble:
        case kString:
        case kCompressedInt:
        case kCompressedLong:
        case kHashtable:
            return TypeDesc{TypeDesc::Primitive, code, 0, nullptr, nullptr, {}};
        case kDictionary: {
            // A nested dictionary's entries sit one level deeper; bounding the
            // descriptor nesting also bounds this parser's recursion.
            if (depth + 1 > kMaxDepth) {
                return Error(ErrorCode::DepthLimit, depth_error);
            }
            // Taken after the kDictionary code was consumed, so the kept header bytes begin with
            // the key descriptor, the same form that a GenericDictionary's header is compared
            // with.
            const std::size_t start = reader.position();
            TARKO_ASSIGN(key, parse_key(reader, allow_bool_keys));
            TARKO_ASSIGN(value, parse_value(reader, allow_bool_keys, depth + 1, depth_error));
            TypeDesc desc{TypeDesc::Dictionary,
                          0,
                          0,
                          std::make_shared<TypeDesc>(std::move(key)),
                          std::make_shared<TypeDesc>(std::move(value)),
                          SharedBytes(reader.consumed_since(start))};
            return desc;
        }
        case kArray: {
            // The first kArray already stands for two ranks, and each further one adds a rank:
            // kArray kIntArray is rank 2, kArray kArray kIntArray is rank 3. A plain kIntArray is
            // rank 1 and takes the default branch below.
            std::int32_t rank = 2;
            for (;;) {
                TARKO_ASSIGN(next, reader.read_u8());
                if (next == kArray) {
                    // Each rank is a level of nesting in every value: no
                    // value deeper than the depth limit can need more.
                    if (static_cast<std::size_t>(rank) >= kMaxDepth) {
                        return Error(ErrorCode::DepthLimit, depth_error);
                    }
                    ++rank;
                    continue;
                }
                if (!is_array_code(next)) {
                    return unknown_type("invalid dictionary array type descriptor");
                }
                return TypeDesc{TypeDesc::Array, next, rank, nullptr, nullptr, {}};
            }
        }
        default:
            if (is_array_code(code)) {
                return TypeDesc{TypeDesc::Array, code, 1, nullptr, nullptr, {}};
            }
            return unknown_type("invalid dictionary value type descriptor");
    }
}

}  // namespace

Result<DictionaryHeader> parse_dictionary_header(ValueReader& reader, bool allow_bool_keys,
                                                 std::size_t depth, const char* depth_error) {
    // The key must be parsed first, since both descriptors come from the same stream with no
    // separator. `depth` is the level of the dictionary being described, not of its entries.
    TARKO_ASSIGN(key, parse_key(reader, allow_bool_keys));
    TARKO_ASSIGN(value, parse_value(reader, allow_bool_keys, depth, depth_error));
    return DictionaryHeader{std::move(key), std::move(value)};
}

}  // namespace tarko::ser::v18::detail
