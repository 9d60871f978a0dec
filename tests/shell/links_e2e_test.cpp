// The real driver over serial and dial-up links: a host or a Hayes modem
// played on the master of a pseudo-terminal while the driver opens its slave
// through devices/com1 (and devices/com2). Each run has short time-outs in
// its qzr.ini so that failures end within seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "driver_fixture.h"
#include "links/link_peers.h"
#include "os/os_tcp.h"
#include "os/os_wait.h"
#include "support/in_order.h"
#include "support/proc_stat.h"
#include "support/version_texts.h"

using namespace qzr::test;

namespace {

using Clock = std::chrono::steady_clock;

// What the hosts answer.
const std::string ANSWER = "EOB 000042 PAID 123.45";
const std::string ANSWER2 = "EOB 000043 PAID 67.00";

// Long enough for a driver started under the sanitizers.
constexpr int LONG_MS = 15000;



// The claim as the driver sends it: its first 12 characters replaced by the
// prefix (the default one is "11" + the version digits + "1111").
std::string asSent(const std::string& claimText, const std::string& a01 = defaultPrefix())
{
    return a01 + claimText.substr(12);
}

// One request frame as the host reads it: up to its ETX, then the LRC.
std::string readFrame(PeerIo& io, int timeoutMs = LONG_MS)
{
    std::string f = io.readUntil(ETX, timeoutMs);
    if (f.empty() || f.back() != ETX[0]) return f;
    return f + io.readN(1, 5000);
}

// The log of a run that ended normally ends with "End.".
bool endsWithEnd(const std::string& log)
{
    return log.size() >= 4 && log.compare(log.size() - 4, 4, "End.") == 0;
}

long msBetween(Clock::time_point a, Clock::time_point b)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// A network section: the network's own parameters `netParams` first, then
// its connection on a serial device at 9600-8N1, followed by `more`.
std::string serialSection(const std::string& section, const std::string& netParams, const std::string& comdev,
                          bool dialup, const std::string& more = "")
{
    std::string s = "[" + section + "]\n" + netParams + "comdev = \"" + comdev +
                    "\"\nspeed = 9600\ndataBit = 8\nparity = none\n";
    s += dialup ? "connectionMode = dialup\nphone = \"5551234\"\nconnectionTimeout = 2\ndialRetries = 1\n"
                : "connectionMode = direct\n";
    return s + more;
}

// A direct line to a host that must invite within 2 seconds and answer
// within 5.
std::string directHost(const std::string& netParams = "")
{
    return serialSection("HOST", "maxEnqDelay = 2\nmaxProcessingDelay = 5\n" + netParams, "COM1", false);
}

// A dial-up network on COM1, with `more` connection parameters.
std::string dialupNet(const std::string& more = "")
{
    return serialSection("CDANET", "maxEnqDelay = 5\nmaxProcessingDelay = 5\n", "COM1", true, more);
}

const char* const MODEM_GENERAL = "modemInit = \"AT&F\"\nmodemHangup = \"ATH0\"\n";

// A Hayes modem on the master of a pty: "OK" to the reset, the
// initialisation, "+++" and the hang-up string; to its n-th ATDT the n-th
// dial reply (the last repeats; "" says nothing). After a reply holding
// CONNECT the call is up and `online` plays the far end until it returns;
// the modem then takes commands again. What it hears is kept with its time:
// each command line without its CR LF, "+++" and "<EOT>".
class HayesModem {
public:
    std::vector<std::string> dialReplies = {"\r\nCONNECT 9600\r\n"};
    std::function<void(PeerIo&)> online;

    void run(PeerIo& io)
    {
        std::string line;
        std::size_t dials = 0;
        for (;;) {
            unsigned char c;
            if (!io.readByte(c, 50)) {
                if (done_) break;  // quiet and told to stop
                continue;
            }
            if (c == 0x04 && line.empty()) {
                note("<EOT>");
                continue;
            }
            line.push_back(static_cast<char>(c));
            if (line == "+++") {
                note(line);
                line.clear();
                io.send("OK\r\n");
                continue;
            }
            if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) continue;
            std::string cmd = line.substr(0, line.size() - 2);
            line.clear();
            note(cmd);
            if (cmd.rfind("ATDT", 0) == 0) {
                const std::string& reply = dialReplies[std::min(dials, dialReplies.size() - 1)];
                ++dials;
                io.send(reply);
                if (reply.find("CONNECT") != std::string::npos && online) online(io);
            } else {
                io.send("OK\r\n");
            }
        }
    }
    void stop() { done_ = true; }

    std::vector<std::string> heard() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& h : heard_) out.push_back(h.what);
        return out;
    }
    int count(const std::string& what) const
    {
        auto h = heard();
        return static_cast<int>(std::count(h.begin(), h.end(), what));
    }
    // When `what` was heard for the `n`-th time (from 1); the epoch when not.
    Clock::time_point when(const std::string& what, int n = 1) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& h : heard_)
            if (h.what == what && --n == 0) return h.at;
        return {};
    }

private:
    struct Heard {
        std::string what;
        Clock::time_point at;
    };
    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back({what, Clock::now()});
    }

    mutable std::mutex mutex_;
    std::vector<Heard> heard_;
    std::atomic<bool> done_{false};
};

using Heard = std::vector<std::string>;

// The modem's part of one call that fails at the dial, or ends without a
// dialog: reset, initialisation, dial, hang-up string.
const Heard ONE_CALL = {"ATE0V1", "AT&F", "ATDT5551234", "ATH0"};

// The host's part of a normal exchange: ENQ, the frame, the answer, the ACK.
// Returns the frame it read.
std::string serveOne(PeerIo& io, const std::string& answer)
{
    io.send(ENQ);
    std::string frame = readFrame(io);
    io.send(frameOf(answer));
    io.readN(1, 5000);
    return frame;
}

class LinkRunTest : public DriverTest {
protected:
    void SetUp() override { com1.linkInto(dir.path().string(), "com1"); }
    void TearDown() override
    {
        modem.stop();
        com1.join();
        com2.join();
    }
    // Puts the modem on COM1.
    void startModem()
    {
        com1.start([this](PeerIo& io) { modem.run(io); });
    }
    // The modem's hearing once the driver has ended.
    Heard stopModem()
    {
        modem.stop();
        com1.join();
        return modem.heard();
    }
    // Writes a request while the driver runs: under another name first, so
    // that the driver never finds it half written.
    void requestNow(const std::string& net, const std::string& name, const std::string& content)
    {
        dir.write(net + "/tmp-" + name, content + "\r\n");
        std::filesystem::rename(dir.path() / net / ("tmp-" + name), dir.path() / net / name);
    }

    PtyPeer com1;
    PtyPeer com2;
    HayesModem modem;
};

// ---------------------------------------------------------------------------
// A host on a direct serial line.

struct HostCase {
    const char* name;
    void (*host)(PeerIo&);
    int status;
    const char* answer;      // the response after its head
    const char* driverSent;  // what the host must read: F the frame, A ACK, N NAK, E EOT
    const char* logLine;
    long minMs;              // the run lasts at least this long
};

const HostCase HOST_CASES[] = {
    {"NormalExchange", [](PeerIo& io) { serveOne(io, ANSWER); }, 0, ANSWER.c_str(), "FAE",
     "INFO -prot. Response received 22 bytes", 0},
    {"NakOnceThenAccepted",
     [](PeerIo& io) {
         io.send(ENQ);
         readFrame(io);
         io.send(NAK);
         readFrame(io);
         io.send(frameOf(ANSWER));
         io.readN(1, 5000);
     },
     0, ANSWER.c_str(), "FFAE", "INFO -prot. NAK received", 0},
    {"BadLrcThenGoodOne",
     [](PeerIo& io) {
         io.send(ENQ);
         readFrame(io);
         std::string bad = frameOf("EOB 000042 PAID 999.99");
         bad.back() = static_cast<char>(bad.back() ^ 0x01);
         io.send(bad);
         io.readN(1, 5000);  // NAK
         io.send(frameOf(ANSWER));
         io.readN(1, 5000);
     },
     0, ANSWER.c_str(), "FNAE", "CODE -1044- LRC Error", 0},
    {"HostSendsEot",
     [](PeerIo& io) {
         io.send(ENQ);
         readFrame(io);
         io.send(STX + "EOB 0000" + EOT);
     },
     1045, "", "FE", "CODE -1045- Common Protocol error, end dialog", 0},
    {"SecondStxRestartsTheResponse",
     [](PeerIo& io) {
         io.send(ENQ);
         readFrame(io);
         io.send(STX + "EOB 0000" + frameOf(ANSWER));
         io.readN(1, 5000);
     },
     0, ANSWER.c_str(), "FAE", "INFO -prot. another <STX> received restart message", 0},
    // maxEnqDelay 2: the wait gives up at its third one-second time-out.
    {"SilentHost", [](PeerIo&) {}, 1041, "", "",
     "CODE -1041- Error reading ENQ STATE 0 sts=1002", 2800},
};

void PrintTo(const HostCase& c, std::ostream* os)
{
    *os << c.name;
}

class SerialHostTest : public LinkRunTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(SerialHostTest, ExchangeEndsWithItsStatusInTheResponse)
{
    const HostCase& hc = GetParam();
    writeIni(directHost());
    std::string c = claim(42);
    request("HOST", "REQ.017", c);
    com1.start([&hc](PeerIo& io) { hc.host(io); });
    auto t0 = Clock::now();
    int rc = run({}, 30000);
    long took = msBetween(t0, Clock::now());
    com1.join();
    com1.io.drain(100);  // what the driver wrote after the host's last read

    EXPECT_EQ(rc, hc.status == 0 ? 0 : 1) << dir.read("stderr.txt");
    EXPECT_EQ(dir.read("HOST/RSP.017"), "42," + std::to_string(hc.status) + ",017," + hc.answer);
    EXPECT_TRUE(exists("HOST/_EQ.017"));
    EXPECT_FALSE(exists("activity.dat"));

