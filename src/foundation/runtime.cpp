// Run-time flags and the window-less message box.
#include "foundation/runtime.h"

#include <atomic>

#include "foundation/log.h"

namespace qzr {

namespace {

std::atomic<bool> g_detailedMessages{false};  // detailed traces in the log
std::atomic<bool> debugTrace{false};          // debug traces (-d)

static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler toggles a flag");

}  // namespace

MainWindow* hMainWnd = nullptr;
std::string CurDir;
std::string ExeDir;

void showMessageBox(const char* title, const char* text, unsigned style)
{
    if (hMainWnd) {
        hMainWnd->messageBox(title, text, style);
        return;
    }
    // An information (the usage text) is what was asked for: standard
    // output; a warning or an error goes to standard error.
    const std::string line = std::string(title) + ": " + text;
    if (style == MB_STYLE_INFORMATION)
        log_toStdout(line);
    else
        log_toStderr(line, style == MB_STYLE_WARNING ? LOG_STDERR_WARNING : LOG_STDERR_ERROR);
}

bool runtime_detailedMessages()
{
    return g_detailedMessages;
}

void runtime_setDetailedMessages(bool on)
{
    g_detailedMessages = on;
}

void runtime_toggleDetailedMessages()
{
    g_detailedMessages = !g_detailedMessages;
}

bool runtime_debugTrace()
{
    return debugTrace;
}

void runtime_setDebugTrace(bool on)
{
    debugTrace = on;
}

void (*trayFrameHook)(int frame) = nullptr;

void animateTrayIcon(int frame)
{
    if (hMainWnd) hMainWnd->animate(frame);
    if (trayFrameHook) trayFrameHook(frame);
}

}  // namespace qzr
