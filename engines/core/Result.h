#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vantaro::engines::core {

// An error as a value: the part of the system that reported it (`domain`, e.g. "Safetensors"), a code that is
// stable within that domain (each domain documents its codes as an enum), and a readable message for logs and
// users that names what failed (the file, the tensor, the value).
struct Error {
    std::string domain;
    int code = 0;
    std::string message;
};

// Builds an Error from a domain's own code enum: makeError("Safetensors", SafetensorsError::truncated,
// "...").
template <typename Code>
Error makeError(std::string domain, Code code, std::string message) {
    return Error{std::move(domain), static_cast<int>(code), std::move(message)};
}

// Either a value or the Error that prevented it. Converts implicitly from both, so a function returning
// Result<T> can `return value;` or `return makeError(...);`. Reading value() of a failed result (or error()
// of a successful one) is a programming error: it asserts in debug builds and is undefined otherwise.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

private:
    std::variant<T, Error> state_;
};

// Success without a value, or the Error. Default-constructed means success.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(failed_);
        return error_;
    }

private:
    Error error_;
    bool failed_ = false;
};

} // namespace vantaro::engines::core
