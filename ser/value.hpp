#pragma once
// The dynamically typed datum of the system: every operation and event
// parameter, room and actor property and IPC record is a Value.
//
// A Value holds exactly one of 31 alternatives. The alternative index is
// visible outside the program (it is the IPC type byte and indexes
// type_name()), so the order below never changes. Every alternative has a
// payload type of its own, so typed access is exact and never converts.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tarko::ser {

class Value;

// Alternative indices, in wire order.
enum class ValueKind : std::uint8_t {
    Null = 0,
    Bool = 1,
    Byte = 2,
    Int16 = 3,
    Int32 = 4,
    Int64 = 5,
    Float = 6,
    Double = 7,
    String = 8,
    Bytes = 9,
    BoolArray = 10,
    Int16Array = 11,
    Int32Array = 12,
    Int64Array = 13,
    FloatArray = 14,
    DoubleArray = 15,
    StringArray = 16,
    ObjectArray = 17,
    JaggedArray = 18,
    Dictionary = 19,
    GenericDictionary = 20,
    Hashtable = 21,
    Custom = 22,
    Event = 23,
    OperationRequest = 24,
    OperationResponse = 25,
    DictionaryArray = 26,
    GenericDictionaryArray = 27,
    HashtableArray = 28,
    CustomArray = 29,
    PreSerialized = 30,
};

inline constexpr std::size_t kValueAlternativeCount = 31;

using Bytes = std::vector<std::uint8_t>;

// The type name of alternative `index` ("null", "bool", ..., "pre_serialized");
// "unknown" for an index outside 0..30.
std::string_view type_name(std::size_t index) noexcept;

// Hash consistent with Value equality (bit patterns for floats, no numeric
// promotion, insertion order of hashtables ignored). Never stored or sent.
//
// Deliberately not noexcept (it never throws): libstdc++ then keeps each
// key's hash in its map node, so walking a bucket compares integers and a
// rehash never hashes a key again. Hashing a nested key can cost as much as
// the key is large; without the cached hash every chain step would pay it.
struct ValueHash {
    std::size_t operator()(const Value& value) const;
};

// Shared by every Value copy that holds it: copying a "hashtable" Value
// copies the pointer, not the map.
using Hashtable = std::unordered_map<Value, Value, ValueHash>;
using HashtablePtr = std::shared_ptr<Hashtable>;

inline HashtablePtr make_hashtable() {
    return std::make_shared<Hashtable>();
}

struct Null {
    friend bool operator==(Null, Null) noexcept { return true; }
};

// "object[]": an array of Values as the client's object array.
struct ObjectArray {
    std::vector<Value> items;
    friend bool operator==(const ObjectArray&, const ObjectArray&);
};

// "jagged[]": what the generic array type code decodes to, usually an array
// of arrays.
struct JaggedArray {
    std::vector<Value> items;
    friend bool operator==(const JaggedArray&, const JaggedArray&);
};

// "pre_serialized": bytes that already are one complete value in the codec
// that writes them; written out verbatim.
struct PreSerialized {
    Bytes bytes;
    friend bool operator==(const PreSerialized&, const PreSerialized&) = default;
};

struct ParameterEntry;

// Byte-keyed table kept sorted by key with unique keys (at most 256 entries).
// It is the "dictionary" alternative and the parameter table of every
// request, response and event.
class ParameterMap {
public:
    using Entries = std::vector<ParameterEntry>;
    using value_type = ParameterEntry;
    using const_iterator = Entries::const_iterator;

    ParameterMap() = default;
    ParameterMap(std::initializer_list<ParameterEntry> entries);

    // The stored Value, or a shared immutable null Value when `key` is absent.
    // Never inserts.
    const Value& find_parameter(std::uint8_t key) const;
    // The stored Value, or nullptr when `key` is absent.
    const Value* find(std::uint8_t key) const;
    Value* find(std::uint8_t key);
    bool contains(std::uint8_t key) const { return find(key) != nullptr; }

    // Find or insert: a missing key is inserted in order with a null Value.
    Value& operator[](std::uint8_t key);
    // Sets `key` to `value`, replacing an earlier value; cheapest when keys
    // arrive in ascending order, as they do from the wire.
    Value& insert_or_assign(std::uint8_t key, Value&& value);
    // Removes `key`; false when it was absent.
    bool erase(std::uint8_t key);

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    void clear() noexcept;
    void reserve(std::size_t count);

