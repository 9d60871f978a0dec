// Another user on the machine (nobody) against the real driver run by root:
// the instance name it cannot fill, the update program it cannot hold back
// nor plant, the activity record it cannot lock, the links it cannot make
// the driver follow, and the files it cannot read or write whatever the
// umask the driver was started with.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver_fixture.h"
#include "foundation/own_files.h"
#include "links/link_peers.h"
#include "os/os_instance.h"
#include "screen_fixture.h"
#include "support/held_child.h"

using namespace qzr;
using namespace qzr::test;
namespace fs = std::filesystem;

namespace {

constexpr unsigned NOBODY = 65534;

// The permission bits of `name`, its link itself when it is one.
unsigned modeOf(const fs::path& name)
{
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return 07777 + 1;
    return st.st_mode & 07777;
}

// `args` run as nobody through setpriv, in `cwd`.
pid_t startAsNobody(const std::vector<std::string>& args, const std::string& cwd = "/")
{
    std::vector<std::string> all = {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"};
    all.insert(all.end(), args.begin(), args.end());
    return spawnIn(all, cwd, environmentWithout({}));
}

// A process of nobody that connects `count` times to the abstract name
// `name` and keeps every connection open until destroyed. Each connection
// waits a moment for room in the listener's queue; the first that finds
// none ends the filling.
class QueueFiller {
public:
    QueueFiller(const std::string& name, int count) : child_(connectAsNobody(name, count)) {}

    // The connections made and held, -1 when the process could not become nobody.
    int connected() const { return child_.result(); }

private:
    static HeldChild connectAsNobody(const std::string& name, int count)
    {
        sockaddr_un addr;
        const socklen_t len = abstractAddress(name, addr);
        return HeldChild([&] {
            rlimit files{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 ||
                ::setuid(NOBODY) != 0)
                return -1;
            int connected = 0;
            while (connected < count) {
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                timeval wait{0, 300000};
                if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 ||
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
                    break;
                ++connected;
            }
            return connected;
        });
    }

    HeldChild child_;
};

// A running program named qzrupdate (a copy of sleep), of this user or of
// nobody, ended when destroyed.
class ForeignUpdateProgram {
public:
    explicit ForeignUpdateProgram(bool asNobody)
    {
        ::chmod(home_.path().c_str(), 0755);
        fs::copy_file("/usr/bin/sleep", home_.file(UPDATE_PROGRAM));
        ::chmod(home_.file(UPDATE_PROGRAM).c_str(), 0755);
        std::vector<std::string> args = {home_.file(UPDATE_PROGRAM), "60"};
        pid_ = asNobody ? startAsNobody(args) : spawnIn(args, "/", environmentWithout({}));
        // Named once setpriv has handed over to it.
        running_ = waitFor([&] { return readComm() == UPDATE_PROGRAM; });
    }
    ~ForeignUpdateProgram()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ForeignUpdateProgram(const ForeignUpdateProgram&) = delete;
    ForeignUpdateProgram& operator=(const ForeignUpdateProgram&) = delete;

    bool running() const { return running_; }

private:
    std::string readComm() const
    {
        std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }

    TempDir home_;
    pid_t pid_ = -1;
    bool running_ = false;
};

class OtherUserTest : public DriverTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
        if (::access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    }
    // The stand-in update program: it notes each start.
    void writeUpdateProgram()
    {
        dir.write(UPDATE_PROGRAM, "#!/bin/sh\necho started >> \"$(dirname \"$0\")/update-ran\"\n");
        ::chmod(dir.file(UPDATE_PROGRAM).c_str(), 0755);
    }
    // The working directory open to all for reading, and in it "shared",
    // which everyone may write, and "private", root's alone.
    void makeSharedAndPrivate()
    {
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directory(dir.path() / "shared");
        ::chmod(dir.file("shared").c_str(), 0777);
        fs::create_directory(dir.path() / "private");
        ::chmod(dir.file("private").c_str(), 0700);
    }
};

}  // namespace

// Newcomers of the driver's user, many more than the holder's queue takes,
// and another user who fills that queue with connections he keeps open: the
// name still answers as held, and a second driver started in a directory of
// the same name ends at once.
TEST_F(OtherUserTest, InstanceNameStaysHeldThroughAFullQueueAndManyProbes)
{
    writeIni(TEST_NETWORK, true);
    dir.write("qzrupdate.lck", "");
    QzrProcess first(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return dir.read("activity.dat").size() == 228; })) << log();

    const std::string title = "ZAVI Quarzel " + dir.path().filename().string() + " is running";
    QueueFiller filler(std::to_string(::geteuid()) + "/" + title, 5000);
    EXPECT_EQ(filler.connected(), 5000);
    int heldByUs = 0;
    for (int i = 0; i < 5000; ++i) {
        OsInstanceMutex probe;
        long uid = -1;
        if (os_instanceMutex(title, probe, &uid) == EEXIST && uid == static_cast<long>(::geteuid())) ++heldByUs;
    }
    EXPECT_EQ(heldByUs, 5000);

    TempDir out;  // the newcomer's output; its start directory is the first's
    QzrProcess second(out.path().string(), args(), dir.path().string());
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(out.read("stderr.txt").find("already running"), std::string::npos) << out.read("stderr.txt");
    EXPECT_TRUE(first.running());
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), 0);
}

