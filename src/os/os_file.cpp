// Files and directories through open(2), stat(2), readdir and their kin.
#include "os/os_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qzr {

namespace {

int kindOf(mode_t mode)
{
    if (S_ISREG(mode)) return OS_KIND_REGULAR;
    if (S_ISDIR(mode)) return OS_KIND_DIRECTORY;
    if (S_ISLNK(mode)) return OS_KIND_LINK;
    return OS_KIND_OTHER;
}

void describe(const struct stat& st, os_fileInfo& info)
{
    info.kind = kindOf(st.st_mode);
    info.mode = static_cast<unsigned>(st.st_mode & 07777);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    info.mtimeNsec = st.st_mtim.tv_nsec;
    info.ownedByUs = st.st_uid == ::geteuid();
    info.owner = static_cast<long>(st.st_uid);
}


// A path opened for writing follows at most this many links (the kernel's
// own limit).
constexpr int MAX_LINK_HOPS = 40;

// Whether a name of owner `uid` can only have been put there by the
// process's own user or root.
bool trustedOwner(uid_t uid)
{
    return uid == ::geteuid() || uid == 0;
}

// The directory part of `path` with its last '/', "" for a bare name.
std::string directoryPart(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Opens `name` in the directory `dir` itself, never following a link
// there (`flags` hold O_NOFOLLOW when the caller follows none or looks at
// each). A file that must be made is first made exclusively, so that
// `created` tells whether this open made it. Returns 0 with the descriptor
// in `fd`, or the error number (ELOOP: a link is there).
int openName(int dir, const std::string& name, int how, int flags, unsigned mode, OsFd& fd, bool& created)
{
    const mode_t m = static_cast<mode_t>(mode);
    created = false;
    if (!(how & OS_OPEN_CREATE)) {
        fd = OsFd(::openat(dir, name.c_str(), flags));
        return fd.valid() ? 0 : errno;
    }
    // A name removed between the two opens is made again; a name that keeps
    // coming and going is given up on.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = OsFd(::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, m));
        if (fd.valid()) {
            created = true;
            return 0;
        }
        if (errno != EEXIST || (how & OS_OPEN_EXCLUSIVE)) return errno;
        fd = OsFd(::openat(dir, name.c_str(), flags));
        if (fd.valid()) return 0;
        if (errno != ENOENT) return errno;
    }
    return ENOENT;
}

// Reads the link `name` of the directory `dir` when it may be followed on a
// written path: only a link of the process's user or root, which another
// user could not have put there. Returns 0 with what it points at in
// `target`, ELOOP for another user's link, ENOTDIR when `name` is no link,
// or the error number of the look. The link is read through the descriptor
// it was judged on, so a link put in its place meanwhile is never followed.
int trustedLinkTarget(int dir, const std::string& name, std::string& target)
{
    OsFd link(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link.valid()) return errno;
    struct stat st {};
    if (::fstat(link.get(), &st) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) return ENOTDIR;
    if (!trustedOwner(st.st_uid)) return ELOOP;
    target.assign(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) >= target.size()) return ENAMETOOLONG;
    target.resize(static_cast<std::size_t>(n));
    return 0;
}

