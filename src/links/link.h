// The link of a network's connection, whatever its type: opened, readied
// for the next request when it was kept, ended and closed.
//
// A call goes: net_connect, net_dial (links/modem.h), the dialog,
// net_hangup, and net_disconnect when the port is to be released. Only one
// port is open at a time (links/port.h). The network's run-time flags
// follow the link: `portOpen` (net_connect / net_disconnect), `linkUp` (the
// dialogs / net_hangup), `dialed` (links/modem.h).
#pragma once

#include "config/config.h"

namespace qzr {

// Opens the port of `net->curCnx` as its type opens one (links/link_ops.h;
// nothing for http). Returns 0 or the status of the open (1051, 1052); sets
// `portOpen` on success.
[[nodiscard]] int net_connect(NetworkDef* net);

// Ends the dialog (the type's end, the Common Protocol's EOT, while the link
// is up) and hangs the modem up by the network's disconnect method, also
// after a stop. Returns 0, or 1001 when the modem never answered the hang-up
// (or for method hard, without a connection, or on a lost line, where
// nothing is sent). The flags are cleared whatever happens.
int net_hangup(NetworkDef* net);

// Readies a port kept open from an earlier call for the next request: what
// waits on it is no answer to this request and is discarded (the type's
// discard, links/link_ops.h; the count is logged). A line found lost, or a
// connection the host has closed, is hung up without a byte and closed, so
// that net_connect opens it anew (`portOpen` then says so).
void net_reuse(NetworkDef* net);

// Closes the port or socket of the network's connection (also what a failed
// open left behind; nothing for a type that opens none) and clears
// `portOpen`.
void net_disconnect(NetworkDef* net);

}  // namespace qzr