// A program named qzrupdate of another user does not keep the driver from
// starting its own; one of the driver's own user still does.
TEST_F(OtherUserTest, UpdateProgramOfAnotherUserDoesNotCountAsRunning)
{
    writeIni(TEST_NETWORK);
    writeUpdateProgram();
    for (bool asNobody : {true, false}) {
        SCOPED_TRACE(asNobody ? "nobody's qzrupdate" : "this user's qzrupdate");
        fs::remove(dir.path() / "qzrupdate.lck");
        fs::remove(dir.path() / "update-ran");
        ForeignUpdateProgram other(asNobody);
        ASSERT_TRUE(other.running());
        EXPECT_EQ(run(), 1);
        std::string l = log();
        EXPECT_NE(l.find("UPDATE: Checking for updates..."), std::string::npos) << l;
        if (asNobody) {
            EXPECT_TRUE(waitFor([&] { return exists("update-ran"); })) << l;
            EXPECT_EQ(l.find("already running"), std::string::npos) << l;
        } else {
            EXPECT_NE(l.find("UPDATE: update program already running."), std::string::npos) << l;
            EXPECT_FALSE(exists("update-ran"));
        }
    }
}

// An update program that another user could have put there, or changed, is
// never started: the log says why; one of this user, closed to others, is.
TEST_F(OtherUserTest, UpdateProgramThatAnotherUserCouldPlantIsRefused)
{
    writeIni(TEST_NETWORK);
    TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0755);
    elsewhere.write(UPDATE_PROGRAM, "#!/bin/sh\necho started >> " + dir.file("update-ran") + "\n");
    ::chmod(elsewhere.file(UPDATE_PROGRAM).c_str(), 0755);
    ASSERT_EQ(::chown(elsewhere.file(UPDATE_PROGRAM).c_str(), NOBODY, NOBODY), 0);
    const std::string program = dir.file(UPDATE_PROGRAM), home = dir.path().string();
    const std::string refused = "ERROR- UPDATE: Update program " + program + " refused: ";
    struct Case {
        const char* what;
        void (*plant)(const TempDir& dir, const TempDir& elsewhere);
        std::string error;  // "" when it is started
    } cases[] = {
        {"owned by another user",
         [](const TempDir& d, const TempDir&) { ASSERT_EQ(::chown(d.file(UPDATE_PROGRAM).c_str(), NOBODY, 0), 0); },
         refused + program + " belongs to user 65534, neither this user nor root"},
        {"writable by its group", [](const TempDir& d, const TempDir&) { ::chmod(d.file(UPDATE_PROGRAM).c_str(), 0775); },
         refused + program + " is writable by other users"},
        {"writable by others", [](const TempDir& d, const TempDir&) { ::chmod(d.file(UPDATE_PROGRAM).c_str(), 0757); },
         refused + program + " is writable by other users"},
        {"in a directory its group may write", [](const TempDir& d, const TempDir&) { ::chmod(d.path().c_str(), 0770); },
         refused + home + " is writable by other users"},
        {"another user's, in a sticky directory others may write",
         [](const TempDir& d, const TempDir&) {
             ::chmod(d.path().c_str(), 01777);
             ASSERT_EQ(::chown(d.file(UPDATE_PROGRAM).c_str(), NOBODY, NOBODY), 0);
         },
         refused + program + " belongs to user 65534, neither this user nor root"},
        {"a link to another user's program",
         [](const TempDir& d, const TempDir& e) {
             fs::remove(d.file(UPDATE_PROGRAM));
             fs::create_symlink(e.file(UPDATE_PROGRAM), d.file(UPDATE_PROGRAM));
         },
         refused + elsewhere.file(UPDATE_PROGRAM) + " belongs to user 65534, neither this user nor root"},
        {"another user's link to this user's program",
         [](const TempDir& d, const TempDir&) {
             fs::rename(d.file(UPDATE_PROGRAM), d.file("mine"));
             fs::create_symlink(d.file("mine"), d.file(UPDATE_PROGRAM));
             ASSERT_EQ(::lchown(d.file(UPDATE_PROGRAM).c_str(), NOBODY, NOBODY), 0);
         },
         refused + program + " belongs to user 65534, neither this user nor root"},
        {"this user's, closed to others", [](const TempDir&, const TempDir&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::chmod(dir.path().c_str(), 0700);
        fs::remove(dir.path() / "mine");
        fs::remove(dir.path() / UPDATE_PROGRAM);
        fs::remove(dir.path() / "qzrupdate.lck");
        fs::remove(dir.path() / "update-ran");
        writeUpdateProgram();
        c.plant(dir, elsewhere);
        EXPECT_EQ(run(), 1);
        std::string l = log();
        if (c.error.empty()) {
            EXPECT_TRUE(waitFor([&] { return exists("update-ran"); })) << l;
            EXPECT_EQ(l.find("refused"), std::string::npos) << l;
        } else {
            EXPECT_NE(l.find(c.error), std::string::npos) << l;
            EXPECT_FALSE(exists("update-ran"));
        }
    }
    ::chmod(dir.path().c_str(), 0700);
}

// Where another user could change the restart script once written (a
// program directory its group may write), none is written; elsewhere it is
// its owner's alone.
TEST_F(OtherUserTest, RestartScriptIsWrittenOnlyWhereNoOtherUserCanChangeIt)
{
    writeIni(TEST_NETWORK, true);
    dir.write("qzrupdate.lck", "");
    const std::string script = dir.file("$qzrrestart.sh");
    for (unsigned dirMode : {0770u, 0700u}) {
        SCOPED_TRACE(dirMode == 0700 ? "closed directory" : "directory its group may write");
        ::chmod(dir.path().c_str(), dirMode);
        fs::remove(dir.path() / "qzr.log");
        QzrProcess p(dir.path().string(), args());
        // The installation begins once the driver waits for requests.
        ASSERT_TRUE(waitFor([&] { return log().find("Waiting for request in") != std::string::npos; })) << log();
        dir.write("qzrinstall.lck", "");
        EXPECT_EQ(p.wait(20000), 1);
        std::string l = log();
        if (dirMode == 0700) {
            EXPECT_NE(l.find("UPDATE: Restart file created: " + script), std::string::npos) << l;
            EXPECT_EQ(modeOf(script), 0700u);
        } else {
            EXPECT_NE(l.find("ERROR- UPDATE: Restart file " + script + " refused: " + dir.path().string() +
                             " is writable by other users"),
                      std::string::npos)
                << l;
            EXPECT_FALSE(exists("$qzrrestart.sh"));
        }
        fs::remove(dir.path() / "qzrinstall.lck");
    }
}

// An installation lock that another user put in the program directory is
// no installation: the driver names it once and goes on serving; the update
// program's own (this user's) ends the run.
TEST_F(OtherUserTest, InstallationLockOfAnotherUserDoesNotStopTheDriver)
{
    writeIni(TEST_NETWORK, true);
    dir.write("qzrupdate.lck", "");
    QzrProcess p(dir.path().string(), args());
    ASSERT_TRUE(waitFor([&] { return log().find("Waiting for request in") != std::string::npos; })) << log();
    const std::string lock = dir.file("qzrinstall.lck");
    dir.write("qzrinstall.tmp", "");
    ASSERT_EQ(::chown(dir.file("qzrinstall.tmp").c_str(), NOBODY, NOBODY), 0);
    fs::rename(dir.file("qzrinstall.tmp"), lock);
    const std::string ignored =
        "ERROR- UPDATE: Installation lock " + lock + " ignored: it belongs to user 65534, neither this user nor root";
    ASSERT_TRUE(waitFor([&] { return log().find(ignored) != std::string::npos; })) << log();
    // A lock taken for one would end the run in the same pass.
    EXPECT_TRUE(p.running());
    EXPECT_EQ(log().find("Installation lock present"), std::string::npos) << log();

    // The passes go on until the lock is this user's; it is named once.
    ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
    EXPECT_EQ(p.wait(20000), 1);
    std::string l = log();
    EXPECT_NE(l.find("UPDATE: Restart file created"), std::string::npos) << l;
    EXPECT_EQ(count(l, ignored), 1);
}

// An unclean end leaves activity.dat behind: another user can neither read
// nor lock it, whether this version made it or an older one left it open to
// all, and the next start serves.
TEST_F(OtherUserTest, LeftBehindActivityRecordIsNoLockForAnotherUser)
{
    writeIni(TEST_NETWORK, true);
    linkDevice("com1", "/dev/ptmx");
    dir.write("qzrupdate.lck", "");
    ::chmod(dir.path().c_str(), 0755);
    for (bool leftOpen : {false, true}) {
        SCOPED_TRACE(leftOpen ? "left open to all" : "made by this driver");
        if (leftOpen) {
            dir.write("activity.dat", std::string(228, ' '));
            ::chmod(dir.file("activity.dat").c_str(), 0644);
        }
        {
            QzrProcess killed(dir.path().string(), args());
            ASSERT_TRUE(waitFor([&] { return dir.read("activity.dat").size() == 228; })) << log();
            EXPECT_TRUE(waitFor([&] { return modeOf(dir.file("activity.dat")) == 0600u; }));
            killed.signal(SIGKILL);
            EXPECT_EQ(killed.wait(), -1);
        }
        ASSERT_TRUE(exists("activity.dat"));
        EXPECT_EQ(modeOf(dir.file("activity.dat")), 0600u);

        // nobody tries to take the lock and to hold it while the driver starts.
        pid_t locker = startAsNobody({"/usr/bin/flock", "-n", dir.file("activity.dat"), "/usr/bin/sleep", "30"});
        int status = 0;
        bool lockRefused = waitFor([&] { return ::waitpid(locker, &status, WNOHANG) == locker; }, 2000);
        EXPECT_TRUE(lockRefused && WIFEXITED(status) && WEXITSTATUS(status) != 0);

        request("TEST", "REQ.001", claim(1));
        QzrProcess next(dir.path().string(), args());
        EXPECT_TRUE(waitFor([&] { return exists("TEST/_EQ.001"); })) << log() << dir.read("stderr.txt");
        EXPECT_TRUE(next.running());
        next.signal(SIGINT);
        EXPECT_EQ(next.wait(), 0);
        if (!lockRefused) {
            EXPECT_EQ(waitExit(locker, 0), -1);  // ended here
        }
        fs::remove_all(dir.path() / "TEST");
    }
}

// A link at a port's device name (devices/com1) is followed only when it is
// this user's or root's: the bytes for the host never go to a device
// another user pointed the driver at.
TEST_F(OtherUserTest, LinkOfAnotherUserAtAPortsNameIsNotFollowed)
{
    writeIni(TEST_NETWORK);
    dir.write("qzrupdate.lck", "");
    for (bool nobodysLink : {true, false}) {
        SCOPED_TRACE(nobodysLink ? "nobody's link" : "root's link");
        fs::remove_all(dir.path() / "devices");
        linkDevice("com1", "/dev/ptmx");
        if (nobodysLink) {
            ASSERT_EQ(::lchown(dir.file("devices/com1").c_str(), NOBODY, NOBODY), 0);
        }
        request("TEST", "REQ.001", claim(1));
        int rc = run();
        std::string response = dir.read("TEST/RSP.001");
        if (nobodysLink) {
            EXPECT_NE(rc, 0);
            EXPECT_NE(response.find(",1051,"), std::string::npos) << response << log();
        } else {
            EXPECT_EQ(rc, 0) << log();
            EXPECT_EQ(response.find(",1051,"), std::string::npos) << response;
        }
        fs::remove_all(dir.path() / "TEST");
    }
}

// Whatever the umask of the starter, the files the driver writes give other
// users no access: the log and the response 0640 (the practice software's
// group reads them), the rest 0600. Files of this user found with more
// access lose it.
TEST_F(OtherUserTest, ModesOfWrittenFilesDoNotDependOnTheUmask)
{
    writeIni(TEST_NETWORK, true, "logFileAppend = true\n");
    linkDevice("com1", "/dev/ptmx");
    struct Case {
        const char* what;
        mode_t umask;
        bool foundOpen;  // the files are there already, open to all
    } cases[] = {{"umask 0", 0, false}, {"umask 022", 022, false}, {"umask 077", 077, false},
                 {"found open to all", 022, true}};
    const std::vector<std::pair<std::string, unsigned>> expected = {
        {"qzr.log", 0640}, {"TEST/RSP.001", 0640}, {"activity.dat", 0600}, {"qzrstat.dat", 0600},
        {"qzrupdate.lck", 0600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, mode] : expected) fs::remove(dir.path() / name);
        if (c.foundOpen) {
            for (const auto& [name, mode] : expected) {
                if (name == "TEST/RSP.001") continue;  // an answer is always written afresh
                dir.write(name, "");
                ::chmod(dir.file(name).c_str(), 0666);
            }
            // Old enough for a check.
            fs::last_write_time(dir.path() / "qzrupdate.lck", fs::file_time_type::clock::now() - std::chrono::hours(48));
        }
        request("TEST", "REQ.001", claim(1));
        mode_t before = ::umask(c.umask);
        QzrProcess p(dir.path().string(), args());
        ::umask(before);
        ASSERT_TRUE(waitFor([&] { return exists("TEST/_EQ.001") && exists("qzrstat.dat"); })) << log();
        ASSERT_TRUE(waitFor([&] { return exists("qzrupdate.lck") && modeOf(dir.file("qzrupdate.lck")) == 0600u; }))
            << log();
        for (const auto& [name, mode] : expected) EXPECT_EQ(modeOf(dir.file(name)), mode) << name;
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(), 0);
        fs::remove_all(dir.path() / "TEST");
    }
}

