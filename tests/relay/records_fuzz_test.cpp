// Fuzz-style runs over the relay answer readers: seeded mutations of real answers must each give
// a record or a fault, never a crash or an exception, and the fault must make a valid message.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "relay/records.hpp"
#include "relay/relay.hpp"
#include "support/utf8.hpp"

namespace kavel {
namespace {

const std::vector<std::string> seeds = {
    R"({"config":"[common]\nserver_addr = \"r\"\n","version":"7","customerName":"Müller","hostname":"h","appAccess":true,)"
    R"("appPort":8080,"appHttps":false,"appRoute":"host","appUrl":"https://a","dbAccess":true,"dbPort":1433,)"
    R"("dbKind":"sqlserver","remotePCs":3,"services":[{"name":"s","port":9000,"https":true,"public":false,"url":"u"}]})",
    R"(["c","v","n","h",true,1,false,"r","u",true,2,{"mysql":null},4,[["s",1,true,true,"u"]]])",
    R"({"customerName":"c","pcName":"p","visitor":{"bindPort":15433,"config":"[v]\n"},"server":"s","dbKind":"postgres"})",
    R"({"customerName":"c","hostname":"h","frp":{"user":"u","secret":"s"}})",
};

const std::vector<std::string> tokens = {
    "null",
    "true",
    "false",
    "0",
    "-1",
    "65535",
    "65536",
    "4294967296",
    "1.5",
    "1e999",
    "\"\"",
    "\"x\"",
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "\\u0000",
    "\\ud800",
    "\xC3",
    "\xA9",
    "\xFF",
    "\"dbKind\"",
    "\"config\"",
    "\"services\"",
    "\"version\"",
    "{\"mysql\":null}",
    " ",
};

std::string mutate(std::string text, std::mt19937& random)
{
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n == 0 ? 0 : n - 1)(random); };
    const int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) {
        const size_t at = pick(text.size() + 1);
        switch (pick(5)) {
        case 0:
            if (!text.empty())
                text[pick(text.size())] = static_cast<char>(pick(256));
            break;
        case 1:
            text.erase(at, pick(8));
            break;
        case 2:
            text.insert(at, tokens[pick(tokens.size())]);
            break;
        case 3:
            text.resize(at);
            break;
        default:
            if (at < text.size())
                text.insert(at, text.substr(at, pick(16)));
            break;
        }
    }
    return text;
}

TEST(RelayRecordsFuzz, MutatedAnswersGiveARecordOrAFault)
{
    std::mt19937 random(20260101);
    size_t read = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = mutate(seeds[static_cast<size_t>(round) % seeds.size()], random);
        std::vector<std::string> faults;
        try {
            auto link = read_link_config(text);
            auto redeemed = read_redeemed(text);
            auto activated = read_activated(text);
            read += link.has_value() + redeemed.has_value() + activated.has_value();
            if (!link)
                faults.push_back(link.error().text());
            if (!redeemed)
                faults.push_back(redeemed.error().text());
            if (!activated)
                faults.push_back(activated.error().text());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception " << e.what() << " for " << testing::PrintToString(text);
            continue;
        }
        for (const auto& fault : faults) {
            ASSERT_FALSE(fault.empty()) << testing::PrintToString(text);
            ASSERT_TRUE(is_valid_utf8(unreadable_message(fault))) << testing::PrintToString(text);
        }
    }
    // Some mutations keep an answer readable (a changed letter inside a text, say).
    EXPECT_GT(read, 0u);
}

} // namespace
} // namespace kavel
