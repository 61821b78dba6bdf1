#pragma once
// A stand-in for the relay service: an HTTP (or HTTPS) server on 127.0.0.1 and a free port that
// answers every request from a table scripted per path, and records what it was sent.
//
//   kavel::fake::FakeRelay relay;
//   relay.answer("/api/link/config", kavel::fake::record(R"({"config":"x", ...})"));
//   setenv("KAVEL_URL", relay.base_url().c_str(), 1);
//
// Answers scripted for a path are used in order; the last one keeps being given. A path with no
// script answers 404 with a plain-text page.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavel::fake {

using Millis = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    enum class Body {
        Whole, // the body as given
        BreaksOff, // the whole length announced, half the body sent, then the connection closed
        Stalls, // half the body, a pause of `stall`, then the rest
    };

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Headers headers; // further answer headers, such as Location
    Millis delay { 0 }; // the wait before the head is sent
    Body body_mode = Body::Whole;
    Millis stall { 0 };
};

// A JSON answer with the given status and body text, sent as given.
Answer json_answer(int status, std::string body);
// A success (200) carrying the given JSON text.
Answer record(std::string body);
// A JSON object whose member "error" is the given string, with that status.
Answer error_answer(int status, std::string_view message);
// A web server's HTML error page.
Answer html_page(int status);
// The answer whose body breaks off half-way.
Answer breaking_off(Answer answer);
// The answer sent only after `delay`.
Answer slow(Answer answer, Millis delay);
// A redirect to `location` (a path on this server or a whole URL).
Answer redirect(int status, std::string location);

struct Request {
    std::string method;
    std::string path;
    std::string body;
    Headers headers; // as sent, in order (the server's own pseudo-headers left out)

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// A certificate and its key (PEM) for 127.0.0.1 and localhost, signed by itself, made anew.
struct Certificate {
    std::string cert_pem;
    std::string key_pem;
};
Certificate make_self_signed_certificate();

class FakeRelay {
public:
    // Plain HTTP.
    FakeRelay();
    // HTTPS with this certificate.
    explicit FakeRelay(const Certificate& certificate);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}", without a trailing "/".
    std::string base_url() const;

    // Replaces the answers for `path` (the request path, without the query).
    void script(std::string path, std::vector<Answer> answers);
    void answer(std::string path, Answer answer) { script(std::move(path), { std::move(answer) }); }

    // Every request received so far, in order of arrival; or those of one path.
    std::vector<Request> requests() const;
    std::vector<Request> requests(std::string_view path) const;
    size_t count(std::string_view path) const;
    // Waits until `path` has had at least `count` requests; false when `timeout` passes first.
    bool wait_for(std::string_view path, size_t count, Millis timeout) const;

private:
    struct State;
    void start();
    std::unique_ptr<State> m_state;
};

} // namespace kavel::fake
