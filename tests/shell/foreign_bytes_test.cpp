// Bytes from outside in what the driver writes: the header fields of a
// request that are logged before its characters are checked, the settings
// files of the network's supplier and a host's answer to the network test
// reach the log, standard output and standard error with each control byte
// escaped, and so does a proxy's refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "https/https_peer.h"
#include "links/link_peers.h"
#include "screen_fixture.h"

using namespace qzr::test;

namespace {

struct HeaderCase {
    const char* name;
    std::size_t at;     // where the hostile bytes go in the claim
    std::string bytes;  // put over the claim's bytes there
    std::string line;   // the error line's text, after its level
};

const HeaderCase HEADER_CASES[] = {
    {"A03 escape and title", 18, "\x1b]", "Invalid request in file <@/REQ.001>, (field A03=#1b])"},
    // A line feed ends the request's line: nothing of the claim after it.
    {"A03 line feed", 18, "\n4", "Invalid request in file <@/REQ.001>, (field A03=#0a)"},
    {"A04 carriage return", 20, "\r1", "Invalid request in file <@/REQ.001>, (field A04=#0d1)"},
    {"A04 bell and escape", 20, "\x07\x1b", "Invalid request in file <@/REQ.001>, (field A04=#07#1b)"},
    {"A07 clear screen", 32, "0\x1b[2J", "Invalid transaction length A07=0#1b[2J real length=69 in file <@/REQ.001>"},
    {"A07 delete, hash, backspace, tab", 32, "\x7f#\b\t1",
     "Invalid transaction length A07=#7f###08#091 real length=69 in file <@/REQ.001>"},
};

}  // namespace

// With the log: the line is there, escaped, and the log holds no raw
// control byte. Without it (loggingEnabled false, no terminal): the line
// goes to standard error, escaped the same way.
TEST_F(DriverTest, HeaderFieldsWithControlBytesAreWrittenEscaped)
{
    for (bool logging : {true, false}) {
        for (const HeaderCase& c : HEADER_CASES) {
            SCOPED_TRACE(std::string(c.name) + (logging ? " (log)" : " (standard error)"));
            std::string ini = std::string(GENERAL) + "hangAround = false\n" +
                              (logging ? "" : "loggingEnabled = false\n") +
                              "[connectScript]\nversion = \"test\"\n" + TEST_NETWORK;
            dir.write("qzr.ini", ini);
            std::filesystem::remove(dir.path() / "qzr.log");
            std::filesystem::remove_all(dir.path() / "TEST");
            std::string hostile = claim(61);
            hostile.replace(c.at, c.bytes.size(), c.bytes);
            request("TEST", "REQ.001", hostile);

            EXPECT_EQ(run(), 1) << log() << dir.read("stderr.txt");
            std::string expected = c.line;
            expected.replace(expected.find('@'), 1, "TEST");
            std::string err = dir.read("stderr.txt");
            if (logging) {
                std::string l = log();
                EXPECT_NE(l.find("ERROR- " + expected + "\n"), std::string::npos) << l;
                expectNoForeignControls(l, true);
            } else {
                EXPECT_FALSE(exists("qzr.log"));
                EXPECT_NE(err.find("ERROR- " + expected + "\n"), std::string::npos) << err;
            }
            expectNoForeignControls(err, false);
            EXPECT_EQ(dir.read("TEST/RSP.001"), "61,1034,001,");
        }
    }
}

namespace {

struct FieldCase {
    const char* name;
    std::string office;    // the claim's office (B02)
    std::string provider;  // the claim's provider (B01)
    std::string response;  // the response's head
    std::vector<std::string> lines;  // escaped lines the log holds
};

}  // namespace

