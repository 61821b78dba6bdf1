#pragma once
// An error value: a cause and the context texts wrapped around it, innermost first.
// What a command answers or a task prints is the outermost text.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kavel {

struct Error {
    std::string cause;
    std::vector<std::string> context;

    // The outermost text: the last context wrapped around the cause, else the cause itself.
    const std::string& text() const { return context.empty() ? cause : context.back(); }

    Error with_context(std::string outer) &&
    {
        context.push_back(std::move(outer));
        return std::move(*this);
    }
    Error with_context(std::string outer) const&
    {
        Error copy = *this;
        return std::move(copy).with_context(std::move(outer));
    }
};

// A value or the Error that stopped it. Marked [[nodiscard]]: a failure dropped unread is a fault;
// where one is meant to be dropped, the call says so with (void).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(std::expected<T, Error> other)
        : std::expected<T, Error>(std::move(other))
    {
    }
};

inline std::unexpected<Error> fail(std::string cause) { return std::unexpected(Error { std::move(cause), {} }); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// A system I/O error, written "{message} (os error {errno})".
Error io_error(int errnum);
// The same for the current value of errno.
Error last_io_error();

} // namespace kavel