// The names of `path` between its slashes, in order, before `rest`.
void prependNames(const std::string& path, std::deque<std::string>& rest)
{
    std::deque<std::string> names;
    for (std::size_t pos = 0; (pos = path.find_first_not_of('/', pos)) != std::string::npos;) {
        std::size_t end = path.find('/', pos);
        names.push_back(path.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    // A path that ends with a slash names a directory: no file to open.
    if (!path.empty() && path.back() == '/') names.emplace_back("");
    rest.insert(rest.begin(), names.begin(), names.end());
}

// Walks `path` one name at a time: each directory on the way is opened from
// the one before it with O_NOFOLLOW|O_DIRECTORY, then `atLast` runs on the
// directory that holds the last name and that name. A link met on the way,
// or at the last name when `followLast` is set and `atLast` fails there
// with ELOOP, is followed only when it belongs to the process's user or
// root. Another user's link anywhere on the way fails with ELOOP, so that
// no one who may write a directory of the path sends the driver's writes
// elsewhere. Returns what `atLast` returns, or the error number of the walk.
int walkPath(const std::string& path, bool followLast, const std::function<int(int, const std::string&)>& atLast)
{
    constexpr int dirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (path.empty()) return ENOENT;
    OsFd dir(::open(path.starts_with('/') ? "/" : ".", dirFlags));
    if (!dir.valid()) return errno;
    std::deque<std::string> rest;
    prependNames(path, rest);
    if (rest.empty()) return EISDIR;
    int hops = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        const bool last = rest.empty();
        if (name.empty() && last) return EISDIR;
        if (name.empty() || (name == "." && !last)) continue;
        int err = 0;
        if (last) {
            err = atLast(dir.get(), name);
            if (err != ELOOP || !followLast) return err;
        } else {
            OsFd next(::openat(dir.get(), name.c_str(), dirFlags));
            if (next.valid()) {
                dir = std::move(next);
                continue;
            }
            err = errno;
            if (err != ENOTDIR && err != ELOOP) return err;
        }
        std::string target;
        if (int e = trustedLinkTarget(dir.get(), name, target); e != 0) return e == ENOTDIR ? err : e;
        if (++hops > MAX_LINK_HOPS) return ELOOP;
        if (target.starts_with('/')) {
            dir = OsFd(::open("/", dirFlags));
            if (!dir.valid()) return errno;
        }
        prependNames(target, rest);
    }
    return ENOENT;
}

// Opens the file `path` for writing the way os_fileOpen says, its
// directories reached by walkPath (a link at its last name followed only
// when `followLast` is set). Returns 0 with the descriptor in `fd` and
// whether this open made the file in `created`, or the error number.
int openStepByStep(const std::string& path, int how, int flags, unsigned mode, bool followLast, OsFd& fd,
                   bool& created)
{
    return walkPath(path, followLast, [&](int dir, const std::string& name) {
        return openName(dir, name, how, flags, mode, fd, created);
    });
}

// Opens the directory that holds the last name of `path`, reached by
// walkPath (another user's link on the way fails with ELOOP), and gives that
// last name in `name`. Returns 0 or the error number.
int openParent(const std::string& path, OsFd& dir, std::string& name)
{
    return walkPath(path, false, [&](int at, const std::string& last) {
        if (last == "." || last == "..") return EINVAL;
        OsFd held(::fcntl(at, F_DUPFD_CLOEXEC, 0));
        if (!held.valid()) return errno;
        dir = std::move(held);
        name = last;
        return 0;
    });
}

// Looks at each name on the way to the absolute `path` (os_pathWeakness).
// Returns 0 with the first weakness found in `check`, or the error number.
int chainWeakness(const std::string& path, os_pathCheck& check)
{
    // "/", then each name after it in turn.
    std::vector<std::string> names = {"/"};
    for (std::size_t pos = 0; (pos = path.find_first_not_of('/', pos)) != std::string::npos;) {
        std::size_t end = path.find('/', pos);
        std::string part = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        names.push_back(names.back() == "/" ? "/" + part : names.back() + "/" + part);
        pos = end;
    }
    bool stickyOpen = false;  // the directory looked at last is writable by others, but sticky
    for (const std::string& name : names) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            // A name still missing is made by whoever may write its
            // directory: the sticky bit keeps no one from that.
            if (!stickyOpen) check = os_pathCheck{};
            return 0;
        }
        check.weakness = OS_PATH_SAFE;
        check.where = name;
        check.owner = static_cast<long>(st.st_uid);
        if (!trustedOwner(st.st_uid)) {
            check.weakness = OS_PATH_FOREIGN;
            return 0;
        }
        const bool writable = !S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0;
        stickyOpen = writable && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if (writable) check.weakness = OS_PATH_WRITABLE;
        if (writable && !stickyOpen) return 0;
    }
    check = os_pathCheck{};
    return 0;
}
}  // namespace

int os_fileOpen(const char* path, int how, unsigned mode, OsFd& fd)
{
    int flags = O_CLOEXEC | O_NOCTTY;
    // For writing, each link is looked at before it is followed; for
    // reading, the kernel follows any.
    const bool checkLinks = (how & OS_OPEN_FOLLOW) && (how & OS_OPEN_WRITE);
    if (!(how & OS_OPEN_FOLLOW) || checkLinks) flags |= O_NOFOLLOW;
    if ((how & OS_OPEN_READ) && (how & OS_OPEN_WRITE))
        flags |= O_RDWR;
    else if (how & OS_OPEN_WRITE)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (how & OS_OPEN_TRUNCATE) flags |= O_TRUNC;
    if (how & OS_OPEN_APPEND) flags |= O_APPEND;
    // A FIFO without a writer would hold the open, one without a reader
    // fails it (ENXIO); on a regular file the flag changes nothing but that
    // another's lease on it refuses the open (EWOULDBLOCK) instead of
    // waiting for it.
    if (!(how & OS_OPEN_DEVICE)) flags |= O_NONBLOCK;

    OsFd opened;
    bool created = false;
    if (how & (OS_OPEN_WRITE | OS_OPEN_CREATE)) {
        if (int err = openStepByStep(path, how, flags, mode, checkLinks, opened, created); err != 0) return err;
    } else if (int err = openName(AT_FDCWD, path, how, flags, mode, opened, created); err != 0) {
        return err;
    }
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) return errno;
    if (!(how & (OS_OPEN_DEVICE | OS_OPEN_ANY_KIND))) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return ENXIO;
    }
    // The umask took bits from a file made here: it gets the mode asked.
    const mode_t want = static_cast<mode_t>(mode & 07777);
    mode_t has = st.st_mode & 07777;
    bool narrow = (how & OS_OPEN_NARROW) && !created && st.st_uid == ::geteuid() && (has & ~want) != 0;
    if ((created && has != want) || narrow) {
        if (::fchmod(opened.get(), created ? want : (has & want)) != 0) return errno;
    }
    fd = std::move(opened);
    return 0;
}

