// The command table without a window: names, where bodies run, argument rejections, the
// failure-to-text rule and commands that run at the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"

namespace kavel {
namespace {

using namespace std::chrono_literals;

// One answer channel that a test can wait on.
class AnswerProbe {
public:
    Answer answer()
    {
        return { [this](json::Value value) {
                    put(Got { true, std::move(value) });
                },
            [this](std::string text) {
                put(Got { false, json::Value(std::move(text)) });
            } };
    }

    struct Got {
        bool resolved = false;
        json::Value value;
    };

    // The answer, or none after a generous time-out.
    std::optional<Got> wait(std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return !m_got.empty(); });
        if (m_got.empty())
            return std::nullopt;
        return m_got.front();
    }
    size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_got.size();
    }

private:
    void put(Got got)
    {
        std::lock_guard lock(m_mutex);
        m_got.push_back(std::move(got));
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Got> m_got;
};

// Bodies that record what they were called with and on which thread.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    std::vector<std::thread::id> threads;

    void record(std::string name, std::vector<std::string> args)
    {
        std::lock_guard lock(mutex);
        calls.emplace_back(std::move(name), std::move(args));
        threads.push_back(std::this_thread::get_id());
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

CommandBodies recording_bodies(std::shared_ptr<Recorder> r)
{
    CommandBodies b;
    b.list_connections = [r]() -> CommandText {
        r->record("list_connections", {});
        return "[]";
    };
    b.default_port = [r] {
        r->record("default_port", {});
        return uint16_t { 14335 };
    };
    b.update_state = [r] {
        r->record("update_state", {});
        return json::Value { { "version", "0.8.2" } };
    };
    b.add_database = [r](std::string code, uint16_t port) -> Task<CommandResult> {
        r->record("add_database", { code, std::to_string(port) });
        co_return json::Value { { "id", "abc" } };
    };
    b.add_share = [r](std::string code) -> Task<CommandResult> {
        r->record("add_share", { code });
        co_return json::Value { { "id", "def" } };
    };
    b.check_database = [r](std::string id) -> Task<CommandResult> {
        r->record("check_database", { id });
        co_return json::Value { { "ok", true } };
    };
    b.fix_sql = [r](std::string id, std::string instance) -> Task<CommandResult> {
        r->record("fix_sql", { id, instance });
        co_return json::Value(nullptr);
    };
    b.test_api = [r](std::string id, std::string path, std::string key, std::string method) -> Task<CommandResult> {
        r->record("test_api", { id, path, key, method });
        co_return json::Value { { "ok", true } };
    };
    b.remove_connection = [r](std::string id) -> Task<CommandResult> {
        r->record("remove_connection", { id });
        co_return json::Value(nullptr);
    };
    b.reconnect = [r](std::string id) -> Task<CommandResult> {
        r->record("reconnect", { id });
        co_return json::Value(nullptr);
    };
    b.check_updates = [r]() -> Task<CommandResult> {
        r->record("check_updates", {});
        co_return json::Value("Up to date.");
    };
    return b;
}

class DispatcherTest : public ::testing::Test {
protected:
    Runtime runtime { 4, 2 };
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    std::shared_ptr<Dispatcher> make(CommandBodies bodies, StateCheck has_state = {})
    {
        return std::make_shared<Dispatcher>(Dispatcher { runtime.executor(), std::move(has_state), std::move(bodies) });
    }
    std::shared_ptr<Dispatcher> make() { return make(recording_bodies(recorder)); }
};

TEST_F(DispatcherTest, EveryCommandReachesItsBodyWithItsArguments)
{
    struct Case {
        std::string command;
        json::Value args;
        std::vector<std::string> seen;
        bool quick;
        json::Value answer;
    };
    const std::vector<Case> cases {
        { "list_connections", json::Value::object(), {}, true, json::Value::array() },
        { "default_port", json::Value::object(), {}, true, 14335 },
        { "update_state", json::Value::object(), {}, true, { { "version", "0.8.2" } } },
        { "add_database", { { "code", "tr-1234" }, { "port", 14333 } }, { "tr-1234", "14333" }, false,
            { { "id", "abc" } } },
        { "add_database", { { "port", 0 }, { "code", "" } }, { "", "0" }, false, { { "id", "abc" } } },
        { "add_database", { { "code", "x" }, { "port", 65535 }, { "extra", true } }, { "x", "65535" }, false,
            { { "id", "abc" } } },
        { "add_share", { { "code", "TR-AAAA" } }, { "TR-AAAA" }, false, { { "id", "def" } } },
        { "check_database", { { "id", "0123456789ab" } }, { "0123456789ab" }, false, { { "ok", true } } },
        { "fix_sql", { { "id", "i" }, { "instance", "SQLEXPRESS" } }, { "i", "SQLEXPRESS" }, false, nullptr },
        { "test_api", { { "method", "GET" }, { "key", "k" }, { "path", "/a" }, { "id", "i" } },
            { "i", "/a", "k", "GET" }, false, { { "ok", true } } },
        { "remove_connection", { { "id", "i" } }, { "i" }, false, nullptr },
        { "reconnect", { { "id", "i" } }, { "i" }, false, nullptr },
        { "check_updates", json::Value::object(), {}, false, "Up to date." },
    };
    auto dispatcher = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        const size_t before = recorder->count();
        AnswerProbe probe;
        ASSERT_TRUE(dispatch(dispatcher, c.command, c.args, probe.answer()));
        if (c.quick) {
            EXPECT_EQ(probe.count(), 1u) << "a quick command answers within the call";
        }
        auto got = probe.wait();
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->resolved);
        EXPECT_EQ(got->value, c.answer);
        std::lock_guard lock(recorder->mutex);
        ASSERT_EQ(recorder->calls.size(), before + 1);
        EXPECT_EQ(recorder->calls.back().first, c.command);
        EXPECT_EQ(recorder->calls.back().second, c.seen);
        if (c.quick) {
            EXPECT_EQ(recorder->threads.back(), std::this_thread::get_id());
        } else {
            EXPECT_NE(recorder->threads.back(), std::this_thread::get_id())
                << "a task body never runs on the caller's thread";
        }
    }
}

