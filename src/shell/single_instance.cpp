/*
 * Keeps one running instance per user with a file lock, and passes later launches to it over a
 * Unix socket. The lock alone decides who is first: its holder binds the socket, any other process
 * connects and sends one line of JSON with its arguments and working folder. The holder's main
 * loop accepts the connection, collects bytes up to the newline, answers "ok" and calls the
 * callback. Connections that arrive before `listen` is called wait in the socket's queue. The lock
 * and the socket last as long as the shared state.
 */
#include "shell/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>

#include "platform/platform.hpp"
#include "support/json.hpp"

namespace kavel::shell {

namespace fs = std::filesystem;

namespace {

// A request that reaches 262144 bytes without a newline is dropped unanswered, which bounds the
// memory a client can take.
constexpr size_t max_request = 256 * 1024;
constexpr auto connect_wait = std::chrono::seconds(10);
constexpr int answer_wait_ms = 10'000;
constexpr unsigned read_wait_s = 10;

bool fill_address(sockaddr_un& address, const fs::path& path)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating zero must fit too: in Linux's 108-byte field a path of 107 bytes is accepted
    // and one of 108 is refused.
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Repeats after short writes until nothing is left. MSG_NOSIGNAL turns a closed peer into a false
// result; without it SIGPIPE could end the process.
bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The kernel supplies the peer's user id, so the other side cannot misstate it. Both ends of a
// hand-over use this check.
bool peer_is_us(int fd)
{
    ucred cred {};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

Result<void> hand_over(const fs::path& socket_path, const HandOver& self)
{
    sockaddr_un address;
    if (!fill_address(address, socket_path))
        return fail(fmt::format("the instance socket path {} is too long", socket_path.string()));
    json::Value request = { { "args", self.args }, { "cwd", self.cwd } };
    auto text = json::write_compact(request);
    if (!text)
        return fail(text.error());
    *text += '\n';

    // The first instance may still be starting: it takes the lock before it listens.
    const auto deadline = std::chrono::steady_clock::now() + connect_wait;
    int fd = -1;
    for (;;) {
        // Each attempt uses a new socket, since the state of one whose connect failed is not
        // specified.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail(last_io_error());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            break;
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(io_error(err).with_context("the running instance does not answer"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!peer_is_us(fd) || !write_all(fd, *text)) {
        ::close(fd);
        return fail("the running instance does not answer");
    }
    // Wait for its word that it took the hand-over.
    pollfd p { fd, POLLIN, 0 };
    char answer[8] = {};
    // Any byte counts as acceptance. If the instance closes without answering, recv returns 0 and
    // the hand-over fails.
    const bool answered = ::poll(&p, 1, answer_wait_ms) == 1 && ::recv(fd, answer, sizeof answer, 0) > 0;
    ::close(fd);
    if (!answered)
        return fail("the running instance does not answer");
    return {};
}

} // namespace

// Owns both descriptors and the socket file, so the early returns in `acquire` clean up by
// dropping it.
struct SingleInstance::State {
    int lock_fd = -1;
    int listen_fd = -1;
    fs::path socket_path;
    Callback callback;

    ~State()
    {
        // The socket file goes before the lock is released. In the other order a new instance
        // could take the lock and bind its own socket, only to have that file deleted here.
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(socket_path.c_str());
        }
        if (lock_fd >= 0)
            ::close(lock_fd);
    }
};

namespace {

// One incoming hand-over, read without blocking the main loop.
struct Client {
    int fd;
    std::string buffer;
    // Zero means that no source is attached, or that it is ending by itself.
    guint read_source = 0;
    guint timeout_source = 0;
    std::weak_ptr<SingleInstance::State> owner;
};

// Frees the client, which must not be touched afterwards. A handler first zeroes the id of the
// source it runs in, because its return value removes that one; here only the other source is
// removed.
void close_client(Client* client)
{
    if (client->read_source)
        g_source_remove(client->read_source);
    if (client->timeout_source)
        g_source_remove(client->timeout_source);
    ::close(client->fd);
    delete client;
}

// Both keys are required and every argument must be a string; one wrong element rejects the whole
// request. An empty argument list is accepted, and other keys are ignored.
std::optional<HandOver> parse_request(std::string_view line)
{
    auto value = json::parse_strict(line);
    if (!value || !value->is_object())
        return std::nullopt;
    HandOver out;
    const auto args = value->find("args");
    const auto cwd = value->find("cwd");
    if (args == value->end() || !args->is_array() || cwd == value->end() || !cwd->is_string())
        return std::nullopt;
    for (const auto& arg : *args) {
        if (!arg.is_string())
            return std::nullopt;
        out.args.push_back(arg.get<std::string>());
    }
    out.cwd = cwd->get<std::string>();
    return out;
}

gboolean on_client_readable(gint fd, GIOCondition, gpointer data)
{
    auto* client = static_cast<Client*>(data);
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return G_SOURCE_CONTINUE;
    if (n <= 0) {
        client->read_source = 0;
        close_client(client);
        return G_SOURCE_REMOVE;
    }
    client->buffer.append(chunk, static_cast<size_t>(n));
    const auto newline = client->buffer.find('\n');
    // The request may arrive in pieces, so reading goes on until the newline or the size limit.
    if (newline == std::string::npos && client->buffer.size() < max_request)
        return G_SOURCE_CONTINUE;
    client->read_source = 0;
    if (newline != std::string::npos) {
        auto request = parse_request(std::string_view(client->buffer).substr(0, newline));
        auto owner = client->owner.lock();
        if (request && owner && owner->callback) {
            // Answered before the callback runs, so the sender does not wait for the callback's
            // work.
            write_all(fd, "ok\n");
            owner->callback(std::move(*request));
        }
    }
    close_client(client);
    return G_SOURCE_REMOVE;
}

gboolean on_client_timeout(gpointer data)
{
    auto* client = static_cast<Client*>(data);
    client->timeout_source = 0;
    close_client(client);
    return G_SOURCE_REMOVE;
}

gboolean on_incoming(gint fd, GIOCondition, gpointer data)
{
    auto* weak = static_cast<std::weak_ptr<SingleInstance::State>*>(data);
    const int client_fd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client_fd < 0)
        return G_SOURCE_CONTINUE;
    // Only this user's own processes may hand over (the folder is private too, but be sure).
    if (!peer_is_us(client_fd)) {
        ::close(client_fd);
        return G_SOURCE_CONTINUE;
    }
    // The client holds only a weak reference, so an unfinished connection does not keep the lock
    // and socket alive.
    auto* client = new Client { client_fd, {}, 0, 0, *weak };
    client->read_source = g_unix_fd_add(client_fd, G_IO_IN, on_client_readable, client);
    client->timeout_source = g_timeout_add_seconds(read_wait_s, on_client_timeout, client);
    return G_SOURCE_CONTINUE;
}

} // namespace

Result<fs::path> SingleInstance::folder(std::string_view identifier)
{
    // An unset, empty, relative or missing runtime folder leads to the data folder. Launches that
    // resolve to different folders would not see each other's lock.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::path(runtime).is_absolute()) {
        std::error_code ec;
        if (fs::is_directory(runtime, ec))
            return fs::path(runtime);
    }
    return platform::data_folder(identifier);
}

Result<SingleInstance> SingleInstance::acquire(std::string_view identifier, const HandOver& self)
{
    const auto found = folder(identifier);
    if (!found)
        return fail(found.error());
    const fs::path dir = *found;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return fail(io_error(ec.value()).with_context(fmt::format("create {}", dir.string())));
    const fs::path lock_path = dir / (std::string(identifier) + ".lock");
    const fs::path socket_path = dir / (std::string(identifier) + ".sock");

    // The file stays behind after exit; only the lock on it counts. O_CLOEXEC matters because a
    // started program that inherited the descriptor would keep the lock held after this process
    // ends.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0)
        return fail(last_io_error().with_context(fmt::format("open {}", lock_path.string())));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lock_fd);
        if (err != EWOULDBLOCK)
            return fail(io_error(err).with_context(fmt::format("lock {}", lock_path.string())));
        if (auto r = hand_over(socket_path, self); !r)
            return fail(std::move(r.error()));
        // An empty object, for which `is_first` is false.
        return SingleInstance();
    }

    auto state = std::make_shared<State>();
    state->lock_fd = lock_fd;
    state->socket_path = socket_path;
    // We hold the lock, so a socket file left here belongs to an instance that is gone.
    ::unlink(socket_path.c_str());
    sockaddr_un address;
    if (!fill_address(address, socket_path))
        return fail(fmt::format("the instance socket path {} is too long", socket_path.string()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(last_io_error());
    state->listen_fd = fd;
    // The mask makes the socket file private from the moment bind creates it. It applies to the
    // whole process, so it is restored at once.
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0)
        return fail(io_error(bind_errno).with_context(fmt::format("listen on {}", socket_path.string())));
    if (::listen(fd, 16) != 0)
        return fail(last_io_error().with_context(fmt::format("listen on {}", socket_path.string())));
    SingleInstance out;
    out.m_state = std::move(state);
    return out;
}

void SingleInstance::listen(Callback callback)
{
    if (!m_state)
        return;
    m_state->callback = std::move(callback);
    // The watch owns this heap copy, and its destroy callback deletes it.
    auto* weak = new std::weak_ptr<State>(m_state);
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, m_state->listen_fd, G_IO_IN, on_incoming, weak,
        [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
}

} // namespace kavel::shell
