// The connect-script interpreter.
//
// What must always hold: a register index is checked before it is used; the
// list is never changed; every failure ends the run at once and is returned
// to the dialer, which owns hang-up and retries.
#include "links/script.h"

#include <cstdint>
#include <cstdlib>

#include "foundation/activity.h"
#include "foundation/log.h"
#include "foundation/runtime.h"
#include "foundation/status.h"
#include "links/modem.h"
#include "links/port.h"

namespace qzr {

namespace {

// Registers 0 to 9 hold the loop counters of setreg and retry. A node naming a higher register
// ends the run with STS_SCRIPT_FAILED before the register is touched.
constexpr int REGISTER_COUNT = 10;

// The node's address serves as its label in the listing and in the jmp trace, so a jump target can
// be matched to the node it names.
const void* id(const ScriptNode* node)
{
    return static_cast<const void*>(node);
}

// The node after the jump target `last` (null when the list ends there).
const ScriptNode* after(const ScriptNode* last)
{
    return last ? last->next : nullptr;
}

// The listing written with the debug trace.
void listScript(const ScriptNode* head)
{
    // Each line gives a node's label, its operation and operands, then its next and last labels.
    // Together these show the list's order and where every wait, retry and jmp would jump.
    log_write(LOG_INFO, "Script");
    for (const ScriptNode* n = head; n; n = n->next) {
        log_append("%p : ", id(n));
        switch (n->op) {
        case OP_ID: log_append("id %s       ", log_foreign(n->string).c_str()); break;
        case OP_TRANSMIT: log_append("transmit %s ", log_foreign(n->string).c_str()); break;
        case OP_TRANSMIT_ADDRESS: log_append("transmit address field "); break;
        case OP_WAIT: log_append("wait %d seconds for %s ", n->count, log_foreign(n->string).c_str()); break;
        case OP_DELAY: log_append("delay %d       ", n->count); break;
        case OP_RETRY: log_append("retry (Reg%d--) ", n->reg); break;
        case OP_RETURN: log_append("return %d      ", n->count); break;
        case OP_SETREG: log_append("setreg Reg%d = %d      ", n->reg, n->count); break;
        case OP_JMP: log_append("jmp "); break;
        default: log_append("Invalid script error() operation=%d\n", n->op); break;
        }
        log_append("next=%p last=%p\n", id(n->next), id(n->last));
    }
}

int transmit(const std::string& text)
{
    // Returns serial_write's status: 0; 1003 when a stop came before the first byte; 1053 when not
    // all was written. The caller passes any of these straight back to the dialer.
    return serial_write(text.data(), text.size(), g_linkTimeouts.modemWrite);
}

}  // namespace

int script_execute(NetworkDef* net, const ScriptNode* head)
{
    if (runtime_debugTrace()) listScript(head);
    // The activity state is set even when the list is empty, and an empty list counts as success.
    activity_setState(ACT_SCRIPT);
    if (!head) return STS_OK;

    std::uint8_t regs[REGISTER_COUNT] = {};
    // Without a network there is no connection. A transmit-address node then sends an empty
    // string.
    const ConnectionDef* cnx = net ? net->curCnx : nullptr;
    const ScriptNode* node = head;
    while (node) {
        // The successor is read before the operation runs. This lets wait, retry and jmp replace
        // it with the node after their target.
        const ScriptNode* next = node->next;
        switch (node->op) {
        case OP_ID:
            if (runtime_detailedMessages()) log_write(LOG_INFO, "Executing script %s", log_foreign(node->string).c_str());
            break;
        case OP_TRANSMIT: {
            if (runtime_debugTrace()) log_write(LOG_INFO, "script transmit \"%s\"", log_foreign(node->string).c_str());
            int sts = transmit(node->string);
            if (sts != STS_OK) return sts;
            break;
        }
        case OP_TRANSMIT_ADDRESS: {
            const std::string address = (cnx && cnx->address) ? *cnx->address : std::string();
            if (runtime_debugTrace())
                log_write(LOG_INFO, "script transmit address (\"%s\")",
                          (cnx && cnx->address) ? log_foreign(address).c_str() : "<empty>");
            int sts = transmit(address);
            if (sts != STS_OK) return sts;
            break;
        }
        case OP_WAIT: {
            if (runtime_debugTrace())
                log_write(LOG_INFO, "script wait %d seconds for \"%s\"", node->count,
                          log_foreign(node->string).c_str());
            int sts = net_waitfor(node->string.c_str(), node->count);
            // A wait's time-out is not a failure. The run goes on past node->last, or ends the
            // list when last is null, and a list that ends that way halts as failed.
            if (sts == STS_TIMEOUT) {
                if (runtime_debugTrace()) log_write(LOG_INFO, "script timeout");
                next = after(node->last);
            } else if (sts != STS_OK) {
                if (runtime_debugTrace()) log_write(LOG_INFO, "script other error sts=%d", sts);
                return sts;
            }
            break;
        }
        case OP_DELAY:
            if (runtime_debugTrace()) log_write(LOG_INFO, "script delay %d", node->count);
            waitSeconds(node->count);
            break;
        case OP_RETRY: {
            if (node->reg >= REGISTER_COUNT) {
                log_write(LOG_ERROR, "script error too many imbricated blocs");
                return STS_SCRIPT_FAILED;
            }
            std::uint8_t& r = regs[node->reg];
            if (runtime_debugTrace()) log_write(LOG_INFO, "script retry reg%d=%d", node->reg, r);
            // The decrement is modulo 256. Example: setreg 3 stores 4. The first three retries
            // leave 3, 2 and 1 and go on to the next node; the fourth reaches 0 and jumps past
            // last.
            r = static_cast<std::uint8_t>(r - 1);
            if (r == 0) next = after(node->last);
            break;
        }
        case OP_RETURN:
            if (runtime_detailedMessages()) log_write(LOG_INFO, "script returns %d", node->count);
            // A return of 0 is the only success a script can report. Any other count fails the
            // run.
            if (node->count == 0) {
                if (runtime_detailedMessages()) log_write(LOG_INFO, "script successful");
                return STS_OK;
            }
            if (runtime_detailedMessages()) log_write(LOG_INFO, "script *NOT* successful");
            return STS_SCRIPT_FAILED;
        case OP_SETREG:
            if (runtime_debugTrace()) log_write(LOG_INFO, "script set Reg%d = %d", node->reg, node->count);
            // A loop of 1 to 254 passes; the register holds one more.
            if (node->reg >= REGISTER_COUNT || node->count < 1 || node->count > 254) {
                log_write(LOG_ERROR, "script error too many imbricated blocs");
                return STS_SCRIPT_FAILED;
            }
            // The +1 is why 254 is the upper limit: 254 + 1 = 255, the largest value a uint8_t
            // holds, so the stored count never wraps.
            regs[node->reg] = static_cast<std::uint8_t>(node->count + 1);
            break;
        case OP_JMP:
            if (runtime_debugTrace()) log_write(LOG_INFO, "script jmp %p", id(node->last));
            // The jump is unconditional. A null target ends the list, which then halts as failed.
            next = after(node->last);
            break;
        default:
            log_write(LOG_ERROR, "Invalid script error() operation=%d", node->op);
            log_flush();
            // An unknown operation ends the whole program with exit status 3, not just this run.
            // The log is flushed first so that its message is kept.
            std::exit(3);
        }
        node = next;
    }
    if (runtime_debugTrace()) log_write(LOG_INFO, "script halted");
    // Running off the end of the list without a return counts as a failure.
    return STS_SCRIPT_FAILED;
}

}  // namespace qzr
