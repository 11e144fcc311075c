#pragma once

#include "platform/store/StoreError.h"

#include <optional>
#include <utility>
#include <variant>

namespace vantaro::platform::store {

// Either a value or a StoreError. Test with ok() (or in a condition), then take value() or error().
template <typename T>
class [[nodiscard]] StoreResult {
public:
    StoreResult(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    StoreResult(StoreError error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    const StoreError& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, StoreError> m_state;
};

// The result of an operation that yields nothing but can fail.
template <>
class [[nodiscard]] StoreResult<void> {
public:
    StoreResult() = default;
    StoreResult(StoreError error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const StoreError& error() const { return *m_error; }

private:
    std::optional<StoreError> m_error;
};

} // namespace vantaro::platform::store