// A link at the log's name, or on its way (a directory of the path that
// another user replaced by a link), is followed only when it is this
// user's or root's: nobody's link from a directory everyone may write, to
// a file or directory of root's, leaves root's file as it was (its bytes
// and its mode), and the log is not opened.
TEST_F(OtherUserTest, LinkOfAnotherUserAtOrOnTheWayToTheLogIsNotFollowed)
{
    makeSharedAndPrivate();
    dir.write("qzrupdate.lck", "");
    const std::string own = "root's own file\n";
    struct Case {
        const char* what;
        std::string logFile;  // as qzr.ini names it
        std::string link;     // the link put in the shared directory
        std::string target;   // what it points at
    } cases[] = {
        {"at the log's name", dir.file("shared/qzr.log"), dir.file("shared/qzr.log"), dir.file("private/qzr.log")},
        {"on the way to the log", dir.file("shared/logs/qzr.log"), dir.file("shared/logs"), dir.file("private")},
    };
    for (const Case& c : cases) {
        writeIni(TEST_NETWORK, false, "logFile = \"" + c.logFile + "\"\n");
        for (bool nobodysLink : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (nobodysLink ? ", nobody's link" : ", root's link"));
            dir.write("private/qzr.log", own);
            ::chmod(dir.file("private/qzr.log").c_str(), 0600);
            fs::remove(c.link);
            if (nobodysLink)
                ASSERT_EQ(waitExit(startAsNobody({"/bin/ln", "-s", c.target, c.link})), 0);
            else
                fs::create_symlink(c.target, c.link);
            int rc = run();
            if (nobodysLink) {
                EXPECT_EQ(rc, 2);
                EXPECT_EQ(dir.read("private/qzr.log"), own);
                EXPECT_EQ(modeOf(dir.file("private/qzr.log")), 0600u);
                EXPECT_NE(dir.read("stderr.txt").find("cannot open log file " + c.logFile), std::string::npos)
                    << dir.read("stderr.txt");
            } else {
                EXPECT_EQ(rc, 1);
                EXPECT_NE(dir.read("private/qzr.log").find("Quarzel QZR version"), std::string::npos);
            }
            fs::remove(c.link);
        }
    }
}