// The office and provider of a claim are named in the log before their
// characters are checked (the redirection's line) and after (0x7F passes
// the check: the transaction's and the statistics' lines): each is written
// escaped.
TEST_F(DriverTest, OfficeAndProviderAreLoggedEscapedBeforeAndAfterTheirCheck)
{
    const FieldCase cases[] = {
        {"escape in the office, refused", "9\x1b[J", "053333300", "61,1034,001,",
         {"INFO - Transaction file:TEST/REQ.001 Office=9#1b[J Carr=000001\n"}},
        {"delete in the office and provider, served", "99\x7f" "8", "05333\x7f" "300", "61,0,001,",
         {"INFO - Transaction file:TEST/REQ.001 Office=99#7f8 Carr=000001\n",
          "Prov=05333#7f300 Office=99#7f8 Carr=1 ", "INFO - Group:99#7f8 processed\n"}},
    };
    writeIni(TEST_NETWORK);
    linkDevice("com1", "/dev/ptmx");
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "qzr.log");
        std::filesystem::remove_all(dir.path() / "TEST");
        std::string hostile = claim(61, "000001", c.office);
        hostile.replace(43, 9, c.provider);
        request("TEST", "REQ.001", hostile);
        run();
        EXPECT_EQ(dir.read("TEST/RSP.001").substr(0, c.response.size()), c.response);
        std::string l = log();
        for (const std::string& line : c.lines) EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
        expectNoForeignControls(l, true);
    }
}

namespace {

// Bytes from outside, fed through every path by which the driver writes
// what it reads into its log, standard output or standard error.
struct ForeignBytes {
    const char* name;
    std::string bytes;
    std::string escaped;  // as a line carries them
};

// What a forged line starts with.
const std::string FORGED = "20261212 09:00:00 ERROR- forged";

const ForeignBytes FOREIGN_BYTES[] = {
    // Upper case: the rules' file reads its texts upper-cased.
    {"escape sequences", "\x1b[2J\x1b]0;TITLE\x07", "#1b[2J#1b]0;TITLE#07"},
    {"bell and carriage return", "A\x07\rB", "A#07#0dB"},
    {"C1 control sequence introducer", "\x9b" "31MRED", "#9b31MRED"},
    {"C1 control in UTF-8", "CAF\xc3\x89\xc2\x9b" "2J", "CAF\xc3\x89#c2#9b2J"},
    {"invalid UTF-8", "\xff\xfe\xc3(", "\xff\xfe\xc3("},
    {"forged line", "X\n" + FORGED, "X#0a" + FORGED},
};

// The driver's words of one run: its log (stamped lines), its standard
// output and its standard error, none of which carries a raw control byte
// nor a forged line.
void expectEscaped(const std::string& log, const std::string& out, const std::string& err)
{
    expectNoForeignControls(log, true, FORGED);
    expectNoForeignControls(out, false, FORGED);
    expectNoForeignControls(err, false, FORGED);
}

}  // namespace

// The settings files of the network's supplier: qzrsup.ini's illegal bytes
// (the byte and its line in the report, said once for the line) and
// qzrredir.dat's version and rules (the report of the rules lists the
// networks it names, and a claim the rule sends names its network) reach
// the log, standard output and standard error escaped.
TEST_F(DriverTest, SettingsFilesBytesAreWrittenEscaped)
{
    writeIni(TEST_NETWORK);
    linkDevice("com1", "/dev/ptmx");
    for (const ForeignBytes& f : FOREIGN_BYTES) {
        SCOPED_TRACE(f.name);
        const bool oneLine = f.bytes.find('\n') == std::string::npos;
        // A line of illegal bytes only (the first a control byte of the
        // file's own, for the line that has no other): one report of it.
        std::string illegal = "\x01";
        for (char c : f.bytes)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) illegal += c;
        dir.write("qzrsup.ini", "version = \"v1\"\n" + illegal + "\n");
        dir.write("qzrredir.dat", "version = \"" + f.bytes + "\"\nredirect to \"" + f.bytes +
                                      "\" groups = \"9998\" and carriers = \"000002\"\n");
        std::filesystem::remove(dir.path() / "qzr.log");
        std::filesystem::remove_all(dir.path() / "TEST");
        // The claim the rule sends to the network it names, which no part
        // of the settings defines.
        request("TEST", "REQ.001", claim(1, "000002"));
        run();
        const std::string l = log(), out = dir.read("stdout.txt"), err = dir.read("stderr.txt");
        expectEscaped(l, out, err);
        EXPECT_EQ(count(l, "Illegal character in file:"), 1) << l;
        EXPECT_EQ(count(err, "Illegal character in file:"), 1) << err;
        if (oneLine) {
            EXPECT_NE(l.find("INFO - Redirection file version '" + f.escaped + "'"), std::string::npos) << l;
            EXPECT_NE(out.find("-> " + f.escaped + "\n"), std::string::npos) << out;
            EXPECT_NE(l.find("INFO - Transaction redirection required to " + f.escaped + " "), std::string::npos)
                << l;
            EXPECT_NE(l.find("ERROR- Could not redirect, network '" + f.escaped + "' is not defined, continuing "
                             "with TEST\n"),
                      std::string::npos)
                << l;
        }
    }
}