    std::string expected;
    for (const char* p = hc.driverSent; *p; ++p) {
        switch (*p) {
        case 'F': expected += frameOf(asSent(c)); break;
        case 'A': expected += ACK; break;
        case 'N': expected += NAK; break;
        case 'E': expected += EOT; break;
        }
    }
    EXPECT_EQ(com1.io.transcript(), expected);

    std::string l = log();
    EXPECT_NE(l.find(hc.logLine), std::string::npos) << l;
    EXPECT_NE(l.find("INFO - Openning port COM1 9600-8N1"), std::string::npos);
    EXPECT_TRUE(endsWithEnd(l));
    EXPECT_GE(took, hc.minMs);
    EXPECT_LT(took, 12000);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SerialHostTest, ::testing::ValuesIn(HOST_CASES),
                         [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; });

// maxEnqDelay 0 does not wait for the host: an invitation already in the
// line is taken, and without one the claim fails after the one read of a
// second that the wait always has.
TEST_F(LinkRunTest, EnqWaitOfZeroTakesOnlyAnInvitationAlreadyThere)
{
    struct Case {
        const char* name;
        bool invites;
        int status;
    };
    const Case cases[] = {{"invitation there", true, 0}, {"silent host", false, 1041}};
    int seq = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++seq;
        std::filesystem::remove(dir.path() / "qzr.log");
        std::filesystem::remove_all(dir.path() / "HOST");
        writeIni(serialSection("HOST", "maxEnqDelay = 0\nmaxProcessingDelay = 5\n", "COM1", false));
        request("HOST", "REQ.001", claim(seq));
        com1.start([&c](PeerIo& io) {
            if (c.invites) serveOne(io, ANSWER);
        });
        auto t0 = Clock::now();
        int rc = run({}, 10000);
        long took = msBetween(t0, Clock::now());
        com1.join();
        EXPECT_EQ(rc, c.status == 0 ? 0 : 1) << log();
        EXPECT_EQ(dir.read("HOST/RSP.001"),
                  std::to_string(seq) + "," + std::to_string(c.status) + ",001," + (c.status == 0 ? ANSWER : ""))
            << log();
        EXPECT_NE(log().find("Waiting (max=0 sec) for ENQ"), std::string::npos) << log();
        EXPECT_LT(took, 2500) << log();
    }
}

// The longest answer: 18000 characters and their ETX.
TEST_F(LinkRunTest, LongestAnswerFillsTheResponseBuffer)
{
    writeIni(directHost());
    request("HOST", "REQ.001", claim(9));
    std::string big;
    for (int i = 0; i < 18000; ++i) big.push_back(static_cast<char>('A' + i % 26));
    std::string reply;
    com1.start([&](PeerIo& io) {
        io.send(ENQ);
        readFrame(io);
        io.send(frameOf(big));
        reply = io.readN(1, 5000);
        if (reply != ACK) io.send(EOT);  // ends a dialog that would wait for the answer again
    });
    EXPECT_EQ(run(), 0);
    com1.join();
    EXPECT_EQ(reply, ACK);
    EXPECT_EQ(dir.read("HOST/RSP.001"), "9,0,001," + big);
    std::string l = log();
    EXPECT_NE(l.find("INFO - 18000 characters read"), std::string::npos);
    EXPECT_NE(l.find("INFO -prot. Response received 18000 bytes"), std::string::npos);
}

// A network without a processing delay gives its host a minute, as over
// TCP/IP and HTTPS: to answer at all, and before a stray byte counts as too
// many errors. The log shows the delay as configured.
struct PatientCase {
    const char* name;
    void (*host)(PeerIo&);
    const char* driverSent;  // F the frame, A ACK, N NAK
};

const PatientCase PATIENT_CASES[] = {
    {"AnswerAfterASecondAndAHalf",
     [](PeerIo& io) {
         io.send(ENQ);
         readFrame(io);
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         io.send(frameOf(ANSWER));
         io.readN(1, 5000);
     },
     "FA"},
    {"StrayByteThenTheAnswer",
     [](PeerIo& io) {
         io.send(ENQ);
         readFrame(io);
         io.send("?");
         io.readN(1, 5000);  // the NAK, after a second's pause
         io.send(frameOf(ANSWER));
         io.readN(1, 5000);
     },
     "FNA"},
};

void PrintTo(const PatientCase& c, std::ostream* os)
{
    *os << c.name;
}

class PatientHostTest : public LinkRunTest, public ::testing::WithParamInterface<PatientCase> {};

TEST_P(PatientHostTest, HostWithoutProcessingDelayIsServed)
{
    const PatientCase& pc = GetParam();
    writeIni(serialSection("HOST", "maxEnqDelay = 2\nmaxProcessingDelay = 0\n", "COM1", false));
    std::string c = claim(44);
    request("HOST", "REQ.001", c);
    com1.start([&pc](PeerIo& io) { pc.host(io); });
    EXPECT_EQ(run({}, 30000), 0) << log();
    com1.join();
    com1.io.drain(100);

    EXPECT_EQ(dir.read("HOST/RSP.001"), "44,0,001," + ANSWER);
    std::string expected;
    for (const char* p = pc.driverSent; *p; ++p)
        expected += *p == 'F' ? frameOf(asSent(c)) : *p == 'A' ? ACK : NAK;
    EXPECT_EQ(com1.io.transcript().substr(0, expected.size()), expected);
    EXPECT_NE(log().find("bytes sent, waiting (max=0 sec) for response"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Hosts, PatientHostTest, ::testing::ValuesIn(PATIENT_CASES),
                         [](const ::testing::TestParamInfo<PatientCase>& info) { return info.param.name; });

TEST_F(LinkRunTest, NetworkPrefixReplacesTheFirstTwelveCharacters)
{
    writeIni(directHost("prefix = \"CDN\"\n"));
    std::string c = claim(7);
    request("HOST", "REQ.001", c);
    std::string frame;
    com1.start([&frame](PeerIo& io) { frame = serveOne(io, ANSWER); });
    EXPECT_EQ(run(), 0);
    com1.join();
    EXPECT_EQ(frame, frameOf(asSent(c, "CDN         ")));
    EXPECT_EQ(dir.read("HOST/RSP.001"), "7,0,001," + ANSWER);
}

// ---------------------------------------------------------------------------
// A dial-up modem.

struct DialCase {
    const char* name;
    const char* reply;
    int status;
    const char* errorLine;
    long minHangupMs;  // from ATDT to the hang-up string
    long maxHangupMs;
};

// connectionTimeout 2: without CONNECT the wait gives up at its third
// one-second time-out. A modem result ends it at once.
const DialCase DIAL_CASES[] = {
    {"Busy", "\r\nBUSY\r\n", 1023, "Error 1023 (line busy) while processing CDANET/REQ.001", 0, 1500},
    {"NoCarrier", "\r\nNO CARRIER\r\n", 1025, "Error 1025 (could not connect) while processing CDANET/REQ.001", 0,
     1500},
    {"ConnectNeverComes", "", 1021, "Error 1021 (dial error) while processing CDANET/REQ.001", 2800, 8000},
};

void PrintTo(const DialCase& c, std::ostream* os)
{
    *os << c.name;
}

class DialTest : public LinkRunTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DialTest, FailedDialEndsWithTheModemsStatus)
{
    const DialCase& dc = GetParam();
    writeIni(dialupNet(), false, MODEM_GENERAL);
    request("CDANET", "REQ.001", claim(1));
    modem.dialReplies = {dc.reply};
    modem.online = [](PeerIo&) { ADD_FAILURE() << "the call must not come up"; };
    startModem();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(stopModem(), ONE_CALL);
    EXPECT_EQ(dir.read("CDANET/RSP.001"), "1," + std::to_string(dc.status) + ",001,");
    EXPECT_TRUE(exists("CDANET/_EQ.001"));
    long hangup = msBetween(modem.when("ATDT5551234"), modem.when("ATH0"));
    EXPECT_GE(hangup, dc.minHangupMs);
    EXPECT_LT(hangup, dc.maxHangupMs);
    std::string l = log();
    EXPECT_NE(l.find("INFO - Dialing CDANET primary.(timeout in 2 sec)"), std::string::npos) << l;
    EXPECT_NE(l.find(dc.errorLine), std::string::npos) << l;
    EXPECT_EQ(l.find("before reconnection"), std::string::npos);  // dialRetries 1
    EXPECT_TRUE(endsWithEnd(l));
}

INSTANTIATE_TEST_SUITE_P(Results, DialTest, ::testing::ValuesIn(DIAL_CASES),
                         [](const ::testing::TestParamInfo<DialCase>& info) { return info.param.name; });

TEST_F(LinkRunTest, DialIsRetriedWithItsDelay)
{
    writeIni(dialupNet("dialRetries = 3\ndelayBetweenRetries = 1\n"), false, MODEM_GENERAL);
    request("CDANET", "REQ.001", claim(1));
    modem.dialReplies = {"\r\nBUSY\r\n"};
    startModem();
    EXPECT_EQ(run(), 1);
    Heard expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), ONE_CALL.begin(), ONE_CALL.end());
    EXPECT_EQ(stopModem(), expected);
    EXPECT_EQ(dir.read("CDANET/RSP.001"), "1,1023,001,");
    // A second between a hang-up and the next reset.
    for (int n = 1; n <= 2; ++n) EXPECT_GE(msBetween(modem.when("ATH0", n), modem.when("ATE0V1", n + 1)), 900);
    std::string l = log();
    EXPECT_NE(l.find("INFO - Wait 1 second(s) before reconnection (attempt #2 of 3)"), std::string::npos) << l;
    EXPECT_NE(l.find("INFO - Wait 1 second(s) before reconnection (attempt #3 of 3)"), std::string::npos);
    EXPECT_EQ(l.find("(attempt #4"), std::string::npos);
    EXPECT_EQ(count(l, "INFO - Openning port COM1 9600-8N1"), 3);
}

