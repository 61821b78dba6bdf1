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
    // One write each, so that a test reading at any moment never sees half a line or an empty pid file.
    std::string line = self.string() + ' ' + std::to_string(getpid());
    for (const auto& v : versions)
        line += ' ' + v;
    line += '\n';
    if (const int out = ::open((home / "started").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); out >= 0) {
        [[maybe_unused]] const auto written = ::write(out, line.data(), line.size());
        ::close(out);
    }
    if (const char* fail = std::getenv("FAKE_PROGRAM_FAIL"); fail && self.parent_path().filename() == fail)
        return 1;
    const fs::path lock = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.tovrin.kavel.link.lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        return 2;
    std::ofstream(home / "running.pid.new") << getpid() << '\n';
    fs::rename(home / "running.pid.new", home / "running.pid");
    for (;;)
        ::pause();
}
