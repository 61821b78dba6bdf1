// A stand-in for frpc, run as "fake-frpc -c FILE". FILE is a script, one command a line (blank lines
// and lines starting with "#" are skipped); the end of the script exits with code 0.
//
//   info TEXT        one log record on standard output in the real frpc's form: the colour of
//                    its level, the time, the level mark, a source mark, TEXT, a line feed, and
//                    the colour reset; so every record after the first starts with the reset, and
//                    the output ends with a bare reset
//   warn TEXT        the same as a warning
//   out TEXT         TEXT and a line feed to standard output
//   err TEXT         the same on standard error
//   outraw TEXT      TEXT alone to standard output (no line feed)
//   errraw TEXT      TEXT alone to standard error
//   sleep MS         pause
//   close out|err    close that stream
//   exit CODE        end with CODE
//   signal N         end by signal N
//   ignore-signals   ignore SIGTERM, SIGINT and SIGHUP from here on
//   pid PATH         append this process's id and a line feed to PATH
//   stamp PATH       append the monotonic clock in nanoseconds and a line feed to PATH
//   probe PATH       write to PATH what standard input is, the open descriptors and the signal masks
//   blast PATH       copy the bytes of PATH to standard output in large blocks
//   repeat N TEXT    TEXT N times to standard output (no line feed of its own), in large blocks
//   take PATH        wait until PATH exists, then delete it
//   forward PORT TO  listen on 127.0.0.1:PORT, as frpc's visitor does, and carry each connection
//                    both ways to 127.0.0.1:TO, in the background while the script goes on; a
//                    port that cannot be listened on ends the run with code 1. A connection that
//                    cannot reach TO is closed with the warning the real visitor logs when the
//                    relay has no such share
//   hang             wait forever
//
// TEXT may hold \e (ESC), \r, \n, \t, \\ and \xHH (any byte).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char e = text[++i];
        switch (e) {
        case 'e':
            out.push_back('\x1b');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case 'x':
            if (i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
                out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
                i += 2;
                break;
            }
            [[fallthrough]];
        default:
            out.push_back('\\');
            out.push_back(e);
        }
    }
    return out;
}

// Log records go out whole in one write, so that records from several threads never interleave.
void record(char level, std::string_view text)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char millis[24];
    std::snprintf(millis, sizeof millis, ".%03ld", now.tv_nsec / 1'000'000);
    const std::string colour = level == 'W' ? "\x1b[1;33m" : "\x1b[1;34m";
    write_all(1, colour + stamp + millis + " [" + level + "] [fake/frpc.go:1] " + std::string(text) + "\n\x1b[0m");
}

void append_file(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    write_all(fd, text);
    ::close(fd);
}

void sleep_ms(long ms)
{
    timespec ts { ms / 1000, (ms % 1000) * 1'000'000 };
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) { }
}

std::string status_field(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0)
            return line.substr(std::strlen(name));
    return {};
}

std::string probe()
{
    std::ostringstream out;
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
    out << "stdin=" << std::string(target, n > 0 ? static_cast<size_t>(n) : 0) << "\n";
    out << "fds=";
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own)
                fds.push_back(fd);
        }
        ::closedir(dir);
    }
    std::sort(fds.begin(), fds.end());
    for (size_t i = 0; i < fds.size(); ++i)
        out << (i ? "," : "") << fds[i];
    out << "\n";
    auto trim = [](std::string s) { return s.erase(0, s.find_first_not_of(" \t")); };
    out << "sigblk=" << trim(status_field("SigBlk:")) << "\n";
    out << "sigign=" << trim(status_field("SigIgn:")) << "\n";
    return out.str();
}

void blast(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        std::exit(3);
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!write_all(1, std::string_view(block.data(), static_cast<size_t>(n))))
            std::exit(4);
    }
    ::close(fd);
}

