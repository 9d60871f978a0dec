// An answer that reached the driver is never lost, and a claim is sent once:
// the real driver against a host on a loopback socket that counts the claims
// it receives, with a network directory the driver cannot write, a full
// file system, an old response that cannot be removed, a driver killed
// during its call, responses made under any umask, and a record of a
// claim's answer that another user could have placed or changed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "delayed_renames.h"
#include "driver_fixture.h"
#include "links/link_peers.h"
#include "os/os_tcp.h"

using namespace qzr::test;

namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;
const std::string ANSWER = std::string("000008\x01\x01\x20", 9) + "ANSWER 1";

// A carrier's host on a loopback port that takes any number of calls, one
// after the other, and counts the claims it receives. Before it answers a
// claim it runs `beforeAnswer`; when that returns false the claim is not
// answered (the call hangs until the driver goes).
class ClaimHost {
public:
    ClaimHost()
    {
        listen_ = qzr::os_tcpListenLoopback(&port_);
        if (listen_ < 0) ADD_FAILURE() << "cannot listen on loopback";
        thread_ = std::thread([this] { run(); });
    }
    ~ClaimHost()
    {
        stop_ = true;
        thread_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    ClaimHost(const ClaimHost&) = delete;
    ClaimHost& operator=(const ClaimHost&) = delete;

    std::string network() const
    {
        return "[NETIP]\nmaxProcessingDelay = 10\nconnectionType = tcpip\naddress = \"127.0.0.1:" +
               std::to_string(port_) + "\"\n";
    }
    int claims() const { return claims_; }
    void beforeAnswer(std::function<bool()> f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        beforeAnswer_ = std::move(f);
    }

private:
    // Reads `n` bytes from `fd`; false at the end of the connection or a stop.
    bool readN(int fd, std::string& out, std::size_t n)
    {
        out.clear();
        while (out.size() < n && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) return false;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out.size() == n;
    }
    void serve(int fd)
    {
        std::string head, text;
        while (readN(fd, head, 9)) {
            if (!readN(fd, text, static_cast<std::size_t>(std::stoi(head.substr(0, 6))))) break;
            ++claims_;
            std::function<bool()> f;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                f = beforeAnswer_;
            }
            if (f && !f()) continue;
            (void)!::write(fd, ANSWER.data(), ANSWER.size());
        }
    }
    void run()
    {
        while (!stop_) {
            int fd = qzr::os_tcpAccept(listen_, 50);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> claims_{0};
    std::mutex mutex_;
    std::function<bool()> beforeAnswer_;
    std::thread thread_;
};

// A tmpfs of `size` mounted on `dir` for the life of the object.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& dir, const char* size) : dir_(dir)
    {
        fs::create_directories(dir);
        std::string options = std::string("size=") + size + ",mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = errno;
    }
    ~SmallFileSystem()
    {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    fs::path dir_;
    bool mounted_ = false;
    int error_ = 0;
};

// Writes `path` until the file system holding it is full.
void fillUp(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const std::string block(4096, 'F');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    (void)!::write(fd, "F", 1);  // the last bytes of a page
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

// A directory with a file in it: no rename or removal can take its name.
void makeUnremovable(const fs::path& at)
{
    fs::create_directories(at);
    std::ofstream(at / "inside") << "x";
}

class Answers : public DriverTest {
protected:
    // setpriv's arguments that run qzr as nobody with `exeDir` as its
    // program directory (the working directory when empty).
    std::vector<std::string> asNobody(const std::string& exeDir = "") const
    {
        std::vector<std::string> a = {"--reuid=65534", "--regid=65534", "--clear-groups", QZR_BINARY,
                                      "-c", dir.path().string(), "-e", exeDir.empty() ? dir.path().string() : exeDir};
        return a;
    }
    // The record that keeps an answer (the first when there are more).
    std::string keptPath() const
    {
        const std::vector<std::string> kept = claimRecords("kept");
        return kept.empty() ? std::string() : kept.front();
    }
    // Whether `records` answers that could not be written are kept (every
    // answer is kept a moment before its response is written).
    bool answerKept(std::size_t records = 1) const
    {
        return count(log(), " cannot be written to NETIP/RSP.001: it is kept in ") == static_cast<int>(records) &&
               claimRecords("kept").size() == records;
    }
    // Readies a run whose answer is kept: a driver that runs on, the
    // request NETIP/REQ.001, and its response's name taken by `host` while
    // it answers. Returns that name.
    fs::path keepTheAnswer(ClaimHost& host)
    {
        writeIni(host.network(), true);
        request("NETIP", "REQ.001", claim(1));
        const fs::path rsp = dir.path() / "NETIP" / "RSP.001";
        host.beforeAnswer([rsp] {
            makeUnremovable(rsp);
            return true;
        });
        return rsp;
    }
    // Starts the driver on NETIP/REQ.001, whose claim `host` answered once
    // already, and stops it once the request is marked served: the answer
    // stands, the claim was not sent again nor warned about as cut off, and
    // no record is left.
    void startMarksWithoutSending(const ClaimHost& host)
    {
        fs::remove(dir.path() / "qzr.log");
        QzrProcess p(dir.path().string(), args());
        EXPECT_TRUE(waitFor([&] { return exists("NETIP/_EQ.001"); }, 15000)) << log();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(10000), 0);
        EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,0,001,ANSWER 1");
        EXPECT_EQ(host.claims(), 1) << log();
        EXPECT_EQ(log().find("A previous run began to send"), std::string::npos) << log();
        EXPECT_TRUE(claimRecords().empty());
    }
};

const std::string NOT_WRITABLE = "ERROR- The claim of NETIP/REQ.001 is not sent and keeps its name: its answer "
                                 "cannot be written in NETIP ";

}  // namespace

// The practice software made the network directory, which the driver may
// read but not write: the claim is not sent, whatever the number of starts,
// and the request keeps its name; once the directory may be written, the
// claim is sent once and answered.
TEST_F(Answers, DirectoryTheDriverCannotWriteSendsNothing)
{
    if (!otherUserCanRunQzr()) GTEST_SKIP() << "setpriv is missing or the program is closed to other users";
    ClaimHost host;
    writeIni(host.network());
    request("NETIP", "REQ.001", claim(1));
    // The driver's own directory (what it reads there to act on must be its
    // own), with a network directory it cannot write.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    fs::permissions(dir.path() / "NETIP", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        QzrProcess p(dir.path().string(), asNobody(), "", SETPRIV);
        EXPECT_EQ(p.wait(15000), 1);
        std::string l = log();
        EXPECT_NE(l.find(NOT_WRITABLE + "(errno=13 Permission denied)"), std::string::npos) << l;
        EXPECT_TRUE(exists("NETIP/REQ.001"));
        EXPECT_EQ(host.claims(), 0);
    }