// The program directory is reached through a link in a directory everyone
// may write: nobody's link there (to a directory of root's) is not followed
// to make the claims' records, and the claim is not sent, keeping its name;
// root's own link is followed, the records' directory made behind it 0700.
TEST_F(OtherUserTest, LinkOfAnotherUserOnTheWayToTheClaimsRecordsIsNotFollowed)
{
    makeSharedAndPrivate();
    writeIni(TEST_NETWORK);
    fs::create_directories(dir.path() / "private" / "devices");
    fs::create_symlink("/dev/ptmx", dir.path() / "private" / "devices" / "com1");
    dir.write("qzrupdate.lck", "");
    const std::string program = dir.file("shared/program");
    const std::string made = dir.file("private/qzrclaims");
    for (bool nobodysLink : {true, false}) {
        SCOPED_TRACE(nobodysLink ? "nobody's link" : "root's link");
        fs::remove(dir.path() / "qzr.log");
        fs::remove_all(dir.path() / "TEST");
        request("TEST", "REQ.001", claim(1));
        if (nobodysLink) {
            ASSERT_EQ(waitExit(startAsNobody({"/bin/ln", "-s", dir.file("private"), program})), 0);
        } else {
            fs::create_symlink(dir.file("private"), program);
        }
        QzrProcess p(dir.path().string(), {"-c", dir.path().string(), "-e", program});
        p.wait(20000);
        std::string l = log();
        if (nobodysLink) {
            EXPECT_FALSE(fs::exists(made)) << l;
            EXPECT_NE(l.find("ERROR- Cannot create " + program + "/qzrclaims (errno=40 Too many levels of symbolic "
                             "links): no claim is sent until it can be"),
                      std::string::npos)
                << l;
            EXPECT_NE(l.find("ERROR- The claim of TEST/REQ.001 is not sent and keeps its name: its record cannot be "
                             "written in " + program + "/qzrclaims (errno=40"),
                      std::string::npos)
                << l;
            EXPECT_TRUE(exists("TEST/REQ.001"));
            EXPECT_FALSE(exists("TEST/RSP.001"));
        } else {
            EXPECT_EQ(modeOf(made), 0700u) << l;
            EXPECT_TRUE(exists("TEST/_EQ.001")) << l;
        }
        fs::remove(program);
    }
}

