// Dialing a Hayes modem and the connect script, waiting for a text on the
// link, and hanging the modem up by the network's method.
//
// A call goes: net_connect, net_dial, the dialog, net_hangup, and
// net_disconnect when the port is to be released (links/link.h). `dialed`
// follows the modem: set by net_dial once the modem accepted its
// initialisation, cleared by its hang-up. Modem strings are sent whole; an
// unset one sends only "\r\n".
#pragma once

#include <cstddef>

#include "config/config.h"

namespace qzr {

// The first 127 non-NUL bytes received during one net_waitfor.
constexpr std::size_t MODEM_REPLY_SIZE = 128;
extern char modemReply[MODEM_REPLY_SIZE];

// Resets, initialises and dials the modem of a dial-up connection, then runs
// the connection's connect script. What the receive ring holds is cleared
// before a dial-up's reset; on a direct line it is left as it is: it holds
// what the discard of a kept port kept there (the host's standing
// invitation). Returns 0, a write or wait status (1003
// at once when a stop ends a reset try), 1021 when CONNECT does not come in
// time, a modem result status, or the script's status.
[[nodiscard]] int net_dial(NetworkDef* net);

// Reads until `text` has been received, for at most the time of `seconds`
// + 1 one-second reads of a silent line, whatever bytes arrive meanwhile
// (noise, a host that repeats itself). Returns 0; 1002 (time-out); 1003
// (stop requested: the wait ends within a round of 500 ms from its start or
// from the request, however busy the line); or the status of a modem result
// seen in the bytes (1022 to 1027). An empty text is seen at once.
[[nodiscard]] int net_waitfor(const char* text, int seconds);

// The modem's part of a hang-up (net_hangup, links/link.h), once the
// dialog has ended (`eotSent`: its EOT went out): for a dialed network, the
// disconnect method's steps. Returns 0 (also when nothing was dialed), or
// 1001 when the modem never answered the hang-up (or for method hard, or on
// a lost line, where nothing is sent). Clears `dialed`.
int modem_hangup(NetworkDef* net, bool eotSent);

}  // namespace qzr
