/*
 * Turns recorded outputs into shell scripts that answer in place of real programs, swaps PATH for
 * a scope, and runs openssl for a certificate. Outputs gather in memory until install() writes
 * them to the folder beside the scripts, so answers added later need another install(). Each
 * script run appends to calls.log, which calls() splits back into lines.
 */
#include "test_files.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavel::fixtures {

namespace {

// Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

} // namespace

void FakeTools::answer(const std::string& program, const std::string& key, const std::string& output)
{
    m_answers[program][key] = output;
}

void FakeTools::install(const std::vector<std::string>& also)
{
    // try_emplace leaves a program that already has answers as it is.
    for (const auto& name : also)
        m_answers.try_emplace(name);
    // Counts across programs, so no two answers share a file.
    int n = 0;
    for (const auto& [program, answers] : m_answers) {
        std::string script = "#!/bin/sh\nprintf '%s %s %s\\n' " + shell_quote(program) + " \"$1\" \"$2\" >> "
            + shell_quote((m_folder / "calls.log").string()) + "\ncase \"$2\" in\n";
        for (const auto& [key, output] : answers) {
            const auto file = m_folder / ("answer-" + std::to_string(n++) + ".txt");
            write_file(file, output);
            // The quoted key matches literally, even with * in it, and the full path to cat works
            // when PATH holds only the fakes.
            script += "  " + shell_quote(key) + ") /bin/cat " + shell_quote(file.string()) + " ;;\n";
        }
        script += "esac\n";
        const auto path = m_folder / program;
        write_file(path, script);
        std::filesystem::permissions(path,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec
                | std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    }
}

std::vector<std::string> FakeTools::calls() const
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(m_folder / "calls.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

ScopedPath::ScopedPath(const std::string& path)
{
    // Copied, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("PATH")) {
        m_had = true;
        m_old = old;
    }
    ::setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath()
{
    // An unset PATH is not the same as an empty one, so it is unset again.
    if (m_had)
        ::setenv("PATH", m_old.c_str(), 1);
    else
        ::unsetenv("PATH");
}

bool make_self_signed_certificate(const std::filesystem::path& folder)
{
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -keyout "
        + shell_quote((folder / "key.pem").string()) + " -out " + shell_quote((folder / "cert.pem").string())
        + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

} // namespace kavel::fixtures