namespace {

// The driver on a terminal, its Help menu at hand.
class ForeignOnScreenTest : public DriverTest {
protected:
    // Runs the network test of `network` from the Help menu, as a user
    // would, waits for the log to hold `line`, and leaves the driver.
    void testFromMenu(const std::string& network, const std::string& line)
    {
        dir.write("qzrupdate.lck", "");
        ASSERT_TRUE(term.start(dir.path().string(), args()));
        ASSERT_TRUE(waitFor([&] { return log().find("Waiting for request in") != std::string::npos; })) << log();
        term.keys({"M-h"});
        ASSERT_TRUE(term.shows("Test " + network)) << term.screen();
        term.keys({"Down", "Enter"});
        EXPECT_TRUE(waitFor([&] { return log().find(line) != std::string::npos; })) << log();
        term.keys({"M-f", "x"});
        EXPECT_EQ(term.exitCode(), 0);
        expectEscaped(log(), "", "");
    }

    Terminal term{dir};
};

}  // namespace

// The network test (Help, Test NETIP) as a user runs it, against a host
// whose answer carries the bytes: the log's line of the test holds the
// answer escaped.
TEST_F(ForeignOnScreenTest, NetworkTestAnswerIsWrittenEscaped)
{
    for (const ForeignBytes& f : FOREIGN_BYTES) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove(dir.path() / "qzr.log");
        TcpPeer host;
        host.start([&](PeerIo& io) {
            io.readN(9 + 11, 10000);
            char head[16];
            std::snprintf(head, sizeof head, "%06zu\x01\x01\x20", f.bytes.size());
            io.send(std::string(head, 9) + f.bytes);
            io.drain(200);
        });
        writeIni("[NETIP]\nmaxProcessingDelay = 10\nconnectionType = tcpip\naddress = \"" + host.address() + "\"\n",
                 true);
        testFromMenu("NETIP", "INFO -prot. NETIP Test-1 " + host.address() + " " + f.escaped + " ");
        host.join();
    }
}

// The same over HTTPS (Help, Test NETH), against a proxy whose answer
// carries the bytes.
TEST_F(ForeignOnScreenTest, NetworkTestProxyAnswerIsWrittenEscaped)
{
    LoopbackProxy proxy(dir);
    ASSERT_TRUE(proxy.ready());
    std::vector<HttpReply> keys, answers;
    for (const ForeignBytes& f : FOREIGN_BYTES) {
        keys.push_back(replyOf(200, "KEY-FOR-9998"));
        answers.push_back(replyOf(200, f.bytes));
    }
    proxy.keyServer.serve(keys);
    proxy.claimServer.serve(answers);
    writeIni("[NETH]\nmaxProcessingDelay = 10\nconnectionType = http\naddress = \"localhost\"\n", true);
    for (const ForeignBytes& f : FOREIGN_BYTES) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove(dir.path() / "qzr.log");
        testFromMenu("NETH", "INFO -prot. NETH " + f.escaped + " ");
    }
    proxy.stop();
}