    // Run on: the message is logged once while the directory stays closed,
    // and the pass after it opens sends the claim.
    writeIni(host.network(), true);
    fs::remove(dir.path() / "qzr.log");
    QzrProcess p(dir.path().string(), asNobody(), "", SETPRIV);
    ASSERT_TRUE(waitFor([&] { return log().find(NOT_WRITABLE) != std::string::npos; })) << log();
    // A later pass reads the request again before the directory opens.
    const long long readBefore = p.bytesRead();
    ASSERT_TRUE(waitFor([&] { return p.bytesRead() > readBefore; }));
    fs::permissions(dir.path() / "NETIP", fs::perms::all);
    EXPECT_TRUE(waitFor([&] { return exists("NETIP/_EQ.001"); }, 15000)) << log();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10000), 0);
    EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,0,001,ANSWER 1");
    EXPECT_EQ(host.claims(), 1);
    EXPECT_EQ(count(log(), NOT_WRITABLE), 1) << log();
}

// The network directory is a small file system. Full before the call: the
// claim is not sent until room is made, then sent once. Filled during the
// call: the room for the answer was set aside before the claim went out, so
// the answer is written all the same.
TEST_F(Answers, FullFileSystemNeverCostsAnAnswer)
{
    SmallFileSystem small(dir.path() / "NETIP", "256k");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (errno=" << small.error() << " " << std::strerror(small.error())
                     << ")";
    ClaimHost host;
    writeIni(host.network(), true);
    request("NETIP", "REQ.001", claim(1));
    const std::string filler = dir.file("NETIP/filler");
    fillUp(filler);

    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return log().find(NOT_WRITABLE) != std::string::npos; })) << log();
    EXPECT_NE(log().find(NOT_WRITABLE + "(errno=28 No space left on device)"), std::string::npos) << log();
    EXPECT_EQ(host.claims(), 0);
    EXPECT_TRUE(exists("NETIP/REQ.001"));

    ::unlink(filler.c_str());
    EXPECT_TRUE(waitFor([&] { return exists("NETIP/_EQ.001"); }, 15000)) << log();
    EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,0,001,ANSWER 1");
    EXPECT_EQ(host.claims(), 1);

    // The next claim: the disk fills while the host works on it.
    host.beforeAnswer([&] {
        fillUp(filler);
        return true;
    });
    request("NETIP", "REQ.002", claim(2));
    EXPECT_TRUE(waitFor([&] { return exists("NETIP/_EQ.002"); }, 15000)) << log();
    EXPECT_EQ(dir.read("NETIP/RSP.002"), "2,0,002,ANSWER 1") << log();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10000), 0);
    EXPECT_EQ(host.claims(), 2);
    EXPECT_EQ(log().find("1036"), std::string::npos) << log();
}

// An old response that cannot be removed keeps the claim from going out. One
// that appears during the call (the answer cannot be written): the answer is
// kept in the program directory and logged, the request keeps its name and
// is not sent again, by this run or the next, and the first pass that can
// write the response delivers the kept answer and marks the request served.
TEST_F(Answers, AnswerThatCannotBeWrittenIsKeptAndDeliveredLater)
{
    ClaimHost host;
    writeIni(host.network(), true);
    request("NETIP", "REQ.001", claim(1));
    const fs::path rsp = dir.path() / "NETIP" / "RSP.001";
    makeUnremovable(rsp);
    const std::string notRemovable = "ERROR- The claim of NETIP/REQ.001 is not sent and keeps its name: the old "
                                     "response NETIP/RSP.001 cannot be removed (errno=21 Is a directory)";
    {
        // The kept answer is the driver's user's alone whatever the umask.
        const mode_t saved = ::umask(0);
        QzrProcess p(dir.path().string(), args());
        ::umask(saved);
        ASSERT_TRUE(waitFor([&] { return log().find(notRemovable) != std::string::npos; })) << log();
        EXPECT_EQ(host.claims(), 0);

        // The response's name is taken again while the host answers.
        fs::remove_all(rsp);
        host.beforeAnswer([&] {
            makeUnremovable(rsp);
            return true;
        });
        ASSERT_TRUE(waitFor([&] { return answerKept(); }, 15000)) << log();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(10000), 0);
    }
    std::string l = log();
    EXPECT_NE(l.find("ERROR- The answer to NETIP/REQ.001 cannot be written to NETIP/RSP.001: it is kept in " +
                     keptPath() + " and delivered once it can be; the claim is not sent again"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("INFO - Answer received len=16 <1,0,001,ANSWER 1>"), std::string::npos) << l;
    EXPECT_TRUE(exists("NETIP/REQ.001"));
    EXPECT_FALSE(exists("NETIP/_EQ.001"));
    EXPECT_EQ(host.claims(), 1);
    struct stat st {};
    ASSERT_EQ(::stat(keptPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The next run cannot deliver it either, and does not send the claim.
    host.beforeAnswer(nullptr);
    fs::remove(dir.path() / "qzr.log");
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return log().find(notRemovable) != std::string::npos; })) << log();
    EXPECT_EQ(host.claims(), 1);
    fs::remove_all(rsp);
    EXPECT_TRUE(waitFor([&] { return exists("NETIP/_EQ.001"); }, 15000)) << log();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10000), 0);
    EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,0,001,ANSWER 1");
    EXPECT_EQ(dir.read("NETIP/_EQ.001"), claim(1) + "\r\n");
    EXPECT_TRUE(claimRecords().empty());
    EXPECT_EQ(host.claims(), 1);
    EXPECT_NE(log().find("INFO - The answer kept for NETIP/REQ.001 is delivered to NETIP/RSP.001"), std::string::npos)
        << log();
}

