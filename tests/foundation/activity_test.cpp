// Activity record: the file's layout, the heartbeat and idle writes, and the
// one-instance-per-directory rule, checked with real second processes.
//
// A second instance is this test program started again (posix_spawn of
// /proc/self/exe) running only ActivityChild.DISABLED_Instance, which opens
// the record in the directory it is given; its exit code is the real one.
#include "foundation/activity.h"

#include "foundation/log.h"
#include "foundation/runtime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Declared for runInstance, which copies it so the child starts with this process's environment
// plus the added variables.
extern char** environ;

namespace qzr {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place, so it needs a writable NUL-terminated copy of the
// name. An empty result means creation failed, which SetUp asserts against.
std::string makeTempDir()
{
    std::string tmpl = (fs::temp_directory_path() / "qzr-activity-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so record
// checks see size 0 rather than an exception.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// exitCode stays -1 when the spawn fails or the child does not exit normally, for example on a
// signal, so no expected code can match then.
struct ChildResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs ActivityChild.DISABLED_Instance in a new process with `vars` added to
// its environment; waits for it.
ChildResult runInstance(const std::string& scratch, const std::vector<std::string>& vars)
{
    // Both argv[0] and the spawned path are /proc/self/exe, this running test binary. The filter
    // with the disabled flag makes the child run only ActivityChild.DISABLED_Instance.
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=ActivityChild.DISABLED_Instance"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // The added variables come after every inherited one.
    env.insert(env.end(), vars.begin(), vars.end());

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child's standard output and error go to files in scratch, truncated on each spawn, so
    // out and err hold only this run's text.
    std::string outPath = scratch + "/child.out", errPath = scratch + "/child.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ChildResult r;
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // Nothing ran: exitCode stays -1 and out and err stay empty.
    if (rc != 0) return r;
    int st = 0;
    // The files are read only after waitpid, once the child can no longer write to them.
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.exitCode = WEXITSTATUS(st);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

// Each test gets a fresh record directory, dir, and a separate scratch directory for child output
// and logs, so nothing else ever sits beside activity.dat.
class Activity : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir();
        scratch = makeTempDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_FALSE(scratch.empty());
        // The reset runs before CurDir points at dir, and again in TearDown, so no record state of
        // an earlier test carries over; recordFile reads activity.dat from that same dir.
        activity_reset();
        CurDir = dir;
        runtime_setDebugTrace(false);
    }
    void TearDown() override
    {
        activity_reset();
        // Undoes the log and debug trace that DebugTraceLogsTheRecordRightAligned turns on, so
        // later tests start with both off.
        log_close();
        runtime_setDebugTrace(false);
        CurDir.clear();
        std::error_code ec;
        // Errors go into ec instead of being thrown, so a cleanup failure does not fail the test.
        fs::remove_all(dir, ec);
        fs::remove_all(scratch, ec);
    }
    std::string recordFile() const { return readFile(dir + "/activity.dat"); }

    std::string dir, scratch;
};

// Offsets the tests use in the 228-byte record: state 0, heartbeat 1, network 2..33, file 34..65,
// status 66..70, computer from 71, start time 87..106, parent program 107..227. Each text field
// ends in a zero byte.
std::string field(const std::string& rec, std::size_t off, std::size_t len)
{
    return rec.substr(off, len);
}

TEST_F(Activity, FirstWriteLaysOutTheRecord)
{
    activity_update();
    std::string rec = recordFile();
    // Before any setter runs, network and file are 31 blanks plus a zero, and the status is 0
    // right-aligned in four characters plus a zero.
    ASSERT_EQ(rec.size(), 228u);
    EXPECT_EQ(rec[0], 'A');
    EXPECT_EQ(rec[1], ' ');
    EXPECT_EQ(field(rec, 2, 32), std::string(31, ' ') + '\0');
    EXPECT_EQ(field(rec, 34, 32), std::string(31, ' ') + '\0');
    EXPECT_EQ(field(rec, 66, 5), std::string("   0") + '\0');

    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // The computer field keeps at most 15 characters of the host name, followed by its zero.
    std::string computer = std::string(host).substr(0, 15);
    EXPECT_EQ(std::string(rec.c_str() + 71), computer);
    EXPECT_EQ(rec[71 + computer.size()], '\0');

    std::string start(rec.c_str() + 87);
    EXPECT_TRUE(std::regex_match(start, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << start;
    EXPECT_EQ(rec[106], '\0');

    // The process that started this test is the parent program. Its path is cut to 120 characters,
    // which leaves byte 227 for the zero.
    std::string parent = fs::read_symlink("/proc/" + std::to_string(getppid()) + "/exe").string();
    EXPECT_EQ(std::string(rec.c_str() + 107), parent.substr(0, 120));
    EXPECT_EQ(rec[227], '\0');
}

TEST_F(Activity, FieldsAreCutToTheirWidth)
{
    activity_update();
    activity_setState(ACT_START);
    // The 45-character name keeps its first 31 characters. Below, "REQ.001" is padded with 24
    // blanks to 31 characters, and 1034 fills all four status characters.
    activity_setNetwork("ANETWORKNAMEMUCHLONGERTHANTHIRTYONECHARACTERS");
    activity_setFile("REQ.001");
    activity_setStatus(1034);
    activity_update();
    std::string rec = recordFile();
    ASSERT_EQ(rec.size(), 228u);
    EXPECT_EQ(rec[0], 'B');
    EXPECT_EQ(field(rec, 2, 32), std::string("ANETWORKNAMEMUCHLONGERTHANTHIRT") + '\0');
    EXPECT_EQ(field(rec, 34, 32), "REQ.001" + std::string(24, ' ') + '\0');
    EXPECT_EQ(field(rec, 66, 5), std::string("1034") + '\0');
    // The static fields stay those of the first write.
    EXPECT_EQ(rec[87 + 4], '-');
}

TEST_F(Activity, IdleRecordIsWrittenOncePerIdlePeriod)
{
    activity_update();  // the first write is idle
    std::string path = dir + "/activity.dat";
    // Spoil the file: a second idle call must not write it again.
    {
        // pwrite at offset 0 overwrites only the state byte. Any rewrite would put 'A' back, so a
        // 'Z' that remains proves no write happened.
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "Z", 1, 0), 1);
        close(fd);
    }
    activity_update();
    activity_update();
    EXPECT_EQ(recordFile()[0], 'Z');

    // A non-idle state rewrites the record on update, here turning 'Z' into 'B'.
    activity_setState(ACT_START);
    activity_update();
    EXPECT_EQ(recordFile()[0], 'B');

    // A new idle period writes once again.
    activity_setState(ACT_IDLE);
    activity_update();
    std::string rec = recordFile();
    EXPECT_EQ(rec[0], 'A');
    EXPECT_EQ(rec[1], ' ');
    {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "Z", 1, 0), 1);
        close(fd);
    }
    activity_update();
    EXPECT_EQ(recordFile()[0], 'Z');
}

