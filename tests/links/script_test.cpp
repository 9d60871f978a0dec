// The connect-script interpreter, running scripts compiled by the
// configuration reader against a host played on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>

#include "foundation/log.h"
#include "foundation/runtime.h"
#include "foundation/status.h"
#include "foundation/stop.h"
#include "foundation/tbx_msg.h"
#include "links/link_peers.h"
#include "links/link.h"
#include "links/modem.h"
#include "links/port.h"
#include "links/script.h"
#include "support/child.h"

namespace qzr {
namespace {

using test::LinkTest;
using test::PeerIo;
using test::PtyPeer;

// Installed as the toolbox message hook; it ignores every message, so the tests read errors from
// the log text instead.
void quietHook(int, const char*) {}

// Each test gets a peer on a pseudo-terminal, a serial connection whose network is already
// connected, and a `done` flag that ends the host thread's recording loop.
class ScriptTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        // Errors and configuration are reset before anything is read, so nothing left by an
        // earlier test can reach this one.
        tbx_reset_errors();
        tbx_message_hook = quietHook;
        ini_resetConfiguration();
        peer.linkInto(dir.path().string());
        cnx = serialCnx();
        // The digits that `transmit address` sends; TransmitAddressSendsTheConnectionsAddress
        // expects exactly these in the transcript and the log.
        cnx.address = "92100086";
        net = networkOf(&cnx);
        // ASSERT in SetUp ends the test before its body runs when the network cannot connect.
        ASSERT_EQ(net_connect(&net), STS_OK);
    }
    void TearDown() override
    {
        // The host thread loops on `while (!done)`, so the flag must be set before the join;
        // otherwise the join would wait forever.
        done = true;
        peer.join();
        ini_resetConfiguration();
        tbx_reset_errors();
        LinkTest::TearDown();
    }

    // Compiles `script` as the connect script of a direct connection and
    // returns its head (null for none). Named scripts may come before.
    ScriptNode* compile(const std::string& script, const std::string& named = "")
    {
        // Named scripts go between the general section and the network so that `use NAME` can find
        // them; `script` is pasted raw after `connectScript =`, so it must be valid script syntax
        // as it stands.
        std::string ini = "general begin\n inputFileName = REQ\n outputFileName = RSP\nend\n" + named +
                          "network NETS begin\n primary connection begin\n  comdev = \"COM1\"\n"
                          "  connectionMode = direct\n  connectScript = " +
                          script + "\n end\nend\n";
        // The whole generated text is printed on failure to show what the reader refused.
        EXPECT_EQ(ini_readFile(dir.write("qzr.ini", ini).c_str()), 0) << ini;
        NetworkDef* n = findNetwork("NETS");
        EXPECT_NE(n, nullptr);
        // Returns null when the network was not defined, so the test still ends cleanly.
        return n ? n->primary->connectScript : nullptr;
    }

    // A host that answers each text it is waiting for with its reply, and
    // records everything it receives.
    void host(std::vector<std::pair<std::string, std::string>> steps)
    {
        // `steps` is captured by value because the thread outlives this call's argument.
        peer.start([this, steps](PeerIo& io) {
            for (const auto& [expect, reply] : steps) {
                // An empty expected text sends the reply at once. If the text is not seen within
                // 5000, the thread returns at once: the later steps are dropped and nothing more
                // is drained.
                if (!expect.empty() && io.readUntil(expect, 5000).find(expect) == std::string::npos) return;
                io.send(reply);
            }
            while (!done) io.drain(50);
            io.drain(50);  // what came after the last look
        });
    }
    std::string received()
    {
        // Ends the host and joins it before reading, so the transcript holds everything sent up to
        // this point.
        done = true;
        peer.join();
        return peer.io.transcript();
    }

    PtyPeer peer;
    ConnectionDef cnx;
    NetworkDef net;
    std::atomic<bool> done{false};
};

TEST_F(ScriptTest, NoScriptSucceedsWithoutSendingAndListsOnlyTheTitle)
{
    runtime_setDebugTrace(true);
    // A null script head succeeds and sends nothing. The trace lists its title but no node lines,
    // which would carry "next=".
    EXPECT_EQ(script_execute(&net, nullptr), STS_OK);
    EXPECT_EQ(received(), "");
    std::string log = logText();
    EXPECT_NE(log.find("INFO - Script"), std::string::npos);
    EXPECT_EQ(log.find("next="), std::string::npos);
}