// The same bytes over a request's header field (A03, logged before its
// characters are checked): the claim is refused and the log and standard
// error carry them escaped.
TEST_F(DriverTest, TableBytesInAHeaderFieldAreWrittenEscaped)
{
    writeIni(TEST_NETWORK);
    for (const ForeignBytes& f : FOREIGN_BYTES) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove(dir.path() / "qzr.log");
        std::filesystem::remove_all(dir.path() / "TEST");
        std::string hostile = claim(61);
        hostile.replace(18, 2, f.bytes.substr(0, 2));
        request("TEST", "REQ.001", hostile);
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(dir.read("TEST/RSP.001"), "61,1034,001,");
        const std::string l = log();
        EXPECT_NE(l.find("ERROR- Invalid request in file <TEST/REQ.001>, (field A03="), std::string::npos) << l;
        expectEscaped(l, dir.read("stdout.txt"), dir.read("stderr.txt"));
    }
}

namespace {

// The driver sending a claim for each row of the table to an HTTPS proxy,
// which answers it as `reply` makes the answer of the row.
class ProxyTableTest : public DriverTest {
protected:
    // Runs the driver (with `extra` arguments) once a row, and hands each
    // run's exit status and log to `check`.
    void runEachRow(const std::function<HttpReply(const ForeignBytes&)>& reply, const std::vector<std::string>& extra,
                    const std::function<void(const ForeignBytes&, int, const std::string&)>& check)
    {
        LoopbackProxy proxy(dir);
        ASSERT_TRUE(proxy.ready());
        std::vector<HttpReply> keys, answers;
        for (const ForeignBytes& f : FOREIGN_BYTES) {
            keys.push_back(replyOf(200, "KEY-FOR-9998"));
            answers.push_back(reply(f));
        }
        proxy.keyServer.serve(keys);
        proxy.claimServer.serve(answers);
        writeIni("[NETH]\nmaxProcessingDelay = 10\nconnectionType = http\naddress = \"localhost\"\n");
        int seq = 40;
        for (const ForeignBytes& f : FOREIGN_BYTES) {
            SCOPED_TRACE(f.name);
            std::filesystem::remove(dir.path() / "qzr.log");
            request("NETH", "REQ.001", claim(seq));
            const int rc = run(extra);
            const std::string l = log();
            check(f, rc, l);
            expectEscaped(l, dir.read("stdout.txt"), dir.read("stderr.txt"));
            std::filesystem::remove_all(dir.path() / "NETH");
            ++seq;
        }
        proxy.stop();
    }
};

}  // namespace

// The same bytes in an HTTPS proxy's refusal of a claim: the log's line of
// the refusal carries them escaped.
TEST_F(ProxyTableTest, TableBytesInAProxyReplyAreWrittenEscaped)
{
    runEachRow([](const ForeignBytes& f) { return replyOf(400, f.bytes); }, {},
               [](const ForeignBytes& f, int rc, const std::string& l) {
                   EXPECT_EQ(rc, 1) << l;
                   EXPECT_NE(l.find("INFO -prot. Error response: <" + f.escaped + ">\n"), std::string::npos) << l;
               });
}

// The same bytes in a header of the proxy's answer, which the debugging
// trace writes line by line: each line carries them escaped.
TEST_F(ProxyTableTest, TableBytesInAProxyHeaderAreWrittenEscaped)
{
    runEachRow(
        [](const ForeignBytes& f) {
            HttpReply r = replyOf(200, "ANSWER");
            r.headers.push_back("X-Note: " + f.bytes);
            return r;
        },
        {"-d"},
        [](const ForeignBytes& f, int, const std::string& l) {
            // A line feed ends the header's line where the proxy put it.
            if (f.bytes.find_first_of("\r\n") == std::string::npos) {
                EXPECT_NE(l.find("CODE -420- < X-Note: " + f.escaped + "\n"), std::string::npos) << l;
            }
        });
}