const char* const LOGIN_SCRIPT = R"(LOGIN = {
    wait 3 for "login:" then {
        transmit "dental^M"
        return 0
    }
    return 1
}
)";

TEST_F(LinkRunTest, ConnectScriptLogsInBeforeTheExchange)
{
    std::string c = claim(3);
    writeIniWithScripts(LOGIN_SCRIPT, dialupNet("connectScript = use LOGIN\n"), false, MODEM_GENERAL);
    request("CDANET", "REQ.001", c);
    std::string name, frame;
    modem.online = [&](PeerIo& io) {
        io.send("Claims host\r\nlogin: ");
        name = io.readUntil("\r", 10000);
        frame = serveOne(io, ANSWER);
    };
    startModem();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(stopModem(), (Heard{"ATE0V1", "AT&F", "ATDT5551234", "<EOT>", "+++", "ATH0"}));
    EXPECT_EQ(name, "dental\r");
    EXPECT_EQ(frame, frameOf(asSent(c)));
    EXPECT_EQ(dir.read("CDANET/RSP.001"), "3,0,001," + ANSWER);
    std::string l = log();
    EXPECT_NE(l.find("INFO - Executing script LOGIN"), std::string::npos) << l;
    EXPECT_NE(l.find("INFO - script successful"), std::string::npos);
    EXPECT_LT(l.find("INFO - script successful"), l.find("Waiting (max=5 sec) for ENQ"));
}

TEST_F(LinkRunTest, ConnectScriptWithoutItsPromptFails)
{
    writeIniWithScripts(LOGIN_SCRIPT, dialupNet("connectScript = use LOGIN\n"), false, MODEM_GENERAL);
    request("CDANET", "REQ.001", claim(3));
    modem.online = [](PeerIo&) {};  // the far end never prompts
    startModem();
    EXPECT_EQ(run(), 1);
    // Neither a name nor a frame went out before the hang-up string.
    EXPECT_EQ(stopModem(), ONE_CALL);
    EXPECT_GE(msBetween(modem.when("ATDT5551234"), modem.when("ATH0")), 3500);  // wait 3 gave up
    EXPECT_EQ(dir.read("CDANET/RSP.001"), "3,1028,001,");
    std::string l = log();
    EXPECT_NE(l.find("INFO - script *NOT* successful"), std::string::npos) << l;
    EXPECT_EQ(l.find("for ENQ"), std::string::npos);
}

// A line that carries a byte that matches nothing every 0.2 s (noise at the
// wrong speed, a host stuck in a loop) while the driver waits for a text:
// the host's ENQ, the modem's OK, a script's prompt. Each wait ends at its
// own limit, whatever arrives.
enum class NoisyWait { Enq, ModemOk, ScriptPrompt };

struct NoiseCase {
    const char* name;
    NoisyWait wait;
    int status;
    long limitMs;  // the wait's limit, where it is measured
};

const NoiseCase NOISE_CASES[] = {
    // maxEnqDelay 2: three seconds.
    {"EnqWait", NoisyWait::Enq, 1041, 3000},
    // The initialisation's OK: three seconds and the last read's.
    {"ModemOkWait", NoisyWait::ModemOk, 1002, 4000},
    // wait 3 for "login:".
    {"ScriptPromptWait", NoisyWait::ScriptPrompt, 1028, 4000},
};

void PrintTo(const NoiseCase& c, std::ostream* os)
{
    *os << c.name;
}

class NoisyLineTest : public LinkRunTest, public ::testing::WithParamInterface<NoiseCase> {};

// Sends "x" every 200 ms until `over`, or until the driver writes (left to
// be read).
void noiseUntilTheDriverWrites(PeerIo& io, const std::atomic<bool>& over)
{
    while (!over) {
        io.send("x");
        pollfd p{io.fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) return;
    }
}

TEST_P(NoisyLineTest, WaitEndsAtItsLimit)
{
    const NoiseCase& nc = GetParam();
    std::atomic<bool> over{false};
    Clock::time_point noiseFrom{};
    std::atomic<bool> noiseStarted{false};
    switch (nc.wait) {
    case NoisyWait::Enq:
        writeIni(directHost());
        com1.start([&](PeerIo& io) {
            while (!over) {
                io.send("x");
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        break;
    case NoisyWait::ModemOk:
        writeIni(dialupNet(), false, MODEM_GENERAL);
        com1.start([&](PeerIo& io) {
            std::string line;
            while (!over) {
                unsigned char c;
                if (!io.readByte(c, 50)) continue;
                line.push_back(static_cast<char>(c));
                if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) continue;
                if (line == "AT&F\r\n") {
                    noiseFrom = Clock::now();
                    noiseStarted = true;
                    while (!over) {
                        io.send("x");
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    }
                    return;
                }
                io.send("OK\r\n");
                line.clear();
            }
        });
        break;
    case NoisyWait::ScriptPrompt:
        writeIniWithScripts(LOGIN_SCRIPT, dialupNet("connectScript = use LOGIN\n"), false, MODEM_GENERAL);
        modem.online = [&](PeerIo& io) {
            noiseFrom = Clock::now();
            noiseStarted = true;
            noiseUntilTheDriverWrites(io, over);
        };
        startModem();
        break;
    }
    request(nc.wait == NoisyWait::Enq ? "HOST" : "CDANET", "REQ.001", claim(5));
    auto t0 = Clock::now();
    int rc = run({}, 40000);
    auto ended = Clock::now();
    over = true;
    modem.stop();
    com1.join();

    EXPECT_EQ(rc, 1) << log();
    std::string rsp = nc.wait == NoisyWait::Enq ? dir.read("HOST/RSP.001") : dir.read("CDANET/RSP.001");
    EXPECT_EQ(rsp, "5," + std::to_string(nc.status) + ",001,") << log();
    if (nc.wait != NoisyWait::ScriptPrompt) {
        // The wait began about when the noise began; the run ends soon after the limit.
        Clock::time_point from = nc.wait == NoisyWait::Enq ? t0 : noiseFrom;
        EXPECT_TRUE(nc.wait == NoisyWait::Enq || noiseStarted.load());
        EXPECT_LT(msBetween(from, ended), nc.limitMs + 6000) << log();
    } else {
        EXPECT_TRUE(noiseStarted.load());
        long waited = msBetween(modem.when("ATDT5551234"), modem.when("ATH0"));
        EXPECT_GE(waited, nc.limitMs - 600);
        EXPECT_LT(waited, nc.limitMs + 2000);
    }
    EXPECT_NE(log().find("[Wait Timeout]"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Waits, NoisyLineTest, ::testing::ValuesIn(NOISE_CASES),
                         [](const ::testing::TestParamInfo<NoiseCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The secondary connection, the kept link, the stop.

TEST_F(LinkRunTest, BusyPrimaryFallsBackToTheSecondary)
{
    com2.linkInto(dir.path().string(), "com2");
    writeIni(dialupNet() + serialSection("SECONDARY_CDANET", "", "COM2", false), false, MODEM_GENERAL);
    std::string c = claim(5);
    request("CDANET", "REQ.001", c);
    modem.dialReplies = {"\r\nBUSY\r\n"};
    startModem();
    std::string frame;
    com2.start([&frame](PeerIo& io) { frame = serveOne(io, ANSWER); });
    EXPECT_EQ(run(), 0);
    com2.join();
    EXPECT_EQ(stopModem(), ONE_CALL);
    EXPECT_EQ(frame, frameOf(asSent(c)));
    EXPECT_EQ(dir.read("CDANET/RSP.001"), "5,0,001," + ANSWER);
    std::string l = log();
    EXPECT_NE(l.find("INFO - Primary connection status=1023, Trying backup connection"), std::string::npos) << l;
    EXPECT_LT(l.find("Trying backup connection"), l.find("INFO - Openning port COM2 9600-8N1"));
}

TEST_F(LinkRunTest, KeptLinkServesTheNextRequestWithoutDialing)
{
    writeIni(dialupNet(), true, std::string(MODEM_GENERAL) + "hangupDelay = 4\n");
    std::string c1 = claim(1), c2 = claim(2);
    request("CDANET", "REQ.001", c1);
    std::vector<std::string> frames;
    modem.online = [&](PeerIo& io) {
        frames.push_back(serveOne(io, ANSWER));
        frames.push_back(serveOne(io, ANSWER2));  // its ENQ waits for the next request
    };
    startModem();
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return exists("CDANET/RSP.001"); }, LONG_MS));
    requestNow("CDANET", "REQ.002", c2);
    ASSERT_TRUE(waitFor([&] { return exists("CDANET/RSP.002"); }, LONG_MS));
    auto served = Clock::now();
    // The hang-up comes when the delay has passed.
    ASSERT_TRUE(waitFor([&] { return modem.count("ATH0") == 1; }, LONG_MS));
    EXPECT_GE(msBetween(served, modem.when("ATH0")), 2500);
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);

    EXPECT_EQ(stopModem(), (Heard{"ATE0V1", "AT&F", "ATDT5551234", "<EOT>", "+++", "ATH0"}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frameOf(asSent(c1)));
    EXPECT_EQ(frames[1], frameOf(asSent(c2)));
    EXPECT_EQ(dir.read("CDANET/RSP.001"), "1,0,001," + ANSWER);
    EXPECT_EQ(dir.read("CDANET/RSP.002"), "2,0,002," + ANSWER2);
    EXPECT_TRUE(exists("CDANET/_EQ.001"));
    EXPECT_TRUE(exists("CDANET/_EQ.002"));
    std::string l = log();
    EXPECT_EQ(count(l, "INFO - Dialing CDANET primary."), 1) << l;
    EXPECT_NE(l.find("Waiting 4 seconds for another request for CDANET"), std::string::npos);
    EXPECT_LT(l.find("File:CDANET/REQ.002 processed"), l.find("INFO - no more request, end connection"));
    EXPECT_TRUE(endsWithEnd(l));
    EXPECT_FALSE(exists("activity.dat"));
}

TEST_F(LinkRunTest, StopWhileALinkIsKeptHangsItUp)
{
    writeIni(dialupNet(), true, std::string(MODEM_GENERAL) + "hangupDelay = 60\n");
    request("CDANET", "REQ.001", claim(1));
    modem.online = [](PeerIo& io) { serveOne(io, ANSWER); };
    startModem();
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return exists("CDANET/_EQ.001"); }, LONG_MS));
    EXPECT_EQ(modem.count("ATH0"), 0);  // the link is kept
    auto stopped = Clock::now();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);
    EXPECT_LT(msBetween(stopped, Clock::now()), 10000);
    EXPECT_EQ(stopModem(), (Heard{"ATE0V1", "AT&F", "ATDT5551234", "<EOT>", "+++", "ATH0"}));
    EXPECT_EQ(dir.read("CDANET/RSP.001"), "1,0,001," + ANSWER);
    std::string l = log();
    std::size_t hangup = l.find("INFO - cleanup: net_hangup");
    ASSERT_NE(hangup, std::string::npos) << l;
    EXPECT_LT(hangup, l.find("COM<-- Hangup", hangup));
    EXPECT_LT(l.find("COM<-- Hangup", hangup), l.find("INFO - Disconnect port COM1", hangup));
    EXPECT_TRUE(endsWithEnd(l));
    EXPECT_FALSE(exists("activity.dat"));
}