// After the first idle write, each update under ACT_SEND advances byte 1 by one. Going from 0x21
// to 0x7F takes 95 updates, the next one gives a blank, and the one after that starts again at
// '!'.
TEST_F(Activity, HeartbeatRunsThroughPrintablesAndBackToBlank)
{
    activity_update();
    activity_setState(ACT_SEND);
    for (int expected = 0x21; expected <= 0x7F; ++expected) {
        activity_update();
        ASSERT_EQ(static_cast<unsigned char>(recordFile()[1]), expected);
    }
    activity_update();
    EXPECT_EQ(recordFile()[1], ' ');
    activity_update();
    EXPECT_EQ(recordFile()[1], '!');
}

TEST_F(Activity, DebugTraceLogsTheRecordRightAligned)
{
    // The log goes in scratch, so the record directory holds only activity.dat.
    std::string logPath = scratch + "/trace.log";
    ASSERT_EQ(log_open(logPath.c_str(), false), 0);
    runtime_setDebugTrace(true);
    activity_update();
    log_close();
    std::string log = readFile(logPath);
    // The record's text ends at the zero after the network field: 33 characters.
    std::string expected = "INFO - Activity: " + std::string(228 - 33, ' ') + "A " + std::string(31, ' ');
    // The 33-character text is right-aligned in a 228-column field, so 195 blanks come first.
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

TEST_F(Activity, CloseDeletesTheRecord)
{
    activity_update();
    ASSERT_TRUE(fs::exists(dir + "/activity.dat"));
    activity_close();
    EXPECT_FALSE(fs::exists(dir + "/activity.dat"));
    // The directory is free again for a new instance.
    ChildResult r = runInstance(scratch, {"QZR_ACTIVITY_DIR=" + dir});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(Activity, SecondInstanceInTheSameDirectoryIsRefused)
{
    activity_update();
    std::string before = recordFile();
    ASSERT_EQ(before.size(), 228u);

    // Exit code 2 is the child's refusal. A pass of the child test alone would give 0.
    ChildResult r = runInstance(scratch, {"QZR_ACTIVITY_DIR=" + dir});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;

    // The box goes to standard error without a window, with the first
    // instance's computer, start time and parent program.
    std::string computer(before.c_str() + 71), start(before.c_str() + 87), parent(before.c_str() + 107);
    // The first instance's fields were read from offsets 71, 87 and 107, each up to its zero byte.
    EXPECT_NE(r.err.find("Configuration QZR non valide/ Invalid QZR configuration: "
                         "QZR is already running in this directory.\n"),
              std::string::npos)
        << r.err;
    // The refused child's own computer and time share one line, separated by two blanks.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("This computer: .*  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")))
        << r.err;
    EXPECT_NE(r.err.find("Running on: " + computer + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Directory: " + dir + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Started: " + start + " by " + parent + "\n"), std::string::npos) << r.err;

    // The first instance's record is untouched, and it goes on writing.
    EXPECT_EQ(recordFile(), before);
    // The first instance keeps its hold after the refusal and still rewrites the record.
    activity_setState(ACT_START);
    activity_update();
    EXPECT_EQ(recordFile()[0], 'B');
}

TEST_F(Activity, InstanceInAnotherDirectoryRunsAndInheritsNoLock)
{
    activity_update();
    std::string other = makeTempDir();
    // QZR_ACTIVITY_FOREIGN names this process's open record. The child checks that none of its
    // descriptors refers to it, so the record's descriptor was not passed on across exec.
    ChildResult r = runInstance(scratch, {"QZR_ACTIVITY_DIR=" + other,
                                          "QZR_ACTIVITY_FOREIGN=" + dir + "/activity.dat"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string rec = readFile(other + "/activity.dat");
    // The child wrote its own full idle record in the other directory.
    EXPECT_EQ(rec.size(), 228u);
    EXPECT_EQ(rec[0], 'A');
    std::error_code ec;
    // TearDown removes only dir and scratch, so other is removed here.
    fs::remove_all(other, ec);
}

TEST_F(Activity, DisabledRecordIsHeldEmptyAndStillExcludes)
{
    // With activityEnabled false, the file stays at zero bytes even after a state change. It still
    // exists and still makes a second instance exit with 2 without writing to it.
    activityEnabled = false;
    activity_update();
    activity_setState(ACT_START);
    activity_update();
    ASSERT_TRUE(fs::exists(dir + "/activity.dat"));
    EXPECT_EQ(fs::file_size(dir + "/activity.dat"), 0u);

    ChildResult r = runInstance(scratch, {"QZR_ACTIVITY_DIR=" + dir});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(fs::file_size(dir + "/activity.dat"), 0u);
}

TEST_F(Activity, StaleRecordOfAnEndedInstanceIsReplaced)
{
    {
        // A 300-byte file that no live instance holds. The first update replaces it and cuts it to
        // 228 bytes, so no bytes are left past the record.
        std::ofstream out(dir + "/activity.dat", std::ios::binary);
        out << std::string(300, 'x');
    }
    activity_update();
    std::string rec = recordFile();
    ASSERT_EQ(rec.size(), 228u);
    EXPECT_EQ(rec[0], 'A');
}

// The second instance: opens the record in $QZR_ACTIVITY_DIR. When
// $QZR_ACTIVITY_FOREIGN names a file, no descriptor of this process may
// refer to it (descriptors are not inherited across exec).
TEST(ActivityChild, DISABLED_Instance)
{
    const char* d = std::getenv("QZR_ACTIVITY_DIR");
    // Without the variable the child fails here and exits non-zero.
    ASSERT_NE(d, nullptr);
    CurDir = d;
    activity_update();
    if (const char* foreign = std::getenv("QZR_ACTIVITY_FOREIGN")) {
        // /proc/self/fd lists every open descriptor of the child. Entries whose link cannot be
        // read are skipped.
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = fs::read_symlink(e.path(), ec);
            if (!ec) {
                EXPECT_NE(target.string(), foreign);
            }
        }
    }
}

}  // namespace
}  // namespace qzr