TEST_F(ScriptTest, AScriptMustReachReturnZero)
{
    // Trace and detailed messages together make the halted and unsuccessful lines appear in the
    // log.
    runtime_setDebugTrace(true);
    runtime_setDetailedMessages(true);
    // A block that never reaches a return halts and fails; `return 7` runs to the end but fails
    // because its value is not 0.
    EXPECT_EQ(script_execute(&net, compile("{ }")), STS_SCRIPT_FAILED);
    EXPECT_NE(logText().find("script halted"), std::string::npos);
    EXPECT_EQ(script_execute(&net, compile("return 7")), STS_SCRIPT_FAILED);
    EXPECT_NE(logText().find("script *NOT* successful"), std::string::npos);
    EXPECT_EQ(script_execute(&net, compile("return 0")), STS_OK);
    std::string log = logText();
    EXPECT_NE(log.find("Executing script user script"), std::string::npos);
    EXPECT_NE(log.find("script successful"), std::string::npos);
}

TEST_F(ScriptTest, LogsInToAHost)
{
    // The connect script only names HOST_LOGIN, which is defined before the network. Each `^M`
    // reaches the host as a carriage return, as the transcript "dental\r" shows.
    ScriptNode* s = compile("use HOST_LOGIN",
                            "connectScript HOST_LOGIN = {\n"
                            " wait 3 for \"login:\" then transmit \"dental^M\"\n"
                            " wait 3 for \"password:\" then transmit \"s3cret^M\"\n"
                            " wait 3 for \"READY\" then return 0\n"
                            " return 1\n}\n");
    // The empty first expectation makes the host send the login prompt at once; each later reply
    // waits for the text the script sends.
    host({{"", "\r\nlogin: "}, {"dental\r", "password: "}, {"s3cret\r", "READY\r\n"}});
    EXPECT_EQ(script_execute(&net, s), STS_OK);
    EXPECT_EQ(received(), "dental\rs3cret\r");
}

TEST_F(ScriptTest, AWaitThatTimesOutSkipsItsThenPart)
{
    // The host never sends "login:", so "x" is not sent; the statement
    // after the wait still runs.
    ScriptNode* s = compile("{ wait 1 for \"login:\" then { transmit \"x\" transmit \"y\" } transmit \"z\" return 0 }");
    // A host with no steps only records what it receives.
    host({});
    runtime_setDebugTrace(true);
    EXPECT_EQ(script_execute(&net, s), STS_OK);
    EXPECT_EQ(received(), "z");
    EXPECT_NE(logText().find("script timeout"), std::string::npos);
}

TEST_F(ScriptTest, ARetryRunsItsBodyNTimes)
{
    // Each of the three passes sends "a", and each wait times out, so the loop runs out and
    // `return 1` fails the run.
    ScriptNode* s = compile("{ retry 3 { transmit \"a\" wait 1 for \"b\" then return 0 } return 1 }");
    host({});
    runtime_setDebugTrace(true);
    EXPECT_EQ(script_execute(&net, s), STS_SCRIPT_FAILED);
    EXPECT_EQ(received(), "aaa");
    std::string log = logText();
    std::size_t at = 0;
    // Each value is searched from where the last one was found, so the register values must appear
    // in this order.
    for (int v : {4, 3, 2, 1}) {
        at = log.find("script retry reg0=" + std::to_string(v), at);
        EXPECT_NE(at, std::string::npos) << v;
    }
}

TEST_F(ScriptTest, ARetryLeavesItsLoopWhenTheBodySucceeds)
{
    ScriptNode* s = compile("{ retry 5 { transmit \"a\" wait 1 for \"b\" then return 0 } return 1 }");
    // The host answers only after two "a"s, so the first wait times out and the second pass sees
    // "b" and returns 0.
    host({{"aa", "b"}});
    EXPECT_EQ(script_execute(&net, s), STS_OK);
    EXPECT_EQ(received(), "aa");
}

TEST_F(ScriptTest, NestedRetriesUseTheirOwnRegisters)
{
    // The inner loop must restart at 3 on each outer pass: 2 × ("<" + 3 dots + ">").
    ScriptNode* s = compile("{ retry 2 { transmit \"<\" retry 3 { transmit \".\" } transmit \">\" } return 0 }");
    host({});
    EXPECT_EQ(script_execute(&net, s), STS_OK);
    EXPECT_EQ(received(), "<...><...>");
}