// Without disconnectAfterTX the port of a released link stays open; a request
// of another network must still get the one port of the process, and the
// first network gets it back for its next request.
TEST_F(LinkRunTest, PortLeftOpenPassesToAnotherNetworkAndBack)
{
    com2.linkInto(dir.path().string(), "com2");
    writeIni(directHost() + serialSection("OTHER", "maxEnqDelay = 2\nmaxProcessingDelay = 5\n", "COM2", false),
             true, "disconnectAfterTX = false\n");
    std::string c1 = claim(1), c2 = claim(2), c3 = claim(3);
    request("HOST", "REQ.001", c1);
    request("OTHER", "REQ.001", c2);
    com1.start([](PeerIo& io) {
        serveOne(io, ANSWER);
        io.readN(1, LONG_MS);  // the hang-up's EOT
        serveOne(io, ANSWER2);
    });
    com2.start([](PeerIo& io) { serveOne(io, ANSWER2); });
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return exists("OTHER/_EQ.001"); }, LONG_MS));
    requestNow("HOST", "REQ.002", c3);
    ASSERT_TRUE(waitFor([&] { return exists("HOST/_EQ.002"); }, LONG_MS));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);
    com1.join();
    com2.join();
    com1.io.drain(100);
    com2.io.drain(100);

    EXPECT_EQ(dir.read("HOST/RSP.001"), "1,0,001," + ANSWER);
    EXPECT_EQ(dir.read("OTHER/RSP.001"), "2,0,001," + ANSWER2) << log();
    EXPECT_EQ(dir.read("HOST/RSP.002"), "3,0,002," + ANSWER2);
    // Each exchange ends with the hang-up's EOT.
    EXPECT_EQ(com1.io.transcript(), frameOf(asSent(c1)) + ACK + EOT + frameOf(asSent(c3)) + ACK + EOT);
    EXPECT_EQ(com2.io.transcript(), frameOf(asSent(c2)) + ACK + EOT);
    std::string l = log();
    EXPECT_EQ(l.find("Error port already connected"), std::string::npos);
    EXPECT_EQ(count(l, "INFO - Openning port COM1 9600-8N1"), 2);
}

// The claim went out: the response says the host did not answer (it may
// have the claim), not 1003 (not sent).
TEST_F(LinkRunTest, StopWhileTheHostAnswersHangsUp)
{
    writeIni(serialSection("CDANET", "maxEnqDelay = 5\nmaxProcessingDelay = 60\n", "COM1", true), false,
             MODEM_GENERAL);
    std::string c = claim(8);
    request("CDANET", "REQ.001", c);
    std::atomic<bool> frameRead{false};
    std::string frame;
    modem.online = [&](PeerIo& io) {
        io.send(ENQ);
        frame = readFrame(io);
        frameRead = true;  // and never answers
    };
    startModem();
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return frameRead.load(); }, LONG_MS));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);

    EXPECT_EQ(frame, frameOf(asSent(c)));
    EXPECT_EQ(stopModem(), (Heard{"ATE0V1", "AT&F", "ATDT5551234", "<EOT>", "+++", "ATH0"}));
    EXPECT_EQ(dir.read("CDANET/RSP.001"), "8,1042,001,");
    EXPECT_TRUE(exists("CDANET/_EQ.001"));
    EXPECT_FALSE(exists("activity.dat"));
    std::string l = log();
    EXPECT_NE(l.find("CODE -1042- Error reading host ACK STATE 1A sts=1002"), std::string::npos) << l;
    EXPECT_NE(l.find("INFO - cleanup: net_hangup"), std::string::npos);
    EXPECT_TRUE(endsWithEnd(l));
}

// A host that answers the request with stray bytes, one every 20 ms: each
// one read is followed by the error pause and a NAK. A stop that comes in a
// pause ends the call within the round of reading that runs, without
// pausing again for the bytes read meanwhile and without another NAK.
TEST_F(LinkRunTest, StopAgainstAHostSendingStrayBytesEndsWithinARound)
{
    writeIni(serialSection("HOST", "maxEnqDelay = 2\nmaxProcessingDelay = 30\n", "COM1", false), false,
             "detailedMessages = false\n");
    request("HOST", "REQ.001", claim(9));
    std::atomic<int> naks{0};
    std::atomic<bool> over{false};
    com1.start([&](PeerIo& io) {
        io.send(ENQ);
        readFrame(io);
        while (!over) {
            io.send("x");
            unsigned char c;
            if (io.readByte(c, 20) && c == NAK[0]) ++naks;
        }
    });
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return naks.load() >= 2; }, LONG_MS)) << log();
    // Just after a NAK the driver reads a stray byte and pauses: its wait
    // then holds no port.
    int seen = naks.load();
    ASSERT_TRUE(waitFor([&] { return naks.load() > seen; }, LONG_MS));
    ASSERT_TRUE(waitFor([&] { return pollingWithoutItsPort(p.pid()); }, LONG_MS));
    auto stopped = Clock::now();
    const int naksBeforeStop = naks.load();
    p.signal(SIGTERM);
    bool responded = waitFor([&] { return exists("HOST/RSP.001"); }, LONG_MS);
    long took = msBetween(stopped, Clock::now());
    EXPECT_EQ(p.wait(LONG_MS), 0);
    over = true;
    com1.join();

    ASSERT_TRUE(responded);
    EXPECT_LT(took, 800);
    EXPECT_EQ(naks.load(), naksBeforeStop);
    EXPECT_EQ(dir.read("HOST/RSP.001"), "9,1042,001,");
    EXPECT_NE(log().find("CODE -1042- Error reading host ACK STATE 1A sts=1002"), std::string::npos) << log();
}

// The service's stop waits for the worker while it hangs a kept link up
// (the guard times of the modem's escape), and a second stop meanwhile is
// taken, not left unread; the hang-up still runs whole.
TEST_F(LinkRunTest, ServiceTakesASecondStopWhileItHangsUp)
{
    writeIni(dialupNet(), true, std::string(MODEM_GENERAL) + "hangupDelay = 60\nlogFileAppend = true\n");
    request("CDANET", "REQ.001", claim(1));
    modem.online = [](PeerIo& io) { serveOne(io, ANSWER); };
    startModem();
    ::unsetenv("NOTIFY_SOCKET");
    QzrProcess p(dir.path().string(), {"-s", "-e", dir.path().string()});
    ASSERT_TRUE(waitFor([&] { return exists("CDANET/_EQ.001"); }, LONG_MS)) << log();
    p.signal(SIGTERM);
    ASSERT_TRUE(waitFor([&] { return modem.count("<EOT>") == 1; }, LONG_MS));
    ASSERT_TRUE(p.running());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);

    EXPECT_EQ(stopModem(), (Heard{"ATE0V1", "AT&F", "ATDT5551234", "<EOT>", "+++", "ATH0"}));
    EXPECT_GE(msBetween(modem.when("<EOT>"), modem.when("+++")), 900);
    std::string l = log();
    EXPECT_EQ(count(l, "INFO - QZR service: Stop request"), 2) << l;
    EXPECT_TRUE(qzr::test::inOrder(l, {"INFO - QZR service: Stop request", "COM<-- Hangup",
                                       "INFO - QZR service: Stop request", "INFO - End.",
                                       "INFO - QZR service: Leaving Service "}))
        << l;
}

// ---------------------------------------------------------------------------
// Peers that keep talking. A chatty peer may keep a wait going, but a stop
// (SIGTERM) or a Cancel (SIGUSR1) still ends the call within a round of
// reading, with the usual hang-up and, in the response, 1003 when the
// claim had not gone out, else the dialog's status.

// What a busy peer and its test share.
struct Chatter {
    std::atomic<bool> talking{false};  // from now on the peer keeps the line busy
    std::atomic<bool> over{false};     // the driver has ended: the peer stops
};

void pauseMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Sends `bytes` every `everyMs`, or as fast as the line takes them when
// `everyMs` is 0, until the test is over or the line is gone (a socket is
// written without SIGPIPE).
void keepSending(PeerIo& io, const std::string& bytes, int everyMs, const Chatter& ch, bool socket = false)
{
    while (!ch.over) {
        long n = qzr::os_writeSome(io.fd(), bytes.data(), bytes.size(), socket);
        if (n == qzr::OS_IO_ERROR) break;
        if (everyMs > 0 || n == qzr::OS_IO_AGAIN) pauseMs(everyMs > 0 ? everyMs : 1);
    }
}