// The practice software puts another claim under the name whose answer is
// kept, and that claim's answer cannot be written either: it is kept beside
// the first, which stays whole, and is delivered to its own claim.
TEST_F(Answers, AnswersOfTwoClaimsUnderOneNameAreBothKept)
{
    ClaimHost host;
    writeIni(host.network(), true);
    request("NETIP", "REQ.001", claim(1));
    const fs::path rsp = dir.path() / "NETIP" / "RSP.001";
    host.beforeAnswer([&] {
        makeUnremovable(rsp);
        return true;
    });
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return answerKept(); }, 15000)) << log();
    const std::string first = keptPath();

    // The next claim under that name, put in place whole, while the old
    // response still cannot be removed: each pass finds it so, and each
    // line is said once.
    dir.write("NETIP/next.tmp", claim(2) + "\r\n");
    fs::rename(dir.path() / "NETIP" / "next.tmp", dir.path() / "NETIP" / "REQ.001");
    for (int pass = 0; pass < 3; ++pass) {
        const long long readBefore = p.bytesRead();
        ASSERT_TRUE(waitFor([&] { return p.bytesRead() > readBefore; }));
    }
    const std::string otherClaim = "INFO - ** WARNING ** NETIP/REQ.001 holds another claim than the one whose answer "
                                   "is kept in " + first + ": that answer stays kept for its own claim";
    const std::string refused = "ERROR- The claim of NETIP/REQ.001 is not sent and keeps its name: the old response "
                                "NETIP/RSP.001 cannot be removed";
    EXPECT_EQ(count(log(), otherClaim), 1) << log();
    EXPECT_EQ(count(log(), refused), 1) << log();
    fs::remove_all(rsp);
    ASSERT_TRUE(waitFor([&] { return answerKept(2); }, 15000)) << log();
    EXPECT_EQ(host.claims(), 2);
    EXPECT_NE(dir.read(fs::relative(first, dir.path())).find("1,0,001,ANSWER 1"), std::string::npos);
    std::string second;
    for (const std::string& r : claimRecords("kept"))
        if (r != first) second = r;
    EXPECT_NE(dir.read(fs::relative(second, dir.path())).find("2,0,001,ANSWER 1"), std::string::npos);

    // Room again: the second claim gets its own answer, not sent again; the
    // first claim's answer stays kept.
    host.beforeAnswer(nullptr);
    fs::remove_all(rsp);
    EXPECT_TRUE(waitFor([&] { return exists("NETIP/_EQ.001"); }, 15000)) << log();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10000), 0);
    EXPECT_EQ(dir.read("NETIP/RSP.001"), "2,0,001,ANSWER 1");
    EXPECT_EQ(dir.read("NETIP/_EQ.001"), claim(2) + "\r\n");
    EXPECT_EQ(host.claims(), 2);
    EXPECT_EQ(claimRecords(), std::vector<std::string>{first});
    EXPECT_NE(dir.read(fs::relative(first, dir.path())).find("1,0,001,ANSWER 1"), std::string::npos);
}

// A kept answer waits while a writer holds the request: the response's name
// is free again, and no 1033 response takes the answer's place; once the
// writer lets go, the kept answer is delivered.
TEST_F(Answers, KeptAnswerIsNotReplacedByAnErrorWhileItsRequestIsHeld)
{
    ClaimHost host;
    const fs::path rsp = keepTheAnswer(host);
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return answerKept(); }, 15000)) << log();

    std::atomic<bool> opened{false};
    std::thread writer([&] {
        int fd = ::open(dir.file("NETIP/REQ.001").c_str(), O_RDWR | O_CLOEXEC);
        opened = true;
        // Held until a pass has tried the request and left it.
        waitFor([&] { return log().find("NETIP/REQ.001 is held open by its writer") != std::string::npos; }, 20000);
        if (fd >= 0) ::close(fd);
    });
    ASSERT_TRUE(waitFor([&] { return opened.load(); }, 15000));
    fs::remove_all(rsp);
    EXPECT_TRUE(waitFor([&] { return exists("NETIP/_EQ.001"); }, 20000)) << log();
    writer.join();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10000), 0);
    std::string l = log();
    EXPECT_EQ(count(l, "INFO - NETIP/REQ.001 is held open by its writer: it is passed over until it is let go"), 1)
        << l;
    EXPECT_EQ(l.find("status=1033"), std::string::npos) << l;
    EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,0,001,ANSWER 1");
    EXPECT_TRUE(claimRecords().empty());
    EXPECT_EQ(host.claims(), 1);
}

// The driver is killed while it marks the request whose kept answer it has
// just delivered (its rename is held a moment): the next start delivers the
// kept answer again and marks the request, and the claim is not sent again.
TEST_F(Answers, KeptAnswerOutlivesAKillDuringItsDelivery)
{
    if (::access(STRACE, X_OK) != 0) GTEST_SKIP() << "strace is missing";
    ClaimHost host;
    const fs::path rsp = keepTheAnswer(host);
    {
        DelayedRenames p(dir.path().string(), args());
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(waitFor([&] { return answerKept(); }, 15000)) << log();
        fs::remove_all(rsp);
        ASSERT_TRUE(waitFor([&] { return log().find("is delivered to NETIP/RSP.001") != std::string::npos; }, 15000))
            << log();
        p.stop(SIGKILL);
    }
    EXPECT_TRUE(exists("NETIP/REQ.001"));

    host.beforeAnswer(nullptr);
    startMarksWithoutSending(host);
    EXPECT_NE(log().find("The answer kept for NETIP/REQ.001 is delivered"), std::string::npos) << log();
}

// The claims' records cannot be written (the program directory is closed
// to the driver): no claim is sent, whatever the number of starts, and the
// request keeps its name.
TEST_F(Answers, RecordThatCannotBeWrittenSendsNothing)
{
    if (!otherUserCanRunQzr()) GTEST_SKIP() << "setpriv is missing or the program is closed to other users";
    ClaimHost host;
    writeIni(host.network());
    request("NETIP", "REQ.001", claim(1));
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir.path() / "NETIP", fs::perms::all);
    TempDir program;  // root's, closed to others' writes
    fs::permissions(program.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(dir.path() / "CDA-ZAVI.CFG", program.path() / "CDA-ZAVI.CFG");  // the Simple dialog's mixer
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        fs::remove(dir.path() / "qzr.log");
        QzrProcess p(dir.path().string(), asNobody(program.path().string()), "", SETPRIV);
        EXPECT_EQ(p.wait(15000), 1) << log();
        EXPECT_EQ(count(log(), "ERROR- The claim of NETIP/REQ.001 is not sent and keeps its name: its record cannot "
                               "be written in " + program.file("qzrclaims") + " (errno=13 Permission denied)"),
                  1)
            << log();
        EXPECT_TRUE(exists("NETIP/REQ.001"));
        EXPECT_FALSE(exists("NETIP/RSP.001"));
        EXPECT_EQ(host.claims(), 0);
    }
}

