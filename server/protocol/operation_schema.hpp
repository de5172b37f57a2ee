#pragma once
// Turns an operation request's parameter table into a typed record before any
// handler looks at it.
//
// A schema is a fixed list of fields, each bound to one member of the record:
// the wire key, the one Value alternative it accepts (never converted), and
// whether the parameter is required, has a default (the member's initial
// value) or is optional (the member is a std::optional). Decoding yields the
// record or the -2 answer that explains the first problem, ready to send.
//
// String, array and table members are views into the request: the record is
// valid only while the request it was decoded from is alive and unchanged.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ser/result.hpp"
#include "ser/value.hpp"

namespace server {

enum class FieldKind : std::uint8_t {
    Required,   // absent: missing-parameter error; null: null error
    Defaulted,  // absent or null: the member keeps its initial value
    Optional,   // absent or null: the member is empty
};

// What a schema demands of one parameter.
struct FieldRule {
    std::uint8_t key{0};
    tarko::ser::ValueKind type{tarko::ser::ValueKind::Null};
    FieldKind kind{FieldKind::Required};
    // The accepted values of an enumerated "byte" field; empty accepts any.
    std::span<const std::uint8_t> allowed;
};

// Why a field's parameter was refused.
struct FieldFault {
    enum class Reason : std::uint8_t { None, Missing, Null, TypeMismatch, EnumValue };

    Reason reason{Reason::None};
    // TypeMismatch: the alternative index that arrived; EnumValue: the value.
    std::uint8_t detail{0};
};

// The client-facing text for `fault` (which is not Reason::None) of `rule`.
std::string describe_field_fault(const FieldRule& rule, FieldFault fault);

// The answer to a request refused for `fault`: the request's operation code,
// return code -2, the text as debug message, no parameters.
tarko::ser::OperationResponseMessage parameter_refusal(std::uint8_t operation_code,
                                                       const FieldRule& rule, FieldFault fault);

// A table member: always refers to a live table, the shared empty one when the
// client sent none (or sent a hashtable without a map behind it).
using HashtableRef = std::reference_wrapper<const tarko::ser::Hashtable>;

// The one immutable empty table that defaulted table members refer to.
const tarko::ser::Hashtable& empty_hashtable() noexcept;

// The decoded record, or the answer to send back in its place (its error).
template <class Record>
using DecodeResult = tarko::ser::Result<Record, tarko::ser::OperationResponseMessage>;

namespace schema_detail {

// How a member of type T is filled: the Value payload it accepts and the view
// of that payload it keeps.
template <class T>
struct MemberCodec;

template <class T>
requires std::is_arithmetic_v<T>
struct MemberCodec<T> {
    using Payload = T;
    static T view(T value) noexcept { return value; }
};

template <>
struct MemberCodec<std::string_view> {
    using Payload = std::string;
    static std::string_view view(const std::string& text) noexcept { return text; }
};

template <class T>
struct MemberCodec<std::span<const T>> {
    using Payload = std::vector<T>;
    static std::span<const T> view(const std::vector<T>& items) noexcept { return items; }
};

template <>
struct MemberCodec<HashtableRef> {
    using Payload = tarko::ser::HashtablePtr;
    static HashtableRef view(const tarko::ser::HashtablePtr& table) noexcept {
        return table ? *table : empty_hashtable();
    }
};

template <class T>
struct Unwrapped {
    using type = T;
    static constexpr bool optional = false;
};
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};

template <class Pointer>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
    using Member = T;
};

}  // namespace schema_detail

// One field of a schema, bound to its record member.
template <class Record>
struct FieldBinding {
    FieldRule rule;
    // Stores a value that holds rule.type (and passed the enum check).
    void (*store)(Record&, const tarko::ser::Value&);
    // Empties an optional member; does nothing for the others.
    void (*clear)(Record&);
};

namespace schema_detail {

template <auto Member, FieldKind Kind>
constexpr auto bind_field(std::uint8_t key, std::span<const std::uint8_t> allowed) {
    using Record = typename MemberOf<decltype(Member)>::Record;
    using Stored = Unwrapped<typename MemberOf<decltype(Member)>::Member>;
    using Codec = MemberCodec<typename Stored::type>;
    using Payload = typename Codec::Payload;
    static_assert(tarko::ser::ValuePayload<Payload>);
    static_assert(Stored::optional == (Kind == FieldKind::Optional),
                  "optional fields, and only they, are std::optional members");
    if (!allowed.empty() && !std::is_same_v<Payload, std::uint8_t>) {
        throw "only byte fields are enumerated";  // fails the constant evaluation
    }

    return FieldBinding<Record>{
        FieldRule{key, static_cast<tarko::ser::ValueKind>(tarko::ser::index_of_v<Payload>), Kind,
                  allowed},
        [](Record& record, const tarko::ser::Value& value) {
            record.*Member = Codec::view(*value.template get_if<Payload>());
        },
        [](Record& record) {
            if constexpr (Stored::optional) {
                record.*Member = std::nullopt;
            }
        },
    };
}

}  // namespace schema_detail