enum class Line { Direct, Dialup, Tcp };

struct BusyCase {
    const char* name;
    Line line;
    const char* netParams;
    void (*peer)(PeerIo&, Chatter&);
    const char* endLine;  // how the dialog or the dial ended
    // The response's status: 1003 while the claim had not gone out; once it
    // had, the dialog's own (it may have reached the carrier).
    int status;
    // Whether the driver wrote what it should: the request, then the usual
    // hang-up, nothing more.
    bool (*driverWrote)(const std::string& transcript, const std::string& claimText);
};

const BusyCase BUSY_CASES[] = {
    {"FloodAfterStx", Line::Direct, "maxEnqDelay = 2\nmaxProcessingDelay = 5\n",
     [](PeerIo& io, Chatter& ch) {
         io.send(ENQ);
         readFrame(io);
         io.send(STX);
         ch.talking = true;
         keepSending(io, std::string(64, 'F'), 0, ch);
     },
     "CODE -1042- Error reading response STATE 2 sts=1002", 1042,
     [](const std::string& t, const std::string& c) { return t == frameOf(asSent(c)) + EOT; }},
    {"GarbageBeforeStx", Line::Direct, "maxEnqDelay = 2\nmaxProcessingDelay = 30\n",
     [](PeerIo& io, Chatter& ch) {
         io.send(ENQ);
         readFrame(io);
         ch.talking = true;
         keepSending(io, "x", 5, ch);
     },
     "CODE -1042- Error reading host ACK STATE 1A sts=1002", 1042,
     [](const std::string& t, const std::string& c) {
         // The request, a NAK for each stray byte, the EOT.
         std::string frame = frameOf(asSent(c));
         if (t.compare(0, frame.size(), frame) != 0 || !endsWith(t, EOT)) return false;
         std::string naks = t.substr(frame.size(), t.size() - frame.size() - 1);
         return !naks.empty() && naks.find_first_not_of(NAK) == std::string::npos;
     }},
    {"TricklingTcpHost", Line::Tcp, "maxProcessingDelay = 30\n",
     [](PeerIo& io, Chatter& ch) {
         io.readN(9 + 69, LONG_MS);
         io.send(std::string("018000\x01\x01\x20", 9));
         ch.talking = true;
         keepSending(io, "T", 2, ch, true);
     },
     "CODE -1042- Error reading response STATE 3 sts=1002", 1042,
     [](const std::string& t, const std::string& c) {
         return t == std::string("000069\x01\x01\x20", 9) + asSent(c);
     }},
    // Ten lines a second that never say OK: the reset wait never times out.
    {"ChatteringModem", Line::Dialup, "",
     [](PeerIo& io, Chatter& ch) {
         unsigned char b;
         while (!ch.over && !io.readByte(b, 50)) {
         }
         while (!ch.over) {
             io.send("xyz\r\n");
             ch.talking = io.transcript().find("ATE0V1\r\n") != std::string::npos;
             io.drain(100);
         }
     },
     "COM  :- [Wait interrupted]", 1003,
     // One reset try and no more: the stop ends the dial.
     [](const std::string& t, const std::string&) { return t == "ATE0V1\r\n"; }},
    // A modem that connects, then a far end that chatters instead of
    // inviting with ENQ, until the hang-up string: the ENQ wait never times
    // out. The hang-up is answered at once.
    {"ChatteringLineAfterConnect", Line::Dialup, "",
     [](PeerIo& io, Chatter& ch) {
         std::string line;
         bool online = false;
         while (!ch.over) {
             unsigned char b;
             if (!io.readByte(b, online ? 100 : 50)) {
                 if (online) {
                     io.send("xyz\r\n");
                     ch.talking = true;
                 }
                 continue;
             }
             line.push_back(static_cast<char>(b));
             if (!endsWith(line, "\r\n")) continue;
             online = line.rfind("ATDT", 0) == 0;
             io.send(online ? "\r\nCONNECT 9600\r\n" : "OK\r\n");
             line.clear();
         }
     },
     "CODE -1041- Error reading ENQ STATE 0 sts=1003", 1003,
     [](const std::string& t, const std::string&) { return t == "ATE0V1\r\nAT&F\r\nATDT5551234\r\nATH0\r\n"; }},
};

void PrintTo(const BusyCase& c, std::ostream* os)
{
    *os << c.name;
}

using BusyParam = std::tuple<BusyCase, int>;

// A run against a peer that talks on, on a pty or a loopback host; the
// peer is told to stop when the test ends.
class ChatterRunTest : public LinkRunTest {
protected:
    void TearDown() override
    {
        ch.over = true;
        host.join();
        LinkRunTest::TearDown();
    }

    Chatter ch;
    TcpPeer host;
};

class BusyLineTest : public ChatterRunTest, public ::testing::WithParamInterface<BusyParam> {};

TEST_P(BusyLineTest, StopOrCancelEndsTheCall)
{
    const BusyCase& bc = std::get<0>(GetParam());
    const int sig = std::get<1>(GetParam());
    std::string net;
    // Without the byte traces: a flood would fill the log.
    std::string general = std::string(MODEM_GENERAL) + "detailedMessages = false\n";
    switch (bc.line) {
    case Line::Direct:
        net = "HOST";
        writeIni(serialSection(net, bc.netParams, "COM1", false), false, general);
        break;
    case Line::Dialup:
        net = "CDANET";
        writeIni(serialSection(net, "maxEnqDelay = 5\nmaxProcessingDelay = 5\n", "COM1", true), false, general);
        break;
    case Line::Tcp:
        net = "NETIP";
        writeIni("[NETIP]\n" + std::string(bc.netParams) + "connectionType = tcpip\naddress = \"" + host.address() +
                     "\"\ndataBit = 8\n",
                 false, general);
        break;
    }
    std::string c = claim(11);
    request(net, "REQ.001", c);
    PeerIo* io = &com1.io;
    auto scenario = [this, &bc](PeerIo& peerIo) { bc.peer(peerIo, ch); };
    if (bc.line == Line::Tcp) {
        io = &host.io;
        host.start(scenario);
    } else {
        com1.start(scenario);
    }

    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return ch.talking.load(); }, LONG_MS)) << log();
    // The driver reads the busy line: its reads go on past what it had read
    // when the peer began to talk.
    const long long readBefore = p.bytesRead();
    ASSERT_GE(readBefore, 0);
    ASSERT_TRUE(waitFor([&] { return p.bytesRead() >= readBefore + 32; }, LONG_MS)) << log();
    ASSERT_TRUE(p.running());
    auto signalled = Clock::now();
    p.signal(sig);
    bool responded = waitFor([&] { return exists(net + "/RSP.001"); }, LONG_MS);
    long took = msBetween(signalled, Clock::now());
    int rc = p.wait(LONG_MS);
    ch.over = true;
    host.join();
    com1.join();
    io->drain(100);

    ASSERT_TRUE(responded);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(rc, sig == SIGTERM ? 0 : 1);
    EXPECT_EQ(dir.read(net + "/RSP.001"), "11," + std::to_string(bc.status) + ",001,");
    EXPECT_TRUE(exists(net + "/_EQ.001"));
    EXPECT_FALSE(exists("activity.dat"));
    EXPECT_TRUE(bc.driverWrote(io->transcript(), c)) << ::testing::PrintToString(io->transcript()) << log();
    std::string l = log();
    EXPECT_NE(l.find(bc.endLine), std::string::npos) << l;
    EXPECT_NE(l.find(bc.line == Line::Tcp ? "INFO - Disconnect port " + host.address() : "INFO - Disconnect port COM1"),
              std::string::npos);
    EXPECT_TRUE(endsWithEnd(l));
}

INSTANTIATE_TEST_SUITE_P(Peers, BusyLineTest,
                         ::testing::Combine(::testing::ValuesIn(BUSY_CASES), ::testing::Values(SIGTERM, SIGUSR1)),
                         [](const ::testing::TestParamInfo<BusyParam>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == SIGTERM ? "Stop" : "Cancel");
                         });

// ---------------------------------------------------------------------------
// A link used for claim after claim: whatever the host does between them
// (closes, answers twice, answers late), every claim reaches the host and
// gets its own answer.

// The claim's sequence number as the host reads it in a request of the
// Simple dialog (header, then the claim with its 12-character prefix) or a
// Common Protocol frame (STX, then the claim).
int seqOf(const std::string& request, std::size_t claimAt)
{
    if (request.size() < claimAt + 18) return -1;
    return std::atoi(request.substr(claimAt + 12, 6).c_str());
}

std::string answerFor(int seq)
{
    char text[32];
    std::snprintf(text, sizeof text, "EOB %06d PAID", seq);
    return text;
}

std::string simpleFrame(const std::string& text)
{
    char head[16];
    std::snprintf(head, sizeof head, "%06zu\x01\x01\x20", text.size());
    return std::string(head, 9) + text;
}

// Writes all of `bytes` on a socket, without SIGPIPE when the driver has
// closed it. Returns false once the connection is gone.
bool sendOnSocket(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        long n = qzr::os_writeSome(fd, bytes.data() + done, bytes.size() - done, true);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n != qzr::OS_IO_AGAIN) return false;
        pauseMs(1);
    }
    return true;
}

