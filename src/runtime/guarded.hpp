#pragma once
// A value behind its own lock. Every touch of it runs under the lock, held for that touch only
// (never across a wait). A touch that throws ends the program: the value may then be half
// changed, and going on with it is worse than stopping.
//
//   Guarded<std::map<std::string, int>> counts;
//   counts.with([&](auto& map) { ++map[id]; });
//   auto all = counts.copy();

#include <mutex>
#include <utility>

namespace kavel {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value)
        : m_value(std::move(value))
    {
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <class Body>
    auto with(Body&& body) noexcept
    {
        std::lock_guard lock(m_mutex);
        return std::forward<Body>(body)(m_value);
    }

    template <class Body>
    auto with(Body&& body) const noexcept
    {
        std::lock_guard lock(m_mutex);
        return std::forward<Body>(body)(static_cast<const T&>(m_value));
    }

    T copy() const
    {
        return with([](const T& value) { return value; });
    }

private:
    mutable std::mutex m_mutex;
    T m_value {};
};

} // namespace kavel
