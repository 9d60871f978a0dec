// Peers for the link tests: pty and loopback hosts played on threads.
#include "links/link_peers.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "foundation/activity.h"
#include "foundation/log.h"
#include "foundation/runtime.h"
#include "foundation/stop.h"
#include "links/msg_pump.h"
#include "links/port.h"
#include "os/os_serial.h"
#include "os/os_signal.h"
#include "os/os_tcp.h"
#include "os/os_wait.h"

namespace qzr::test {

// Reads one byte from fd_ without blocking, polling for input between tries until the deadline.
// Each byte read is also appended to transcript_ under mutex_, because transcript() may read it
// from another thread. Any result from os_readSome other than one byte or OS_IO_AGAIN, such as end
// of file or an error, returns false at once.
bool PeerIo::readByte(unsigned char& c, int timeoutMs)
{
    // The deadline is fixed once, so every poll round shares the one budget: with 50 ms and two
    // wake-ups without data, the call still returns within about 50 ms.
    std::int64_t deadline = os_monotonicMs() + timeoutMs;
    for (;;) {
        long n = os_readSome(fd_, &c, 1);
        if (n == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            transcript_.push_back(static_cast<char>(c));
            return true;
        }
        if (n != OS_IO_AGAIN) return false;
        int left = os_msUntil(deadline);
        // No time left means the deadline has passed, so the call reports a time-out.
        if (left == 0) return false;
        os_pollItem item{fd_, OS_POLL_IN, 0};
        // The poll result is not checked: the loop simply tries the read again, and the next
        // os_msUntil ends it once the deadline is reached.
        os_poll(&item, 1, left);
    }
}

// Collects bytes until the last bytes equal terminator, which is kept in the result. On a time-out
// or read failure it returns whatever arrived, so "OK\r\n" with terminator "\r\n" returns after
// four bytes, while "OK" alone comes back short when time runs out. An empty terminator matches
// after the first byte.
std::string PeerIo::readUntil(const std::string& terminator, int timeoutMs)
{
    std::int64_t deadline = os_monotonicMs() + timeoutMs;
    std::string got;
    unsigned char c;
    while (readByte(c, os_msUntil(deadline))) {
        got.push_back(static_cast<char>(c));
        if (got.size() >= terminator.size() &&
            got.compare(got.size() - terminator.size(), terminator.size(), terminator) == 0)
            break;
    }
    return got;
}

// Returns up to n bytes, or fewer if the shared deadline runs out first. With n of zero the size
// check ends the loop before any read.
std::string PeerIo::readN(std::size_t n, int timeoutMs)
{
    std::int64_t deadline = os_monotonicMs() + timeoutMs;
    std::string got;
    unsigned char c;
    while (got.size() < n && readByte(c, os_msUntil(deadline))) got.push_back(static_cast<char>(c));
    return got;
}

// quietMs limits each single byte, not the whole call, so a peer that keeps sending keeps this
// reading; it returns only after quietMs of silence.
std::string PeerIo::drain(int quietMs)
{
    std::string got;
    unsigned char c;
    while (readByte(c, quietMs)) got.push_back(static_cast<char>(c));
    return got;
}

// Writes until every byte is out, going round again after partial writes. A write error, or 5 s
// without the descriptor becoming writable, ends the loop silently, so callers cannot tell that
// bytes were dropped.
void PeerIo::send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        long n = os_writeSome(fd_, bytes.data() + done, bytes.size() - done, false);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n != OS_IO_AGAIN) return;
        os_pollItem item{fd_, OS_POLL_OUT, 0};
        if (os_poll(&item, 1, 5000) <= 0) return;
    }
}

// Returns a copy under the lock because the peer thread may still be appending.
std::string PeerIo::transcript() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transcript_;
}

// Opens a pseudo-terminal pair: io talks on the master, and slavePath_ is the device the code
// under test opens. A failed open is recorded as a non-fatal test failure, since a constructor
// cannot use ASSERT.
PtyPeer::PtyPeer()
{
    char name[128];
    if (os_ptyOpen(&master_, &slave_, name, sizeof name) != 0) {
        ADD_FAILURE() << "openpty failed";
        return;
    }
    slavePath_ = name;
    io.setFd(master_);
}

