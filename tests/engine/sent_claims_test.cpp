// The claims' records: what a run leaves for the next, that a record applies
// only to the claim, working directory and network it names, and that a
// record another user could have changed is not used.
#include "engine/sent_claims.h"

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "foundation/status.h"

using namespace qzr;
namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

namespace {

class SentClaims : public test::WorkDirTest {
protected:
    void SetUp() override
    {
        test::WorkDirTest::SetUp();
        fs::create_directories("NET");
    }
    static unsigned modeOf(const std::string& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::vector<std::string> recordFiles() const
    {
        std::vector<std::string> names;
        if (fs::exists(claims_directory()))
            for (const auto& e : fs::directory_iterator(claims_directory())) names.push_back(e.path().string());
        return names;
    }
    // Writes `bytes` as NET/REQ.001 and begins to send it, as a pass does:
    // its record written, its frame gone out.
    void send(const std::string& bytes, const std::string& network = "NET")
    {
        writeFile("NET/REQ.001", bytes);
        RequestFile fp;
        ASSERT_EQ(fp.open("NET/REQ.001"), 0);
        ClaimRequest req{network, "NET", "NET/REQ.001", "NET/RSP.001"};
        int status = -1;
        ASSERT_FALSE(claims_settle(fp, req, status));
        ASSERT_EQ(claims_begin(fp, req), STS_OK);
        claims_frameGoesOut();
    }
    // A claim with the bytes a record's own lines are made of.
    const std::string claim = std::string("CLAIM\nclaim 5\nanswer 3\n\0\r\n", 26);
    const std::string warning = "A previous run began to send NET/REQ.001 at ";
};

}  // namespace

// A run that ends while its claim goes out leaves the claim's record, the
// driver's alone; each later start warns, with the time it first went out,
// when it finds the same claim under the same request of the same network,
// and only then.
TEST_F(SentClaims, RecordLeftByARunWarnsEveryLaterStartOfTheSameClaim)
{
    claims_start();
    EXPECT_EQ(modeOf(claims_directory()), 0700u);
    send(claim);
    ASSERT_EQ(recordFiles().size(), 1u);
    const std::string record = recordFiles()[0];
    EXPECT_EQ(modeOf(record), 0600u);
    EXPECT_NE(readFile(record).find(claim), std::string::npos);
    EXPECT_TRUE(claims_frameMayHaveGoneOut());

    struct Case {
        const char* label;
        std::string claim;
        const char* network;
        bool warned;
    };
    const Case cases[] = {
        {"same claim", claim, "NET", true},
        {"other bytes", claim + "X", "NET", false},
        {"other network", claim, "OTHER", false},
        {"same claim again", claim, "NET", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(log_open(logPath.c_str(), false), 0);  // the next run's log
        claims_start();
        send(c.claim, c.network);
        std::string l = logText();
        EXPECT_EQ(l.find(warning) != std::string::npos, c.warned) << l;
        if (c.warned) {
            EXPECT_TRUE(std::regex_search(
                l, std::regex("INFO - \\*\\* WARNING \\*\\* A previous run began to send NET/REQ.001 at "
                              "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} and ended before it was marked served: the claim "
                              "may have reached the carrier already; it is sent again")))
                << l;
        }
    }
    // One record per claim: the first stands, once, beside those of the
    // two other claims.
    const std::vector<std::string> files = recordFiles();
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(std::count(files.begin(), files.end(), record), 1);

    // A claim whose frame never went out leaves no record.
    claims_start();
    writeFile("NET/REQ.001", claim + "Y");
    RequestFile fp;
    ASSERT_EQ(fp.open("NET/REQ.001"), 0);
    const ClaimRequest req{"NET", "NET", "NET/REQ.001", "NET/RSP.001"};
    ASSERT_EQ(claims_begin(fp, req), STS_OK);
    EXPECT_EQ(recordFiles().size(), 4u);
    claims_end(fp, req, false, true);
    EXPECT_EQ(recordFiles(), files);
}

// A record of another working directory (a second office sharing the
// program directory), one cut short or changed, one another user could have
// written: none is used.
TEST_F(SentClaims, ForeignOrBrokenRecordIsNotUsed)
{
    // The other office sends the same claim under the same name.
    const std::string other = root + "/other";
    fs::create_directories(other + "/NET");
    ASSERT_EQ(chdir(other.c_str()), 0);
    claims_start();
    send(claim);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    claims_start();
    send(claim);
    EXPECT_EQ(logText().find(warning), std::string::npos) << logText();
    ASSERT_EQ(recordFiles().size(), 2u);

    // This office's record is named by its working directory.
    struct stat work {};
    ASSERT_EQ(::stat(dir.c_str(), &work), 0);
    const std::string prefix =
        claims_directory() + "/" + std::to_string(work.st_dev) + "-" + std::to_string(work.st_ino) + "-";
    std::string own;
    for (const std::string& f : recordFiles())
        if (f.starts_with(prefix)) own = f;
    ASSERT_FALSE(own.empty());
    // Found whole after a stop.
    ASSERT_EQ(log_open(logPath.c_str(), false), 0);
    claims_start();
    send(claim);
    EXPECT_NE(logText().find(warning), std::string::npos) << logText();

    const std::string text = readFile(own);
    struct Case {
        const char* label;
        std::string content;
        unsigned mode;
    };
    const Case cases[] = {
        {"cut short", text.substr(0, text.size() / 2), 0600},
        {"more after it", text + "more", 0600},
        {"writable by others", text, 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(own, c.content);
        ASSERT_EQ(::chmod(own.c_str(), c.mode), 0);
        ASSERT_EQ(log_open(logPath.c_str(), false), 0);
        claims_start();
        writeFile("NET/REQ.001", claim);
        RequestFile fp;
        ASSERT_EQ(fp.open("NET/REQ.001"), 0);
        ClaimRequest req{"NET", "NET", "NET/REQ.001", "NET/RSP.001"};
        int status = -1;
        EXPECT_FALSE(claims_settle(fp, req, status));
        EXPECT_EQ(logText().find(warning), std::string::npos);
        const std::string refusal = c.mode == 0666 ? "is writable by other users" : "cannot be read";
        EXPECT_NE(logText().find(refusal), std::string::npos) << logText();
    }
}

// The answer that came back is kept in the record before the response is
// written; a later start that finds the request holding the same claim
// delivers it, marks the request served and leaves no record.
TEST_F(SentClaims, KeptAnswerIsDeliveredByALaterStart)
{
    claims_start();
    send(claim);
    const std::string response = std::string("1,0,001,ANS\0WER\r\nclaim 2\n", 25);
    claims_keepAnswer(response);
    EXPECT_EQ(claims_answerNotWritten("NET/RSP.001", response), 0);
    EXPECT_TRUE(logHas("INFO - Answer received len=25 <1,0,001,ANS#00WER#0d#0aclaim 2#0a>")) << logText();
    EXPECT_NE(logText().find("ERROR- The answer to NET/REQ.001 cannot be written to NET/RSP.001: it is kept in " +
                             claims_directory() + "/"),
              std::string::npos)
        << logText();

    claims_start();
    RequestFile fp;
    ASSERT_EQ(fp.open("NET/REQ.001"), 0);
    ClaimRequest req{"NET", "NET", "NET/REQ.001", "NET/RSP.001"};
    int status = -1;
    ASSERT_TRUE(claims_settle(fp, req, status));
    EXPECT_EQ(status, STS_OK);
    EXPECT_EQ(readFile("NET/RSP.001"), response);
    EXPECT_TRUE(fs::exists("NET/_EQ.001"));
    EXPECT_TRUE(recordFiles().empty());
}
