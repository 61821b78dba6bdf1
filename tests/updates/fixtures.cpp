/*
 * Drives the real minisign and openssl programs through a shell to make keys, signatures and
 * certificates, and serves prepared answers over HTTPS. world() makes the keys and certificates on
 * its first successful call and hands the same set to later callers. An UpdateServer takes its
 * certificate from such a set and answers on httplib's threads while the test changes answers and
 * holds. The two sides share the answers, the held paths and the request list under one mutex; the
 * stop flag is atomic because body senders read it without that mutex.
 */
#include "fixtures.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <sys/wait.h>

#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

namespace fixture {

int run_shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    // system() gives -1 when no child could be started, and a shell killed by a signal has no exit
    // code to extract. Callers compare with 0, so both count as failure.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string base64(std::string_view bytes)
{
    // The encoded length counts the NUL that sodium writes: three bytes need 4 characters plus 1,
    // so the buffer is 5 long and is cut back to 4. Empty input gives an empty string.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

namespace {

SigningKey make_key(const fs::path& dir, std::string_view name)
{
    const fs::path pub = dir / fmt::format("{}.pub", name);
    SigningKey key;
    key.secret_file = dir / fmt::format("{}.key", name);
    // With stdin at /dev/null a prompt meets end of file instead of blocking the test run.
    const int rc = run_shell(fmt::format(
        "minisign -G -W -p '{}' -s '{}' </dev/null >/dev/null 2>&1", pub.string(), key.secret_file.string()));
    if (rc != 0)
        throw std::runtime_error("minisign -G failed");
    key.public_text = read_file(pub);
    const auto line_end = key.public_text.find('\n');
    // The comment line ends in the id, printed without its leading zeros (which are random: an id
    // can begin with one or more zero digits), so the last word is padded back to 16 digits, and
    // the comment is written with the padded id so that the key file always has the length of the
    // one the manifest holds.
    const std::string comment = key.public_text.substr(0, line_end);
    const size_t last_word = comment.rfind(' ') + 1;
    const std::string printed = comment.substr(last_word);
    // A printed id of 14 digits gets two zeros in front, a full one none. The min keeps the
    // unsigned subtraction from wrapping if the word is longer than 16.
    key.key_id = std::string(16 - std::min<size_t>(printed.size(), 16), '0') + printed;
    key.public_text = comment.substr(0, last_word) + key.key_id + key.public_text.substr(line_end);
    // Encodes the whole two-line text, comment included, so this has to come after the id is
    // padded.
    key.pubkey_base64 = base64(key.public_text);
    return key;
}

TestPki make_pki(const fs::path& dir)
{
    TestPki pki;
    pki.root_pem = dir / "root.pem";
    pki.server_pem = dir / "server.pem";
    pki.server_key = dir / "server.key";
    const fs::path root_key = dir / "root.key", csr = dir / "server.csr", ext = dir / "server.ext";
    // A TLS client that connects by IP address looks for it among the certificate's IP names, and
    // url() uses the address, so the IP entry is needed beside the DNS one.
    write_file(ext,
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n"
        "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const std::string quiet = " </dev/null >/dev/null 2>&1";
    const std::string curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the last step signs the second step's request with the root certificate
    // and key from the first. The extensions come from the file written above, not from the
    // request.
    const std::vector<std::string> steps = {
        fmt::format("openssl req -x509 {} -keyout '{}' -out '{}' -days 3 -subj '/CN=Kavel Update Test Root' "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
            curve, root_key.string(), pki.root_pem.string()),
        fmt::format("openssl req {} -keyout '{}' -out '{}' -subj '/CN=127.0.0.1'", curve, pki.server_key.string(),
            csr.string()),
        fmt::format("openssl x509 -req -in '{}' -CA '{}' -CAkey '{}' -CAcreateserial -out '{}' -days 3 -extfile '{}'",
            csr.string(), pki.root_pem.string(), root_key.string(), pki.server_pem.string(), ext.string()),
    };
    for (const auto& step : steps)
        if (run_shell(step + quiet) != 0)
            throw std::runtime_error("openssl failed: " + step);
    pki.root_text = read_file(pki.root_pem);
    return pki;
}

} // namespace

std::string SigningKey::sign(std::string_view data, bool legacy, std::string_view trusted_comment) const
{
    // The folder has to outlive the read at the end, since the signature exists only inside it.
    const TempDir dir;
    const fs::path file = dir.path() / "file", signature = dir.path() / "file.minisig";
    write_file(file, data);
    std::string command = fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}'", legacy ? "-l" : "",
        secret_file.string(), file.string(), signature.string());
    // Without a comment the option is left out and minisign writes its own default. The text sits
    // between single quotes in the shell command, so it must not contain one.
    if (!trusted_comment.empty())
        command += fmt::format(" -t '{}'", trusted_comment);
    if (run_shell(command + " </dev/null >/dev/null 2>&1") != 0)
        throw std::runtime_error("minisign -S failed");
    return read_file(signature);
}

const World& world()
{
    // Initialising a local static is thread-safe, so concurrent first callers wait for one set. If
    // a step throws, nothing is stored and the next call tries again. The object is never deleted,
    // so references to it stay valid until the process ends.
    static const World* made = [] {
        if (sodium_init() < 0)
            throw std::runtime_error("sodium_init failed");
        auto* w = new World;
        w->key = make_key(w->dir.path(), "key");
        w->other_key = make_key(w->dir.path(), "other");
        w->pki = make_pki(w->dir.path());
        return w;
    }();
    return *made;
}

UpdateServer::UpdateServer(const TestPki& pki)
    : m_server(std::make_unique<httplib::SSLServer>(pki.server_pem.c_str(), pki.server_key.c_str()))
{
    if (!m_server->is_valid())
        throw std::runtime_error("the test server's certificate cannot be loaded");
    m_server->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(m_mutex);
        // Recorded before the wait, so a test can see through hits() that a request has arrived
        // while it is still held.
        m_seen.push_back({ request.path, request.get_header_value("Accept"), request.get_header_value("User-Agent") });
        // Waiting gives up the mutex, so other requests, answer() and release() can proceed. The
        // answer is looked up afterwards, which means one set during the hold is the one sent.
        m_released.wait_for(lock, std::chrono::minutes(1), [&] { return !m_held.contains(request.path); });
        const auto it = m_answers.find(request.path);
        if (it == m_answers.end()) {
            response.status = 404;
            return;
        }
        response.status = it->second.status;
        const Answer& answer = it->second;
        if (answer.body.empty())
            return;
        if (answer.sending == Sending::Whole) {
            response.set_content(answer.body, answer.content_type.c_str());
            return;
        }
        // Trickle sends one byte per 250 ms pause, which makes the four bytes a second. Chunked
        // sends up to 64 KiB at a time: a body of 100000 bytes goes out as 65536 and then 34464.
        const size_t piece = answer.sending == Sending::Trickle ? 1 : 64 * 1024;
        const auto pause
            = answer.sending == Sending::Trickle ? std::chrono::milliseconds(250) : std::chrono::milliseconds(0);
        // The provider runs after this handler has returned and dropped the lock, so it owns a
        // copy of the body; answer() may replace the map entry meanwhile.
        response.set_chunked_content_provider(
            answer.content_type, [this, body = answer.body, piece, pause](size_t offset, httplib::DataSink& sink) {
                // Reaching the end finishes the body normally and returns true. During shutdown
                // false is returned instead, so a slow body does not hold up the destructor until
                // its last byte.
                if (m_stopping || offset >= body.size()) {
                    sink.done();
                    return !m_stopping.load();
                }
                std::this_thread::sleep_for(pause);
                return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
            });
    });
    // Binding happens before the thread starts, so m_port is set before anything else can read it
    // and a failure is thrown here, with no thread left to join.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("the test server cannot bind");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Returning only when the loop runs means that stop() in the destructor has a running server
    // to stop.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

