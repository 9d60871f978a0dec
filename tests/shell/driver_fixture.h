// A working directory for runs of the real qzr binary: qzr.ini, request
// files, devices/com1, and the files the driver leaves behind. The working
// directory is also the program directory (-c and -e).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/qzr_run.h"
#include "support/temp_dir.h"

namespace qzr::test {

// The name of the update program (and of its process) the drivers of this
// test process run, which test builds take from QZR_TEST_UPDATE_NAME: a name
// of this process's own, so that neither another test's stand-in nor any
// qzrupdate running elsewhere on the machine counts as running for them.
inline const std::string UPDATE_PROGRAM = [] {
    std::string name = "qzu" + std::to_string(::getpid());
    ::setenv("QZR_TEST_UPDATE_NAME", name.c_str(), 1);
    return name;
}();

// The program that runs another as another user (nobody, in these tests).
inline constexpr const char* SETPRIV = "/usr/bin/setpriv";

// Whether the driver can be run as another user: setpriv is there and every
// directory on the way to the program lets others through.
inline bool otherUserCanRunQzr()
{
    namespace fs = std::filesystem;
    if (::access(SETPRIV, X_OK) != 0) return false;
    for (fs::path p = fs::path(QZR_BINARY).parent_path(); p != p.root_path(); p = p.parent_path())
        if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
    return true;
}

// A CDAnet version 04 claim (transaction code 01) of 69 characters.
inline std::string claim(int seq = 1, const std::string& carrier = "000001", const std::string& office = "9998")
{
    char head[64];
    std::snprintf(head, sizeof head, "CLAIM-TEST  %06d0401%sQZR100069X00001053333300", seq, carrier.c_str());
    return std::string(head) + office + "0533333009998";
}

inline const char* const GENERAL = R"([general]
inputFileName = REQ
outputFileName = RSP
hangupDelay = 0
loggingEnabled = true
logFile = "qzr.log"
detailedMessages = true
)";

// The simulation network TEST over a direct line on a new pseudo-terminal.
inline const char* const TEST_NETWORK = R"([TEST]
comdev = "COM1"
connectionMode = direct
speed = 9600
dataBit = 8
parity = none
connectionTimeout = 0
)";

// What the driver wrote (its log, its standard error) holds no raw control
// byte (C0, 0x7F or C1) but the line feeds that end its own lines, and no
// line that does not begin as the log's lines begin (`stamped`), nor the
// text `forged` at the start of a line.
inline void expectNoForeignControls(const std::string& text, bool stamped, const std::string& forged = "")
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7F) << "byte " << static_cast<int>(c) << " at " << i << ":\n"
                                                              << text;
        // A whole UTF-8 character is passed over, but the form of a C1
        // control (U+0080 to U+009F); a byte 0x80 to 0x9F outside one is a
        // C1 control itself.
        std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
        for (std::size_t k = 1; k < len; ++k)
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
        const bool c1 = (len == 1 && c >= 0x80 && c <= 0x9F) ||
                        (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
        EXPECT_FALSE(c1) << "C1 control at " << i << ":\n" << text;
        i += len;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (stamped && !line.empty()) {
            bool stamp = line.size() > 18 && line[8] == ' ' && line[11] == ':' && line[14] == ':' && line[17] == ' ';
            for (std::size_t k : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 16})
                stamp = stamp && line[k] >= '0' && line[k] <= '9';
            EXPECT_TRUE(stamp) << line;
        }
        if (!forged.empty()) {
            EXPECT_NE(line.rfind(forged, 0), 0u) << line;
        }
        start = end + 1;
    }
}

class DriverTest : public ::testing::Test {
protected:
    // Writes qzr.ini: the general part (with `hangAround`), the extra general
    // lines, an empty script section, then `networks`.
    void writeIni(const std::string& networks, bool hangAround = false, const std::string& general = "")
    {
        writeMixer();
        dir.write("qzr.ini", generalPart(hangAround, general) + "[connectScript]\nversion = \"test\"\n" + networks);
    }
    // As writeIni, with named connect scripts in the script section. They
    // come before its `version` item: the reading ends at the first text
    // after an item that begins no item.
    void writeIniWithScripts(const std::string& scripts, const std::string& networks, bool hangAround = false,
                             const std::string& general = "")
    {
        writeMixer();
        dir.write("qzr.ini", generalPart(hangAround, general) + "[connectScript]\n" + scripts + "version = \"test\"\n" +
                                 networks);
    }
    // The general part: GENERAL without the keys that `general` gives (a key
    // given twice is warned of), then `general`.
    static std::string generalPart(bool hangAround, const std::string& general)
    {
        std::string out;
        std::istringstream lines(GENERAL);
        for (std::string line; std::getline(lines, line);) {
            const std::string key = line.substr(0, line.find(' '));
            if (line.find(" = ") != std::string::npos && general.find(key + " =") != std::string::npos) continue;
            out += line + "\n";
        }
        return out + "hangAround = " + (hangAround ? "true" : "false") + "\n" + general;
    }
    // The mixer of the Simple dialog, one that leaves the claim as it is
    // (a test that wants another, or none, writes or removes it after
    // writeIni).
    void writeMixer()
    {
        if (!exists("CDA-ZAVI.CFG")) dir.write("CDA-ZAVI.CFG", std::string(256, '\0'));
    }
    void linkDevice(const std::string& name, const std::string& target)
    {
        std::filesystem::create_directories(dir.path() / "devices");
        std::filesystem::create_symlink(target, dir.path() / "devices" / name);
    }
    void request(const std::string& net, const std::string& name, const std::string& content)
    {
        dir.write(net + "/" + name, content + "\r\n");
    }
    std::vector<std::string> args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> a = {"-c", dir.path().string(), "-e", dir.path().string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Runs qzr to its end; returns its exit code.
    int run(std::vector<std::string> extra = {}, int limitMs = 30000)
    {
        QzrProcess p(dir.path().string(), args(std::move(extra)));
        return p.wait(limitMs);
    }
    std::string log() const { return dir.read("qzr.log"); }
    // The claims' records in the program directory `program` (the working
    // directory when empty) whose state is `state` (any when empty).
    std::vector<std::string> claimRecords(const std::string& state = "", const std::string& program = "") const
    {
        namespace fs = std::filesystem;
        const fs::path records = fs::path(program.empty() ? dir.path().string() : program) / "qzrclaims";
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(records, ec)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".new")) continue;
            std::ifstream in(e.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (state.empty() || text.find("\nstate " + state + "\n") != std::string::npos)
                found.push_back(e.path().string());
        }
        return found;
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir.path() / name); }
    // Counts the non-overlapping occurrences of `what` in `text`.
    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
            ++n;
        return n;
    }

    TempDir dir;
};

}  // namespace qzr::test