// Field declarations, written in the schema's decoding order.
template <auto Member>
constexpr auto required_field(std::uint8_t key) {
    return schema_detail::bind_field<Member, FieldKind::Required>(key, {});
}

// The default is the member's initial value. `allowed` makes a "byte" field
// enumerated.
template <auto Member>
constexpr auto defaulted_field(std::uint8_t key, std::span<const std::uint8_t> allowed = {}) {
    return schema_detail::bind_field<Member, FieldKind::Defaulted>(key, allowed);
}

template <auto Member>
constexpr auto optional_field(std::uint8_t key) {
    return schema_detail::bind_field<Member, FieldKind::Optional>(key, {});
}

inline constexpr std::uint8_t kNoField = 0xFF;

template <class Record, std::size_t N>
struct OperationSchema {
    std::array<FieldBinding<Record>, N> fields;
    // Field index by wire key, kNoField for keys the schema ignores.
    std::array<std::uint8_t, 256> field_of_key;
};

// A schema from its fields in decoding order. Keys must be distinct.
template <class Record, std::same_as<FieldBinding<Record>>... Rest>
constexpr OperationSchema<Record, 1 + sizeof...(Rest)> make_schema(FieldBinding<Record> first,
                                                                   Rest... rest) {
    OperationSchema<Record, 1 + sizeof...(Rest)> schema{{first, rest...}, {}};
    schema.field_of_key.fill(kNoField);
    for (std::size_t index = 0; index < schema.fields.size(); ++index) {
        auto& slot = schema.field_of_key[schema.fields[index].rule.key];
        if (slot != kNoField) {
            throw "a schema lists a key twice";  // fails the constant evaluation
        }
        slot = static_cast<std::uint8_t>(index);
    }
    return schema;
}

// Decodes `parameters` (in the order given; a request's table is in ascending
// key order) with `schema`. Parameters the schema does not list are ignored.
// Each field keeps the latest fault seen for it; the first field in schema
// order with a fault decides the answer. Allocates nothing on success beyond
// what the record itself holds.
template <class Record, std::size_t N>
DecodeResult<Record> decode_parameters(const OperationSchema<Record, N>& schema,
                                       std::uint8_t operation_code,
                                       std::span<const tarko::ser::ParameterEntry> parameters) {
    using Reason = FieldFault::Reason;
    Record record{};
    std::array<bool, N> seen{};
    std::array<FieldFault, N> faults{};

    for (const auto& [key, value] : parameters) {
        const auto index = schema.field_of_key[key];
        if (index == kNoField) {
            continue;
        }
        const auto& field = schema.fields[index];
        seen[index] = true;
        if (value.is_null()) {
            if (field.rule.kind == FieldKind::Required) {
                faults[index] = {Reason::Null, 0};
            } else if (field.rule.kind == FieldKind::Optional) {
                field.clear(record);
            }
            continue;
        }
        if (value.kind() != field.rule.type) {
            faults[index] = {Reason::TypeMismatch, static_cast<std::uint8_t>(value.index())};
            continue;
        }
        if (!field.rule.allowed.empty()) {
            const auto number = *value.template get_if<std::uint8_t>();
            if (std::find(field.rule.allowed.begin(), field.rule.allowed.end(), number) ==
                field.rule.allowed.end()) {
                faults[index] = {Reason::EnumValue, number};
                continue;
            }
        }
        field.store(record, value);
    }

    for (std::size_t index = 0; index < N; ++index) {
        const auto& rule = schema.fields[index].rule;
        if (rule.kind == FieldKind::Required && !seen[index]) {
            return parameter_refusal(operation_code, rule, {Reason::Missing, 0});
        }
        if (faults[index].reason != Reason::None) {
            return parameter_refusal(operation_code, rule, faults[index]);
        }
    }
    return DecodeResult<Record>(std::move(record));
}

// The record views `request`, which must outlive it.
template <class Record, std::size_t N>
DecodeResult<Record> decode_parameters(const OperationSchema<Record, N>& schema,
                                       const tarko::ser::OperationRequestMessage& request) {
    const auto& parameters = request.parameters;
    return decode_parameters(
        schema, request.operation_code,
        std::span<const tarko::ser::ParameterEntry>(parameters.begin(), parameters.end()));
}

}  // namespace server