TEST_F(DispatcherTest, TaskCommandReturnsBeforeItsBodyRuns)
{
    // A body that cannot finish until the caller lets it: the dispatcher must not wait for it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    CommandBodies bodies = recording_bodies(recorder);
    bodies.reconnect = [release](std::string) -> Task<CommandResult> {
        while (!release->load())
            co_await sleep_for(5ms);
        co_return json::Value(nullptr);
    };
    AnswerProbe probe;
    ASSERT_TRUE(dispatch(make(std::move(bodies)), "reconnect", { { "id", "a" } }, probe.answer()));
    EXPECT_EQ(probe.count(), 0u);
    release->store(true);
    auto got = probe.wait();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->resolved);
}

TEST_F(DispatcherTest, OtherNamesAreNotTakenAndRunNoBody)
{
    auto dispatcher = make();
    for (std::string name : { "List_connections", "list-connections", "LIST_CONNECTIONS", "reconnect ", " reconnect",
             "", "listConnections", "stop_all", "plugin:event|listen", "check_update" }) {
        SCOPED_TRACE(name);
        AnswerProbe probe;
        EXPECT_FALSE(dispatch(dispatcher, name, { { "id", "a" } }, probe.answer()));
        EXPECT_FALSE(probe.wait(200ms)) << "the dispatcher leaves the rejection to the shell";
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder->count(), 0u);

    // A table that lacks a body leaves that name to the shell's rejection instead of failing in a task.
    CommandBodies partial = recording_bodies(recorder);
    partial.fix_sql = nullptr;
    AnswerProbe probe;
    EXPECT_FALSE(dispatch(make(std::move(partial)), "fix_sql", { { "id", "a" }, { "instance", "b" } }, probe.answer()));
    EXPECT_FALSE(probe.wait(200ms));
    EXPECT_EQ(recorder->count(), 0u);
}

