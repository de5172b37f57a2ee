#include "runtime/struct_codec.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

namespace server {

namespace {

using tarko::ser::JaggedArray;
using tarko::ser::ObjectArray;
using tarko::ser::type_name;
using tarko::ser::Value;

// The field list of every reflected record, in declaration order. The order
// is the wire layout of the record: never reorder, only append.
template <class T>
struct RecordFields;

template <>
struct RecordFields<ServerManagerConfig> {
    static constexpr auto members = std::tuple{
        &ServerManagerConfig::servers,
        &ServerManagerConfig::regions,
        &ServerManagerConfig::enable_ipv6,
        &ServerManagerConfig::no_banner,
        &ServerManagerConfig::max_connections,
        &ServerManagerConfig::max_game_peers,
        &ServerManagerConfig::tick_time_budget,
        &ServerManagerConfig::settings_database,
        &ServerManagerConfig::http,
        &ServerManagerConfig::disconnect_clients_on_stop,
        &ServerManagerConfig::auth_provider_timeout_ms,
        &ServerManagerConfig::auth_provider_ca_file,
        &ServerManagerConfig::auth_provider_max_pending,
        &ServerManagerConfig::limits,
    };
};

template <>
struct RecordFields<LimitsConfig> {
    static constexpr auto members = std::tuple{
        &LimitsConfig::send_queue_bytes,          &LimitsConfig::half_open_per_port,
        &LimitsConfig::half_open_per_address,     &LimitsConfig::half_open_per_prefix,
        &LimitsConfig::key_exchanges_per_address, &LimitsConfig::key_exchange_burst_per_address,
        &LimitsConfig::missed_events_per_actor,   &LimitsConfig::missed_bytes_per_actor};
};

// A member's position is also its index in error paths: a bad port in a ServerConfig decoded on
// its own is reported at "$[1]".
template <>
struct RecordFields<ServerConfig> {
    static constexpr auto members = std::tuple{
        &ServerConfig::type,
        &ServerConfig::port,
        &ServerConfig::allow_unsolicited,
        &ServerConfig::subprocess,
        &ServerConfig::served_elsewhere,
        &ServerConfig::stun_host,
        &ServerConfig::stun_port,
        &ServerConfig::external_address,
        &ServerConfig::proxies,
        &ServerConfig::extra_strings,
    };
};

template <>
struct RecordFields<ProxyEndpoint> {
    static constexpr auto members = std::tuple{&ProxyEndpoint::protocol, &ProxyEndpoint::address};
};

template <>
struct RecordFields<HttpServerConfig> {
    static constexpr auto members =
        std::tuple{&HttpServerConfig::enabled, &HttpServerConfig::address, &HttpServerConfig::port};
};

// The primary RecordFields template is declared but not defined, so for a type without a
// specialization this is simply false and the codec goes on to its next branch.
template <class T>
concept Record = requires {
    RecordFields<T>::members;
};

template <class T>
inline constexpr std::size_t field_count_v =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<T>::members)>>;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
    using element = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using element = T;
};

// A dependent false, so the assertion fires only for a type that reaches it.
template <class>
struct UnsupportedField : std::false_type {};

// Calls `visit(member_pointer, index)` for every field of T in order; stops at
// the first call that gives false.
template <Record T, class Visit>
bool for_each_field(Visit&& visit) {
    return std::apply(
        [&](auto... members) {
            std::size_t index = 0;
            // The fold runs left to right and short-circuits, so the index counts 0, 1, 2 in tuple
            // order and no field after a failing one is visited.
            return (visit(members, index++) && ...);
        },
        RecordFields<T>::members);
}

// The path of the element being worked on, kept as indices and rendered only
// when something fails.
class PathTracker {
public:
    explicit PathTracker(std::size_t max_depth) : max_depth_(max_depth) {}

    void push(std::size_t index) { indices_.push_back(index); }
    void pop() { indices_.pop_back(); }