// Every name the driver renames, removes or makes is reached one directory
// at a time too: with the working directory open to others, nobody puts a
// link at a network directory's name to a directory of root's, and the
// driver's clean-up of the responses it left half written does not remove
// root's file there; a link of root's own is followed.
TEST_F(OtherUserTest, LinkOfAnotherUserOnTheWayToANameRemovedIsNotFollowed)
{
    fs::create_directory(dir.path() / "private");
    ::chmod(dir.file("private").c_str(), 0700);
    writeIni(TEST_NETWORK);
    dir.write("qzrupdate.lck", "");
    // A name the driver takes for one it left half written, of a process
    // that cannot exist.
    const std::string stale = "private/.qzr4194305.tmp";
    for (bool nobodysLink : {true, false}) {
        SCOPED_TRACE(nobodysLink ? "nobody's link" : "root's link");
        dir.write(stale, "root's own file\n");
        fs::remove(dir.path() / "qzr.log");
        fs::remove(dir.path() / "TEST");
        ::chmod(dir.path().c_str(), 0777);
        if (nobodysLink)
            ASSERT_EQ(waitExit(startAsNobody({"/bin/ln", "-s", dir.file("private"), dir.file("TEST")})), 0);
        else
            fs::create_symlink(dir.file("private"), dir.file("TEST"));
        run();
        ::chmod(dir.path().c_str(), 0755);
        EXPECT_EQ(exists(stale), nobodysLink) << log();
        EXPECT_EQ(log().find("Removing old temporary file") == std::string::npos, nobodysLink) << log();
    }
    fs::remove(dir.path() / "TEST");
}

