/*
 * Builds pseudo-random Value trees from a seed. The entry point picks an alternative and hands the
 * containers a level budget one smaller; they call back into it for their elements, and at zero
 * only scalars are left, which ends the recursion. Fixed edge numbers are preferred to uniform
 * ones, since the boundaries are where an encoding changes its form. One engine feeds every
 * choice, so a value depends on the seed and on all draws made before it.
 */
#pragma once
// Random Values over every alternative that a GpBinaryV18 round trip
// reproduces exactly (no null hashtable keys, no empty debug messages, no
// generic dictionary whose header means the byte-keyed dictionary, ...).

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ser/value.hpp"

namespace tarko::ser::testing {

class ValueGenerator {
public:
    explicit ValueGenerator(std::uint32_t seed) : rng_(seed) {}

    // A Value whose nesting stays within `max_levels` more levels.
    Value any(int max_levels) {
        // This stops the recursion. A container picked at level 1 passes 0 on, so whatever it
        // fetches through any is a scalar.
        if (max_levels <= 0) {
            return scalar();
        }
        // Both ends of the range count, which gives 13 equally likely results: 0 to 2 are scalars,
        // and 11 and 12 both reach the default. A new case 11 would therefore halve the share of
        // custom values.
        switch (pick(0, 12)) {
            case 0:
            case 1:
            case 2:
                return scalar();
            case 3:
                return array();
            case 4:
                return Value(ObjectArray{values(max_levels - 1)});
            case 5:
                return Value(JaggedArray{values(max_levels - 1)});
            case 6:
                return Value(parameter_map(max_levels - 1));
            case 7:
                return Value(generic_dictionary(max_levels - 1));
            case 8:
                return Value(hashtable(max_levels - 1));
            case 9:
                return record(max_levels - 1);
            case 10:
                return container_array(max_levels - 1);
            default:
                return Value(custom());
        }
    }

    Value scalar() {
        switch (pick(0, 8)) {
            case 0:
                return Value{};
            case 1:
                return Value(pick(0, 1) == 1);
            case 2:
                // The cast keeps the low eight bits, so 256 becomes 0 and -1 becomes 255. Several
                // edges thus fall on the same byte.
                return Value(static_cast<std::uint8_t>(interesting()));
            case 3:
                return Value(static_cast<std::int16_t>(interesting()));
            case 4:
                return Value(static_cast<std::int32_t>(interesting()));
            case 5:
                // The edges fit in 32 bits, so the factor 65537 is what reaches further:
                // 2147483647 becomes about 1.4e14, still well inside 64 bits.
                return Value(static_cast<std::int64_t>(interesting()) *
                             std::int64_t{pick(0, 1) ? 1 : 0x10001});
            case 6:
                // Zero with the negative factor gives -0.0f. Value equality tells it from 0.0f, so
                // a round trip that loses the sign shows up as a difference.
                return Value(static_cast<float>(interesting()) / 4.0f *
                             (pick(0, 1) ? 1.0f : -1.0f));
            case 7:
                return Value(static_cast<double>(interesting()) / 8.0 * (pick(0, 1) ? 1.0 : -1.0));
            default:
                return Value(text());
        }
    }

    std::string text() {
        // The length runs from 0 to 12 and a character can be any byte, so the text may be empty,
        // contain zero bytes or be invalid UTF-8.
        std::string s(static_cast<std::size_t>(pick(0, 12)), ' ');
        for (auto& c : s) {
            c = static_cast<char>(pick(0, 255));
        }
        return s;
    }

    ParameterMap parameter_map(int max_levels) {
        ParameterMap map;
        const int count = pick(0, 4);
        for (int i = 0; i < count; ++i) {
            // A key drawn twice overwrites the earlier value, so the map can hold fewer than count
            // entries. The right side of the assignment is evaluated first, so the value is drawn
            // before its key.
            map[static_cast<std::uint8_t>(pick(0, 255))] = any(max_levels);
        }
        return map;
    }

private:
    // Both low and high can be returned. The standard leaves the distribution's algorithm to the
    // library, so a seed repeats its values with the same library, not necessarily with another.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    // Numbers around the compact-form boundaries.
    std::int64_t interesting() {
        static constexpr std::int64_t kEdges[] = {
            0,     1,      -1,      127,        128,
            255,   256,    -255,    -256,       65535,
            65536, -65535, -65536,  2147483647, -2147483647 - 1,
            32767, -32768, 1234567, -7654321,   42};
        // The - 1 is needed because pick can return its upper end, which would otherwise index one
        // past the array.
        return kEdges[pick(0, static_cast<int>(std::size(kEdges)) - 1)];
    }

    std::vector<Value> values(int max_levels) {
        std::vector<Value> items;
        const int count = pick(0, 3);
        for (int i = 0; i < count; ++i) {
            items.push_back(any(max_levels));
        }
        return items;
    }

    // Calls make 0 to 5 times, so empty arrays occur too. T appears in no argument, so the caller
    // has to name it.
    template <class T, class Make>
    std::vector<T> many(Make make) {
        std::vector<T> items;
        const int count = pick(0, 5);
        for (int i = 0; i < count; ++i) {
            items.push_back(make());
        }
        return items;
    }