TEST_F(ScriptTest, ALoopOf254RunsAndElevenNestedLoopsAreRefused)
{
    // A count of 254 runs every pass.
    ScriptNode* s = compile("{ retry 254 { transmit \"r\" } return 0 }");
    host({});
    EXPECT_EQ(script_execute(&net, s), STS_OK);
    EXPECT_EQ(received(), std::string(254, 'r'));

    std::string nested = "transmit \"in\"";
    // Wraps the transmit in eleven `retry 1` blocks, one inside another; the interpreter refuses
    // this depth at run time.
    for (int i = 0; i < 11; ++i) nested = "retry 1 { " + nested + " }";
    EXPECT_EQ(script_execute(&net, compile("{ " + nested + " return 0 }")), STS_SCRIPT_FAILED);
    EXPECT_NE(logText().find("ERROR- script error too many imbricated blocs"), std::string::npos);
}

TEST_F(ScriptTest, TransmitAddressSendsTheConnectionsAddress)
{
    // The first run sends the address and then a carriage return.
    ScriptNode* s = compile("{ transmit address \"^M\" return 0 }");
    host({});
    runtime_setDebugTrace(true);
    EXPECT_EQ(script_execute(&net, s), STS_OK);
    // With the address cleared, the second run sends only the carriage return, and the log shows
    // "<empty>".
    cnx.address.reset();
    EXPECT_EQ(script_execute(&net, s), STS_OK);
    EXPECT_EQ(received(), "92100086\r\r");
    std::string log = logText();
    EXPECT_NE(log.find("script transmit address (\"92100086\")"), std::string::npos);
    EXPECT_NE(log.find("script transmit address (\"<empty>\")"), std::string::npos);
}

TEST_F(ScriptTest, AFailedWriteEndsTheRun)
{
    ScriptNode* s = compile("{ transmit \"a\" delay 5 return 0 }");
    port_close();  // nothing to write on
    // The elapsed time shows the run ended at the failed transmit, before `delay 5`.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(script_execute(&net, s), STS_WRITE_ERROR);
    EXPECT_LT(test::elapsedMs(t0), 1000);  // the delay never ran
}

TEST_F(ScriptTest, AWaitPassesOnAStopAndAModemResult)
{
    ScriptNode* s = compile("{ wait 5 for \"CALL CONNECTED\" then return 0 return 1 }");
    // No host thread is running. The modem text is put on the line beforehand, so the wait returns
    // the modem's status instead of taking its then part.
    peer.io.send("DATAPAC: call cleared");
    EXPECT_EQ(script_execute(&net, s), STS_DATAPAC_CLEARED);
    // A call stop set before the run makes the same wait end as interrupted.
    stop_set(StopFlag::Call, true);
    EXPECT_EQ(script_execute(&net, s), STS_INTERRUPTED);
}

TEST_F(ScriptTest, TheListingShowsEveryNode)
{
    runtime_setDebugTrace(true);
    // The listing shows how `retry 2` compiles: a register set to 2, a decrementing retry node and
    // a jump back. The padded entries pin the column widths.
    ScriptNode* s = compile("{ retry 2 { wait 1 for \"b\" then delay 1 } return 0 }");
    host({{"", "b"}});
    EXPECT_EQ(script_execute(&net, s), STS_OK);
    std::string log = logText();
    for (const char* entry : {"id user script       ", "setreg Reg0 = 2      ", "retry (Reg0--) ",
                              "wait 1 seconds for b ", "delay 1       ", "jmp ", "return 0      ", "next="})
        EXPECT_NE(log.find(entry), std::string::npos) << entry;
}

TEST_F(ScriptTest, AnOperationOutsideTheSetEndsTheProcessWithCode3)
{
    // Nodes are built by hand so that an operation code the compiler never emits can reach the
    // interpreter.
    ScriptNode bad[2];
    bad[0] = {OP_ID, "broken", 0, 0, &bad[1], nullptr};
    bad[1] = {42, "", 0, 0, nullptr, nullptr};
    // The interpreter ends the process with code 3, so it runs in a child; its log line is then
    // read from the shared log.
    test::ChildResult r = test::runInChild([&] {
        int sts = script_execute(&net, &bad[0]);
        (void)sts;
    });
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(logText().find("Invalid script error() operation=42"), std::string::npos);
}

TEST_F(ScriptTest, ABrokenRegisterIndexIsRefusedNotUsed)
{
    ScriptNode n[3];
    n[0] = {OP_ID, "broken", 0, 0, &n[1], nullptr};
    // 200 sits in the field the test's name treats as the register index; the run is refused with
    // a failure.
    n[1] = {OP_RETRY, "", 0, 200, &n[2], &n[2]};
    n[2] = {OP_RETURN, "", 0, 0, nullptr, nullptr};
    EXPECT_EQ(script_execute(&net, &n[0]), STS_SCRIPT_FAILED);
}

}  // namespace
}  // namespace qzr
