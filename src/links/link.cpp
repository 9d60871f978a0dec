// The link of a network's connection, whatever its type: opened, readied
// for the next request when kept, ended and closed. What differs between
// the types is read from their record (links/link_ops.h); the modem's own
// steps are in links/modem.cpp.
#include "links/link.h"

#include "foundation/activity.h"
#include "foundation/log.h"
#include "foundation/runtime.h"
#include "foundation/status.h"
#include "links/link_ops.h"
#include "links/modem.h"
#include "links/port.h"

namespace qzr {

int net_connect(NetworkDef* net)
{
    if (!net) return STS_PORT_OPEN_ERROR;
    const ConnectionDef* cnx = net->curCnx;
    const LinkOps& link = link_opsOf(cnx);
    activity_setState(ACT_OPEN_PORT);
    if (cnx) link.announceOpen(*cnx);
    if (!link.openPort) {
        net->portOpen = true;
        return STS_OK;
    }
    if (net->portOpen) return STS_OK;
    int sts = link.openPort(cnx);
    if (sts == STS_OK) {
        // What the ring holds came before this port was opened.
        port_clearRxRing();
        net->portOpen = true;
        return STS_OK;
    }
    if (runtime_detailedMessages()) log_write(LOG_ERROR, "Error open status %d", sts);
    return sts;
}

int net_hangup(NetworkDef* net)
{
    if (!net || !net->curCnx) return STS_ERROR;
    const ConnectionDef* cnx = net->curCnx;
    bool eotSent = false;
    // Nothing can be sent on a lost line: the flags are cleared, the port is
    // left to net_disconnect.
    if (net->linkUp) {
        if (void (*endDialog)() = link_opsOf(cnx).endDialog; endDialog && !net->simulation && !port_lineLost()) {
            endDialog();
            eotSent = true;
        }
        net->linkUp = false;
    }
    port_clearRxRing();
    return modem_hangup(net, eotSent);
}

void net_reuse(NetworkDef* net)
{
    if (!net || !net->portOpen || !net->curCnx) return;
    const ConnectionDef* cnx = net->curCnx;
    const LinkOps& link = link_opsOf(cnx);
    if (!link.discard) return;
    long stale = link.discard();
    if (stale > 0) log_write(LOG_PROT, "Discarded %ld bytes received after the last answer", stale);
    if (stale != PORT_LINE_LOST) return;
    log_write(LOG_INFO, "Line lost on port %s, it is opened anew",
             log_foreign(ini_text(cnx->*link.portName)).c_str());
    (void)net_hangup(net);
    net_disconnect(net);
}

void net_disconnect(NetworkDef* net)
{
    if (!net) return;
    const ConnectionDef* cnx = net->curCnx;
    if (!cnx) {
        net->portOpen = false;
        return;
    }
    const LinkOps& link = link_opsOf(cnx);
    activity_setState(ACT_DISCONNECT);
    if (!link.openPort) {
        net->portOpen = false;
        return;
    }
    activity_update();
    port_close();
    log_write(LOG_INFO, "Disconnect port %s ", log_foreign(ini_text(cnx->*link.portName)).c_str());
    net->portOpen = false;
}

}  // namespace qzr