    // The limit is inclusive: with a maximum of 2, depth 2 passes and depth 3 fails. The failure
    // is recorded here, so callers only have to return false.
    bool too_deep(std::size_t depth) {
        if (depth > max_depth_) {
            fail("maximum nesting depth exceeded");
            return true;
        }
        return false;
    }

    // Records the first failure at the current path; always false so callers
    // can `return fail(...)`.
    bool fail(std::string message) {
        if (!error_) {
            // The path has to be rendered now, because the PathStep destructors remove the indices
            // while the failure travels up.
            std::string path = "$";
            for (std::size_t index : indices_) {
                path += '[';
                path += std::to_string(index);
                path += ']';
            }
            error_ = StructCodecError{std::move(path), std::move(message)};
        }
        return false;
    }

    bool fail_expected(std::string_view expected, const Value& found) {
        std::string message = "expected ";
        message += expected;
        message += ", got ";
        message += type_name(found.index());
        return fail(std::move(message));
    }

    // Moves the error out without checking that there is one, so call it once, and only after an
    // encode or decode returned false. Each of their false results starts in fail().
    StructCodecError take_error() { return std::move(*error_); }

private:
    std::size_t max_depth_;
    std::vector<std::size_t> indices_;
    std::optional<StructCodecError> error_;
};

// Pushes a path step for the lifetime of the scope.
class PathStep {
public:
    PathStep(PathTracker& path, std::size_t index) : path_(path) { path_.push(index); }
    PathStep(const PathStep&) = delete;
    PathStep& operator=(const PathStep&) = delete;
    // Runs on early returns too, which keeps pushes and pops paired when a branch leaves with
    // false.
    ~PathStep() { path_.pop(); }

private:
    PathTracker& path_;
};

// ---- encoding ----------------------------------------------------------

class Encoder {
public:
    explicit Encoder(PathTracker& path) : path_(path) {}

    // Encodes `field` (at `depth`, path already set) into `out`.
    template <class T>
    bool encode(const T& field, std::size_t depth, Value& out) {
        if (path_.too_deep(depth)) {
            return false;
        }
        if constexpr (Record<T>) {
            ObjectArray array;
            // All slots exist before the first field is encoded, so each recursive call can write
            // through a reference that no later growth invalidates.
            array.items.resize(field_count_v<T>);
            const bool ok = for_each_field<T>([&](auto member, std::size_t index) {
                PathStep step(path_, index);
                return encode(field.*member, depth + 1, array.items[index]);
            });
            // After a failure this hands over a partly filled array; encode_struct then returns
            // the error and drops it.
            out = std::move(array);
            return ok;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // The strings are stored as one typed alternative, so no recursive call checks their
            // depth. This loop does it instead, giving the limit and path that a list of separate
            // Values would have. With the vector at depth 2 and a maximum of 2, a single string
            // fails at index 0, while an empty vector passes.
            for (std::size_t i = 0; i < field.size(); ++i) {
                PathStep step(path_, i);
                if (path_.too_deep(depth + 1)) {
                    return false;
                }
            }
            out = field;
            return true;
        } else if constexpr (IsVector<T>::value) {
            // Vectors of strings were taken by the branch above, so only vectors of records may
            // get here.
            static_assert(Record<typename IsVector<T>::element>);
            ObjectArray array;
            array.items.resize(field.size());
            for (std::size_t i = 0; i < field.size(); ++i) {
                PathStep step(path_, i);
                if (!encode(field[i], depth + 1, array.items[i])) {
                    return false;
                }
            }
            out = std::move(array);
            return true;
        } else if constexpr (IsOptional<T>::value) {
            // A record always encodes to an object array, so a null Value can stand for an absent
            // one without ambiguity.
            static_assert(Record<typename IsOptional<T>::element>);
            if (!field) {
                out = Value();
                return true;
            }
            // A present optional adds neither depth nor a path step: its record takes the
            // optional's own place.
            return encode(*field, depth, out);
        } else if constexpr (std::is_enum_v<T>) {
            // Stored as exactly the underlying type, because the decoder looks for that one
            // alternative and converts no other number.
            out = static_cast<std::underlying_type_t<T>>(field);
            return true;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                             std::is_same_v<T, std::int32_t>) {
            out = field;
            return true;
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
            // An int32 holds every 16-bit unsigned value, so 65535 stays 65535 and does not turn
            // negative.
            out = static_cast<std::int32_t>(field);
            return true;
        } else {
            static_assert(UnsupportedField<T>::value, "no Value form for this field type");
        }
    }

private:
    PathTracker& path_;
};

