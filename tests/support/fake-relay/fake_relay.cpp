/*
 * Runs a cpp-httplib server on a background thread of the test process and plays back scripted
 * answers, some of them deliberately late or cut short. Both constructors pick the kind of server
 * and then share one start-up path, which returns only once the server loop runs. A request is
 * recorded first, waiting tests are woken, and then the next answer for its path is looked up and
 * sent. Test code and server threads meet in one shared state object, whose mutex guards the
 * scripts, the recorded requests and the shutdown flag.
 */
#include "fake_relay.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace kavel::fake {

namespace {

// The size test comes first because std::equal reads as many characters from b as a has.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        // The casts matter: std::tolower is undefined for a negative char, which bytes from 0x80
        // up can be.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Owns one OpenSSL object and releases it with Free when the scope ends, also when check() throws
// half-way. Copying is deleted because two owners would free the same object twice.
template <class T, void (*Free)(T*)>
struct OsslPtr {
    T* p = nullptr;
    explicit OsslPtr(T* value)
        : p(value)
    {
    }
    ~OsslPtr()
    {
        if (p)
            Free(p);
    }
    OsslPtr(const OsslPtr&) = delete;
    OsslPtr& operator=(const OsslPtr&) = delete;
    T* get() const { return p; }
};

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("fake relay: ") + what);
}

// Takes a plain function pointer with a void* object so that captureless lambdas can adapt the
// differently typed PEM writers to it.
std::string pem_of(int (*write)(BIO*, void*), void* object)
{
    OsslPtr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    check(bio.get() && write(bio.get(), object) == 1, "writing PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the memory BIO, so they are copied into the string before the BIO is
    // freed on return.
    return std::string(data, static_cast<size_t>(size));
}

} // namespace

Answer json_answer(int status, std::string body)
{
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

Answer record(std::string body) { return json_answer(200, std::move(body)); }

// The message is escaped here, so it may hold quotes: bad "x" gives {"error":"bad \"x\""}.
// json_answer() by contrast puts its body in unchanged.
Answer error_answer(int status, std::string_view message)
{
    return json_answer(status, "{\"error\":" + json_string(message) + "}");
}

Answer html_page(int status)
{
    Answer answer;
    answer.status = status;
    answer.content_type = "text/html";
    answer.body = "<!DOCTYPE html>\n<html><head><title>" + std::to_string(status)
        + "</title></head><body><h1>Something went wrong</h1><p>The server could not answer.</p></body></html>\n";
    return answer;
}

// Takes and returns the answer by value, as slow() does, so the two can be nested:
// slow(breaking_off(record(text)), Millis(50)) waits and then breaks off.
Answer breaking_off(Answer answer)
{
    answer.body_mode = Answer::Body::BreaksOff;
    return answer;
}

Answer slow(Answer answer, Millis delay)
{
    answer.delay = delay;
    return answer;
}

Answer redirect(int status, std::string location)
{
    Answer answer;
    answer.status = status;
    answer.content_type = "text/plain";
    answer.body = "moved";
    answer.headers.emplace_back("Location", std::move(location));
    return answer;
}

std::optional<std::string> Request::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name))
            return value;
    }
    return std::nullopt;
}

Certificate make_self_signed_certificate()
{
    OsslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    check(key.get() != nullptr, "making a key");
    OsslPtr<X509, X509_free> cert(X509_new());
    check(cert.get() != nullptr, "making a certificate");
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "drawing a serial number");
    OsslPtr<BIGNUM, BN_free> serial_number(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(cert.get()));
    // Validity starts an hour in the past, so a clock slightly behind still accepts the
    // certificate, and ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate stands as both issuer and subject for the extensions. The "hash" key
    // identifier below is computed from its public key, so the key must be set before this point.
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        { NID_basic_constraints, "critical,CA:TRUE" },
        { NID_key_usage, "critical,digitalSignature,keyCertSign" },
        { NID_ext_key_usage, "serverAuth" },
        { NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost" },
        { NID_subject_key_identifier, "hash" },
    };
    for (const auto& [nid, value] : extensions) {
        OsslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        check(extension.get() && X509_add_ext(cert.get(), extension.get(), -1) == 1, "adding an extension");
    }
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's size, hence the test for more than zero rather than for 1.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");
    Certificate out;
    out.cert_pem = pem_of([](BIO* bio, void* x) { return PEM_write_bio_X509(bio, static_cast<X509*>(x)); }, cert.get());
    out.key_pem = pem_of(
        [](BIO* bio, void* k) {
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
        },
        key.get());
    return out;
}