    Value array() {
        switch (pick(0, 8)) {
            case 0:
                return Value(
                    many<std::uint8_t>([&] { return static_cast<std::uint8_t>(pick(0, 255)); }));
            case 1: {
                // Up to 19 bits, so the lengths include 0, whole multiples of eight, and counts
                // that leave a byte partly filled, such as 9 or 19.
                std::vector<bool> bits(static_cast<std::size_t>(pick(0, 19)));
                for (std::size_t i = 0; i < bits.size(); ++i) {
                    bits[i] = pick(0, 1) == 1;
                }
                return Value(std::move(bits));
            }
            case 2:
                return Value(
                    many<std::int16_t>([&] { return static_cast<std::int16_t>(interesting()); }));
            case 3:
                return Value(
                    many<std::int32_t>([&] { return static_cast<std::int32_t>(interesting()); }));
            case 4:
                // Tripling carries the outer edges past 32 bits: -2147483648 becomes -6442450944.
                return Value(many<std::int64_t>([&] { return interesting() * 3; }));
            case 5:
                return Value(many<float>([&] { return static_cast<float>(interesting()) - 0.5f; }));
            case 6:
                return Value(
                    many<double>([&] { return static_cast<double>(interesting()) - 0.25; }));
            case 7:
                return Value(many<std::string>([&] { return text(); }));
            default:
                return Value(Bytes{});
        }
    }

    HashtablePtr hashtable(int max_levels) {
        auto table = make_hashtable();
        const int count = pick(0, 4);
        for (int i = 0; i < count; ++i) {
            Value key = scalar();
            // Only scalars serve as keys. A null is replaced by the loop index as an int32, and a
            // key equal to an earlier one replaces that entry, so the table may end up smaller
            // than count.
            if (key.is_null()) {
                key = Value(i);
            }
            (*table)[std::move(key)] = any(max_levels);
        }
        return table;
    }

    CustomValue custom() {
        return CustomValue{static_cast<std::uint8_t>(pick(0, 255)), many<std::uint8_t>([&] {
                               return static_cast<std::uint8_t>(pick(0, 255));
                           })};
    }

    // A header and entries that fit it: typed keys, and values that are
    // either self-described or typed.
    GenericDictionary generic_dictionary(int max_levels) {
        GenericDictionary dict;
        // Each code in these two lists other than 0 has its own case in typed, which fixes the
        // alternative of the entry; 0 reaches the default there and allows any Value. A code added
        // here without such a case would put arbitrary values under a typed header.
        const std::uint8_t key_code = std::array<std::uint8_t, 5>{0, 4, 7, 9, 10}[pick(0, 4)];
        const std::uint8_t value_code = std::array<std::uint8_t, 5>{0, 2, 7, 10, 71}[pick(0, 4)];
        dict.header = {key_code, value_code};
        const int count = pick(0, 3);
        for (int i = 0; i < count; ++i) {
            // Entries are a plain sequence: order counts in comparisons, and a repeated key is
            // kept, unlike in the hashtable.
            dict.entries.emplace_back(typed(key_code, max_levels), typed(value_code, max_levels));
        }
        return dict;
    }

    Value typed(std::uint8_t code, int max_levels) {
        switch (code) {
            case 2:
                return Value(pick(0, 1) == 1);
            case 4:
                return Value(static_cast<std::int16_t>(interesting()));
            case 7:
                return Value(text());
            case 9:
                return Value(static_cast<std::int32_t>(interesting()));
            case 10:
                return Value(interesting());
            case 71:
                return Value(many<std::string>([&] { return text(); }));
            default: {
                Value v = any(max_levels);
                return v;
            }
        }
    }

    Value record(int max_levels) {
        switch (pick(0, 2)) {
            case 0:
                return Value(EventMessage{static_cast<std::uint8_t>(pick(0, 255)),
                                          parameter_map(max_levels)});
            case 1:
                return Value(OperationRequestMessage{static_cast<std::uint8_t>(pick(0, 255)),
                                                     parameter_map(max_levels)});
            default: {
                OperationResponseMessage response{static_cast<std::uint8_t>(pick(0, 255)),
                                                  static_cast<std::int16_t>(interesting()),
                                                  std::nullopt, parameter_map(max_levels)};
                if (pick(0, 1)) {
                    // The prefix keeps the text from being empty even when the number is 0. An
                    // absent message and an empty one are different Values, so the two must not be
                    // confused.
                    response.debug_message = "debug " + std::to_string(pick(0, 99));
                }
                return Value(std::move(response));
            }
        }
    }

    Value container_array(int max_levels) {
        switch (pick(0, 3)) {
            case 0:
                return Value(many<ParameterMap>([&] { return parameter_map(max_levels); }));
            case 1: {
                // The dictionaries share the header of the first. The later ones drop their
                // entries because these were drawn for their own header: a bool value made for
                // code 2 would not fit a header that says 7. There is at least one dictionary, so
                // a header exists.
                std::vector<GenericDictionary> dicts;
                GenericDictionary first = generic_dictionary(max_levels);
                const int count = pick(0, 2);
                for (int i = 0; i < count; ++i) {
                    GenericDictionary more = generic_dictionary(max_levels);
                    more.header = first.header;
                    more.entries.clear();
                    dicts.push_back(std::move(more));
                }
                // The first dictionary is moved in after the loop because each pass still reads
                // its header.
                dicts.insert(dicts.begin(), std::move(first));
                return Value(std::move(dicts));
            }
            case 2:
                return Value(many<HashtablePtr>([&] { return hashtable(max_levels); }));
            default: {
                // Starting with one item makes front() valid, and the extra items, 0 to 2 of them,
                // take over its code so that the whole array has a single one.
                std::vector<CustomValue> items{custom()};
                const int extra = pick(0, 2);
                for (int i = 0; i < extra; ++i) {
                    CustomValue more = custom();
                    more.code = items.front().code;
                    items.push_back(std::move(more));
                }
                return Value(std::move(items));
            }
        }
    }

    // Every draw advances this engine, so a pick added or removed anywhere changes all later
    // values of a seed.
    std::mt19937 rng_;
};

}  // namespace tarko::ser::testing