int os_fileOpenStream(const char* path, int how, unsigned mode, const char* streamMode, std::FILE*& fp)
{
    fp = nullptr;
    OsFd fd;
    if (int err = os_fileOpen(path, how, mode, fd); err != 0) return err;
    fp = ::fdopen(fd.get(), streamMode);
    if (!fp) return errno;
    (void)fd.release();  // the stream owns it now
    return 0;
}

int os_fileInfoOf(int fd, os_fileInfo& info)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    describe(st, info);
    return 0;
}

int os_pathInfo(const char* path, bool followLink, os_fileInfo& info)
{
    struct stat st {};
    if ((followLink ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return errno;
    describe(st, info);
    return 0;
}

long os_readAt(int fd, void* buf, std::size_t len, std::int64_t offset)
{
    for (;;) {
        ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return OS_IO_ERROR;
    }
}

long os_writeAt(int fd, const void* buf, std::size_t len, std::int64_t offset)
{
    ssize_t n = ::pwrite(fd, buf, len, static_cast<off_t>(offset));
    return n < 0 ? OS_IO_ERROR : static_cast<long>(n);
}

int os_writeAll(int fd, const void* buf, std::size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int os_fileTruncate(int fd, std::int64_t size)
{
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int os_fileReserve(int fd, std::int64_t size)
{
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    return errno == ENOSYS ? EOPNOTSUPP : errno;
}

int os_fileSync(int fd)
{
    return ::fsync(fd) == 0 ? 0 : errno;
}

int os_fileSyncData(int fd)
{
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int os_fileSetMode(int fd, unsigned mode)
{
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int os_pathWeakness(const std::string& path, os_pathCheck& check)
{
    check = os_pathCheck{};
    std::string full = path;
    if (!full.starts_with('/')) {
        std::string cwd;
        if (int err = os_currentDirectory(cwd); err != 0) return err;
        full = cwd + "/" + full;
    }
    if (int err = chainWeakness(full, check); err != 0 || check.weakness != OS_PATH_SAFE) return err;
    // Where the links land: the file itself, or, when it is missing, its
    // directory and the missing name.
    std::string landed;
    if (char* real = ::realpath(full.c_str(), nullptr)) {
        landed = real;
        std::free(real);
    } else {
        std::string dir = directoryPart(full);
        char* realDir = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
        if (!realDir) return errno == ENOENT ? 0 : errno;
        landed = std::string(realDir) + "/" + full.substr(dir.size());
        std::free(realDir);
    }
    if (landed == full) return 0;
    return chainWeakness(landed, check);
}

namespace {

// Renames `from` to `to`, their directories reached one at a time.
int renameStepByStep(const char* from, const char* to, unsigned flags)
{
    OsFd fromDir, toDir;
    std::string fromName, toName;
    if (int err = openParent(from, fromDir, fromName); err != 0) return err;
    if (int err = openParent(to, toDir, toName); err != 0) return err;
    return ::renameat2(fromDir.get(), fromName.c_str(), toDir.get(), toName.c_str(), flags) == 0 ? 0 : errno;
}

}  // namespace

int os_rename(const char* from, const char* to)
{
    return renameStepByStep(from, to, 0);
}

int os_renameNoReplace(const char* from, const char* to)
{
    return renameStepByStep(from, to, RENAME_NOREPLACE);
}

int os_unlink(const char* path)
{
    OsFd dir;
    std::string name;
    if (int err = openParent(path, dir, name); err != 0) return err;
    return ::unlinkat(dir.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

int os_makeDirectory(const char* path, unsigned mode)
{
    return walkPath(path, false, [mode](int dir, const std::string& name) {
        if (::mkdirat(dir, name.c_str(), 0700) != 0) return errno;
        // The mode asked, whatever the umask took from it, given to the
        // directory made, not to whatever its name may hold by now.
        OsFd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid()) return errno;
        return ::fchmod(made.get(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    });
}

int os_syncDirectory(const char* dir)
{
    OsFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

int os_listDirectory(const char* dir, std::vector<std::string>& names)
{
    DIR* d = ::opendir(dir);
    if (!d) return errno;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    return 0;
}

int os_currentDirectory(std::string& dir)
{
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return errno;
    dir = buf;
    return 0;
}

int os_changeDirectory(const char* dir)
{
    return ::chdir(dir) == 0 ? 0 : errno;
}

int os_setCloseOnExec(int fd)
{
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return errno;
    return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0 ? 0 : errno;
}

bool os_isTerminal(int fd)
{
    return ::isatty(fd) == 1;
}

}  // namespace qzr
