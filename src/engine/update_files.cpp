// The update files' paths and the update check handed to the worker.
#include "engine/update_files.h"

#include "foundation/log.h"
#include "foundation/own_files.h"
#include "foundation/runtime.h"
#include "os/os_file.h"

namespace qzr {

// Each path stays empty until update_formPaths fills it, so it has to run before
// update_installationLocked reads installLockPath.
std::string updateLockPath;
std::string installLockPath;
std::string installStatusPath;
std::string restartScriptPath;

void (*update_checkHook)(int force) = nullptr;
void (*update_statusHook)() = nullptr;

void update_formPaths()
{
    updateLockPath = ownFilePath(OwnFile::UpdateLock);
    installLockPath = programFile("qzrinstall.lck");
    installStatusPath = programFile("qzrinstall.dat");
    restartScriptPath = ownFilePath(OwnFile::RestartScript);
}

bool update_installationLocked()
{
    // Stays true for the rest of the process, so a foreign lock is logged at most once per run.
    static bool foreignTold = false;
    os_fileInfo info;
    // Any failure to read the lock's details counts as no lock.
    if (os_pathInfo(installLockPath.c_str(), false, info) != 0) return false;
    // Owner 0 is root.
    if (info.ownedByUs || info.owner == 0) return true;
    if (!foreignTold)
        log_write(LOG_ERROR, "UPDATE: Installation lock %s ignored: it belongs to user %ld, neither this user nor root",
                  installLockPath.c_str(), info.owner);
    foreignTold = true;
    return false;
}
}  // namespace qzr
