// The store under many threads at once, and a writer process killed in the middle of its saves.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "connections/store.hpp"
#include "support/store-writer/lists.hpp"
#include "test_helpers.hpp"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child inherits the
// environment.
extern char** environ;

namespace kavel {
namespace {

namespace fs = std::filesystem;

// Only id and port vary, so the port alone tells whether an update took effect, and the fixed time
// lets whole records be compared.
Connection client(std::string id, uint16_t port)
{
    return { std::move(id), DatabaseKind { port, DbKind::MySql }, "C", "P", "S", UtcTime { 1'700'000'000, 0 } };
}

TEST(StoreConcurrencyTest, ManyWritersLoseNoUpdateAndReadersSeeWholeFiles)
{
    test::TempDir temp;
    // One object is shared by all readers and writers below.
    ConnectionStore store(temp.path());
    constexpr int writers = 12;
    constexpr int per_writer = 24;

    std::atomic<bool> writing { true };
    std::atomic<int> bad_reads { 0 };
    std::atomic<long> reads { 0 };
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                auto loaded = store.load();
                auto ports = store.used_ports();
                // Counted here and checked after the joins, because an ASSERT in a thread would
                // leave only its lambda. A half-written file would show up as a failed read.
                if (!loaded || !ports)
                    ++bad_reads;
                ++reads;
            }
        });
    }

    // Each writer adds its own records, moves every third to a new port and removes every
    // fourth; the end state follows from that alone, whatever the interleaving.
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int k = 0; k < per_writer; ++k) {
                // Twelve lower-case hex digits, the form remove() needs to find a record: writer
                // 3, record 10 gives "00000300000a".
                const std::string id = fmt::format("{:06x}{:06x}", w, k);
                // First ports run from 0 to 1123 and moved ones from 50000 to 51123, so the two
                // ranges stay apart and fit in 16 bits.
                if (!store.add(client(id, static_cast<uint16_t>(w * 100 + k)), "cfg", std::nullopt))
                    ++failures;
                if (k % 3 == 0 && !store.update(client(id, static_cast<uint16_t>(50000 + w * 100 + k))))
                    ++failures;
                // Records 9 and 21 are both moved and removed. The removal comes last, so 18 of
                // each writer's 24 records remain.
                if (k % 4 == 1 && !store.remove(id))
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Cleared only after the writers are done, so the readers run beside them to the end.
    writing = false;
    for (auto& t : readers)
        t.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
    EXPECT_FALSE(fs::exists(temp.path() / "connections.json.tmp"));

    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    std::map<std::string, Connection> expected;
    for (int w = 0; w < writers; ++w) {
        for (int k = 0; k < per_writer; ++k) {
            if (k % 4 == 1)
                continue;
            const std::string id = fmt::format("{:06x}{:06x}", w, k);
            expected.emplace(id, client(id, static_cast<uint16_t>(k % 3 == 0 ? 50000 + w * 100 + k : w * 100 + k)));
        }
    }
    std::map<std::string, Connection> found;
    // A map would hide a repeated id; emplace reports it by returning false.
    for (const auto& c : *loaded)
        EXPECT_TRUE(found.emplace(c.id, c).second) << "twice: " << c.id;
    EXPECT_EQ(found, expected);

    // Appends keep each writer's records in the order it added them.
    for (int w = 0; w < writers; ++w) {
        // Starts below the first number, 0. Removed records leave gaps and updates keep their
        // place, so the numbers must rise but need not follow each other.
        int last = -1;
        for (const auto& c : *loaded) {
            unsigned cw = 0, k = 0;
            ASSERT_EQ(std::sscanf(c.id.c_str(), "%6x%6x", &cw, &k), 2);
            if (cw != static_cast<unsigned>(w))
                continue;
            EXPECT_GT(static_cast<int>(k), last);
            last = static_cast<int>(k);
        }
    }
}

TEST(StoreConcurrencyTest, WriterKilledMidSaveLeavesOldOrNewFileWhole)
{
    const fs::path writer = fs::path(KAVEL_BINARY_DIR) / "tests" / "support" / "store-writer" / "kavel-store-writer";
    ASSERT_TRUE(fs::exists(writer)) << writer;
    // The only two contents the check at the end of each round accepts.
    const auto a = test::writer_list(1);
    const auto b = test::writer_list(2);
    // Seeded anew for each run, so different runs kill the writer at different moments.
    std::mt19937 random(std::random_device {}());
    int killed_with_temporary = 0;

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        test::TempDir temp;
        ConnectionStore store(temp.path());
        std::string folder = temp.path().string();
        std::string program = writer.string();
        // posix_spawn wants writable pointers, hence the two local strings, and a null pointer to
        // end the list.
        char* argv[] = { program.data(), folder.data(), nullptr };
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

        // Let it finish a first save, then kill it at some moment of a later one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(store.connections_path()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        // Once this returns the process is gone and nothing changes the folder any more. kill()
        // also succeeds on a child that has exited but was not yet waited for, so the status has
        // to show that the signal ended it.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

        if (fs::exists(temp.path() / "connections.json.tmp"))
            ++killed_with_temporary;
        auto loaded = store.load();
        ASSERT_TRUE(loaded) << loaded.error().cause;
        EXPECT_TRUE(*loaded == a || *loaded == b);
    }
    RecordProperty("killed_with_temporary_left", killed_with_temporary);
}

} // namespace
} // namespace kavel