TEST_F(DispatcherTest, ArgumentRejectionsEndTheTaskBeforeTheBody)
{
    struct Case {
        std::string command;
        json::Value args;
        std::string text;
    };
    const std::vector<Case> cases {
        { "add_database", { { "code", "x" }, { "port", "14333" } },
            "invalid args `port` for command `add_database`: invalid type: string, expected an integer for `port`" },
        { "add_database", { { "code", "x" }, { "port", 70000 } },
            "invalid args `port` for command `add_database`: invalid value: integer `70000` out of range for `port`" },
        { "add_database", { { "code", "x" }, { "port", 65536 } },
            "invalid args `port` for command `add_database`: invalid value: integer `65536` out of range for `port`" },
        { "add_database", { { "code", "x" }, { "port", -1 } },
            "invalid args `port` for command `add_database`: invalid value: integer `-1` out of range for `port`" },
        { "add_database", { { "code", "x" }, { "port", 14333.5 } },
            "invalid args `port` for command `add_database`: invalid type: floating point, expected an integer for "
            "`port`" },
        { "add_database", { { "code", "x" }, { "port", 14333.0 } },
            "invalid args `port` for command `add_database`: invalid type: floating point, expected an integer for "
            "`port`" },
        { "add_database", { { "code", "x" }, { "port", nullptr } },
            "invalid args `port` for command `add_database`: invalid type: null, expected an integer for `port`" },
        { "add_database", { { "code", "x" } }, "command add_database missing required key port" },
        { "add_database", json::Value::object(), "command add_database missing required key code" },
        { "add_database", { { "port", 14333 }, { "code", 5 } },
            "invalid args `code` for command `add_database`: invalid type: integer, expected a string for `code`" },
        { "add_database", { { "Port", 14333 }, { "code", "x" } }, "command add_database missing required key port" },
        { "add_share", json::Value::object(), "command add_share missing required key code" },
        { "check_database", { { "id", true } },
            "invalid args `id` for command `check_database`: invalid type: boolean, expected a string for `id`" },
        { "fix_sql", { { "id", "a" } }, "command fix_sql missing required key instance" },
        { "fix_sql", { { "instance", "MSSQLSERVER" } }, "command fix_sql missing required key id" },
        { "test_api", { { "id", "a" }, { "path", "/" }, { "key", "k" } },
            "command test_api missing required key method" },
        { "test_api", { { "id", "a" }, { "path", json::Value::array() }, { "key", "k" }, { "method", "GET" } },
            "invalid args `path` for command `test_api`: invalid type: sequence, expected a string for `path`" },
        { "remove_connection", { { "id", nullptr } },
            "invalid args `id` for command `remove_connection`: invalid type: null, expected a string for `id`" },
        { "reconnect", json::Value::object(), "command reconnect missing required key id" },
    };
    auto dispatcher = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        AnswerProbe probe;
        ASSERT_TRUE(dispatch(dispatcher, c.command, c.args, probe.answer()));
        auto got = probe.wait();
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->resolved);
        EXPECT_EQ(got->value, json::Value(c.text));
    }
    EXPECT_EQ(recorder->count(), 0u);
}