// Waits up to 200 ms for the next request on a socket without taking its
// bytes. Returns false on silence and, after a moment, when the driver has
// closed the connection.
bool hostReadsRequest(PeerIo& io)
{
    pollfd p{io.fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return false;
    char b;
    if (::recv(io.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1) return true;
    pauseMs(50);
    return false;
}

// A host on a loopback port that takes every connection made to it, as a
// host that closes after each answer is reached again, and plays `serve`
// on each, on a thread of its own; the connection is closed when `serve`
// returns.
class ReconnectingHost {
public:
    ReconnectingHost() : listen_(qzr::os_tcpListenLoopback(&port_)) {}
    ~ReconnectingHost() { stop(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void start(std::function<void(PeerIo&)> serve)
    {
        thread_ = std::thread([this, serve] {
            std::vector<std::thread> served;
            while (!over_) {
                int fd = qzr::os_tcpAccept(listen_, 100);
                if (fd < 0) continue;
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                ++connections_;
                served.emplace_back([fd, serve] {
                    {
                        PeerIo io(fd);
                        serve(io);
                    }
                    ::close(fd);
                });
            }
            for (std::thread& t : served) t.join();
        });
    }
    void stop()
    {
        over_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
    }
    int connections() const { return connections_; }
    bool over() const { return over_; }

private:
    int port_ = 0;
    int listen_ = -1;
    std::atomic<bool> over_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// What the host does with each request, the claim's number known.
enum class HostHabit {
    ClosesAfterEachAnswer,
    AnswersTwice,
    AnswersTheFirstLate,
};

struct ReuseCase {
    const char* name;
    HostHabit habit;
    const char* general;     // hangAround is on; hangupDelay as given
    const char* netParams;
    int lateMs;              // how late the first answer comes
    // What the first claim ends with; the others end with 0 and their own answer.
    const char* firstResponse;
    int connections;         // the host's count once all claims are served
};

const ReuseCase REUSE_CASES[] = {
    {"HostClosesAfterEachAnswerLinkKept", HostHabit::ClosesAfterEachAnswer, "hangupDelay = 20\n",
     "maxProcessingDelay = 5\n", 0, "1,0,001,EOB 000001 PAID", 3},
    {"HostClosesAfterEachAnswerLinkReleased", HostHabit::ClosesAfterEachAnswer, "hangupDelay = 0\n",
     "maxProcessingDelay = 5\n", 0, "1,0,001,EOB 000001 PAID", 3},
    {"HostClosesAfterEachAnswerInServiceMode", HostHabit::ClosesAfterEachAnswer, "hangupDelay = 20\n",
     "maxProcessingDelay = 5\n", 0, "1,0,001,EOB 000001 PAID", 3},
    {"EachAnswerSentTwice", HostHabit::AnswersTwice, "", "maxProcessingDelay = 5\n", 0,
     "1,0,001,EOB 000001 PAID", 1},
    // The late answer comes before the next claim, or while the next claim
    // (3 s after the failure, at the next pass) waits for its own answer:
    // the connection of the failed dialog is never used again.
    {"LateAnswerBeforeTheNextClaim", HostHabit::AnswersTheFirstLate, "", "maxProcessingDelay = 1\n", 1600,
     "1,1042,001,", 2},
    {"LateAnswerDuringTheNextClaim", HostHabit::AnswersTheFirstLate, "", "maxProcessingDelay = 2\n", 5500,
     "1,1042,001,", 2},
};

void PrintTo(const ReuseCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReusedTcpLinkTest : public DriverTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(ReusedTcpLinkTest, EveryClaimReachesTheHostAndGetsItsOwnAnswer)
{
    const ReuseCase& rc = GetParam();
    const int claims = 3;
    std::mutex mutex;
    std::vector<int> heard;  // the claims the host read, in order
    ReconnectingHost host;
    host.start([&](PeerIo& io) {
        while (!host.over()) {
            if (!hostReadsRequest(io)) {
                char b;
                if (::recv(io.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;  // the driver closed
                continue;
            }
            std::string req = io.readN(9 + 69, LONG_MS);
            int seq = seqOf(req, 9);
            {
                std::lock_guard<std::mutex> lock(mutex);
                heard.push_back(seq);
            }
            std::string answer = simpleFrame(answerFor(seq));
            switch (rc.habit) {
            case HostHabit::ClosesAfterEachAnswer:
                sendOnSocket(io.fd(), answer);
                return;
            case HostHabit::AnswersTwice:
                // The second comes a moment later, once the driver has read the first.
                sendOnSocket(io.fd(), answer);
                pauseMs(100);
                sendOnSocket(io.fd(), answer);
                break;
            case HostHabit::AnswersTheFirstLate:
                if (seq == 1) pauseMs(rc.lateMs);
                sendOnSocket(io.fd(), answer);
                break;
            }
        }
    });
    writeIni("[NETIP]\n" + std::string(rc.netParams) + "connectionType = tcpip\naddress = \"" + host.address() +
                 "\"\ndataBit = 8\n",
             true, rc.general);
    const bool service = std::string(rc.name).find("Service") != std::string::npos;
    std::vector<std::string> a = service ? std::vector<std::string>{"-s", "-e", dir.path().string()} : args();
    ::unsetenv("NOTIFY_SOCKET");
    request("NETIP", "REQ.001", claim(1));
    QzrProcess p(dir.path().string(), a);
    for (int k = 1; k <= claims; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "_EQ.%03d", k);
        ASSERT_TRUE(waitFor([&] { return exists(std::string("NETIP/") + name); }, LONG_MS)) << log();
        if (k == claims) break;
        std::snprintf(name, sizeof name, "REQ.%03d", k + 1);
        dir.write(std::string("NETIP/tmp"), claim(k + 1) + "\r\n");
        std::filesystem::rename(dir.path() / "NETIP" / "tmp", dir.path() / "NETIP" / name);
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);
    host.stop();

    EXPECT_EQ(dir.read("NETIP/RSP.001"), rc.firstResponse) << log();
    for (int k = 2; k <= claims; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "NETIP/RSP.%03d", k);
        char ext[8];
        std::snprintf(ext, sizeof ext, "%03d", k);
        EXPECT_EQ(dir.read(name), std::to_string(k) + ",0," + ext + "," + answerFor(k)) << log();
    }
    EXPECT_EQ(heard, (std::vector<int>{1, 2, 3})) << log();
    EXPECT_EQ(host.connections(), rc.connections) << log();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ReusedTcpLinkTest, ::testing::ValuesIn(REUSE_CASES),
                         [](const ::testing::TestParamInfo<ReuseCase>& info) { return std::string(info.param.name); });

// Invites (ENQ) and reads the request frame that follows within `waitMs`.
// Returns the claim's sequence number, or -1 when no frame came.
int inviteAndRead(PeerIo& io, int waitMs)
{
    io.send(ENQ);
    std::string frame = io.readUntil(ETX, waitMs);
    std::size_t stx = frame.find(STX);
    if (stx == std::string::npos) return -1;
    if (frame.back() != ETX[0]) frame += io.readUntil(ETX, LONG_MS);
    frame += io.readN(1, 5000);
    return seqOf(frame.substr(stx), 1);
}

// A Common Protocol host on a direct line that invites the next request
// and then sends its last answer again: the stale frame is discarded, the
// invitation that follows it kept, and each claim gets its own answer.
TEST_F(LinkRunTest, CommonProtocolHostThatAnswersTwiceGivesEachClaimItsOwnAnswer)
{
    writeIni(directHost(), true);
    std::atomic<bool> over{false};
    std::mutex mutex;
    std::vector<int> heard;
    com1.start([&](PeerIo& io) {
        while (!over) {
            int seq = inviteAndRead(io, 1000);
            if (seq < 0) continue;  // nothing, or the EOT of a hang-up
            {
                std::lock_guard<std::mutex> lock(mutex);
                heard.push_back(seq);
            }
            io.send(frameOf(answerFor(seq)));
            io.readN(1, 5000);  // ACK
            io.send(ENQ + frameOf(answerFor(seq)));
        }
    });
    request("HOST", "REQ.001", claim(1));
    QzrProcess p(dir.path().string(), args());
    for (int k = 1; k <= 3; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "HOST/_EQ.%03d", k);
        ASSERT_TRUE(waitFor([&] { return exists(name); }, LONG_MS)) << log();
        if (k < 3) requestNow("HOST", "REQ.00" + std::to_string(k + 1), claim(k + 1));
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);
    over = true;
    com1.join();

    for (int k = 1; k <= 3; ++k) {
        std::string ext = "00" + std::to_string(k);
        EXPECT_EQ(dir.read("HOST/RSP." + ext), std::to_string(k) + ",0," + ext + "," + answerFor(k)) << log();
    }
    EXPECT_EQ(heard, (std::vector<int>{1, 2, 3})) << log();
    EXPECT_NE(log().find("INFO -prot. Discarded "), std::string::npos) << log();
}

// A Common Protocol host on a direct line that invites once: its first ENQ
// when the line opens, then one ENQ after each EOT of the driver, never
// repeated. The invitation waits in the line while no claim is there, and
// the next claim uses it, whether the link was released at once, after its
// delay, or after a claim that failed before its frame went out (no EOT:
// the host invites late, after the failure).
// Ends a host that runs until `over` when it leaves its scope, also when a
// step of the test fails.
struct HostEnd {
    std::atomic<bool>& over;
    PtyPeer& peer;
    ~HostEnd()
    {
        over = true;
        peer.join();
    }
};

struct InviteOnceCase {
    const char* name;
    const char* general;
    int failing;  // the claim the host does not invite in time, or 0
};

const InviteOnceCase INVITE_ONCE_CASES[] = {
    {"LinkReleasedAtOnce", "hangupDelay = 0\n", 0},
    {"LinkReleasedAfterItsDelay", "hangupDelay = 2\n", 0},
    {"InvitationAfterAFailedClaim", "hangupDelay = 0\n", 2},
};

void PrintTo(const InviteOnceCase& c, std::ostream* os)
{
    *os << c.name;
}

class InviteOnceTest : public LinkRunTest, public ::testing::WithParamInterface<InviteOnceCase> {};

TEST_P(InviteOnceTest, EveryClaimUsesTheStandingInvitation)
{
    const InviteOnceCase& ic = GetParam();
    const int claims = 4;
    writeIni(directHost(), true, ic.general);
    std::atomic<bool> over{false};
    std::atomic<bool> inviteNow{false};
    std::atomic<int> invitations{0};
    std::atomic<int> eots{0};
    std::mutex mutex;
    std::vector<int> heard;
    com1.start([&](PeerIo& io) {
        io.send(ENQ);
        ++invitations;
        while (!over) {
            unsigned char c;
            if (!io.readByte(c, 20)) {
                if (inviteNow.exchange(false)) {
                    io.send(ENQ);
                    ++invitations;
                }
                continue;
            }
            if (c == EOT[0]) {
                ++eots;
                // The failing claim finds no invitation: the host has none
                // to give until it is told.
                if (eots.load() + 1 != ic.failing) {
                    io.send(ENQ);
                    ++invitations;
                }
                continue;
            }
            if (c != STX[0]) continue;
            std::string frame = STX + io.readUntil(ETX, LONG_MS);
            frame += io.readN(1, 5000);
            int seq = seqOf(frame, 1);
            {
                std::lock_guard<std::mutex> lock(mutex);
                heard.push_back(seq);
            }
            io.send(frameOf(answerFor(seq)));
            io.readN(1, 5000);  // ACK
        }
    });
    HostEnd hostEnd{over, com1};
    request("HOST", "REQ.001", claim(1));
    QzrProcess p(dir.path().string(), args());
    for (int k = 1; k < claims; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "HOST/_EQ.%03d", k);
        ASSERT_TRUE(waitFor([&] { return exists(name); }, LONG_MS)) << log();
        if (k == ic.failing) {
            // The claim failed without its frame: the host invites now, late.
            const int before = invitations.load();
            inviteNow = true;
            ASSERT_TRUE(waitFor([&] { return invitations.load() > before; }, LONG_MS));
        } else if (k + 1 == ic.failing) {
            // The link is released; the host does not invite.
            ASSERT_TRUE(waitFor([&] { return eots.load() >= k; }, LONG_MS)) << log();
        } else {
            // The link is released (its EOT) and the host has invited again.
            const int expected = k + 1 - (ic.failing != 0 && k > ic.failing ? 1 : 0);
            ASSERT_TRUE(waitFor([&] { return invitations.load() >= expected; }, LONG_MS)) << log();
        }
        requestNow("HOST", "REQ.00" + std::to_string(k + 1), claim(k + 1));
    }
    ASSERT_TRUE(waitFor([&] { return exists("HOST/_EQ.004"); }, LONG_MS)) << log();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);
    over = true;
    com1.join();

    std::vector<int> served;
    for (int k = 1; k <= claims; ++k) {
        std::string ext = "00" + std::to_string(k);
        if (k == ic.failing) {
            EXPECT_EQ(dir.read("HOST/RSP." + ext), std::to_string(k) + ",1041," + ext + ",") << log();
            continue;
        }
        served.push_back(k);
        EXPECT_EQ(dir.read("HOST/RSP." + ext), std::to_string(k) + ",0," + ext + "," + answerFor(k)) << log();
    }
    EXPECT_EQ(heard, served) << log();
    EXPECT_EQ(count(log(), "CODE -1041- Error reading ENQ"), ic.failing != 0 ? 1 : 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Hosts, InviteOnceTest, ::testing::ValuesIn(INVITE_ONCE_CASES),
                         [](const ::testing::TestParamInfo<InviteOnceCase>& info) { return info.param.name; });

// Sets environment variables for the driver runs started in its scope, and
// gives them back their values at its end.
class EnvForRuns {
public:
    void set(const char* name, const std::string& value)
    {
        const char* old = std::getenv(name);
        saved_.push_back({name, old != nullptr, old ? old : ""});
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvForRuns()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                ::setenv(it->name, it->value.c_str(), 1);
            else
                ::unsetenv(it->name);
        }
    }

private:
    struct Saved {
        const char* name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

// A link kept for the next request is released once its delay has passed
// on the driver's steady clock: a wall clock set back an hour meanwhile (by
// hand, or a time server's step) does not keep the line, and with it the
// other networks' claims, for that hour.
TEST_F(LinkRunTest, KeptLinkIsReleasedAfterItsDelayWhenTheWallClockIsSetBack)
{
    dir.write("clock-shift", "0");
    EnvForRuns env;
    env.set("QZR_TEST_CLOCK_SHIFT", dir.file("clock-shift"));
    env.set("LD_PRELOAD", QZR_CLOCK_SHIFT_LIBRARY);
    // The sanitizers' runtime comes after the preloaded library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
    writeIni(directHost(), true, "hangupDelay = 2\n");
    std::atomic<bool> over{false};
    std::atomic<bool> eot{false};
    com1.start([&](PeerIo& io) {
        serveOne(io, ANSWER);
        unsigned char c = 0;
        while (!over && !eot) {
            if (io.readByte(c, 50) && c == EOT[0]) eot = true;
        }
    });
    HostEnd hostEnd{over, com1};
    request("HOST", "REQ.001", claim(1));
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return log().find("Waiting 2 seconds for another request") != std::string::npos; },
                        LONG_MS))
        << log();
    auto kept = Clock::now();
    dir.write("clock-shift", "-3600");
    // Released after its 2 seconds and the pass that notices it.
    EXPECT_TRUE(waitFor([&] { return eot.load(); }, 8000)) << log();
    EXPECT_GE(msBetween(kept, Clock::now()), 1000);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);
    EXPECT_EQ(dir.read("HOST/RSP.001"), "1,0,001," + ANSWER) << log();
}

// A driver run by another user than root (whom exclusive use does not
// bind) on a pseudo-terminal whose other end lives on, as a socat link to
// a serial server does: stopped after a claim with its port still open,
// then started again, the second run opens the port and serves its claim.
TEST_F(LinkRunTest, PortOfAStoppedDriverOfAnotherUserOpensAgain)
{
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    if (!otherUserCanRunQzr()) GTEST_SKIP() << "setpriv is missing or the program is closed to other users";
    writeIni(directHost(), true);
    request("HOST", "REQ.001", claim(1));
    for (const std::filesystem::path& p : {dir.path(), dir.path() / "HOST"})
        std::filesystem::permissions(p, std::filesystem::perms::all);
    ASSERT_EQ(::chown(com1.slavePath().c_str(), 65534, 65534), 0);
    std::atomic<bool> over{false};
    std::mutex mutex;
    std::vector<int> heard;
    com1.start([&](PeerIo& io) {
        while (!over) {
            int seq = inviteAndRead(io, 300);
            if (seq < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                heard.push_back(seq);
            }
            io.send(frameOf(answerFor(seq)));
            io.readN(1, 5000);  // ACK
        }
    });
    HostEnd hostEnd{over, com1};
    const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups", QZR_BINARY,
                                               "-c", dir.path().string(), "-e", dir.path().string()};
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        const std::string ext = "00" + std::to_string(k);
        if (k > 1) request("HOST", "REQ." + ext, claim(k));
        QzrProcess p(dir.path().string(), asNobody, "", SETPRIV);
        ASSERT_TRUE(waitFor([&] { return exists("HOST/_EQ." + ext); }, LONG_MS)) << log();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(LONG_MS), 0);
        EXPECT_EQ(dir.read("HOST/RSP." + ext), std::to_string(k) + ",0," + ext + "," + answerFor(k)) << log();
    }
    over = true;
    com1.join();
    EXPECT_EQ(heard, (std::vector<int>{1, 2})) << log();
}