// What the test's thread and the server's threads share. The server, tls and port are set before
// the loop thread starts and only read afterwards, so they need no lock; stopping, scripts and
// received are touched only under the mutex. Handlers hold a reference to this object, so it must
// outlive the server's threads.
struct FakeRelay::State {
    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    int port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    // Signals two events, a newly recorded request and the shutdown, so each waiter has to test
    // its own condition again on waking.
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, std::deque<Answer>, std::less<>> scripts;
    std::vector<Request> received;

    // Waits `duration` unless the server is being shut down; false when it is.
    bool pause(Millis duration)
    {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's value: true means stopping, hence the negation. A
        // wake-up for a new request just resumes the wait for the time left.
        return !changed.wait_for(lock, duration, [&] { return stopping; });
    }

    // Takes the next answer but leaves the last one in place: a script of A, B gives A, B, B and
    // so on. A path scripted with an empty list counts as unscripted.
    std::optional<Answer> next_answer(const std::string& path)
    {
        std::lock_guard lock(mutex);
        auto it = scripts.find(path);
        if (it == scripts.end() || it->second.empty())
            return std::nullopt;
        // Copied, since script() may replace the queue as soon as the lock is released.
        Answer answer = it->second.front();
        if (it->second.size() > 1)
            it->second.pop_front();
        return answer;
    }

    // Runs on the server's threads, possibly several at once. The request is recorded before its
    // answer is chosen or delayed, so a test can see it in requests() while the client is still
    // waiting.
    void handle(const httplib::Request& request, httplib::Response& response)
    {
        Request seen { request.method, request.path, request.body, {} };
        for (const auto& [key, value] : request.headers) {
            // httplib adds these four entries itself; the client did not send them.
            if (key != "REMOTE_ADDR" && key != "REMOTE_PORT" && key != "LOCAL_ADDR" && key != "LOCAL_PORT")
                seen.headers.emplace_back(key, value);
        }
        {
            std::lock_guard lock(mutex);
            received.push_back(std::move(seen));
        }
        changed.notify_all();

        auto answer = next_answer(request.path);
        if (!answer) {
            response.status = 404;
            response.set_content("fake relay: nothing scripted for " + request.path, "text/plain");
            return;
        }
        // The lock is not held during the delay, so other requests go on being served. On shutdown
        // the handler gives up without filling in the scripted answer.
        if (answer->delay.count() > 0 && !pause(answer->delay))
            return;
        response.status = answer->status;
        for (const auto& [key, value] : answer->headers)
            response.set_header(key, value);
        // Rounds down: a body of 5 bytes splits into 2 and 3, and a body of 1 byte has an empty
        // first half.
        const size_t half = answer->body.size() / 2;
        switch (answer->body_mode) {
        case Answer::Body::Whole:
            response.set_content(answer->body, answer->content_type);
            break;
        case Answer::Body::BreaksOff:
            response.set_content_provider(answer->body.size(), answer->content_type,
                [body = answer->body, half](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0 && half > 0)
                        sink.write(body.data(), half);
                    return false; // closes the connection with the rest unsent
                });
            break;
        case Answer::Body::Stalls:
            response.set_content_provider(answer->body.size(), answer->content_type,
                [this, body = answer->body, half, stall = answer->stall](
                    size_t offset, size_t, httplib::DataSink& sink) {
                    // With 10 bytes, the first call (offset 0) sends 5, and the next call (offset
                    // 5) pauses and sends the other 5. When half is 0 the first call falls
                    // through, pauses and sends the whole body.
                    if (offset == 0 && half > 0)
                        return sink.write(body.data(), half);
                    // A shutdown during the stall ends the transfer with the rest unsent.
                    if (!pause(stall))
                        return false;
                    return sink.write(body.data() + offset, body.size() - offset);
                });
            break;
        }
    }
};

