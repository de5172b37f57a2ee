/*
 * Builds random value trees by recursion: any() draws an alternative that fits the profile and the
 * remaining depth, of() fills it, and the container helpers call any() again with one level less
 * until only leaves are left. The profile decides which alternatives any() may draw, and also
 * whether hashtable pointers can be null and how generic dictionary headers are made. Every draw
 * comes from one engine seeded in the constructor, so a value depends on the seed and on all the
 * calls made before it.
 */
#pragma once
// Random Values for codec round trips. The `Everything` profile draws from
// all 31 alternatives with the awkward cases a lossless codec must keep (empty
// hashtable pointers, null hashtable keys, NaN payloads, empty debug
// messages, arbitrary generic-dictionary headers, pre-serialised bytes). The
// `V16` profile keeps to what protocol 1.6 carries and reads back unchanged.

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ser/value.hpp"

namespace tarko::ser::testing {

// Adding, removing or reordering a draw anywhere in this class changes the later values of a given
// seed, so a seed noted from an old failure no longer reproduces it.
class CodecValueGenerator {
public:
    enum class Profile { Everything, V16 };

    CodecValueGenerator(std::uint32_t seed, Profile profile) : rng_(seed), profile_(profile) {}

    // A Value of a random alternative with at most `levels` more levels of
    // nesting.
    Value any(int levels) {
        // Draws until an alternative fits. The loop ends because both profiles carry the scalars,
        // which are accepted at any depth, even at level 0 where containers are turned down.
        for (;;) {
            // Both bounds of pick() are inclusive, hence the - 1: 31 alternatives give the indices
            // 0 to 30.
            const auto index = static_cast<std::size_t>(pick(0, kValueAlternativeCount - 1));
            if (carries(profile_, index) && (levels > 0 || !is_container(index))) {
                return of(index, levels);
            }
        }
    }

    // Whether values of alternative `index` belong to `profile`.
    static bool carries(Profile profile, std::size_t index) {
        if (profile == Profile::Everything) {
            return true;
        }
        // Lists what the profile leaves out, so an alternative added to ValueKind later is carried
        // by V16 unless it is named here.
        switch (static_cast<ValueKind>(index)) {
            case ValueKind::JaggedArray:
            case ValueKind::Event:
            case ValueKind::OperationRequest:
            case ValueKind::OperationResponse:
            case ValueKind::DictionaryArray:
            case ValueKind::GenericDictionaryArray:
            case ValueKind::HashtableArray:
            case ValueKind::CustomArray:
            case ValueKind::PreSerialized:
                return false;
            default:
                return true;
        }
    }

    static bool is_container(std::size_t index) {
        // These are bare indices and must follow the order of ValueKind by hand. A container
        // missing from the range could be drawn at level 0 and would then pass level -1 to its
        // children.
        return index == 17 || (index >= 18 && index <= 28 && index != 22);
    }

