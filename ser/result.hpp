#pragma once
// Result<T, E>: a value or an error, in the manner of std::expected; the
// error is an Error unless a layer names its own (the struct codec's path
// and text, an operation's refusal). Status (Result<void>) carries only
// success or an error.
//
// TARKO_TRY and TARKO_ASSIGN propagate a failed Result out of the enclosing
// function, which must return a Result (or Status) with the same error type.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "ser/error.hpp"

// Returns the error of a failed Status or Result from the enclosing function.
#define TARKO_TRY(expr)                                            \
    do {                                                           \
        if (auto tarko_try_result_ = (expr); !tarko_try_result_) { \
            return std::move(tarko_try_result_).error();           \
        }                                                          \
    } while (false)

// Binds `var` to the value of a Result expression or returns its error. The
// value stays inside the Result; std::move(var) takes it out without a copy.
#define TARKO_ASSIGN(var, expr)                  \
    auto var##_result_ = (expr);                 \
    if (!var##_result_) {                        \
        return std::move(var##_result_).error(); \
    }                                            \
    auto& var = *var##_result_

namespace tarko::ser {

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    // Builds the value in place from any arguments T accepts.
    template <class... Args>
    explicit Result(std::in_place_t, Args&&... args)
        : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        assert(has_value());
        return *std::get_if<0>(&state_);
    }
    const T& value() const& {
        assert(has_value());
        return *std::get_if<0>(&state_);
    }
    T&& value() && {
        assert(has_value());
        return std::move(*std::get_if<0>(&state_));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& {
        assert(!has_value());
        return *std::get_if<1>(&state_);
    }
    E&& error() && {
        assert(!has_value());
        return std::move(*std::get_if<1>(&state_));
    }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    const E& error() const& {
        assert(!has_value());
        return *error_;
    }
    E&& error() && {
        assert(!has_value());
        return std::move(*error_);
    }

private:
    std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace tarko::ser