// What the driver reads to act from its program directory is taken only
// when no other user could have placed or changed it: a settings file
// (qzrsup.ini, or qzrredir.dat whose rule would send the claims elsewhere)
// of nobody, or of root in a directory its group may write, ends the run
// as a configuration error, the claim not sent; the installation status of
// nobody is not shown. Each refusal names the file and the owner of what
// made it weak.
TEST_F(OtherUserTest, ProgramDirectoryFilesThatAnotherUserCouldPlaceAreRefused)
{
    writeIni(TEST_NETWORK + std::string("[ELSEWHERE]\ncomdev = \"COM2\"\nconnectionMode = direct\n"));
    linkDevice("com1", "/dev/ptmx");
    linkDevice("com2", "/dev/ptmx");
    dir.write("qzrupdate.lck", "");
    const std::string home = dir.path().string();
    struct Case {
        const char* what;
        std::string name;     // the file planted
        std::string content;
        unsigned dirMode;     // the program directory's
        bool nobodys;         // the file belongs to nobody
        std::string refused;  // the line that refuses it, "" when it is used
        int exitCode;
    } cases[] = {
        {"nobody's supplemental file", "qzrsup.ini", "[TEST]\nspeed = 2400\n", 0755, true,
         "ERROR- Supplemental file " + dir.file("qzrsup.ini") + " refused: " + dir.file("qzrsup.ini") +
             " belongs to user 65534, neither this user nor root",
         2},
        {"root's supplemental file in a directory its group may write", "qzrsup.ini", "[TEST]\nspeed = 2400\n",
         0775, false,
         "ERROR- Supplemental file " + dir.file("qzrsup.ini") + " refused: " + home +
             " is writable by other users (its owner is user 0)",
         2},
        {"nobody's redirection rule", "qzrredir.dat",
         "version = \"r1\"\nredirect to \"ELSEWHERE\" groups = \"9998\" and carriers = \"000001\"\n", 0755, true,
         "ERROR- Redirection file " + dir.file("qzrredir.dat") + " refused: " + dir.file("qzrredir.dat") +
             " belongs to user 65534, neither this user nor root",
         2},
        {"nobody's installation status", "qzrinstall.dat", "Installed version 9.9.9\n", 0755, true,
         "ERROR- UPDATE: Installation status file " + dir.file("qzrinstall.dat") + " refused: " +
             dir.file("qzrinstall.dat") + " belongs to user 65534, neither this user nor root",
         0},
        {"root's supplemental file, closed to others", "qzrsup.ini", "[TEST]\nspeed = 2400\n", 0755, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::chmod(dir.path().c_str(), 0755);
        for (const char* name : {"qzrsup.ini", "qzrredir.dat", "qzrinstall.dat", "qzr.log"})
            fs::remove(dir.path() / name);
        fs::remove_all(dir.path() / "TEST");
        dir.write(c.name, c.content);
        if (c.nobodys) {
            ASSERT_EQ(::chown(dir.file(c.name).c_str(), NOBODY, NOBODY), 0);
        }
        ::chmod(dir.path().c_str(), c.dirMode);
        request("TEST", "REQ.001", claim(1));
        EXPECT_EQ(run(), c.exitCode) << log();
        ::chmod(dir.path().c_str(), 0755);
        std::string l = log();
        if (c.refused.empty()) {
            EXPECT_EQ(l.find("refused"), std::string::npos) << l;
        } else {
            EXPECT_NE(l.find(c.refused), std::string::npos) << l;
        }
        if (c.exitCode == 2) {
            EXPECT_TRUE(exists("TEST/REQ.001"));
            EXPECT_FALSE(exists("TEST/RSP.001"));
        } else {
            EXPECT_EQ(dir.read("TEST/RSP.001").substr(0, 4), "1,0,") << l;
        }
        if (c.name == "qzrinstall.dat") {
            EXPECT_EQ(l.find("UPDATE:[["), std::string::npos) << l;
        }
    }
}

// The encryption mixer of nobody is not used: the claim is not sent (the
// host would unscramble it) and is answered 1013, and the log names the
// file refused; root's own mixer scrambles it.
TEST_F(OtherUserTest, MixerThatAnotherUserCouldPlaceIsNotUsed)
{
    std::string mixer(256, '\0');
    for (int i = 0; i < 256; ++i) mixer[static_cast<std::size_t>(i)] = static_cast<char>(i * 5 + 7);
    for (bool nobodys : {true, false}) {
        SCOPED_TRACE(nobodys ? "nobody's mixer" : "root's mixer");
        fs::remove(dir.path() / "qzr.log");
        fs::remove_all(dir.path() / "NETIP");
        dir.write("CDA-ZAVI.CFG", mixer);
        ASSERT_EQ(::chown(dir.file("CDA-ZAVI.CFG").c_str(), nobodys ? NOBODY : 0, 0), 0);
        TcpPeer host;
        std::string received;
        host.start([&](PeerIo& io) {
            received = io.readN(9 + 69, 5000);
            io.send(std::string("000011\x01\x01\x20", 9) + "EOB 21 PAID");
        });
        writeIni("[NETIP]\nmaxProcessingDelay = 5\nconnectionType = tcpip\naddress = \"" + host.address() +
                 "\"\ndataBit = 8\n");
        dir.write("qzrupdate.lck", "");
        request("NETIP", "REQ.001", claim(21));
        run();
        host.join();
        std::string l = log();
        const bool plain = received.size() == 9 + 69 && received.substr(9 + 37) == claim(21).substr(37);
        const std::string refused = "ERROR- Encryption mixer file " + dir.file("CDA-ZAVI.CFG") + " refused: " +
                                    dir.file("CDA-ZAVI.CFG") + " belongs to user 65534, neither this user nor root";
        if (nobodys) {
            EXPECT_NE(l.find(refused), std::string::npos) << l;
            EXPECT_EQ(received, "");
            EXPECT_EQ(dir.read("NETIP/RSP.001"), "21,1013,001,");
        } else {
            EXPECT_EQ(l.find("refused"), std::string::npos) << l;
            EXPECT_FALSE(plain) << received;
            EXPECT_EQ(dir.read("NETIP/RSP.001"), "21,0,001,EOB 21 PAID");
        }
    }
}

// Run as a user who may not write the working directory (the step that
// gives the directory to the driver's user skipped): the activity record
// cannot be made, which is said once with its path and error; no other
// instance is named.
TEST_F(OtherUserTest, WorkingDirectoryTheDriverCannotWriteIsSaidOnce)
{
    if (!otherUserCanRunQzr()) GTEST_SKIP() << "nobody cannot reach the program";
    ::chmod(dir.path().c_str(), 0755);
    writeIni(TEST_NETWORK);
    QzrProcess p(dir.path().string(),
                 {"--reuid=65534", "--regid=65534", "--clear-groups", QZR_BINARY, "-c", dir.path().string(), "-e",
                  dir.path().string()},
                 "", SETPRIV);
    EXPECT_EQ(p.wait(10000), 2);
    const std::string err = dir.read("stderr.txt");
    const std::string said =
        "The activity record " + dir.file("activity.dat") + " cannot be opened (errno=13 Permission denied).";
    EXPECT_EQ(count(err, said), 1) << err;
    EXPECT_EQ(err.find("already running"), std::string::npos) << err;
    EXPECT_FALSE(exists("activity.dat"));
}

namespace {

// The users of the network directory's setup: the driver's user in its
// group qzr, and a practice software user whose own group is another.
constexpr unsigned DRIVER_USER = 65533, QZR_GROUP = 65531;
constexpr unsigned PRACTICE_USER = 65532, PRACTICE_GROUP = 65532;

// `args` run as the practice software's user, in the group qzr too when
// `inQzrGroup`, with the umask 007 of such software.
int runAsPracticeUser(const std::string& command, const std::string& cwd, bool inQzrGroup)
{
    const std::string groups = inQzrGroup ? "--groups=" + std::to_string(QZR_GROUP) : "--clear-groups";
    return waitExit(spawnIn({SETPRIV, "--reuid=" + std::to_string(PRACTICE_USER),
                             "--regid=" + std::to_string(PRACTICE_GROUP), groups, "/bin/sh", "-c",
                             "umask 007 && " + command},
                            cwd, environmentWithout({})));
}

}  // namespace

// The README's setup of a network directory, with a practice software user
// whose umask is 007: the directory owned by the driver's user, in the
// group qzr with the setgid bit, and the practice user in that group; the
// driver, run as its own user, reads the claim, serves it and the practice
// user reads the response. The setup it replaces (the directory in the
// practice software's group) leaves the claim unreadable to the driver,
// whose log says why.
TEST_F(OtherUserTest, NetworkDirectorySetupOfTheReadmeServesAPracticeUsersClaims)
{
    if (!otherUserCanRunQzr()) GTEST_SKIP() << "other users cannot reach the program";
    struct Case {
        const char* what;
        unsigned dirGroup;  // the network directory's group
        bool practiceInQzr; // the practice user is in the group qzr
        bool served;
    } cases[] = {
        {"directory in the group qzr, setgid, the practice user in it", QZR_GROUP, true, true},
        {"directory in the practice software's group", PRACTICE_GROUP, false, false},
    };
    ASSERT_EQ(::chown(dir.path().c_str(), DRIVER_USER, QZR_GROUP), 0);
    ::chmod(dir.path().c_str(), 0755);
    writeIni(TEST_NETWORK);
    linkDevice("com1", "/dev/ptmx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.path() / "TEST");
        fs::remove(dir.path() / "qzr.log");
        fs::create_directory(dir.path() / "TEST");
        ASSERT_EQ(::chown(dir.file("TEST").c_str(), DRIVER_USER, c.dirGroup), 0);
        ASSERT_EQ(::chmod(dir.file("TEST").c_str(), 02770), 0);
        ASSERT_EQ(runAsPracticeUser("printf '%s\\r\\n' '" + claim(1) + "' > REQ.001", dir.file("TEST"),
                                    c.practiceInQzr),
                  0);
        QzrProcess p(dir.path().string(),
                     {"--reuid=" + std::to_string(DRIVER_USER), "--regid=" + std::to_string(QZR_GROUP),
                      "--clear-groups", QZR_BINARY, "-c", dir.path().string(), "-e", dir.path().string()},
                     "", SETPRIV);
        p.wait(20000);
        std::string l = log();
        if (c.served) {
            EXPECT_EQ(dir.read("TEST/RSP.001").substr(0, 4), "1,0,") << l;
            struct stat st {};
            ASSERT_EQ(::stat(dir.file("TEST/RSP.001").c_str(), &st), 0);
            EXPECT_EQ(st.st_gid, QZR_GROUP);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(runAsPracticeUser("cat RSP.001 > /dev/null", dir.file("TEST"), true), 0);
            EXPECT_EQ(l.find("error opening file"), std::string::npos) << l;
        } else {
            EXPECT_NE(l.find("ERROR- error opening file <TEST/REQ.001> for reading... will retry (errno=13 "
                             "Permission denied)"),
                      std::string::npos)
                << l;
        }
    }
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
}

// The README's table of the files the driver writes gives each the mode and
// link rule the driver's own table gives it.
TEST(OwnFilesTable, ReadmeGivesEachWrittenFileItsMode)
{
    std::ifstream in(std::string(QZR_SOURCE_DIR) + "/README.md");
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("  | ") && line.find(" directory | 0") != std::string::npos) rows.push_back(line);
    EXPECT_EQ(rows.size(), std::size(OWN_FILES));
    for (const OwnFileEntry& e : OWN_FILES) {
        SCOPED_TRACE(e.name);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", e.mode);
        const std::string where = e.dir == OwnDir::Program ? "program directory"
                                  : e.dir == OwnDir::Network ? "network directory"
                                                             : "working directory";
        const std::string row = std::string("| ") + where + " | " + mode + " | " +
                                (e.followOwnLink ? "followed when the driver's user's or root's" : "never followed") +
                                " |";
        int found = 0;
        for (const std::string& r : rows)
            if (r.find("`" + std::string(e.name) + "`") != std::string::npos && r.ends_with(row)) ++found;
        EXPECT_EQ(found, 1);
    }
}