    // A Value of alternative `index`.
    Value of(std::size_t index, int levels) {
        // Checks neither the profile nor the depth; any() has done so before the call. Containers
        // need a level of at least 1 and hand levels - 1 to their contents, while the other cases
        // ignore it.
        switch (static_cast<ValueKind>(index)) {
            case ValueKind::Null:
                return Value();
            case ValueKind::Bool:
                return Value(pick(0, 1) == 1);
            case ValueKind::Byte:
                // Narrow types keep the low bits of the 64-bit draw, so the edge 0x8000 becomes
                // -32768 as an Int16 and 0x80 becomes 128 as a byte.
                return Value(static_cast<std::uint8_t>(bits()));
            case ValueKind::Int16:
                return Value(static_cast<std::int16_t>(bits()));
            case ValueKind::Int32:
                return Value(static_cast<std::int32_t>(bits()));
            case ValueKind::Int64:
                return Value(static_cast<std::int64_t>(bits()));
            case ValueKind::Float:
                // The bits are reinterpreted, not converted, which is how NaNs with odd payloads,
                // infinities and negative zero come about.
                return Value(std::bit_cast<float>(static_cast<std::uint32_t>(bits())));
            case ValueKind::Double:
                return Value(std::bit_cast<double>(bits()));
            case ValueKind::String:
                return Value(text());
            case ValueKind::Bytes:
                return Value(bytes());
            case ValueKind::BoolArray:
                return Value(many<bool>([&] { return pick(0, 1) == 1; }));
            case ValueKind::Int16Array:
                return Value(many<std::int16_t>([&] { return static_cast<std::int16_t>(bits()); }));
            case ValueKind::Int32Array:
                return Value(many<std::int32_t>([&] { return static_cast<std::int32_t>(bits()); }));
            case ValueKind::Int64Array:
                return Value(many<std::int64_t>([&] { return static_cast<std::int64_t>(bits()); }));
            case ValueKind::FloatArray:
                return Value(many<float>(
                    [&] { return std::bit_cast<float>(static_cast<std::uint32_t>(bits())); }));
            case ValueKind::DoubleArray:
                return Value(many<double>([&] { return std::bit_cast<double>(bits()); }));
            case ValueKind::StringArray:
                return Value(many<std::string>([&] { return text(); }));
            case ValueKind::ObjectArray:
                return Value(ObjectArray{values(levels - 1)});
            case ValueKind::JaggedArray:
                return Value(JaggedArray{values(levels - 1)});
            case ValueKind::Dictionary:
                return Value(parameters(levels - 1));
            case ValueKind::GenericDictionary:
                return Value(generic_dictionary(levels - 1));
            case ValueKind::Hashtable:
                return Value(hashtable(levels - 1));
            case ValueKind::Custom:
                return Value(custom());
            case ValueKind::Event:
                // Brace initialisation evaluates from left to right, so the code is drawn before
                // the parameters with every compiler.
                return Value(
                    EventMessage{static_cast<std::uint8_t>(bits()), parameters(levels - 1)});
            case ValueKind::OperationRequest:
                return Value(OperationRequestMessage{static_cast<std::uint8_t>(bits()),
                                                     parameters(levels - 1)});
            case ValueKind::OperationResponse:
                return Value(response(levels - 1));
            case ValueKind::DictionaryArray:
                return Value(many<ParameterMap>([&] { return parameters(levels - 1); }));
            case ValueKind::GenericDictionaryArray:
                return Value(
                    many<GenericDictionary>([&] { return generic_dictionary(levels - 1); }));
            case ValueKind::HashtableArray:
                // Under Everything, single elements of this array can be null pointers.
                return Value(many<HashtablePtr>([&] { return hashtable(levels - 1); }));
            case ValueKind::CustomArray:
                return Value(many<CustomValue>([&] { return custom(); }));
            case ValueKind::PreSerialized:
                // The content is plain random bytes and need not be a valid encoding of anything.
                return Value(PreSerialized{bytes()});
        }
        // Reached only for an index that matches no case, which then yields a null value.
        return Value();
    }

    ParameterMap parameters(int levels) {
        ParameterMap map;
        const int count = pick(0, 4);
        for (int i = 0; i < count; ++i) {
            // A repeated key overwrites the earlier entry, so the map can end up smaller than
            // count. Repeats are not rare, as several edges of bits() share the low byte 0xFF.
            map[static_cast<std::uint8_t>(bits())] = any(levels);
        }
        return map;
    }

    OperationResponseMessage response(int levels) {
        OperationResponseMessage message;
        message.operation_code = static_cast<std::uint8_t>(bits());
        message.return_code = static_cast<std::int16_t>(bits());
        // Three states a codec must tell apart: no debug message, an empty one and one with text.
        // The text may itself have length 0.
        switch (pick(0, 2)) {
            case 0:
                break;
            case 1:
                message.debug_message = "";
                break;
            default:
                message.debug_message = text();
        }
        message.parameters = parameters(levels);
        return message;
    }