TEST_F(DispatcherTest, AFailingBodyAnswersItsOutermostText)
{
    CommandBodies bodies = recording_bodies(recorder);
    bodies.remove_connection = [](std::string) -> Task<CommandResult> {
        Error error { "No such file or directory (os error 2)", { "read connections.json" } };
        co_return command_result(Result<void>(std::unexpected(std::move(error))));
    };
    bodies.reconnect = [](std::string) -> Task<CommandResult> {
        co_return command_result(Result<void>(fail("Connection not found.")));
    };
    bodies.list_connections = []() -> CommandText {
        Error error { "expected value at line 1 column 1", { "inner", "read connections.json" } };
        return std::unexpected(error.text());
    };
    bodies.check_updates
        = []() -> Task<CommandResult> { co_return std::unexpected(std::string("Could not check for updates: x")); };
    auto dispatcher = make(std::move(bodies));
    const std::vector<std::pair<std::string, std::string>> cases {
        { "remove_connection", "read connections.json" },
        { "reconnect", "Connection not found." },
        { "list_connections", "read connections.json" },
        { "check_updates", "Could not check for updates: x" },
    };
    for (const auto& [command, text] : cases) {
        SCOPED_TRACE(command);
        AnswerProbe probe;
        ASSERT_TRUE(dispatch(dispatcher, command, { { "id", "a" } }, probe.answer()));
        auto got = probe.wait();
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->resolved);
        EXPECT_EQ(got->value, json::Value(text));
    }
}

TEST_F(DispatcherTest, UnregisteredStateIsRejectedBeforeTheArguments)
{
    auto dispatcher = make(recording_bodies(recorder), [](std::string_view) { return false; });
    const std::vector<std::pair<std::string, std::string>> cases {
        { "list_connections", "core" },
        { "default_port", "core" },
        { "update_state", "updates" },
        { "add_database", "core" },
        { "reconnect", "core" },
    };
    for (const auto& [command, state] : cases) {
        SCOPED_TRACE(command);
        AnswerProbe probe;
        ASSERT_TRUE(dispatch(dispatcher, command, json::Value::object(), probe.answer()));
        auto got = probe.wait();
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->resolved);
        EXPECT_EQ(got->value, json::Value(state_not_managed_text(state, command)));
    }
    // check_updates takes the application itself, never a registered state.
    AnswerProbe probe;
    ASSERT_TRUE(dispatch(dispatcher, "check_updates", json::Value::object(), probe.answer()));
    auto got = probe.wait();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->resolved);
    EXPECT_EQ(recorder->count(), 1u);
}

TEST_F(DispatcherTest, TwoReconnectsAtOnceBothRunAndBothAnswer)
{
    // Each body waits until the other has started: both can only finish when they run side by side.
    auto started = std::make_shared<std::atomic<int>>(0);
    CommandBodies bodies = recording_bodies(recorder);
    bodies.reconnect = [started](std::string id) -> Task<CommandResult> {
        started->fetch_add(1);
        for (int i = 0; i < 4000 && started->load() < 2; ++i)
            co_await sleep_for(5ms);
        if (started->load() < 2)
            co_return std::unexpected(std::string("the other reconnect never ran"));
        co_return json::Value(id);
    };
    auto dispatcher = make(std::move(bodies));
    AnswerProbe first;
    AnswerProbe second;
    ASSERT_TRUE(dispatch(dispatcher, "reconnect", { { "id", "same" } }, first.answer()));
    ASSERT_TRUE(dispatch(dispatcher, "reconnect", { { "id", "same" } }, second.answer()));
    for (auto* probe : { &first, &second }) {
        auto got = probe->wait(60s);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->resolved) << got->value.dump();
        EXPECT_EQ(got->value, json::Value("same"));
    }
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 1u);
}

TEST(CommandResult, FailureToText)
{
    EXPECT_EQ(command_result(Result<void>()), CommandResult(json::Value(nullptr)));
    EXPECT_EQ(command_result(Result<json::Value>(json::Value { 1, 2 })), CommandResult(json::Value { 1, 2 }));
    EXPECT_EQ(command_result(Result<void>(fail("Permission denied (os error 13)"))),
        CommandResult(std::unexpected(std::string("Permission denied (os error 13)"))));
    Error chained { "Permission denied (os error 13)", { "write connections.json.tmp", "create /data" } };
    EXPECT_EQ(command_result(Result<void>(std::unexpected(chained))),
        CommandResult(std::unexpected(std::string("create /data"))));
}

} // namespace
} // namespace kavel
