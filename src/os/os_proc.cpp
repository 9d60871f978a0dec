// The computer's name, the parent process and resource limits.
#include "os/os_proc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace qzr {

std::string os_hostName(std::size_t maxLen)
{
    std::array<char, 256> name{};
    // The array starts zeroed and its last byte is never passed to gethostname, so the text always
    // ends with a terminator, even when a long name is cut short.
    if (gethostname(name.data(), name.size() - 1) != 0) return {};
    std::string s(name.data());
    // A name of 20 characters with `maxLen` 8 keeps its first 8; `maxLen` 0 gives "".
    if (s.size() > maxLen) s.resize(maxLen);
    return s;
}

int os_processId()
{
    return static_cast<int>(getpid());
}

int os_parentPid()
{
    return static_cast<int>(getppid());
}

bool os_processExists(int pid)
{
    if (pid <= 0) return false;
    // Signal 0 checks only whether the process can be signalled, without sending anything. EPERM
    // means the process exists under another user, so it counts as existing; any other failure,
    // such as ESRCH, gives false.
    return kill(pid, 0) == 0 || errno == EPERM;
}

int os_programPath(int pid, std::string& path)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = readlink(link, buf.data(), buf.size());
        if (n < 0) return errno;
        // readlink adds no terminator and silently cuts the path to the buffer's size. A result
        // that fills the buffer may therefore be cut, and is read again in a buffer twice as
        // large: 256 bytes read into 256 retries with 512.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            path = buf;
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

bool os_stderrIsJournal()
{
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    char rest = 0;
    // The trailing %c makes the count 3 when anything follows the inode, so "8:1234" is accepted
    // (2) while "8:1234x" is refused.
    if (std::sscanf(named, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

int os_standardFilesOpen()
{
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that fcntl reports as EBADF is treated as closed. An open descriptor,
        // or one failing with another error, is left as it is.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: the one that is closed.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return errno;
        // Any other number means a lower descriptor was free. The file opened is then closed
        // again, and the call reports EBADF.
        if (opened != fd) {
            ::close(opened);
            return EBADF;
        }
    }
    return 0;
}

int os_setFileSizeLimit(long bytes)
{
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGXFSZ, &sa, nullptr) != 0) return errno;
    struct rlimit rl {};
    rl.rlim_cur = static_cast<rlim_t>(bytes);
    rl.rlim_max = RLIM_INFINITY;
    // getrlimit overwrites `rl` with the present limits, so the hard limit already in force is
    // kept and only the soft limit becomes `bytes`.
    if (getrlimit(RLIMIT_FSIZE, &rl) == 0) rl.rlim_cur = static_cast<rlim_t>(bytes);
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return errno;
    return 0;
}

}  // namespace qzr