// The device of a direct line goes away while its port is kept open (a USB
// adapter that resets) and comes back as another pseudo-terminal under the
// same devices/com1: the next claim finds the line lost, closes the port
// and opens the device again.
TEST_F(LinkRunTest, SerialDeviceGoneAndBackIsOpenedAnew)
{
    std::filesystem::remove(dir.path() / "devices" / "com1");
    auto first = std::make_unique<PtyPeer>();
    first->linkInto(dir.path().string(), "com1");
    writeIni(directHost(), true);
    request("HOST", "REQ.001", claim(1));
    first->start([](PeerIo& io) { serveOne(io, ANSWER); });
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return exists("HOST/_EQ.001"); }, LONG_MS)) << log();
    first->join();
    first.reset();  // the device is gone
    std::filesystem::remove(dir.path() / "devices" / "com1");
    PtyPeer second;
    second.linkInto(dir.path().string(), "com1");
    std::string frame;
    second.start([&frame](PeerIo& io) { frame = serveOne(io, ANSWER2); });
    requestNow("HOST", "REQ.002", claim(2));
    ASSERT_TRUE(waitFor([&] { return exists("HOST/_EQ.002"); }, LONG_MS)) << log();
    second.join();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);

    EXPECT_EQ(dir.read("HOST/RSP.001"), "1,0,001," + ANSWER);
    EXPECT_EQ(dir.read("HOST/RSP.002"), "2,0,002," + ANSWER2) << log();
    EXPECT_EQ(frame, frameOf(asSent(claim(2))));
    std::string l = log();
    EXPECT_NE(l.find("INFO - Line lost on port COM1, it is opened anew"), std::string::npos) << l;
    EXPECT_EQ(count(l, "INFO - Openning port COM1 9600-8N1"), 2) << l;
}

// Whether the driver `p` has the file `path` open.
bool holdsOpen(const QzrProcess& p, const std::filesystem::path& path)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd", ec)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(e.path(), ignored) == path) return true;
    }
    return false;
}

