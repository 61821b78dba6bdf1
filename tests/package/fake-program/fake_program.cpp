// A stand-in for the program in the installer's tests, packaged in its place. Started, it appends
// one line to $HOME/started: its own path, its process id and the folders beside its version's
// folder; then it holds the single-instance lock ($XDG_RUNTIME_DIR/com.tovrin.kavel.link.lock, as
// the program does) until it is killed, its process id in $HOME/running.pid.
//   fake-program --quit           ends the running one, as the program's "--quit" does
//   FAKE_PROGRAM_FAIL=<version>   the copy installed as that version ends at once with status 1
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    const fs::path home = std::getenv("HOME");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    if (argc > 1 && std::string(argv[1]) == "--quit") {
        std::ifstream in(home / "running.pid");
        long pid = 0;
        if (in >> pid && pid > 0)
            ::kill(static_cast<pid_t>(pid), SIGTERM);
        return 0;
    }
    std::set<std::string> versions;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(self.parent_path().parent_path(), ec))
        versions.insert(entry.path().filename().string());
    {
        std::ofstream out(home / "started", std::ios::app);
        out << self.string() << ' ' << getpid();
        for (const auto& v : versions)
            out << ' ' << v;
        out << '\n';
    }
    if (const char* fail = std::getenv("FAKE_PROGRAM_FAIL"); fail && self.parent_path().filename() == fail)
        return 1;
    const fs::path lock = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.tovrin.kavel.link.lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        return 2;
    std::ofstream(home / "running.pid") << getpid() << '\n';
    for (;;)
        ::pause();
}
