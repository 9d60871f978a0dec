// What /proc tells of a process: its state, process group and session; and
// a stand-in program that records these of itself, with where its standard
// descriptors lead.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>

namespace qzr::test {

struct ProcStat {
    bool found = false;  // false: no such process (or it was collected)
    char state = '?';    // 'Z' for one that ended and waits to be collected
    pid_t pid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
};

// Reads a line of /proc/<pid>/stat.
inline ProcStat parseProcStat(const std::string& line)
{
    ProcStat s;
    std::size_t paren = line.rfind(')');
    if (paren == std::string::npos) return s;
    std::istringstream head(line.substr(0, paren));
    std::istringstream tail(line.substr(paren + 1));
    long ppid = 0, pgrp = 0, session = 0, pid = 0;
    head >> pid;
    if (!(tail >> s.state >> ppid >> pgrp >> session)) return s;
    s.found = true;
    s.pid = static_cast<pid_t>(pid);
    s.pgrp = static_cast<pid_t>(pgrp);
    s.session = static_cast<pid_t>(session);
    return s;
}

inline ProcStat procStat(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return {};
    return parseProcStat(line);
}

// The hexadecimal mask of a "Sig...:" line ("SigIgn", "SigBlk") of a text
// of /proc/<pid>/status; all bits set when the line is missing.
inline std::uint64_t signalMask(const std::string& status, const std::string& name)
{
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    return ~std::uint64_t{0};
}

// The text of /proc/<pid>/status, or "".
inline std::string procStatus(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bit of `sig` in a signal mask.
inline std::uint64_t signalBit(int sig)
{
    return std::uint64_t{1} << (sig - 1);
}

// A shell script that writes, into "started" beside itself, its own
// /proc/<pid>/stat line and the targets of its descriptors 0, 1 and 2, one a
// line; then prints `noise` on its standard output and error.
inline std::string recordingProgram(const std::string& noise)
{
    return "#!/bin/sh\nd=$(dirname \"$0\")\n"
           "s=$(cat /proc/$$/stat)\nf=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
           "printf '%s\\n%s\\n' \"$s\" \"$f\" > \"$d/started.tmp\"\n"
           "mv \"$d/started.tmp\" \"$d/started\"\n"
           "echo '" + noise + "'\necho '" + noise + "' >&2\n";
}

// The record of `recordingProgram`: its stat and the three targets.
struct StartedRecord {
    ProcStat stat;
    std::string fd[3];
};

inline StartedRecord readStartedRecord(const std::string& text)
{
    StartedRecord r;
    std::istringstream in(text);
    std::string line;
    if (std::getline(in, line)) r.stat = parseProcStat(line);
    for (std::string& fd : r.fd) std::getline(in, fd);
    return r;
}

// Whether a thread of process `pid` is in one of the system calls `calls`
// (/proc shows the call of a thread that waits in one, or that a tracer
// holds at its start).
inline bool inSystemCall(pid_t pid, std::initializer_list<long> calls)
{
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "syscall");
        long nr = -1;
        if (!(in >> nr)) continue;
        for (long call : calls)
            if (nr == call) return true;
    }
    return false;
}

// Whether a thread of process `pid` waits in poll() or ppoll() with a first
// descriptor of -1: the driver's message pump waiting on no port or socket
// (a pause, a wait between tries), not for a link's bytes.
inline bool pollingWithoutItsPort(pid_t pid)
{
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto& t : std::filesystem::directory_iterator(proc + "/task", ec)) {
        std::ifstream in(t.path() / "syscall");
        long nr = -1;
        std::string items;
        if (!(in >> nr >> items)) continue;
#ifdef SYS_poll
        if (nr != SYS_poll && nr != SYS_ppoll) continue;
#else
        if (nr != SYS_ppoll) continue;
#endif
        std::ifstream mem(proc + "/mem", std::ios::binary);
        mem.seekg(static_cast<std::streamoff>(std::stoull(items, nullptr, 16)));
        int fd = 0;
        if (mem.read(reinterpret_cast<char*>(&fd), sizeof fd) && fd == -1) return true;
    }
    return false;
}

// Whether a TCP socket on this machine connected to port `port` (the
// other side of a test's host) holds received bytes not yet read.
inline bool bytesWaitingAtThePeerOf(int port)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
            const std::size_t colon = remote.rfind(':');
            const std::size_t split = queues.find(':');
            if (colon == std::string::npos || split == std::string::npos) continue;
            if (std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
            if (std::stoul(queues.substr(split + 1), nullptr, 16) > 0) return true;
        }
    }
    return false;
}

}  // namespace qzr::test
