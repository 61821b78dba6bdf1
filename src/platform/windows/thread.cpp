/*
 * Runs a callable on a new thread with a chosen stack reservation and blocks until it ends, so the
 * callable may refer to the caller's locals.
 */
#include "platform/thread.hpp"

#include <windows.h>

#include <memory>

#include "platform/windows/win_error.hpp"

namespace kavel::platform {

Result<void> run_on_thread(size_t stack_bytes, std::function<void()> body)
{
    auto* work = new std::function<void()>(std::move(body));
    HANDLE thread = CreateThread(
        nullptr, stack_bytes,
        [](LPVOID p) -> DWORD {
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
            (*fn)();
            return 0;
        },
        work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) {
        // Read before the delete, which could overwrite the last error. The lambda never ran, so
        // the callable is still owned here.
        const DWORD error = GetLastError();
        delete work;
        return fail(win_error(error));
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return {};
}

} // namespace kavel::platform
