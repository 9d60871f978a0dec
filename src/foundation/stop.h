// Stopping: how a Cancel, a Close and the service's stop reach the worker,
// and how every wait and every write asks whether to go on.
//
// There are two requests. A stop of the call (the menu's Cancel, SIGUSR1)
// ends the current call, which answers 1003, and the worker goes on. A stop
// of the run (the window's Close, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM,
// the service's stop) ends the current call and then the worker. Both wake
// a timed wait. Between calls the worker drops a Cancel: it had nothing to
// end, and must not end the next call or wait.
//
// What must always hold: every wait ends at a stop, and nothing is written
// on a link once one is requested (the bytes that hang a line up excepted);
// a stop of the run is never dropped. The requests are kept here and
// nowhere else; the functions only store and load lock-free atomics: a
// signal handler and any thread may call them.
#pragma once

namespace qzr {

// Stops the current call and wakes a timed wait (a Cancel).
void stop_call();

// Stops the current call and the run, and wakes a timed wait (a Close).
void stop_run();

// Forgets a stop of the call that came while no call ran; a stop of the run
// is kept.
void stop_dropCancel();

// Whether a stop (of the call or of the run) is requested.
[[nodiscard]] bool stop_requested();

// Whether a stop of the run is requested: the worker ends once its call is
// over.
[[nodiscard]] bool stop_runRequested();

// Stops the run for good, after a failure that starting the driver again
// cannot mend (a claim sent that cannot be marked served, an answer that
// cannot be kept): the worker ends once its call is over, with exit status
// 2, on which the service manager does not start it again (it would send
// the claim again). The call itself goes on to its end.
void stop_forGood();

// Whether the run was stopped for good.
[[nodiscard]] bool stop_forGoodRequested();

// Wakes a timed wait: it ends early (its timer ran out, or a wake-up came).
void stop_wake();

// Arms a timed wait: a wake-up that came before it does not end it.
void stop_clearWake();

// Whether a timed wait was woken since it was armed.
[[nodiscard]] bool stop_woken();

// The requests one by one, for a test that stages a state (a stop of the
// call without its wake-up, say) and for a new run in the same process.
enum class StopFlag { Call, Run, ForGood, Wake };
void stop_set(StopFlag flag, bool on);
// Forgets every request and wake-up.
void stop_reset();

}  // namespace qzr