    // Ascending key order.
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

    friend bool operator==(const ParameterMap&, const ParameterMap&);

private:
    Entries entries_;
};

// Immutable bytes shared by every copy. The elements of a dictionary array
// all carry the array's type-descriptor header: sharing it keeps an element
// as cheap as its own bytes on the wire.
class SharedBytes {
public:
    SharedBytes() = default;
    SharedBytes(Bytes bytes);
    SharedBytes(std::initializer_list<std::uint8_t> bytes);
    explicit SharedBytes(std::span<const std::uint8_t> bytes);

    const Bytes& bytes() const noexcept { return bytes_ ? *bytes_ : empty_bytes(); }
    std::size_t size() const noexcept { return bytes().size(); }
    bool empty() const noexcept { return bytes().empty(); }
    const std::uint8_t* data() const noexcept { return bytes().data(); }
    Bytes::const_iterator begin() const noexcept { return bytes().begin(); }
    Bytes::const_iterator end() const noexcept { return bytes().end(); }
    std::uint8_t operator[](std::size_t index) const { return bytes()[index]; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return a.bytes_ == b.bytes_ || a.bytes() == b.bytes();
    }
    friend bool operator==(const SharedBytes& a, const Bytes& b) { return a.bytes() == b; }

private:
    static const Bytes& empty_bytes() noexcept;

    std::shared_ptr<const Bytes> bytes_;
};

// "generic_dictionary": a dictionary with declared key and value types.
// `header` holds the type-descriptor bytes as they stand on the wire (empty
// when unknown); `entries` keep the order in which they were added or read.
struct GenericDictionary {
    SharedBytes header;
    std::vector<std::pair<Value, Value>> entries;
    friend bool operator==(const GenericDictionary&, const GenericDictionary&);
};

// A client custom type: its code and opaque data.
struct CustomValue {
    std::uint8_t code{0};
    Bytes data;
    friend bool operator==(const CustomValue&, const CustomValue&) = default;
};

struct EventMessage {
    std::uint8_t code{0};
    ParameterMap parameters;
    friend bool operator==(const EventMessage&, const EventMessage&);
};

struct OperationRequestMessage {
    std::uint8_t operation_code{0};
    ParameterMap parameters;
    friend bool operator==(const OperationRequestMessage&, const OperationRequestMessage&);
};

struct OperationResponseMessage {
    std::uint8_t operation_code{0};
    std::int16_t return_code{0};  // 0 means success
    std::optional<std::string> debug_message;
    ParameterMap parameters;
    friend bool operator==(const OperationResponseMessage&, const OperationResponseMessage&);
};

namespace detail {

// Keeps a rarely used, large payload out of line so every Value stays small.
// Copies deeply, like every other non-hashtable payload.
template <class T>
class Box {
public:
    explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        ptr_ = std::make_unique<T>(*other.ptr_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T* get() noexcept { return ptr_.get(); }
    const T* get() const noexcept { return ptr_.get(); }

private:
    std::unique_ptr<T> ptr_;
};

template <class T>
inline constexpr bool is_box_v = false;
template <class T>
inline constexpr bool is_box_v<Box<T>> = true;

template <class... Ts>
struct TypeList {};

// Payload types in alternative order.
using Payloads =
    TypeList<Null, bool, std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float, double,
             std::string, Bytes, std::vector<bool>, std::vector<std::int16_t>,
             std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<float>,
             std::vector<double>, std::vector<std::string>, ObjectArray, JaggedArray, ParameterMap,
             GenericDictionary, HashtablePtr, CustomValue, EventMessage, OperationRequestMessage,
             OperationResponseMessage, std::vector<ParameterMap>, std::vector<GenericDictionary>,
             std::vector<HashtablePtr>, std::vector<CustomValue>, PreSerialized>;

template <class T>
struct Stored {
    using type = T;
    static constexpr bool boxed = false;
};
template <>
struct Stored<GenericDictionary> {
    using type = Box<GenericDictionary>;
    static constexpr bool boxed = true;
};
// libstdc++'s bit vector is larger than every other payload.
template <>
struct Stored<std::vector<bool>> {
    using type = Box<std::vector<bool>>;
    static constexpr bool boxed = true;
};
template <>
struct Stored<OperationResponseMessage> {
    using type = Box<OperationResponseMessage>;
    static constexpr bool boxed = true;
};

template <class List>
struct StorageOf;
template <class... Ts>
struct StorageOf<TypeList<Ts...>> {
    using type = std::variant<typename Stored<Ts>::type...>;
};

template <class T, class List>
struct IndexOf;
template <class T, class... Ts>
struct IndexOf<T, TypeList<T, Ts...>> : std::integral_constant<std::size_t, 0> {};
template <class T, class U, class... Ts>
struct IndexOf<T, TypeList<U, Ts...>>
    : std::integral_constant<std::size_t, 1 + IndexOf<T, TypeList<Ts...>>::value> {};

template <class T, class List>
struct Contains;
template <class T, class... Ts>
struct Contains<T, TypeList<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

}  // namespace detail

// True for exactly the 31 payload types.
template <class T>
concept ValuePayload = detail::Contains<T, detail::Payloads>::value;

// The alternative index of payload type T.
template <ValuePayload T>
inline constexpr std::size_t index_of_v = detail::IndexOf<T, detail::Payloads>::value;

class Value {
public:
    Value() noexcept = default;