FakeRelay::FakeRelay()
    : m_state(std::make_unique<State>())
{
    m_state->server = std::make_unique<httplib::Server>();
    start();
}

FakeRelay::FakeRelay(const Certificate& certificate)
    : m_state(std::make_unique<State>())
{
    // The BIOs read straight from the certificate's strings without copying them, which is fine as
    // both are used only within this constructor.
    OsslPtr<BIO, BIO_free_all> cert_bio(
        BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size())));
    OsslPtr<BIO, BIO_free_all> key_bio(
        BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size())));
    OsslPtr<X509, X509_free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    OsslPtr<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    check(cert.get() && key.get(), "reading the certificate");
    // The TLS context takes its own references to the certificate and the key, so the local owners
    // may release theirs on return.
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    check(server->is_valid(), "setting up TLS");
    m_state->server = std::move(server);
    m_state->tls = true;
    start();
}

void FakeRelay::start()
{
    State& state = *m_state;
    // Captures the State itself, not this object; it lives on the heap at a fixed address.
    auto handler
        = [&state](const httplib::Request& request, httplib::Response& response) { state.handle(request, response); };
    // The patterns match any path, so the choice of answer, 404 included, rests with the scripts.
    state.server->Get(".*", handler);
    state.server->Post(".*", handler);
    state.server->Put(".*", handler);
    state.server->Patch(".*", handler);
    state.server->Delete(".*", handler);
    state.server->Options(".*", handler);
    // Generous, so a loaded machine never trips the server's own time-outs before the client's.
    state.server->set_read_timeout(60, 0);
    state.server->set_write_timeout(60, 0);
    state.port = state.server->bind_to_any_port("127.0.0.1");
    check(state.port > 0, "binding 127.0.0.1");
    // The socket already listens, so connections made before the loop runs simply wait.
    state.thread = std::thread([&state] { state.server->listen_after_bind(); });
    // stop() does nothing until the loop runs, so the destructor must not come before that.
    for (int waited = 0; !state.server->is_running(); ++waited) {
        check(waited < 30'000, "starting the server loop");
        std::this_thread::sleep_for(Millis(1));
    }
}

FakeRelay::~FakeRelay()
{
    {
        // Set under the mutex so that a handler just about to sleep in pause() cannot miss it.
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    // Wakes pausing handlers before the server stops; otherwise the join below could last as long
    // as the longest scripted delay or stall.
    m_state->changed.notify_all();
    m_state->server->stop();
    if (m_state->thread.joinable())
        m_state->thread.join();
}

uint16_t FakeRelay::port() const { return static_cast<uint16_t>(m_state->port); }

std::string FakeRelay::base_url() const
{
    return (m_state->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_state->port);
}

// May be called while the server runs. Replacing a script drops its unused answers but keeps the
// requests recorded so far.
void FakeRelay::script(std::string path, std::vector<Answer> answers)
{
    std::lock_guard lock(m_state->mutex);
    m_state->scripts[std::move(path)] = std::deque<Answer>(answers.begin(), answers.end());
}

// Returns a copy taken under the lock, so later requests do not change it.
std::vector<Request> FakeRelay::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->received;
}

std::vector<Request> FakeRelay::requests(std::string_view path) const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<Request> out;
    for (const auto& request : m_state->received) {
        if (request.path == path)
            out.push_back(request);
    }
    return out;
}

size_t FakeRelay::count(std::string_view path) const { return requests(path).size(); }

// Counts from the start of the relay's life, not from this call, so requests that already came in
// satisfy it at once. To wait for one more, pass the present count plus one.
bool FakeRelay::wait_for(std::string_view path, size_t count, Millis timeout) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(m_state->received.begin(), m_state->received.end(),
                   [&](const Request& request) { return request.path == path; }))
            >= count;
    });
}

} // namespace kavel::fake