UpdateServer::~UpdateServer()
{
    // The flag ends bodies being sent, and clearing the holds frees waiting handlers, which could
    // otherwise delay the join by up to a minute. The join comes last because handlers use this
    // object's members.
    m_stopping = true;
    {
        std::lock_guard lock(m_mutex);
        m_held.clear();
    }
    m_released.notify_all();
    m_server->stop();
    m_thread.join();
}

std::string UpdateServer::url(std::string_view path) const
{
    // Nothing is put between port and path, so the path must begin with a slash.
    return fmt::format("https://127.0.0.1:{}{}", m_port, path);
}

void UpdateServer::answer(
    const std::string& path, int status, std::string body, std::string content_type, Sending sending)
{
    std::lock_guard lock(m_mutex);
    // A second call for the same path replaces the first answer. An empty body sends the status
    // alone, without the content type.
    m_answers[path] = Answer { status, std::move(body), std::move(content_type), sending };
}

void UpdateServer::hold(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_held.insert(path);
}

void UpdateServer::release(const std::string& path)
{
    {
        std::lock_guard lock(m_mutex);
        m_held.erase(path);
    }
    // All held paths share one condition variable, so every waiter is woken and checks its own
    // path again; those still held go back to waiting.
    m_released.notify_all();
}

std::vector<UpdateServer::Seen> UpdateServer::requests() const
{
    // Returns a copy, so the caller can walk it while new requests are being added.
    std::lock_guard lock(m_mutex);
    return m_seen;
}

int UpdateServer::hits(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (const auto& seen : m_seen)
        count += seen.path == path;
    return count;
}

} // namespace fixture