// A stop that comes while the driver discards what a host keeps streaming
// on a kept link: the request is not sent, the claim ends with 1003.
TEST_F(LinkRunTest, StopDuringTheDiscardSendsNothing)
{
    Chatter ch;
    TcpPeer host;
    std::mutex mutex;
    std::string received;
    host.start([&](PeerIo& io) {
        ::fcntl(io.fd(), F_SETFL, ::fcntl(io.fd(), F_GETFL) | O_NONBLOCK);
        io.readN(9 + 69, LONG_MS);
        sendOnSocket(io.fd(), simpleFrame(answerFor(1)));
        while (!ch.over) {
            if (!sendOnSocket(io.fd(), "S")) break;
            char buf[256];
            long n = qzr::os_readSome(io.fd(), buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                received.append(buf, static_cast<std::size_t>(n));
            }
            pauseMs(5);
        }
    });
    writeIni("[NETIP]\nmaxProcessingDelay = 5\nconnectionType = tcpip\naddress = \"" + host.address() +
                 "\"\ndataBit = 8\n",
             true, "hangupDelay = 20\ndetailedMessages = false\n");
    request("NETIP", "REQ.001", claim(1));
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return exists("NETIP/_EQ.001"); }, LONG_MS)) << log();
    requestNow("NETIP", "REQ.002", claim(2));
    // The request is open while its call runs; the discard of a line that
    // never goes quiet lasts 2 seconds.
    ASSERT_TRUE(waitFor([&] { return holdsOpen(p, dir.path() / "NETIP" / "REQ.002"); }, LONG_MS)) << log();
    pauseMs(300);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);
    pauseMs(100);
    ch.over = true;
    host.closeConnection();
    host.join();

    EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,0,001," + answerFor(1));
    EXPECT_EQ(dir.read("NETIP/RSP.002"), "2,1003,002,") << log();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(received, "") << log();
    EXPECT_EQ(host.io.transcript().size(), 9u + 69u);
}

// Answers that never end: each ends on its own, with the dialog's time-out
// status, once its whole time has passed (the host's delay, and the time the
// answer's length needs at the line's speed), however the host spaces its
// bytes.
struct EndlessCase {
    const char* name;
    bool tcp;
    int speed;  // of a serial line
    void (*peer)(PeerIo&, Chatter&);
    const char* endLine;
    long minMs;
    long maxMs;
};

// A host on the serial line that invites the request and takes it, sends
// `start`, then keeps the line busy with `filler` every `everyMs`.
void takeRequestThenStream(PeerIo& io, Chatter& ch, const std::string& start, const std::string& filler,
                           int everyMs)
{
    io.send(ENQ);
    readFrame(io);
    if (!start.empty()) io.send(start);
    ch.talking = true;
    keepSending(io, filler, everyMs, ch);
}

const EndlessCase ENDLESS_CASES[] = {
    // 2 s, and 18003 bytes at 57600 bits/s (4 s): 6 s.
    {"CommonProtocolAnswerThatNeverEnds", false, 57600,
     [](PeerIo& io, Chatter& ch) { takeRequestThenStream(io, ch, STX + "ANS", "x", 300); },
     "CODE -1042- Error reading response STATE 2 sts=1002", 5500, 11000},
    // The answer's STX within 2 s, and the request (78 bytes: 1 s at 57600
    // bits/s) sent three times: 5 s, however the host fills the line or asks
    // for the request again.
    {"CommonProtocolHostThatFillsTheLineWithNuls", false, 57600,
     [](PeerIo& io, Chatter& ch) { takeRequestThenStream(io, ch, "", std::string(1, '\0'), 1000); },
     "CODE -1042- Error reading host ACK STATE 1A sts=1002", 4000, 9000},
    {"CommonProtocolHostThatNaksEveryRequest", false, 57600,
     [](PeerIo& io, Chatter& ch) {
         io.send(ENQ);
         ch.talking = true;
         while (!ch.over) {
             if (readFrame(io, 1000).empty()) continue;
             pauseMs(300);
             io.send(NAK);
         }
     },
     "CODE -1042- Error reading host ACK STATE 1A sts=1002", 4000, 9000},
    // Three frames' time from the first STX: 2 s, and 18003 bytes at 57600
    // bits/s (4 s), three times: 18 s, however often the driver NAKs.
    {"CommonProtocolHostThatSendsBadFramesWithoutEnd", false, 57600,
     [](PeerIo& io, Chatter& ch) {
         io.send(ENQ);
         readFrame(io);
         ch.talking = true;
         while (!ch.over) {
             io.send(STX + "ANS" + ETX + "\x7f");  // the wrong LRC
             if (io.readN(1, 2000).empty()) break;  // the NAK
         }
     },
     "CODE -1042- Error reading response STATE 2 sts=1002", 17000, 24000},
    // 2 s, and 100 bytes at 9600 bits/s (1 s): 3 s; sent whole, it would take 20.
    {"SimpleDialogAnswerThatTrickles", true, 0,
     [](PeerIo& io, Chatter& ch) {
         io.readN(9 + 69, LONG_MS);
         sendOnSocket(io.fd(), std::string("000100\x01\x01\x20", 9));
         ch.talking = true;
         for (int i = 0; i < 100 && !ch.over; ++i) {
             if (!sendOnSocket(io.fd(), "T")) break;
             pauseMs(200);
         }
     },
     "CODE -1042- Error reading response STATE 3 sts=1002", 2500, 8000},
};

void PrintTo(const EndlessCase& c, std::ostream* os)
{
    *os << c.name;
}

class EndlessAnswerTest : public ChatterRunTest, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessAnswerTest, AnswerEndsOnItsOwnWithTheTimeOutStatus)
{
    const EndlessCase& ec = GetParam();
    const std::string net = ec.tcp ? "NETIP" : "HOST";
    if (ec.tcp) {
        writeIni("[NETIP]\nmaxProcessingDelay = 2\nconnectionType = tcpip\naddress = \"" + host.address() +
                     "\"\ndataBit = 8\n",
                 false, "detailedMessages = false\n");
        host.start([this, &ec](PeerIo& io) { ec.peer(io, ch); });
    } else {
        writeIni("[HOST]\nmaxEnqDelay = 2\nmaxProcessingDelay = 2\ncomdev = \"COM1\"\nspeed = " +
                     std::to_string(ec.speed) + "\ndataBit = 8\nparity = none\nconnectionMode = direct\n",
                 false, "detailedMessages = false\n");
        com1.start([this, &ec](PeerIo& io) { ec.peer(io, ch); });
    }
    request(net, "REQ.001", claim(12));
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return ch.talking.load(); }, LONG_MS)) << log();
    auto from = Clock::now();
    bool responded = waitFor([&] { return exists(net + "/RSP.001"); }, 30000);
    long took = msBetween(from, Clock::now());
    EXPECT_EQ(p.wait(LONG_MS), 1);  // the pass's failure
    ch.over = true;

    ASSERT_TRUE(responded);
    EXPECT_GE(took, ec.minMs);
    EXPECT_LT(took, ec.maxMs);
    EXPECT_EQ(dir.read(net + "/RSP.001"), "12,1042,001,");
    EXPECT_NE(log().find(ec.endLine), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Hosts, EndlessAnswerTest, ::testing::ValuesIn(ENDLESS_CASES),
                         [](const ::testing::TestParamInfo<EndlessCase>& info) { return std::string(info.param.name); });

// A request on a kept link with nothing stale waiting pays no discard: from
// the moment the driver opens the request file to the moment the host has
// the request takes a few milliseconds, not the 100 ms that a wait for quiet
// would add.
TEST_F(LinkRunTest, KeptLinkRequestWithNothingStaleGoesOutAtOnce)
{
    const int claims = 4;
    std::mutex mutex;
    std::vector<Clock::time_point> heardAt;
    TcpPeer host;
    std::atomic<bool> over{false};
    host.start([&](PeerIo& io) {
        while (!over) {
            std::string req = io.readN(9 + 69, 200);
            if (req.size() < 9 + 69) continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                heardAt.push_back(Clock::now());
            }
            sendOnSocket(io.fd(), simpleFrame(answerFor(seqOf(req, 9))));
        }
    });
    writeIni("[NETIP]\nmaxProcessingDelay = 5\nconnectionType = tcpip\naddress = \"" + host.address() +
                 "\"\ndataBit = 8\n",
             true, "hangupDelay = 30\n");
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    std::filesystem::create_directories(dir.path() / "NETIP");
    ASSERT_GE(::inotify_add_watch(watch, (dir.path() / "NETIP").c_str(), IN_OPEN), 0);
    // When each request was first opened.
    auto openedAt = [&](const std::string& name) {
        Clock::time_point at{};
        waitFor(
            [&] {
                alignas(inotify_event) char buf[4096];
                long n = ::read(watch, buf, sizeof buf);
                for (long off = 0; off < n;) {
                    auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                    if (ev->len > 0 && name == ev->name) at = Clock::now();
                    off += static_cast<long>(sizeof(inotify_event) + ev->len);
                }
                return at != Clock::time_point{};
            },
            LONG_MS);
        return at;
    };
    request("NETIP", "REQ.001", claim(1));
    QzrProcess p(dir.path().string(), args());
    std::vector<long> latencies;
    for (int k = 1; k <= claims; ++k) {
        std::string name = "REQ.00" + std::to_string(k);
        if (k > 1) requestNow("NETIP", name, claim(k));
        Clock::time_point opened = openedAt(name);
        ASSERT_TRUE(waitFor([&] { return exists("NETIP/_EQ.00" + std::to_string(k)); }, LONG_MS)) << log();
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(heardAt.size(), static_cast<std::size_t>(k));
        if (k > 1) latencies.push_back(msBetween(opened, heardAt.back()));
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(LONG_MS), 0);
    over = true;
    host.closeConnection();
    host.join();
    ::close(watch);

    // The best of the kept-link requests, with room for a loaded machine.
    EXPECT_LT(*std::min_element(latencies.begin(), latencies.end()), 60) << ::testing::PrintToString(latencies);
    for (int k = 2; k <= claims; ++k)
        EXPECT_EQ(dir.read("NETIP/RSP.00" + std::to_string(k)),
                  std::to_string(k) + ",0,00" + std::to_string(k) + "," + answerFor(k));
}

}  // namespace
