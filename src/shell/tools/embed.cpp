// Build-time generator of the program's embedded files.
//
//   embed table <function> <folder> <out.cpp>
//     Every file under <folder> becomes an entry "/relative/path" of an AssetTable, its bytes
//     brotli-compressed, indexed by a minimal perfect hash (hash and displace: each bucket of paths
//     gets the first seed that sends all of them to free slots). Beside the table go the CSP hashes
//     "'sha256-<base64>'" of every script file and of every inline script of the HTML files.
//     <function> (for example kavel::shell::embedded_page) returns the table.
//
//   embed blobs <out.cpp> <function>=<file>...
//     Each file's bytes, unchanged, returned as a std::string_view by <function>.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "shell/asset_hash.hpp"

namespace fs = std::filesystem;
using kavel::shell::asset_hash;

namespace {

[[noreturn]] void die(const std::string& message)
{
    std::cerr << "embed: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string compress(const std::string& bytes)
{
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
            reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
        die("brotli failed");
    out.resize(size);
    return out;
}

std::string csp_hash(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The texts of the inline scripts of an HTML document: <script> elements without a src attribute,
// taken byte for byte between the start tag and "</script", which is what a CSP hash covers.
std::vector<std::string> inline_scripts(const std::string& html)
{
    std::vector<std::string> scripts;
    const std::string folded = lower(html);
    size_t at = 0;
    while ((at = folded.find("<script", at)) != std::string::npos) {
        const char after = at + 7 < folded.size() ? folded[at + 7] : '\0';
        if (after != '>' && !std::isspace(static_cast<unsigned char>(after))) {
            at += 7;
            continue;
        }
        const size_t tag_end = folded.find('>', at);
        if (tag_end == std::string::npos)
            break;
        const std::string tag = folded.substr(at, tag_end - at);
        const size_t close = folded.find("</script", tag_end + 1);
        if (close == std::string::npos)
            break;
        bool external = false;
        for (size_t p = tag.find("src"); p != std::string::npos; p = tag.find("src", p + 3)) {
            const bool starts = std::isspace(static_cast<unsigned char>(tag[p - 1]));
            size_t q = p + 3;
            while (q < tag.size() && std::isspace(static_cast<unsigned char>(tag[q])))
                ++q;
            if (starts && (q >= tag.size() || tag[q] == '=' || tag[q] == '>' || tag[q] == '/'))
                external = true;
        }
        if (!external)
            scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close + 8;
    }
    return scripts;
}

bool is_script(const std::string& path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// A C++ string literal of any bytes (octal escapes never swallow a following digit: at most three).
void write_literal(std::ostream& out, std::string_view bytes)
{
    out << '"';
    size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 100) {
            out << "\"\n    \"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?' && !(c >= '0' && c <= '7')) {
            out << c;
            column += 1;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out << buf;
            column += 4;
        }
    }
    out << '"';
}

struct Symbol {
    std::string ns;
    std::string name;
};

Symbol split_symbol(const std::string& qualified)
{
    const auto at = qualified.rfind("::");
    if (at == std::string::npos)
        return { "", qualified };
    return { qualified.substr(0, at), qualified.substr(at + 2) };
}

void write_out(const fs::path& out_path, const std::string& text)
{
    // Leave an unchanged output alone so that nothing downstream rebuilds.
    if (fs::exists(out_path) && read_file(out_path) == text)
        return;
    std::ofstream out(out_path, std::ios::binary);
    out << text;
    if (!out)
        die("cannot write " + out_path.string());
}

int make_table(const std::string& function, const fs::path& folder, const fs::path& out_path)
{
    struct File {
        std::string path;
        std::string bytes;
    };
    std::vector<File> files;
    if (!fs::is_directory(folder))
        die("no page folder " + folder.string());
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::string rel = fs::relative(entry.path(), folder).generic_string();
        files.push_back({ "/" + rel, read_file(entry.path()) });
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    if (files.empty())
        die("the page folder " + folder.string() + " is empty");

    // Script hashes, in path order, each once.
    std::vector<std::string> hashes;
    std::set<std::string> seen;
    auto add_hash = [&](std::string hash) {
        if (seen.insert(hash).second)
            hashes.push_back(std::move(hash));
    };
    for (const File& file : files) {
        if (is_script(file.path))
            add_hash(csp_hash(file.bytes));
        else if (file.path.ends_with(".html"))
            for (const std::string& script : inline_scripts(file.bytes))
                add_hash(csp_hash(script));
    }

    // Hash and displace: buckets by the seed-0 hash, largest first, each given the first seed
    // that puts all of its paths on free, distinct slots.
    const size_t n = files.size();
    const size_t bucket_count = std::max<size_t>(1, (n + 3) / 4);
    std::vector<std::vector<size_t>> buckets(bucket_count);
    for (size_t i = 0; i < n; ++i)
        buckets[asset_hash(files[i].path, 0) % bucket_count].push_back(i);
    std::vector<size_t> order(bucket_count);
    for (size_t b = 0; b < bucket_count; ++b)
        order[b] = b;
    std::stable_sort(
        order.begin(), order.end(), [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<uint32_t> seeds(bucket_count, 0);
    std::vector<long> slot_of(n, -1);
    std::vector<bool> taken(n, false);
    for (size_t b : order) {
        if (buckets[b].empty())
            continue;
        bool placed = false;
        for (uint32_t seed = 1; seed < (1u << 24) && !placed; ++seed) {
            std::vector<size_t> slots;
            bool ok = true;
            for (size_t i : buckets[b]) {
                const size_t s = asset_hash(files[i].path, seed) % n;
                if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                    ok = false;
                    break;
                }
                slots.push_back(s);
            }
            if (!ok)
                continue;
            for (size_t k = 0; k < slots.size(); ++k) {
                taken[slots[k]] = true;
                slot_of[buckets[b][k]] = static_cast<long>(slots[k]);
            }
            seeds[b] = seed;
            placed = true;
        }
        if (!placed)
            die("no perfect hash found");
    }
    std::vector<size_t> file_at(n);
    for (size_t i = 0; i < n; ++i)
        file_at[static_cast<size_t>(slot_of[i])] = i;

    const Symbol symbol = split_symbol(function);
    std::ostringstream out;
    out << "// Generated by embed from " << folder.generic_string() << "; do not edit.\n";
    out << "#include \"shell/assets.hpp\"\n\n#include <array>\n\nnamespace {\n\n";
    for (size_t slot = 0; slot < n; ++slot) {
        const File& file = files[file_at[slot]];
        out << "constexpr char file_" << slot << "[] = ";
        write_literal(out, compress(file.bytes));
        out << ";\n";
    }
    out << "\nconstexpr kavel::shell::Asset files[] = {\n";
    for (size_t slot = 0; slot < n; ++slot) {
        const File& file = files[file_at[slot]];
        out << "    { ";
        write_literal(out, file.path);
        out << ", { file_" << slot << ", sizeof file_" << slot << " - 1 }, " << file.bytes.size() << "u },\n";
    }
    out << "};\n\nconstexpr uint32_t seeds[] = {";
    for (size_t b = 0; b < bucket_count; ++b)
        out << (b ? ", " : " ") << seeds[b] << "u";
    out << " };\n\nconstexpr std::string_view script_hashes[] = {\n";
    for (const std::string& hash : hashes) {
        out << "    ";
        write_literal(out, hash);
        out << ",\n";
    }
    if (hashes.empty())
        out << "    \"\",\n";
    out << "};\n\n} // namespace\n\n";
    if (!symbol.ns.empty())
        out << "namespace " << symbol.ns << " {\n\n";
    out << "const kavel::shell::AssetTable& " << symbol.name << "()\n{\n"
        << "    static const kavel::shell::AssetTable table { files, seeds, std::span(script_hashes, " << hashes.size()
        << ") };\n    return table;\n}\n";
    if (!symbol.ns.empty())
        out << "\n} // namespace " << symbol.ns << "\n";
    write_out(out_path, out.str());
    return 0;
}

int make_blobs(const fs::path& out_path, const std::vector<std::string>& specs)
{
    std::ostringstream out;
    out << "// Generated by embed; do not edit.\n#include <string_view>\n\n";
    for (const std::string& spec : specs) {
        const auto eq = spec.find('=');
        if (eq == std::string::npos)
            die("expected <function>=<file>, got " + spec);
        const Symbol symbol = split_symbol(spec.substr(0, eq));
        const std::string bytes = read_file(spec.substr(eq + 1));
        if (!symbol.ns.empty())
            out << "namespace " << symbol.ns << " {\n";
        out << "std::string_view " << symbol.name << "()\n{\n    static constexpr char bytes[] = ";
        write_literal(out, bytes);
        out << ";\n    return { bytes, sizeof bytes - 1 };\n}\n";
        if (!symbol.ns.empty())
            out << "} // namespace " << symbol.ns << "\n";
        out << "\n";
    }
    write_out(out_path, out.str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "table")
        return make_table(args[1], args[2], args[3]);
    if (args.size() >= 2 && args[0] == "blobs")
        return make_blobs(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    die("usage: embed table <function> <folder> <out.cpp> | embed blobs <out.cpp> <function>=<file>...");
}
