// The value of a host service or its own failure, with std::expected's member
// names. There is deliberately no operator bool: call has_value().
#pragma once

#include <utility>
#include <variant>

namespace quorvik {

// The value of an operation that has nothing to hand back.
struct Done {
    bool operator==(const Done&) const = default;
};

template <class T, class E>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Outcome(E error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return m_v.index() == 0; }
    T& value() { return std::get<0>(m_v); }
    const T& value() const { return std::get<0>(m_v); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, E> m_v;
};

} // namespace quorvik