void repeat(const std::string& arg)
{
    const size_t space = arg.find(' ');
    long long count = std::atoll(arg.c_str());
    const std::string text = unescape(space == std::string::npos ? std::string() : arg.substr(space + 1));
    if (text.empty())
        return;
    std::string block;
    while (block.size() < (1 << 20) && count > 0) {
        block += text;
        --count;
    }
    const long long per_block = static_cast<long long>(block.size() / text.size());
    for (;;) {
        if (!write_all(1, block))
            std::exit(4);
        if (count == 0)
            break;
        const long long now = std::min(count, per_block);
        if (now < per_block)
            block.resize(static_cast<size_t>(now) * text.size());
        count -= now;
    }
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A peer that has gone must not end the whole run with SIGPIPE.
bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Copies bytes both ways until both sides have finished sending, passing each end of input on
// as a half close, as a TCP proxy does.
void carry(int a, int b)
{
    bool open[2] = { true, true }; // a -> b, b -> a
    std::vector<char> buffer(64 * 1024);
    while (open[0] || open[1]) {
        pollfd p[2] = { { open[0] ? a : -1, POLLIN, 0 }, { open[1] ? b : -1, POLLIN, 0 } };
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            const ssize_t n = ::read(from, buffer.data(), buffer.size());
            if (n > 0 && send_all(to, std::string_view(buffer.data(), static_cast<size_t>(n))))
                continue;
            if (n < 0 && errno == EINTR)
                continue;
            open[i] = false;
            ::shutdown(to, SHUT_WR);
            if (n < 0) // a reset: give up on both ways
                open[0] = open[1] = false;
        }
    }
    ::close(a);
    ::close(b);
}

void forward(const std::string& arg)
{
    const int listen_port = std::atoi(arg.c_str());
    const size_t space = arg.find(' ');
    const int target_port = space == std::string::npos ? 0 : std::atoi(arg.c_str() + space + 1);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(static_cast<uint16_t>(listen_port));
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "fake-frpc: cannot listen on 127.0.0.1:%d: %s\n", listen_port, std::strerror(errno));
        std::_Exit(1);
    }
    std::thread([listener, target_port] {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in target = loopback(static_cast<uint16_t>(target_port));
            if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
                // What a visitor does when the far side is not there: the connection just closes.
                if (server >= 0)
                    ::close(server);
                record('W',
                    "[db-visitor] dialRawVisitorConn error: start new visitor connection error: custom "
                    "listener for [db] doesn't exist");
                ::close(client);
                continue;
            }
            std::thread(carry, client, server).detach();
        }
    }).detach();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::string_view(argv[1]) != "-c") {
        std::fprintf(stderr, "usage: fake-frpc -c FILE\n");
        return 2;
    }
    // Read whole and closed at once, so that the script's descriptor is not among those it reports.
    std::istringstream script;
    {
        std::ifstream file(argv[2]);
        if (!file) {
            std::fprintf(stderr, "fake-frpc: cannot read %s\n", argv[2]);
            return 2;
        }
        std::ostringstream text;
        text << file.rdbuf();
        script.str(text.str());
    }
    std::string line;
    while (std::getline(script, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (command == "info" || command == "warn") {
            record(command == "warn" ? 'W' : 'I', unescape(arg));
        } else if (command == "out" || command == "err") {
            write_all(command == "out" ? 1 : 2, unescape(arg) + "\n");
        } else if (command == "outraw" || command == "errraw") {
            write_all(command == "outraw" ? 1 : 2, unescape(arg));
        } else if (command == "sleep") {
            sleep_ms(std::atol(arg.c_str()));
        } else if (command == "close") {
            ::close(arg == "out" ? 1 : 2);
        } else if (command == "exit") {
            std::_Exit(std::atoi(arg.c_str()));
        } else if (command == "signal") {
            const int sig = std::atoi(arg.c_str());
            ::signal(sig, SIG_DFL);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
            ::raise(sig);
        } else if (command == "ignore-signals") {
            ::signal(SIGTERM, SIG_IGN);
            ::signal(SIGINT, SIG_IGN);
            ::signal(SIGHUP, SIG_IGN);
        } else if (command == "pid") {
            append_file(arg, std::to_string(::getpid()) + "\n");
        } else if (command == "stamp") {
            timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            append_file(arg, std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec) + "\n");
        } else if (command == "probe") {
            append_file(arg, probe());
        } else if (command == "blast") {
            blast(arg);
        } else if (command == "repeat") {
            repeat(arg);
        } else if (command == "take") {
            while (::access(arg.c_str(), F_OK) != 0)
                sleep_ms(5);
            ::unlink(arg.c_str());
        } else if (command == "forward") {
            forward(arg);
        } else if (command == "hang") {
            for (;;)
                ::pause();
        } else {
            std::fprintf(stderr, "fake-frpc: unknown command %s\n", command.c_str());
            return 2;
        }
    }
    return 0;
}
