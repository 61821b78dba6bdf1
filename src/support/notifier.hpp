#pragma once
// The shared callback that tells every page and native listener "connections-changed".
// Thread-safe to call from anywhere; it never fails. An empty Notifier does nothing.

#include <functional>
#include <memory>

namespace kavel {

class Notifier {
public:
    Notifier() = default;
    explicit Notifier(std::function<void()> emit)
        : m_emit(std::make_shared<std::function<void()>>(std::move(emit)))
    {
    }
    void operator()() const
    {
        if (m_emit && *m_emit)
            (*m_emit)();
    }

private:
    std::shared_ptr<std::function<void()>> m_emit;
};

} // namespace kavel
