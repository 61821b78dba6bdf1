#pragma once
// Test fixtures for the update tests: temporary folders, minisign keys made with Debian's
// minisign, a test root and server certificate made with openssl, and an HTTPS update server.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_helpers.hpp"

namespace httplib {
class SSLServer;
}

namespace fixture {

namespace fs = std::filesystem;

// The folder, file and waiting helpers every suite shares.
using kavel::test::eventually;
using kavel::test::read_file;
using kavel::test::TempDir;
using kavel::test::write_file;

// Runs a shell command; its exit status, or -1 when it did not exit normally.
int run_shell(const std::string& command);
std::string base64(std::string_view bytes);

// What happened, in order, across threads.
struct Log {
    mutable std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry)
    {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> get() const
    {
        std::lock_guard lock(mutex);
        return entries;
    }
    bool has(std::string_view entry) const
    {
        std::lock_guard lock(mutex);
        for (const auto& e : entries)
            if (e == entry)
                return true;
        return false;
    }
};

// A minisign key pair made without a password.
struct SigningKey {
    fs::path secret_file;
    std::string public_text; // the key file's text
    std::string pubkey_base64; // the form the updater settings hold
    std::string key_id; // as minisign prints it
    // The signature file's text for `data`, prehashed ("ED") unless `legacy`.
    std::string sign(std::string_view data, bool legacy = false, std::string_view trusted_comment = {}) const;
};

// A root certificate and a server certificate for 127.0.0.1 and localhost issued by it.
struct TestPki {
    fs::path root_pem, server_pem, server_key;
    std::string root_text;
};

// Made once per test program: two keys and the certificates.
struct World {
    TempDir dir;
    SigningKey key;
    SigningKey other_key;
    TestPki pki;
};
const World& world();

// An HTTPS server on 127.0.0.1 with a port of its own; every path answers what it was given,
// anything else 404.
class UpdateServer {
public:
    explicit UpdateServer(const TestPki& pki);
    ~UpdateServer();

    std::string url(std::string_view path) const;
    // How a body goes out: whole with its length announced, in chunks with no length announced,
    // or four bytes a second (chunked).
    enum class Sending { Whole, Chunked, Trickle };
    void answer(const std::string& path, int status, std::string body, std::string content_type = "application/json",
        Sending sending = Sending::Whole);
    // Requests for `path` wait until release() (at most a minute).
    void hold(const std::string& path);
    void release(const std::string& path);

    struct Seen {
        std::string path, accept, user_agent;
    };
    std::vector<Seen> requests() const;
    int hits(const std::string& path) const;

private:
    struct Answer {
        int status;
        std::string body, content_type;
        Sending sending;
    };
    std::atomic<bool> m_stopping { false };
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::map<std::string, Answer> m_answers;
    std::set<std::string> m_held;
    std::vector<Seen> m_seen;
};

} // namespace fixture
