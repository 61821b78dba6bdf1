// The strict reader on one JSON object of 160,000 members (about 2 MB), as a hostile relay answer
// or page argument could be, beside a plain nlohmann::json parse of the same text; and the same
// members, unknown to the record, around a link configuration read through the field reader.
// Prints the times and their ratio (goal: the strict reader under 50 ms).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay/records.hpp"
#include "support/json.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int member_count = 160'000;
constexpr int rounds = 15;

std::string make_object()
{
    std::string text = "{";
    for (int i = 0; i < member_count; ++i)
        fmt::format_to(std::back_inserter(text), "{}\"k{:06}\":{}", i ? "," : "", i, i % 1000);
    text += "}";
    return text;
}

struct Times {
    double median;
    double best;
};

template <class Parse>
Times time_ms(Parse parse)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        const size_t size = parse();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (size != member_count) {
            std::fprintf(stderr, "read %zu members, expected %d\n", size, member_count);
            std::exit(1);
        }
    }
    std::sort(times.begin(), times.end());
    return { times[times.size() / 2], times.front() };
}

} // namespace

int main()
{
    const std::string text = make_object();
    // Each parse includes freeing its value, as a reader's caller would.
    const Times strict = time_ms([&] { return kavel::json::parse_strict(text).value().size(); });
    const Times records = time_ms([&] { return kavel::json::parse_records(text).value().size(); });
    const Times plain = time_ms([&] { return nlohmann::json::parse(text).size(); });
    const std::string answer = text.substr(0, text.size() - 1)
        + R"(,"config":"c","version":"1","appAccess":true,"dbAccess":true,"remotePCs":2})";
    const Times record
        = time_ms([&] { return kavel::read_link_config(answer).value().remote_pcs == 2 ? member_count : 0; });
    std::printf("object: %d members, %.2f MB\n", member_count, text.size() / 1e6);
    auto line = [](const char* what, Times t) {
        std::printf("%-36s %6.1f ms (median of %d; best %.1f ms)\n", what, t.median, rounds, t.best);
    };
    line("strict reader, repeats refused:", strict);
    line("strict reader, repeats marked:", records);
    line("plain nlohmann::json parse:", plain);
    line("link configuration among them:", record);
    std::printf("ratio to the plain parse: %.2f and %.2f (goal: the strict reader under 50 ms)\n",
        strict.median / plain.median, records.median / plain.median);
    return 0;
}
