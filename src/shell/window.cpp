// The window procedure, the title and the window without a terminal.
#include "shell/window.h"

#include <cstdio>

#include "config/config.h"
#include "engine/cmdline.h"
#include "engine/nettest.h"
#include "engine/process.h"
#include "foundation/log.h"
#include "foundation/runtime.h"
#include "links/msg_pump.h"
#include "redirect/ini_switch_table.h"
#include "shell/status_window.h"
#include "shell/update.h"

namespace qzr {

// Prefix of every title built by window_formTitle, which adds one blank and the last part of the
// path.
const char* const windowTitleResource = "ZAVI Quarzel";
const char* const helpErrorText = "Unable to activate help";

// Only closeWindow sets g_closeRequested; g_detailedMark is refreshed from the runtime each time
// the detailed-messages item is chosen.
std::string g_windowTitle;
bool g_closeRequested = false;
bool g_detailedMark = false;

namespace {

// Style given to the box shown when any help item is chosen.
constexpr unsigned MB_ICONSTOP = 16;

void closeWindow()
{
    // The flag is set before the close message goes to the default procedure, so whatever that
    // procedure reaches already sees the close as requested.
    g_closeRequested = true;
    pump_defaultWindowProc(MSG_CLOSE);
}

}  // namespace

// Keeps what follows the last '/': "/opt/run/site" gives the resource, a blank and "site". With no
// '/' the whole string is used, and a trailing '/' leaves an empty last part, so the title ends in
// a blank.
std::string window_formTitle(const std::string& startDir)
{
    std::size_t slash = startDir.rfind('/');
    std::string last = slash == std::string::npos ? startDir : startDir.substr(slash + 1);
    return std::string(windowTitleResource) + " " + last;
}

std::string window_aboutText()
{
    // With no Genparam or no version, the ini line ends empty.
    std::string ini = Genparam && Genparam->version ? *Genparam->version : "";
    return std::string("ZAVI\n") + "Quarzel QZR version " + qzr_version + "\n" + "Ini file version      " + ini +
           "\n" + "Redirection version   " + g_version;
}

void HeadlessWindow::messageBox(const char* title, const char* text, unsigned style)
{
    // Only MB_STYLE_WARNING is logged as a warning; every other style, 0 included, goes out as an
    // error.
    log_toStderr(std::string(title) + ": " + text, style == MB_STYLE_WARNING ? LOG_STDERR_WARNING : LOG_STDERR_ERROR);
}

void HeadlessWindow::postQuit(int)
{
    pump_postQuit();
}

void window_proc(int message)
{
    switch (message) {
    case MSG_CLOSE: closeWindow(); break;
    // SC_CLOSE and IDM_EXIT do nothing while exitDisabled is set; MSG_CLOSE closes in every case.
    case SC_CLOSE:
        if (!exitDisabled) closeWindow();
        break;
    case MSG_TIMER:
        pump_defaultWindowProc(MSG_TIMER);
        statusWindow_idle();
        break;
    case IDM_CANCEL: pump_defaultWindowProc(MSG_CANCEL); break;
    case IDM_EXIT:
        if (!exitDisabled) closeWindow();
        break;
    case IDM_HELP_CONTENTS:
    case IDM_HELP_KEY:
    case IDM_HELP_ON_HELP:
    case IDM_HELP_FINDER:
        // There is no help system to ask: the failure box.
        showMessageBox("QZR", helpErrorText, MB_ICONSTOP);
        break;
    case IDM_ABOUT: showMessageBox("About", window_aboutText().c_str(), 0); break;
    case IDM_TEST_NETWORK1:
    case IDM_TEST_NETWORK2:
    case IDM_TEST_NETWORK3:
        // The item's offset from IDM_TEST_NETWORK1 plus one, so the first item passes 1.
        testNetworkMenu(message - IDM_TEST_NETWORK1 + 1);
        break;
    case IDM_DETAILED_MESSAGES:
        pump_defaultWindowProc(MSG_DETAILED_MESSAGES);
        // Read back after the default procedure has handled the message, so the mark follows the
        // runtime's state.
        g_detailedMark = runtime_detailedMessages();
        if (hMainWnd) hMainWnd->repaint();  // an open menu shows the new mark
        break;
    case IDM_CHECK_UPDATES: checkForUpdates(1); break;
    default: break;
    }
}

}  // namespace qzr
