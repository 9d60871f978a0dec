// The table of the files the driver writes, and the rule for what it reads.
#include "foundation/own_files.h"

#include "foundation/log.h"
#include "foundation/runtime.h"
#include "os/os_file.h"

namespace qzr {

namespace {

// Joins a directory and a name with "/"; an empty directory gives the bare name, so "" and
// "qzr.log" yield "qzr.log", while "/opt/q" and "qzr.log" yield "/opt/q/qzr.log".
std::string inDirectory(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

std::string programFile(const std::string& name)
{
    return inDirectory(ExeDir, name);
}

std::string workingFile(const std::string& name)
{
    return inDirectory(CurDir, name);
}

std::string ownFilePath(OwnFile file)
{
    const OwnFileEntry& e = ownFile(file);
    // Only Program is told apart here, so a Network entry also gets the working directory.
    return e.dir == OwnDir::Program ? programFile(e.name) : workingFile(e.name);
}

int ownFileOpen(OwnFile file, const std::string& path, int how, OsFd& fd)
{
    const OwnFileEntry& e = ownFile(file);
    // The entry's followOwnLink adds OS_OPEN_FOLLOW to the caller's flags, and the entry's mode
    // goes with the open.
    return os_fileOpen(path.c_str(), how | (e.followOwnLink ? OS_OPEN_FOLLOW : 0), e.mode, fd);
}

bool file_trusted(const std::string& path, const char* what)
{
    os_pathCheck check;
    // The path goes through log_foreign before any log line carries it, so control bytes in a name
    // cannot end or forge a line.
    const std::string shown = log_foreign(path);
    // A nonzero error from the check refuses the file before any outcome is looked at.
    if (int err = os_pathWeakness(path, check); err != 0) {
        log_write(LOG_ERROR, "%s %s refused: its path cannot be checked errno=%d", what, shown.c_str(), err);
        return false;
    }
    const std::string where = log_foreign(check.where);
    switch (check.weakness) {
    case OS_PATH_FOREIGN:
        log_write(LOG_ERROR, "%s %s refused: %s belongs to user %ld, neither this user nor root", what,
                  shown.c_str(), where.c_str(), check.owner);
        return false;
    case OS_PATH_WRITABLE:
        log_write(LOG_ERROR, "%s %s refused: %s is writable by other users (its owner is user %ld)", what,
                  shown.c_str(), where.c_str(), check.owner);
        return false;
    // Any outcome other than these two passes.
    default:
        return true;
    }
}

bool file_refused(const std::string& path, const char* what)
{
    os_fileInfo info;
    // When os_pathInfo fails, the path is not refused and file_trusted never runs, so its refusal
    // lines are logged only for a path that exists.
    return os_pathInfo(path.c_str(), false, info) == 0 && !file_trusted(path, what);
}

}  // namespace qzr