// The records' directory is a small file system. Full before the call: the
// claim is not sent, said once, until room is made, then sent once. Filled
// during the call while the response's name is taken: the answer can be
// neither written nor kept, it is in the log, and the run ends with status
// 2, on which the service manager does not start it again.
TEST_F(Answers, FullRecordsDirectorySendsNothingAndLosesNoAnswer)
{
    SmallFileSystem small(dir.path() / "qzrclaims", "64k");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (errno=" << small.error() << " " << std::strerror(small.error())
                     << ")";
    fs::permissions(dir.path() / "qzrclaims", fs::perms::owner_all);
    ClaimHost host;
    writeIni(host.network(), true);
    request("NETIP", "REQ.001", claim(1));
    const std::string filler = dir.file("qzrclaims/filler");
    fillUp(filler);

    const std::string full = "ERROR- The claim of NETIP/REQ.001 is not sent and keeps its name: its record cannot be "
                             "written in " + dir.file("qzrclaims") + " (errno=28 No space left on device)";
    {
        QzrProcess p(dir.path().string(), args());
        ASSERT_TRUE(waitFor([&] { return log().find(full) != std::string::npos; })) << log();
        for (int pass = 0; pass < 2; ++pass) {
            const long long readBefore = p.bytesRead();
            ASSERT_TRUE(waitFor([&] { return p.bytesRead() > readBefore; }));
        }
        EXPECT_EQ(count(log(), full), 1) << log();
        EXPECT_EQ(host.claims(), 0);
        EXPECT_TRUE(exists("NETIP/REQ.001"));
        EXPECT_FALSE(exists("NETIP/RSP.001"));

        ::unlink(filler.c_str());
        EXPECT_TRUE(waitFor([&] { return exists("NETIP/_EQ.001"); }, 15000)) << log();
        EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,0,001,ANSWER 1");
        EXPECT_EQ(host.claims(), 1);
        EXPECT_TRUE(claimRecords().empty());

        // The next claim: the records' directory fills while the host works
        // on it, and the response's name is taken.
        const fs::path rsp = dir.path() / "NETIP" / "RSP.002";
        host.beforeAnswer([&] {
            fillUp(filler);
            makeUnremovable(rsp);
            return true;
        });
        request("NETIP", "REQ.002", claim(2));
        EXPECT_EQ(p.wait(15000), 2) << log();
    }
    std::string l = log();
    EXPECT_NE(l.find("ERROR- The answer to NETIP/REQ.002 cannot be written to NETIP/RSP.002 nor kept in " +
                     dir.file("qzrclaims/")),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("(errno=28 No space left on device)"), std::string::npos) << l;
    EXPECT_NE(l.find("INFO - Answer received len=16 <2,0,002,ANSWER 1>"), std::string::npos) << l;
    EXPECT_NE(l.find("ERROR- ****FATAL ERROR**** The answer to NETIP/REQ.002 is in this log only"), std::string::npos)
        << l;
    EXPECT_TRUE(exists("NETIP/REQ.002"));
    EXPECT_EQ(host.claims(), 2);
    // What may have reached the carrier is still said at the next start.
    EXPECT_EQ(claimRecords("sending").size(), 1u);
}

namespace {

// A backup connection that fails before its frame goes out.
struct FailingBackup {
    const char* name;
    const char* section;
    bool responseTaken = false;  // the response's name is taken during the primary's call
};

void PrintTo(const FailingBackup& c, std::ostream* os)
{
    *os << c.name << (c.responseTaken ? " (response name taken)" : "");
}

class BackupAfterASend : public Answers, public ::testing::WithParamInterface<FailingBackup> {};

}  // namespace

// The primary sent the claim and its host never answered; the backup fails
// before it sends (its port cannot be opened, its host refuses the
// connection, the old response cannot be removed). The response, or the
// answer kept, holds the status that says the claim may have reached the
// carrier, not one that says it never did.
TEST_P(BackupAfterASend, LeavesTheStatusOfTheSend)
{
    const FailingBackup& c = GetParam();
    const fs::path rsp = dir.path() / "NETIP" / "RSP.001";
    ClaimHost host;
    host.beforeAnswer([&] {
        if (c.responseTaken) makeUnremovable(rsp);
        return false;
    });
    std::string net = host.network();
    net.replace(net.find("maxProcessingDelay = 10"), 23, "maxProcessingDelay = 1");
    // A port of our own that takes no connection: bound, never listening.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&at), &len), 0);
    std::string backup = c.section;
    if (std::size_t p = backup.find("{port}"); p != std::string::npos)
        backup.replace(p, 6, std::to_string(ntohs(at.sin_port)));
    writeIni(net + "[SECONDARY_NETIP]\n" + backup);
    request("NETIP", "REQ.001", claim(1));
    EXPECT_EQ(run(), 1);
    std::string l = log();
    EXPECT_NE(l.find("Primary connection status=1042, Trying backup connection"), std::string::npos) << l;
    if (c.responseTaken) {
        // The answer is kept, with the status of the send; never 1035.
        EXPECT_TRUE(dir.read(fs::relative(keptPath(), dir.path())).ends_with("answer 11\n1,1042,001,")) << l;
        EXPECT_TRUE(exists("NETIP/REQ.001"));
    } else {
        EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,1042,001,") << l;
        EXPECT_TRUE(exists("NETIP/_EQ.001"));
    }
    EXPECT_EQ(host.claims(), 1);
    ::close(closed);
}

INSTANTIATE_TEST_SUITE_P(Answers, BackupAfterASend,
                         ::testing::Values(FailingBackup{"PortMissing", "comdev = \"COM9\"\nspeed = 9600\n"
                                                                        "dataBit = 8\nparity = none\n"},
                                           FailingBackup{"HostRefuses", "connectionType = tcpip\n"
                                                                        "address = \"127.0.0.1:{port}\"\n"},
                                           FailingBackup{"ResponseNameTaken", "comdev = \"COM9\"\nspeed = 9600\n"
                                                                              "dataBit = 8\nparity = none\n", true}),
                         [](const ::testing::TestParamInfo<FailingBackup>& i) { return std::string(i.param.name); });

namespace {

// What comes between the run whose claim is cut off and the start that
// sends it again.
struct CutOffCase {
    const char* label;
    bool anotherFirst = false;   // another claim, before it in byte order, waits: it is served first
    bool anotherCutOff = false;  // and that run is killed in its turn, during the other claim
    bool logMoved = false;       // the log is named anew in qzr.ini
    bool dirRenamed = false;     // the network's directory is renamed in another letter case
};

void PrintTo(const CutOffCase& c, std::ostream* os)
{
    *os << c.label;
}

class ClaimCutOff : public Answers, public ::testing::WithParamInterface<CutOffCase> {};

// Kills the driver, started now, once `host` holds its `claims`th claim
// unanswered.
void killDuringTheCall(const std::vector<std::string>& args, const std::string& dir, ClaimHost& host, int claims,
                       const std::function<std::string()>& log)
{
    QzrProcess p(dir, args);
    ASSERT_TRUE(waitFor([&] { return host.claims() == claims; }, 15000)) << log();
    ASSERT_TRUE(waitFor([&] { return log().find("bytes sent, waiting") != std::string::npos; }, 5000));
    p.signal(SIGKILL);
    EXPECT_EQ(p.wait(5000), -1);
}

}  // namespace

// The driver is killed while the host holds the claim unanswered: the log
// holds the call's lines up to that instant, and the next start sends the
// claim again with a warning that says it may have reached the carrier,
// and when it was sent, whatever came between: other claims served first
// (or cut off in their turn), the log named anew, the network's directory
// renamed in another letter case.
TEST_P(ClaimCutOff, IsSentAgainWithAWarning)
{
    const CutOffCase& c = GetParam();
    ClaimHost host;
    host.beforeAnswer([] { return false; });
    writeIni(host.network(), true);
    request("NETIP", "REQ.002", claim(2));
    const auto logText = [this] { return log(); };
    {
        // The record is the driver's user's alone whatever the umask.
        const mode_t saved = ::umask(0);
        killDuringTheCall(args(), dir.path().string(), host, 1, logText);
        ::umask(saved);
    }
    std::string l = log();
    EXPECT_NE(l.find("INFO - NETIP/REQ.002, len=69 Seq=2 CDA-V4"), std::string::npos) << l;
    EXPECT_NE(l.find("INFO -prot. 78 bytes sent, waiting (max=10 sec) for response"), std::string::npos) << l;
    ASSERT_EQ(claimRecords("sending").size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(claimRecords("sending")[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(dir.file("qzrclaims").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(exists("NETIP/REQ.002"));

    if (c.anotherFirst) request("NETIP", "REQ.001", claim(1));
    if (c.anotherCutOff) {
        fs::remove(dir.path() / "qzr.log");
        killDuringTheCall(args(), dir.path().string(), host, 2, logText);
        EXPECT_NE(log().find("NETIP/REQ.001, len=69"), std::string::npos) << log();
    }
    std::string logName = "qzr.log";
    if (c.logMoved) {
        logName = "logs/moved.log";
        fs::create_directories(dir.path() / "logs");
        std::string ini = dir.read("qzr.ini");
        ini.replace(ini.find("logFile = \"qzr.log\""), 19, "logFile = \"" + logName + "\"");
        dir.write("qzr.ini", ini);
    }
    std::string net = "NETIP";
    if (c.dirRenamed) {
        net = "netip";
        fs::rename(dir.path() / "NETIP", dir.path() / net);
    }
    host.beforeAnswer(nullptr);
    fs::remove(dir.path() / "qzr.log");
    QzrProcess p(dir.path().string(), args());
    EXPECT_TRUE(waitFor([&] { return exists(net + "/_EQ.002"); }, 15000)) << dir.read(logName);
    if (c.anotherFirst) {
        EXPECT_TRUE(waitFor([&] { return exists(net + "/_EQ.001"); }, 15000)) << dir.read(logName);
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10000), 0);
    l = dir.read(logName);
    const std::regex warning("INFO - \\*\\* WARNING \\*\\* A previous run began to send (" + net +
                             "/REQ.00[0-9]) at [0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} and ended before it was marked "
                             "served: the claim may have reached the carrier already; it is sent again");
    std::vector<std::string> warned;
    for (std::sregex_iterator it(l.begin(), l.end(), warning), end; it != end; ++it) warned.push_back((*it)[1]);
    std::vector<std::string> expected = {net + "/REQ.002"};
    if (c.anotherCutOff) expected.insert(expected.begin(), net + "/REQ.001");
    EXPECT_EQ(warned, expected) << l;
    EXPECT_EQ(dir.read(net + "/RSP.002"), "2,0,002,ANSWER 1");
    if (c.anotherFirst) {
        EXPECT_EQ(dir.read(net + "/RSP.001"), "1,0,001,ANSWER 1");
        EXPECT_LT(l.find(net + "/REQ.001, len=69"), l.find(net + "/REQ.002, len=69")) << l;
    }
    EXPECT_EQ(host.claims(), 2 + (c.anotherFirst ? 1 : 0) + (c.anotherCutOff ? 1 : 0));
    EXPECT_TRUE(claimRecords().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, ClaimCutOff,
                         ::testing::Values(CutOffCase{"Alone"}, CutOffCase{"AfterAnotherClaim", true},
                                           CutOffCase{"AfterAnotherClaimCutOffToo", true, true},
                                           CutOffCase{"LogMoved", false, false, true},
                                           CutOffCase{"DirectoryRenamedInCase", false, false, false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

namespace {

class ResponseMode : public Answers, public ::testing::WithParamInterface<mode_t> {};

}  // namespace

// Responses hold patients' claims: made 0640 whatever the umask of the one
// who started the driver, answered claims and refused ones alike.
TEST_P(ResponseMode, IsTheSameUnderAnyUmask)
{
    ClaimHost host;
    writeIni(host.network());
    request("NETIP", "REQ.001", claim(1));
    request("NETIP", "REQ.002", "NOT A CLAIM");
    const mode_t saved = ::umask(GetParam());
    EXPECT_EQ(run(), 0);
    EXPECT_NE(run(), 0);  // the refused claim: 1034
    ::umask(saved);
    for (const char* name : {"NETIP/RSP.001", "NETIP/RSP.002"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0) << log();
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,0,001,ANSWER 1");
    EXPECT_EQ(dir.read("NETIP/RSP.002").substr(0, 8), "-1,1034,");
}

INSTANTIATE_TEST_SUITE_P(Umasks, ResponseMode, ::testing::Values(0000, 0022, 0077),
                         [](const auto& info) { return "Umask0" + std::to_string(info.param / 8 % 8) +
                                                       std::to_string(info.param % 8); });

namespace {

// The networks NETA, NETB, ... of `count`, each over `host`.
std::string networksOver(const ClaimHost& host, int count)
{
    std::string sections;
    for (int i = 0; i < count; ++i) {
        std::string net = host.network();
        net.replace(0, 7, std::string("[NET") + static_cast<char>('A' + i) + "]");
        sections += net;
    }
    return sections;
}

std::string networkName(int i)
{
    return std::string("NET") + static_cast<char>('A' + i);
}

// A claim answered while the practice software holds its request, and
// what comes next.
struct HeldAnswerCase {
    const char* label;
    int stop;          // the signal that stops the driver meanwhile (0: it runs on)
    int networks;      // how many networks each have such a claim
    bool sameBytes;    // the writer writes the same claim again before it holds it
};

void PrintTo(const HeldAnswerCase& c, std::ostream* os)
{
    *os << c.label;
}

class AnsweredWhileHeld : public Answers, public ::testing::WithParamInterface<HeldAnswerCase> {};

}  // namespace

// The practice software comes for its request the moment its claim is
// answered, and holds it past the marking: the response stands, and the
// claim is never sent again, whether the driver runs on (with another
// network's claim answered the same way meanwhile) or is stopped, even
// killed, and started again once the writer lets go.
TEST_P(AnsweredWhileHeld, IsNeverSentAgain)
{
    const HeldAnswerCase& c = GetParam();
    ClaimHost host;
    writeIni(networksOver(host, c.networks), true);
    for (int i = 0; i < c.networks; ++i) request(networkName(i), "REQ.001", claim(i + 1));
    std::mutex mutex;
    std::vector<int> held;
    std::vector<std::thread> writers;
    host.beforeAnswer([&] {
        const int n = host.claims() - 1;
        const std::string req = dir.file(networkName(n) + "/REQ.001");
        const std::string text = claim(n + 1) + "\r\n";
        std::lock_guard<std::mutex> lock(mutex);
        writers.emplace_back([&, req, text] {
            // Waits on the driver's lease until it lets the writer in.
            int fd = ::open(req.c_str(), O_RDWR | O_CLOEXEC | (c.sameBytes ? O_TRUNC : 0));
            if (fd < 0) return;
            if (c.sameBytes) (void)!::write(fd, text.data(), text.size());
            std::lock_guard<std::mutex> hold(mutex);
            held.push_back(fd);
        });
        return true;
    });
    const std::string stillWritten = " is still being written, left for the next pass";
    auto letGo = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (int fd : held) ::close(fd);
        held.clear();
    };
    {
        QzrProcess p(dir.path().string(), args());
        ASSERT_TRUE(waitFor([&] { return count(log(), stillWritten) == c.networks; }, 20000)) << log();
        ASSERT_TRUE(waitFor([&] { return claimRecords("answered").size() == static_cast<std::size_t>(c.networks); }));
        if (c.stop != 0) {
            p.signal(c.stop);
            EXPECT_EQ(p.wait(10000), c.stop == SIGKILL ? -1 : 0);
            fs::remove(dir.path() / "qzr.log");
            letGo();
            QzrProcess again(dir.path().string(), args());
            EXPECT_TRUE(waitFor([&] { return exists("NETA/_EQ.001"); }, 15000)) << log();
            again.signal(SIGTERM);
            EXPECT_EQ(again.wait(10000), 0);
        } else {
            letGo();
            for (int i = 0; i < c.networks; ++i) {
                EXPECT_TRUE(waitFor([&] { return exists(networkName(i) + "/_EQ.001"); }, 15000)) << log();
            }
            p.signal(SIGTERM);
            EXPECT_EQ(p.wait(10000), 0);
        }
    }
    for (std::thread& t : writers) t.join();
    letGo();
    std::string l = log();
    EXPECT_EQ(host.claims(), c.networks) << l;
    for (int i = 0; i < c.networks; ++i) {
        const std::string net = networkName(i);
        SCOPED_TRACE(net);
        EXPECT_EQ(dir.read(net + "/RSP.001"), std::to_string(i + 1) + ",0,001,ANSWER 1");
        EXPECT_EQ(dir.read(net + "/_EQ.001"), claim(i + 1) + "\r\n");
        EXPECT_NE(l.find("INFO - " + net + "/REQ.001 holds the claim answered in " + net +
                         "/RSP.001: it is marked served, not sent again"),
                  std::string::npos)
            << l;
    }
    EXPECT_EQ(l.find("A previous run began to send"), std::string::npos) << l;
    EXPECT_TRUE(claimRecords().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, AnsweredWhileHeld,
                         ::testing::Values(HeldAnswerCase{"TwoNetworksRunningOn", 0, 2, false},
                                           HeldAnswerCase{"StoppedThenStarted", SIGTERM, 1, false},
                                           HeldAnswerCase{"KilledThenStarted", SIGKILL, 1, false},
                                           HeldAnswerCase{"SameBytesRewrittenKilled", SIGKILL, 1, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The driver is killed after the answer's response was written and before
// the request's rename (held a moment): the next start delivers the same
// answer again and marks the request, and the claim is not sent again.
TEST_F(Answers, AnswerWrittenOutlivesAKillBeforeTheRename)
{
    if (::access(STRACE, X_OK) != 0) GTEST_SKIP() << "strace is missing";
    ClaimHost host;
    writeIni(host.network(), true);
    request("NETIP", "REQ.001", claim(1));
    {
        DelayedRenames p(dir.path().string(), args());
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(waitFor([&] { return exists("NETIP/RSP.001"); }, 15000)) << log();
        p.stop(SIGKILL);
    }
    ASSERT_TRUE(exists("NETIP/REQ.001")) << log();
    EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,0,001,ANSWER 1");

    startMarksWithoutSending(host);
    EXPECT_NE(log().find("INFO - The answer kept for NETIP/REQ.001 is delivered to NETIP/RSP.001"), std::string::npos)
        << log();
}

namespace {

// The file `path` made immutable (no rename nor removal takes its name, not
// even root's) for the life of the object, or until `release`.
class Immutable {
public:
    explicit Immutable(const std::string& path) : path_(path) { error_ = set(true); }
    ~Immutable() { release(); }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    // 0, or the error number of making it immutable.
    int error() const { return error_; }
    void release()
    {
        if (error_ == 0 && !released_) (void)set(false);
        released_ = true;
    }

private:
    int set(bool on) const
    {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        int flags = 0;
        int err = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        if (err == 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
        ::close(fd);
        return err;
    }

    std::string path_;
    int error_ = 0;
    bool released_ = false;
};

}  // namespace

// The claim is answered and its response written, but its request can be
// neither renamed nor removed: the run ends with status 2 and its record
// says "answered". A start by hand while it still cannot be marked sends
// nothing and ends the same way; once it can be, the next start marks it
// served without sending it again, and the response stands.
TEST_F(Answers, AnsweredClaimWhoseRequestCannotBeMarkedIsNotSentAgain)
{
    ClaimHost host;
    writeIni(host.network(), true);
    request("NETIP", "REQ.001", claim(1));
    Immutable pinned(dir.file("NETIP/REQ.001"));
    if (pinned.error() != 0)
        GTEST_SKIP() << "no immutable files here (errno=" << pinned.error() << " " << std::strerror(pinned.error())
                     << ")";
    const std::string fatal = "ERROR- ****FATAL ERROR**** Cannot delete NETIP/REQ.001 (errno=1 Operation not "
                              "permitted) terminating program.";
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        fs::remove(dir.path() / "qzr.log");
        EXPECT_EQ(run({}, 40000), 2) << log();
        EXPECT_NE(log().find(fatal), std::string::npos) << log();
        EXPECT_EQ(dir.read("NETIP/RSP.001"), "1,0,001,ANSWER 1");
        EXPECT_EQ(claimRecords("answered").size(), 1u);
        EXPECT_EQ(claimRecords().size(), 1u);
        EXPECT_EQ(host.claims(), 1);
    }
    EXPECT_NE(log().find("INFO - NETIP/REQ.001 holds the claim answered in NETIP/RSP.001: it is marked served, not "
                         "sent again"),
              std::string::npos)
        << log();

    pinned.release();
    startMarksWithoutSending(host);
}

// Two offices, each its own working directory, share one program
// directory: the answer kept for one office's claim is never delivered to
// the other's request of the same name and bytes, nor warned about there.
TEST_F(Answers, OfficesSharingAProgramDirectoryKeepTheirOwnAnswers)
{
    ClaimHost host;
    TempDir program, other;
    const std::string shared = program.path().string();
    keepTheAnswer(host);
    fs::copy_file(dir.path() / "CDA-ZAVI.CFG", program.path() / "CDA-ZAVI.CFG");  // the Simple dialog's mixer
    {
        QzrProcess p(dir.path().string(), {"-c", dir.path().string(), "-e", shared});
        ASSERT_TRUE(waitFor([&] { return claimRecords("kept", shared).size() == 1 &&
                                         log().find(": it is kept in") != std::string::npos; },
                            15000))
            << log();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(10000), 0);
    }
    host.beforeAnswer(nullptr);
    other.write("qzr.ini", dir.read("qzr.ini"));
    other.write("NETIP/REQ.001", claim(1) + "\r\n");
    QzrProcess p(other.path().string(), {"-c", other.path().string(), "-e", shared});
    EXPECT_TRUE(waitFor([&] { return fs::exists(other.path() / "NETIP" / "_EQ.001"); }, 15000)) << other.read("qzr.log");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10000), 0);
    const std::string l = other.read("qzr.log");
    EXPECT_EQ(other.read("NETIP/RSP.001"), "1,0,001,ANSWER 1") << l;
    EXPECT_EQ(host.claims(), 2);
    EXPECT_EQ(l.find("kept"), std::string::npos) << l;
    EXPECT_EQ(l.find("WARNING"), std::string::npos) << l;
    EXPECT_EQ(claimRecords("kept", shared).size(), 1u);
    EXPECT_TRUE(exists("NETIP/REQ.001"));
}

// The practice software holds a claim of NETA open, half written: it is
// passed over at once, gets no response while held, is said to be held
// once, and warned about when it stays held; NETB's claim is answered
// within seconds meanwhile; once the writer lets go, the held claim is
// served.
TEST_F(Answers, HeldRequestIsPassedOverWhileOthersAreServed)
{
    ClaimHost host;
    writeIni(networksOver(host, 2), true);
    fs::create_directories(dir.path() / "NETA");
    fs::create_directories(dir.path() / "NETB");
    const std::string text = claim(7) + "\r\n";
    int fd = ::open(dir.file("NETA/REQ.700").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), 30), 30);
    ::setenv("QZR_TEST_HELD_WARNING_SECONDS", "2", 1);
    QzrProcess p(dir.path().string(), args());
    ::unsetenv("QZR_TEST_HELD_WARNING_SECONDS");
    const std::string heldLine = "INFO - NETA/REQ.700 is held open by its writer: it is passed over until it is let go";
    ASSERT_TRUE(waitFor([&] { return log().find(heldLine) != std::string::npos; }, 15000)) << log();

    request("NETB", "REQ.001", claim(1));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor([&] { return exists("NETB/_EQ.001"); }, 15000)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(dir.read("NETB/RSP.001"), "1,0,001,ANSWER 1");
    const std::regex longHeld("INFO - \\*\\* WARNING \\*\\* NETA/REQ.700 has been held open by its writer since "
                              "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}: its claim is not sent while it is held");
    EXPECT_TRUE(waitFor([&] { return std::regex_search(log(), longHeld); }, 15000)) << log();
    EXPECT_FALSE(exists("NETA/RSP.700"));

    ASSERT_EQ(::write(fd, text.data() + 30, text.size() - 30), static_cast<ssize_t>(text.size() - 30));
    ::close(fd);
    EXPECT_TRUE(waitFor([&] { return exists("NETA/_EQ.700"); }, 15000)) << log();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10000), 0);
    std::string l = log();
    EXPECT_EQ(dir.read("NETA/RSP.700"), "7,0,700,ANSWER 1") << l;
    EXPECT_EQ(count(l, heldLine), 1) << l;
    EXPECT_EQ(count(l, "has been held open by its writer since"), 1) << l;
    EXPECT_EQ(l.find("will retry"), std::string::npos) << l;
    EXPECT_EQ(l.find("1033"), std::string::npos) << l;
    EXPECT_EQ(host.claims(), 2);
}

// A held claim that its writer takes away, and a new one written and held
// under the same name: the new one is said to be held, and warned about
// when it stays held, as the first was.
TEST_F(Answers, HeldRequestWrittenAgainIsSpokenOfAnew)
{
    ClaimHost host;
    writeIni(networksOver(host, 1), true);
    fs::create_directories(dir.path() / "NETA");
    const std::string req = dir.file("NETA/REQ.700");
    const std::string text = claim(7) + "\r\n";
    auto holdHalfWritten = [&] {
        int fd = ::open(req.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), 30), 30);
        return fd;
    };
    const std::string heldLine = "INFO - NETA/REQ.700 is held open by its writer: it is passed over until it is let go";
    const std::string longHeld = "NETA/REQ.700 has been held open by its writer since";
    int fd = holdHalfWritten();
    ::setenv("QZR_TEST_HELD_WARNING_SECONDS", "2", 1);
    QzrProcess p(dir.path().string(), args());
    ::unsetenv("QZR_TEST_HELD_WARNING_SECONDS");
    ASSERT_TRUE(waitFor([&] { return count(log(), longHeld) == 1; }, 15000)) << log();

    // Taken away while held; a pass that serves another claim finds it gone.
    ASSERT_EQ(::unlink(req.c_str()), 0);
    ::close(fd);
    request("NETA", "REQ.001", claim(1));
    ASSERT_TRUE(waitFor([&] { return exists("NETA/_EQ.001"); }, 15000)) << log();

    fd = holdHalfWritten();
    EXPECT_TRUE(waitFor([&] { return count(log(), longHeld) == 2; }, 15000)) << log();
    EXPECT_EQ(count(log(), heldLine), 2) << log();
    ASSERT_EQ(::write(fd, text.data() + 30, text.size() - 30), static_cast<ssize_t>(text.size() - 30));
    ::close(fd);
    EXPECT_TRUE(waitFor([&] { return exists("NETA/_EQ.700"); }, 15000)) << log();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10000), 0);
    EXPECT_EQ(host.claims(), 2);
}

namespace {

// A Common Protocol host on a direct line (a pseudo-terminal linked as
// devices/com1 of the program directory `program`), which needs no mixer:
// it invites every second, counts the claims it reads, runs `beforeAnswer`
// and answers "ANSWER 1".
class LineHost {
public:
    explicit LineHost(const std::string& program)
    {
        line_.linkInto(program, "com1");
        line_.start([this](PeerIo& io) {
            while (!over_) {
                io.send(ENQ);
                std::string frame = io.readUntil(ETX, 1000);
                if (frame.find(STX) == std::string::npos || frame.back() != ETX[0]) continue;
                io.readN(1, 5000);  // the LRC
                ++claims_;
                std::function<void()> f;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    f = beforeAnswer_;
                }
                if (f) f();
                io.send(frameOf("ANSWER 1"));
                io.readN(1, 5000);  // ACK
            }
        });
    }
    ~LineHost()
    {
        over_ = true;
        line_.join();
    }
    static std::string network()
    {
        return "[HOST]\nmaxEnqDelay = 2\nmaxProcessingDelay = 5\ncomdev = \"COM1\"\nspeed = 9600\ndataBit = 8\n"
               "parity = none\nconnectionMode = direct\n";
    }
    int claims() const { return claims_; }
    void beforeAnswer(std::function<void()> f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        beforeAnswer_ = std::move(f);
    }

private:
    PtyPeer line_;
    std::atomic<bool> over_{false};
    std::atomic<int> claims_{0};
    std::mutex mutex_;
    std::function<void()> beforeAnswer_;
};

// Who could have placed the record that keeps a claim's answer.
struct ForeignRecordCase {
    const char* label;
    bool nobodys;       // the record is nobody's (chown), else root's
    bool groupWrites;   // the program directory is writable by its group
    bool forged;        // the answer in it is changed to "paid in full"
};

void PrintTo(const ForeignRecordCase& c, std::ostream* os)
{
    *os << c.label;
}

class ForeignRecord : public Answers, public ::testing::WithParamInterface<ForeignRecordCase> {};

}  // namespace