    std::string text() {
        std::string s(static_cast<std::size_t>(pick(0, 10)), ' ');
        for (auto& c : s) {
            // Any byte may appear, including NUL and sequences that are not valid UTF-8.
            c = static_cast<char>(pick(0, 255));
        }
        return s;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    // Lets callers pass a container size as the upper bound without a cast. The bound must fit in
    // an int.
    int pick(int low, std::size_t high) { return pick(low, static_cast<int>(high)); }

    // Random bits, biased toward the edges of every width.
    std::uint64_t bits() {
        static constexpr std::uint64_t kEdges[] = {0,
                                                   1,
                                                   0x7F,
                                                   0x80,
                                                   0xFF,
                                                   0x7FFF,
                                                   0x8000,
                                                   0xFFFF,
                                                   0x7FFFFFFF,
                                                   0x80000000,
                                                   0xFFFFFFFF,
                                                   0x7FF8000000000000,
                                                   0xFFFFFFFFFFFFFFFF};
        // One draw in four takes an edge. A uniform 64-bit draw would almost never hit values such
        // as 0 or 0x7FFFFFFF, where a codec may switch between encodings.
        if (pick(0, 3) == 0) {
            return kEdges[pick(0, std::size(kEdges) - 1)];
        }
        return std::uniform_int_distribution<std::uint64_t>()(rng_);
    }

    Bytes bytes() {
        return many<std::uint8_t>([&] { return static_cast<std::uint8_t>(bits()); });
    }

    // Calls make once per item, for 0 to 5 items, so empty arrays turn up in about one call in
    // six.
    template <class T, class Make>
    std::vector<T> many(Make make) {
        std::vector<T> items;
        const int count = pick(0, 5);
        for (int i = 0; i < count; ++i) {
            items.push_back(make());
        }
        return items;
    }

    std::vector<Value> values(int levels) {
        return many<Value>([&] { return any(levels); });
    }

    HashtablePtr hashtable(int levels) {
        // One table in six is a null pointer under Everything. V16 gets a real table each time,
        // though it may be empty.
        if (profile_ == Profile::Everything && pick(0, 5) == 0) {
            return nullptr;
        }
        auto table = make_hashtable();
        const int count = pick(0, 4);
        for (int i = 0; i < count; ++i) {
            // Keys are drawn at level 0, so they are leaves, the null value among them.
            // try_emplace keeps the first of two equal keys, so the table may hold fewer than
            // count entries. The two arguments may be evaluated in either order, so one seed can
            // give different tables under different compilers.
            table->try_emplace(any(0), any(levels));
        }
        return table;
    }

    CustomValue custom() { return CustomValue{static_cast<std::uint8_t>(bits()), bytes()}; }

    GenericDictionary generic_dictionary(int levels) {
        GenericDictionary dictionary;
        if (profile_ == Profile::Everything) {
            // The header is random and says nothing about the entries, so a codec has to carry
            // both through independently.
            dictionary.header = bytes();
            const int count = pick(0, 3);
            for (int i = 0; i < count; ++i) {
                dictionary.entries.emplace_back(any(levels), any(levels));
            }
            return dictionary;
        }
        // Protocol 1.6: either side "any" (0 or '*') or typed by a scalar
        // code, never the byte/any pair that reads back as a dictionary.
        static constexpr std::uint8_t kKeySides[] = {0, '*', 's', 'i', 'l'};
        static constexpr std::uint8_t kValueSides[] = {0, '*', 's', 'i', 'd', 'o'};
        const std::uint8_t key_side = kKeySides[pick(0, std::size(kKeySides) - 1)];
        const std::uint8_t value_side = kValueSides[pick(0, std::size(kValueSides) - 1)];
        dictionary.header = {key_side, value_side};
        const int count = pick(0, 3);
        for (int i = 0; i < count; ++i) {
            // Each side is drawn to match its header code. With the header 's', 'i', every key is
            // a string and every value an Int32.
            dictionary.entries.emplace_back(typed(key_side, levels), typed(value_side, levels));
        }
        return dictionary;
    }

    // Callers pass a level that is already reduced, so an untyped side can go straight to any().
    // The scalar codes pass 0, since their cases do not use the depth.
    Value typed(std::uint8_t side, int levels) {
        switch (side) {
            case 's':
                return Value(text());
            case 'i':
                return of(static_cast<std::size_t>(ValueKind::Int32), 0);
            case 'l':
                return of(static_cast<std::size_t>(ValueKind::Int64), 0);
            case 'd':
                return of(static_cast<std::size_t>(ValueKind::Double), 0);
            case 'o':
                return Value(pick(0, 1) == 1);
            default:
                return any(levels);
        }
    }

    std::mt19937 rng_;
    Profile profile_;
};

}  // namespace tarko::ser::testing