// Joins first so the scenario thread never touches a descriptor after it is closed.
PtyPeer::~PtyPeer()
{
    join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void PtyPeer::linkInto(const std::string& dir, const std::string& name)
{
    std::filesystem::create_directories(dir + "/devices");
    // create_symlink throws if the link already exists, so each name can be linked once per
    // directory.
    std::filesystem::create_symlink(slavePath_, dir + "/devices/" + name);
}

void PtyPeer::start(std::function<void(PeerIo&)> scenario)
{
    // Because assigning to a joinable std::thread calls std::terminate, join must run before start
    // is called again.
    thread_ = std::thread([this, scenario] { scenario(io); });
}

void PtyPeer::join()
{
    if (thread_.joinable()) thread_.join();
}

// Joins before closing so the scenario is finished. Afterwards io's descriptor is -1, so later
// reads and writes through io fail instead of using a stale number.
void PtyPeer::closeMaster()
{
    join();
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    io.setFd(-1);
}

TcpPeer::TcpPeer()
{
    // port_ receives the port the listener was bound to, for the code under test to connect to.
    listen_ = os_tcpListenLoopback(&port_);
    if (listen_ < 0) ADD_FAILURE() << "cannot listen on loopback";
}

TcpPeer::~TcpPeer()
{
    join();
    if (conn_ >= 0) ::close(conn_);
    closeListener();
}

void TcpPeer::closeConnection()
{
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
}

void TcpPeer::closeListener()
{
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
}

// Accept runs on the peer thread, so the test thread is free to connect. If no client arrives
// within 5 s the scenario never runs and io keeps no descriptor.
void TcpPeer::start(std::function<void(PeerIo&)> scenario)
{
    thread_ = std::thread([this, scenario] {
        conn_ = os_tcpAccept(listen_, 5000);
        if (conn_ < 0) return;
        io.setFd(conn_);
        scenario(io);
    });
}

void TcpPeer::join()
{
    if (thread_.joinable()) thread_.join();
}

// Points both working directories at the temporary directory, resets stop flags and trace
// settings, and logs to qzr.log there. Link time-outs are cut to one or two, so a failing wait in
// a test ends quickly.
void LinkTest::SetUp()
{
    CurDir = dir.path().string();
    ExeDir = dir.path().string();
    stop_reset();
    runtime_setDetailedMessages(false);
    runtime_setDebugTrace(false);
    log_resetScreen();
    ASSERT_EQ(log_open(dir.file("qzr.log").c_str(), false), 0);
    g_linkTimeouts = LinkTimeouts{};
    g_linkTimeouts.protocolWrite = 1;
    g_linkTimeouts.responseByte = 1;
    g_linkTimeouts.lrcByte = 1;
    g_linkTimeouts.errorPause = 1;
    g_linkTimeouts.modemResetWrite = 1;
    g_linkTimeouts.modemWrite = 1;
    g_linkTimeouts.modemReply = 1;
    g_linkTimeouts.modemPause = 1;
    g_linkTimeouts.waitforRead = 1;
    g_linkTimeouts.tcpConnect = 2;
    // Tests edit the fixture's general settings through Genparam; TearDown points it back at
    // genparamRecord.
    Genparam = &general;
    port_clearRxRing();
}

// Undoes SetUp and the side effects tests leave behind: port, receive ring, log, activity, window
// procedure, signal handlers and queued events.
void LinkTest::TearDown()
{
    port_close();
    port_clearRxRing();
    log_close();
    activity_reset();
    pump_setWindowProc(nullptr);
    os_signalRestore();
    unsigned char sink[64];
    // Takes queued events 64 bytes at a time until none remain, so the next test starts with an
    // empty queue.
    while (os_eventTake(sink, sizeof sink) > 0) {
    }
    stop_reset();
    runtime_setDetailedMessages(false);
    runtime_setDebugTrace(false);
    g_linkTimeouts = LinkTimeouts{};
    Genparam = &genparamRecord;
}

std::string LinkTest::logText()
{
    // Flushes first so lines written just before the call are in the file being read.
    log_flush();
    return dir.read("qzr.log");
}

// A COM1 line at 9600-8N1 with a two-second connection time-out; the tests' log checks expect
// these values.
ConnectionDef LinkTest::serialCnx(int mode) const
{
    ConnectionDef c;
    c.comdev = "COM1";
    c.speed = 9600;
    c.dataBit = 8;
    c.stopBits = 1;
    c.parity = PARITY_NONE;
    c.connectionMode = mode;
    c.connectionTimeout = 2;
    return c;
}

// The same connection serves as primary and current one, with both delays at 1.
NetworkDef LinkTest::networkOf(ConnectionDef* cnx, const char* name) const
{
    NetworkDef n;
    n.networkName = name;
    n.primary = cnx;
    n.curCnx = cnx;
    n.maxEnqDelay = 1;
    n.maxProcessingDelay = 1;
    return n;
}

// Runs action on its own thread after delayMs. The destructor joins, so a block holding a Later
// cannot end before the action has run.
Later::Later(int delayMs, std::function<void()> action)
    : thread_([delayMs, action] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          action();
      })
{
}

Later::~Later()
{
    if (thread_.joinable()) thread_.join();
}

}  // namespace qzr::test
