// The driver's own files: those it writes (one table: where each lives, the
// mode it is made with, whether a link at its name is followed) and the rule
// for those it reads to act (settings, keys, records), which it takes only
// when no user but its own or root could have placed or changed them.
//
// A new file the driver writes takes a row in OWN_FILES and one in the
// README's table of the files written (a test keeps the two in step), and
// its writer opens it with ownFileOpen.
#pragma once

#include <string>

#include "os/os_fd.h"

namespace qzr {

// The files the driver writes.
enum class OwnFile : int {
    Log,            // the log (its name from qzr.ini, else qzr.log)
    Response,       // a response, in its network's directory
    Statistics,     // qzrstat.dat
    Activity,       // activity.dat
    KeyStore,       // the offices' API keys
    ClaimRecords,   // the directory of the claims' records
    ClaimRecord,    // a claim's record (its state, and its answer once kept)
    UpdateLock,     // qzrupdate.lck
    RestartScript,  // $qzrrestart.sh
};

// Where a file of the table lives.
enum class OwnDir : int {
    Working,   // the working directory (CurDir)
    Program,   // the program directory (ExeDir)
    Network,   // a network's directory, under the working directory
};

struct OwnFileEntry {
    OwnFile file;
    const char* name;   // its name, or a pattern of names ("RSP.*")
    OwnDir dir;
    unsigned mode;      // the mode it is made with, whatever the umask
    bool followOwnLink; // a link at its name of the driver's user or root is followed
};

// No access for other users: the log and the responses are read by the
// practice software through their group, the rest is the driver's alone.
inline constexpr OwnFileEntry OWN_FILES[] = {
    {OwnFile::Log, "qzr.log", OwnDir::Working, 0640, true},
    {OwnFile::Response, "RSP.*", OwnDir::Network, 0640, false},
    {OwnFile::Statistics, "qzrstat.dat", OwnDir::Program, 0600, false},
    {OwnFile::Activity, "activity.dat", OwnDir::Working, 0600, false},
    {OwnFile::KeyStore, "qzrappk.dat", OwnDir::Working, 0600, false},
    {OwnFile::ClaimRecords, "qzrclaims", OwnDir::Program, 0700, false},
    {OwnFile::ClaimRecord, "qzrclaims/*", OwnDir::Program, 0600, false},
    {OwnFile::UpdateLock, "qzrupdate.lck", OwnDir::Program, 0600, false},
    {OwnFile::RestartScript, "$qzrrestart.sh", OwnDir::Program, 0700, false},
};

// The entry of `file`.
constexpr const OwnFileEntry& ownFile(OwnFile file)
{
    for (const OwnFileEntry& e : OWN_FILES)
        if (e.file == file) return e;
    return OWN_FILES[0];
}

// The path of `name` in the program directory (a bare name when the
// program directory is not known).
std::string programFile(const std::string& name);
// The same in the working directory.
std::string workingFile(const std::string& name);

// The path of a file of the table that has one name (not the log, a
// response nor a claim record): its name in its directory.
std::string ownFilePath(OwnFile file);

// Opens `path`, a file of kind `file`, as `how` (OS_OPEN_ flags) says, with
// the mode and link rule of its entry; the directories on its way are
// judged as os_fileOpen judges them. Returns 0 with the descriptor in `fd`,
// or the error number.
int ownFileOpen(OwnFile file, const std::string& path, int how, OsFd& fd);

// Whether `path` (a file the driver reads to act on, or is about to write
// where another user might change it) could only have been put there or
// changed by the driver's own user or root: the file, every directory on
// its way and every link, as written and as they land, belong to that user
// or root and are writable by no one else (a sticky directory may be).
// When another user could have, logs at LOG_ERROR "<what> <path> refused:"
// and why, naming the name found and its owner, and returns false. A
// missing file passes.
bool file_trusted(const std::string& path, const char* what);

// Whether a file the driver would read to act on is at `path` and fails
// file_trusted (logged as it says): then it must not be used. A missing
// file is not refused (there is nothing to use).
bool file_refused(const std::string& path, const char* what);

}  // namespace qzr
