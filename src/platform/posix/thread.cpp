#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>

namespace kavel::platform {

Result<void> run_on_thread(size_t stack_bytes, std::function<void()> body)
{
    pthread_attr_t attributes;
    if (int error = ::pthread_attr_init(&attributes))
        return fail(io_error(error));
    struct Destroy {
        pthread_attr_t* a;
        ~Destroy() { ::pthread_attr_destroy(a); }
    } destroy { &attributes };
    if (int error = ::pthread_attr_setstacksize(&attributes, stack_bytes))
        return fail(io_error(error));
    auto* work = new std::function<void()>(std::move(body));
    pthread_t thread;
    const int error = ::pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
            (*fn)();
            return nullptr;
        },
        work);
    if (error) {
        delete work;
        return fail(io_error(error));
    }
    ::pthread_join(thread, nullptr);
    return {};
}

} // namespace kavel::platform