// ---- decoding ----------------------------------------------------------

// The elements of an "object[]" or "jagged[]", else null.
const std::vector<Value>* list_items(const Value& value) {
    // The encoder writes only object arrays for lists of Values, but the decoder takes either
    // form. The returned pointer refers into the given Value and is valid only as long as that
    // Value is unchanged.
    if (const auto* objects = value.get_if<ObjectArray>()) {
        return &objects->items;
    }
    if (const auto* jagged = value.get_if<JaggedArray>()) {
        return &jagged->items;
    }
    return nullptr;
}

// Floating values are truncated toward zero. NaN gives 0 and values beyond
// the 64-bit range saturate, so no input can reach an undefined conversion.
std::int64_t truncate_to_int64(double value) {
    // NaN has to be caught first: both comparisons below are false for it, so it would reach the
    // cast.
    if (std::isnan(value)) {
        return 0;
    }
    // A double represents 2^63 exactly but not 2^63 - 1, so the upper test is on 2^63 and includes
    // it. The lower bound -2^63 is itself a valid 64-bit value, so that test is strict.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (value >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

// Any numeric alternative widened to 64 bits; none for other alternatives.
std::optional<std::int64_t> numeric_value(const Value& value) {
    // Bool is not among the alternatives tried, so a true does not pass for the number 1.
    if (const auto* v = value.get_if<std::uint8_t>()) {
        return *v;
    }
    if (const auto* v = value.get_if<std::int16_t>()) {
        return *v;
    }
    if (const auto* v = value.get_if<std::int32_t>()) {
        return *v;
    }
    if (const auto* v = value.get_if<std::int64_t>()) {
        return *v;
    }
    if (const auto* v = value.get_if<float>()) {
        // A float widens to double without loss, so one truncation serves both types.
        return truncate_to_int64(*v);
    }
    if (const auto* v = value.get_if<double>()) {
        return truncate_to_int64(*v);
    }
    return std::nullopt;
}

class Decoder {
public:
    explicit Decoder(PathTracker& path) : path_(path) {}

    // Decodes `value` (at `depth`, path already set) into `field`.
    template <class T>
    bool decode(const Value& value, std::size_t depth, T& field) {
        if (path_.too_deep(depth)) {
            return false;
        }
        if constexpr (Record<T>) {
            const auto* items = list_items(value);
            if (!items) {
                return path_.fail_expected("struct/list", value);
            }
            if (items->size() != field_count_v<T>) {
                return path_.fail("expected struct field-count " +
                                  std::to_string(field_count_v<T>) + ", got " +
                                  std::to_string(items->size()));
            }
            // Fields are written straight into the target: a failure at index 3 leaves fields 0 to
            // 2 already overwritten. The caller must discard the record then, as decode_struct
            // does with its local one.
            return for_each_field<T>([&](auto member, std::size_t index) {
                PathStep step(path_, index);
                return decode((*items)[index], depth + 1, field.*member);
            });
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // This is the form the encoder writes. A list holding each string as its own Value
            // goes through decode_list instead, where the recursion checks the depth.
            if (const auto* texts = value.get_if<std::vector<std::string>>()) {
                for (std::size_t i = 0; i < texts->size(); ++i) {
                    PathStep step(path_, i);
                    if (path_.too_deep(depth + 1)) {
                        return false;
                    }
                }
                field = *texts;
                return true;
            }
            return decode_list(value, depth, field);
        } else if constexpr (IsVector<T>::value) {
            return decode_list(value, depth, field);
        } else if constexpr (IsOptional<T>::value) {
            if (value.is_null()) {
                field.reset();
                return true;
            }
            // The record is created with its defaults first and then filled in place, at the same
            // depth and path as the optional.
            return decode(value, depth, field.emplace());
        } else if constexpr (std::is_enum_v<T>) {
            const auto* raw = value.get_if<std::underlying_type_t<T>>();
            if (!raw) {
                return path_.fail_expected("exact underlying enum type", value);
            }
            field = static_cast<T>(*raw);
            return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
            const auto* text = value.get_if<std::string>();
            if (!text) {
                return path_.fail_expected("string", value);
            }
            field = *text;
            return true;
        } else if constexpr (std::is_same_v<T, bool>) {
            const auto* flag = value.get_if<bool>();
            if (!flag) {
                return path_.fail_expected("bool", value);
            }
            field = *flag;
            return true;
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint16_t>) {
            // Wider than what the encoder writes: a double of 8080.9 is accepted and gives 8080.
            // In a 16-bit field, 65536 gives 0.
            const auto number = numeric_value(value);
            if (!number) {
                return path_.fail_expected("numeric type", value);
            }
            // Conversion to a narrower integer keeps the low bits.
            field = static_cast<T>(*number);
            return true;
        } else {
            static_assert(UnsupportedField<T>::value, "no Value form for this field type");
        }
    }

private:
    template <class T>
    bool decode_list(const Value& value, std::size_t depth, std::vector<T>& field) {
        const auto* items = list_items(value);
        if (!items) {
            return path_.fail_expected("vector/list", value);
        }
        // Elements are decoded into a separate vector, so a failure halfway leaves the field's
        // former content untouched.
        std::vector<T> decoded(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            PathStep step(path_, i);
            if (!decode((*items)[i], depth + 1, decoded[i])) {
                return false;
            }
        }
        field = std::move(decoded);
        return true;
    }

    PathTracker& path_;
};

}  // namespace