// A record that keeps a claim's answer, made as the driver makes it, then
// given to nobody and changed by him to say "paid in full", or left root's
// in a program directory a group may write (an office's share): the next
// start does not take it. The forged answer is never delivered, the claim
// is sent to the host once as a new one, and the log names the record
// refused and whose it is. Root's record where no other user may write is
// delivered, the claim not sent again.
TEST_P(ForeignRecord, IsNeverDelivered)
{
    const ForeignRecordCase& c = GetParam();
    TempDir program;
    const std::string exeDir = program.path().string();
    LineHost host(exeDir);
    writeIni(LineHost::network(), true);
    request("HOST", "REQ.001", claim(1));
    const std::vector<std::string> driver = {"-c", dir.path().string(), "-e", exeDir};
    const fs::path rsp = dir.path() / "HOST" / "RSP.001";
    host.beforeAnswer([rsp] { makeUnremovable(rsp); });
    {
        QzrProcess p(dir.path().string(), driver);
        ASSERT_TRUE(waitFor([&] { return claimRecords("kept", exeDir).size() == 1 &&
                                         log().find(": it is kept in") != std::string::npos; },
                            15000))
            << log();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(10000), 0);
    }
    ASSERT_EQ(host.claims(), 1);
    const std::string record = claimRecords("kept", exeDir).front();
    const std::string answer = "1,0,001,ANSWER 1";
    if (c.nobodys) {
        ASSERT_EQ(::chown(record.c_str(), NOBODY, NOBODY), 0);
    }
    if (c.forged) {
        std::string text = program.read(fs::relative(record, program.path()));
        const std::string kept = "answer " + std::to_string(answer.size()) + "\n" + answer;
        ASSERT_TRUE(text.ends_with(kept)) << text;
        text.replace(text.size() - kept.size(), kept.size(), "answer 20\n1,0,001,paid in full");
        std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
    }
    if (c.groupWrites) {
        fs::permissions(program.path(), fs::perms::group_write, fs::perm_options::add);
    }

    host.beforeAnswer(nullptr);
    fs::remove_all(rsp);
    fs::remove(dir.path() / "qzr.log");
    QzrProcess p(dir.path().string(), driver);
    EXPECT_TRUE(waitFor([&] { return exists("HOST/_EQ.001"); }, 15000)) << log();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10000), 0);
    const std::string l = log();
    EXPECT_EQ(dir.read("HOST/RSP.001"), answer) << l;
    EXPECT_EQ(l.find("paid in full"), std::string::npos) << l;
    const std::string refused = "ERROR- Claim record " + record + " refused: ";
    if (c.nobodys) {
        EXPECT_NE(l.find(refused + record + " belongs to user 65534, neither this user nor root"), std::string::npos)
            << l;
    } else if (c.groupWrites) {
        EXPECT_NE(l.find(refused + exeDir + " is writable by other users (its owner is user 0)"), std::string::npos)
            << l;
    } else {
        EXPECT_EQ(l.find("refused"), std::string::npos) << l;
    }
    const bool taken = !c.nobodys && !c.groupWrites;
    EXPECT_EQ(host.claims(), taken ? 1 : 2) << l;
    EXPECT_EQ(l.find("The answer kept for HOST/REQ.001 is delivered") != std::string::npos, taken) << l;
    EXPECT_TRUE(claimRecords("", exeDir).empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, ForeignRecord,
                         ::testing::Values(ForeignRecordCase{"NobodysRecordForged", true, false, true},
                                           ForeignRecordCase{"RootsRecordInGroupWritableProgramDirectory", false,
                                                             true, true},
                                           ForeignRecordCase{"RootsRecordClosedToOthers", false, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });
