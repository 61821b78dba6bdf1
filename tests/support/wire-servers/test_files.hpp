#pragma once
// Fake command-line tools put on PATH and a self-signed certificate; temporary folders and files
// from the shared test helpers.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_helpers.hpp"

namespace kavel::fixtures {

// The folder and file helpers every suite shares.
using kavel::test::read_file;
using kavel::test::TempDir;
using kavel::test::write_file;

// Shell scripts standing in for programs: each prints the recorded output kept for its second
// argument (or nothing) and appends "name arg1 arg2" to calls.log in the folder.
class FakeTools {
public:
    explicit FakeTools(const std::filesystem::path& folder)
        : m_folder(folder)
    {
    }
    // `program arg1 <key>` prints `output` exactly.
    void answer(const std::string& program, const std::string& key, const std::string& output);
    // Writes the scripts of every program answered so far (and of `also`, which print nothing).
    void install(const std::vector<std::string>& also = {});
    // The logged calls, one "program arg1 arg2" per element.
    std::vector<std::string> calls() const;
    const std::filesystem::path& folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
    std::map<std::string, std::map<std::string, std::string>> m_answers;
};

// Sets PATH for the rest of the process (restored by the destructor).
class ScopedPath {
public:
    explicit ScopedPath(const std::string& path);
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string m_old;
    bool m_had = false;
};

// Makes cert.pem and key.pem (self-signed for 127.0.0.1) in the folder with the openssl tool.
bool make_self_signed_certificate(const std::filesystem::path& folder);

} // namespace kavel::fixtures