template <ReflectedRecord Record>
StructCodecResult<Value> encode_struct(const Record& record, std::size_t max_depth) {
    // Declared here so that it outlives the temporary Encoder, which keeps only a reference to it.
    PathTracker path(max_depth);
    Value out;
    if (!Encoder(path).encode(record, 0, out)) {
        return path.take_error();
    }
    return out;
}

template <ReflectedRecord Record>
StructCodecResult<Record> decode_struct(const Value& value, std::size_t max_depth) {
    PathTracker path(max_depth);
    // Value-initialised, so no member is indeterminate before decoding starts; the record is
    // returned only when every field was decoded.
    Record record{};
    if (!Decoder(path).decode(value, 0, record)) {
        return path.take_error();
    }
    return record;
}

// The templates are defined in this source file, so callers elsewhere link against these
// instantiations. A new record type needs a RecordFields specialization, a place in
// ReflectedRecord, and both an encode and a decode line here.
template StructCodecResult<Value> encode_struct<ServerManagerConfig>(const ServerManagerConfig&,
                                                                     std::size_t);
template StructCodecResult<Value> encode_struct<ServerConfig>(const ServerConfig&, std::size_t);
template StructCodecResult<Value> encode_struct<ProxyEndpoint>(const ProxyEndpoint&, std::size_t);
template StructCodecResult<Value> encode_struct<HttpServerConfig>(const HttpServerConfig&,
                                                                  std::size_t);
template StructCodecResult<ServerManagerConfig> decode_struct<ServerManagerConfig>(const Value&,
                                                                                   std::size_t);
template StructCodecResult<ServerConfig> decode_struct<ServerConfig>(const Value&, std::size_t);
template StructCodecResult<ProxyEndpoint> decode_struct<ProxyEndpoint>(const Value&, std::size_t);
template StructCodecResult<HttpServerConfig> decode_struct<HttpServerConfig>(const Value&,
                                                                             std::size_t);

}  // namespace server