    // From any payload; the alternative is the payload's own type, never a
    // conversion (Value(5) is "int32", Value(std::int64_t{5}) is "int64").
    template <class T>
    requires ValuePayload<std::remove_cvref_t<T>> Value(T&& payload)
        : storage_(std::in_place_index<index_of_v<std::remove_cvref_t<T>>>,
                   std::forward<T>(payload)) {}

    Value(const char* text);
    Value(std::string_view text);

    Value(const Value& other);
    // Leaves `other` null.
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    // Safe when `other` lives inside this Value; leaves `other` null.
    Value& operator=(Value&& other) noexcept;
    // Replaces the current alternative with `payload`'s.
    template <class T>
    requires ValuePayload<std::remove_cvref_t<T>> Value& operator=(T&& payload) {
        return *this = Value(std::forward<T>(payload));
    }

    ~Value();

    std::size_t index() const noexcept { return storage_.index(); }
    ValueKind kind() const noexcept { return static_cast<ValueKind>(storage_.index()); }
    bool is_null() const noexcept { return storage_.index() == 0; }

    // The payload when this Value holds alternative T, else nullptr.
    template <ValuePayload T>
    T* get_if() noexcept {
        auto* stored = std::get_if<index_of_v<T>>(&storage_);
        if constexpr (detail::Stored<T>::boxed) {
            return stored ? stored->get() : nullptr;
        } else {
            return stored;
        }
    }
    template <ValuePayload T>
    const T* get_if() const noexcept {
        return const_cast<Value*>(this)->get_if<T>();
    }
    template <ValuePayload T>
    bool is() const noexcept {
        return storage_.index() == index_of_v<T>;
    }

    friend bool operator==(const Value& a, const Value& b);

private:
    typename detail::StorageOf<detail::Payloads>::type storage_;
};

struct ParameterEntry {
    std::uint8_t key{0};
    Value value;
    friend bool operator==(const ParameterEntry&, const ParameterEntry&) = default;
};

// Defined here, where ParameterEntry is complete: the storage's special
// members need every payload type complete.
inline Value::Value(const char* text) : storage_(std::in_place_index<8>, text) {}
inline Value::Value(std::string_view text) : storage_(std::in_place_index<8>, text) {}
inline Value::Value(const Value& other) = default;
inline Value::Value(Value&& other) noexcept : storage_(std::move(other.storage_)) {
    other.storage_ = Null{};
}
inline Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        storage_ = std::move(copy.storage_);
    }
    return *this;
}
inline Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        Value taken(std::move(other));
        storage_ = std::move(taken.storage_);
    }
    return *this;
}
inline Value::~Value() = default;

inline std::size_t ParameterMap::size() const noexcept {
    return entries_.size();
}
inline bool ParameterMap::empty() const noexcept {
    return entries_.empty();
}
inline void ParameterMap::clear() noexcept {
    entries_.clear();
}
inline void ParameterMap::reserve(std::size_t count) {
    entries_.reserve(count);
}
inline ParameterMap::const_iterator ParameterMap::begin() const noexcept {
    return entries_.begin();
}
inline ParameterMap::const_iterator ParameterMap::end() const noexcept {
    return entries_.end();
}

inline ParameterMap::ParameterMap(std::initializer_list<ParameterEntry> entries) {
    for (const auto& entry : entries) {
        (*this)[entry.key] = entry.value;
    }
}

}  // namespace tarko::ser
