// The stop requests and the wake-up of a timed wait.
#include "foundation/stop.h"

#include <atomic>

namespace qzr {

namespace {

std::atomic<bool> stopRequested{false};       // ends the current call (1003)
std::atomic<bool> terminateRequested{false};  // ends the main loop
std::atomic<bool> stopForGood{false};         // with terminateRequested: exit status 2
std::atomic<bool> wakeFlag{false};            // ends a timed wait early

static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the flags");

std::atomic<bool>& flagOf(StopFlag flag)
{
    switch (flag) {
    case StopFlag::Call: return stopRequested;
    case StopFlag::Run: return terminateRequested;
    case StopFlag::ForGood: return stopForGood;
    case StopFlag::Wake: break;
    }
    return wakeFlag;
}

}  // namespace

void stop_call()
{
    stopRequested = true;
    wakeFlag = true;
}

void stop_run()
{
    stopRequested = true;
    terminateRequested = true;
    wakeFlag = true;
}

void stop_dropCancel()
{
    if (!terminateRequested) stopRequested = false;
}

bool stop_requested()
{
    return stopRequested;
}

bool stop_runRequested()
{
    return terminateRequested;
}

void stop_forGood()
{
    stopForGood = true;
    terminateRequested = true;
}

bool stop_forGoodRequested()
{
    return stopForGood;
}

void stop_wake()
{
    wakeFlag = true;
}

void stop_clearWake()
{
    wakeFlag = false;
}

bool stop_woken()
{
    return wakeFlag;
}

void stop_set(StopFlag flag, bool on)
{
    flagOf(flag) = on;
}

void stop_reset()
{
    stopRequested = false;
    terminateRequested = false;
    stopForGood = false;
    wakeFlag = false;
}

}  // namespace qzr