// The same bytes in the name of a file found in a network's directory: a
// name with a control byte (C1 controls too) is no request and is left as
// it is, unnamed; the others are served, their names escaped where named.
TEST_F(DriverTest, TableBytesInARequestsNameAreWrittenEscaped)
{
    writeIni(TEST_NETWORK);
    linkDevice("com1", "/dev/ptmx");
    for (const ForeignBytes& f : FOREIGN_BYTES) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove(dir.path() / "qzr.log");
        std::filesystem::remove_all(dir.path() / "TEST");
        const std::string name = "REQ." + f.bytes;
        request("TEST", name, claim(1));
        run();
        const std::string l = log();
        expectEscaped(l, dir.read("stdout.txt"), dir.read("stderr.txt"));
        if (f.escaped != f.bytes) {
            EXPECT_TRUE(exists("TEST/" + name));
            EXPECT_EQ(l.find("Transaction file:"), std::string::npos) << l;
        } else {
            EXPECT_NE(l.find("INFO - Transaction file:TEST/" + name + " "), std::string::npos) << l;
        }
    }
}

// The same bytes where a TCP/IP host's answer (the Simple dialog) should
// give its length: the line that refuses the answer carries them escaped.
TEST_F(DriverTest, TableBytesInAHostsAnswerAreWrittenEscaped)
{
    int seq = 30;
    for (const ForeignBytes& f : FOREIGN_BYTES) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove(dir.path() / "qzr.log");
        std::filesystem::remove_all(dir.path() / "NETIP");
        TcpPeer host;
        host.start([&](PeerIo& io) {
            io.readN(9 + 69, 5000);
            io.send((f.bytes + "      ").substr(0, 6) + std::string("\x01\x01\x20", 3) + "EOB PAID");
            io.drain(200);
        });
        writeIni("[NETIP]\nmaxProcessingDelay = 5\nconnectionType = tcpip\naddress = \"" + host.address() +
                 "\"\ndataBit = 8\n");
        dir.write("qzrupdate.lck", "");
        request("NETIP", "REQ.001", claim(seq));
        run();
        host.join();
        const std::string l = log();
        EXPECT_NE(l.find("Error reading length =-1 from string <"), std::string::npos) << l;
        expectEscaped(l, dir.read("stdout.txt"), dir.read("stderr.txt"));
        ++seq;
    }
}

// The same bytes in the supplier's settings, in the port they give a
// network and where a parameter's name should be: the tokenizer's reports
// on the string and the lines that name the port carry them escaped.
TEST_F(DriverTest, TableBytesInANetworksPortAreWrittenEscaped)
{
    writeIni(TEST_NETWORK);
    for (const ForeignBytes& f : FOREIGN_BYTES) {
        SCOPED_TRACE(f.name);
        // Then a network without its connection's block: the string
        // comes where a parameter's name should be.
        const std::string port = "comdev = \"" + f.bytes + "\"\n";
        dir.write("qzrsup.ini", "network TEST begin\nprimary connection begin\n" + port +
                                    "connectionMode = direct\nend\nend\nnetwork OTHER begin\n" + port + "end\n");
        std::filesystem::remove(dir.path() / "qzr.log");
        std::filesystem::remove_all(dir.path() / "TEST");
        request("TEST", "REQ.001", claim(1));
        run();
        const std::string l = log();
        // The reports' context on standard output shows the file's lines
        // as lines: a line feed in the string is the file's own.
        expectNoForeignControls(l, true, FORGED);
        expectNoForeignControls(dir.read("stdout.txt"), false);
        expectNoForeignControls(dir.read("stderr.txt"), false);
        if (f.bytes.find('\n') == std::string::npos) {
            EXPECT_NE(l.find("INFO - Openning port " + f.escaped + " "), std::string::npos) << l;
            EXPECT_NE(l.find("Syntax error, expecting: valid parameter name. '" + f.escaped + "' is not valid here."),
                      std::string::npos)
                << l;
        }
    }
}
