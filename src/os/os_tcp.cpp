// TCP client sockets: getaddrinfo on a thread of its own and a
// non-blocking connect.
#include "os/os_tcp.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <thread>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qzr {

// The caller's OsTcpLookup and the detached thread share this state; it is destroyed only when the
// last of them lets go.
struct OsTcpLookup::State {
    std::string host;
    int pipe[2] = {-1, -1};       // the thread writes one byte into [1] when it has ended
    // The release store in run pairs with the acquire load in done(), so `code` and `address`,
    // written first, are seen by whoever sees `ended`.
    std::atomic<bool> ended{false};
    int code = 0;                 // getaddrinfo's result
    sockaddr_in address{};        // the first IPv4 address found

    // Both pipe ends close only when the last owner is gone, so the thread's final write never
    // reaches a descriptor that has already been closed.
    ~State()
    {
        for (int fd : pipe)
            if (fd >= 0) ::close(fd);
    }

    void run()
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        // A success that returns no list is treated as an unknown name, so `found` is never
        // dereferenced while null.
        if (rc == 0 && !found) rc = EAI_NONAME;
        // With the hints limited to AF_INET, ai_addr is a sockaddr_in; only the first address is
        // kept.
        if (rc == 0) std::memcpy(&address, found->ai_addr, sizeof address);
        if (found) ::freeaddrinfo(found);
        code = rc;
        // `ended` is set before the byte is written, so a caller woken by the pipe always finds
        // done() true.
        ended.store(true, std::memory_order_release);
        unsigned char byte = 1;
        ssize_t n = ::write(pipe[1], &byte, 1);
        (void)n;
    }
};

OsTcpLookup::OsTcpLookup() = default;

// The thread keeps its own share of the state: a look-up given up here
// finishes on its own.
OsTcpLookup::~OsTcpLookup() = default;

bool OsTcpLookup::start(const char* host, os_tcpError* err)
{
    os_tcpError local;
    if (!err) err = &local;
    *err = {};
    auto state = std::make_shared<State>();
    state->host = host ? host : "";
    if (::pipe2(state->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *err = {OS_TCP_SOCKET, errno};
        return false;
    }
    try {
        // The lambda holds its own copy of the shared pointer, which keeps the state alive after
        // this object is gone.
        std::thread([state] { state->run(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the look-up runs here, as it would without one.
        state->run();
    }
    // When run() ran on this thread, the byte is already in the pipe, so fd() is readable at once.
    // A second start replaces the state, and the earlier thread finishes on its own copy.
    state_ = std::move(state);
    return true;
}

int OsTcpLookup::fd() const
{
    return state_ ? state_->pipe[0] : -1;
}

bool OsTcpLookup::done() const
{
    return state_ && state_->ended.load(std::memory_order_acquire);
}

int OsTcpLookup::connect(int port, os_tcpError* err)
{
    os_tcpError local;
    if (!err) err = &local;
    *err = {};
    // A call made before start or before the end (state_ null or `ended` false) reports
    // OS_TCP_RESOLVE with EAI_AGAIN, without reading `code`.
    if (!done() || state_->code != 0) {
        *err = {OS_TCP_RESOLVE, done() ? state_->code : EAI_AGAIN};
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = {OS_TCP_SOCKET, errno};
        return -1;
    }
    // Without this check the cast would wrap: port 65536 would become 0.
    if (port < 0 || port > 65535) {
        ::close(fd);
        *err = {OS_TCP_CONNECT, EINVAL};
        return -1;
    }
    sockaddr_in peer = state_->address;
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));

    // A non-blocking connect normally fails with EINPROGRESS. That, like EINTR, leaves the
    // connection under way; the caller waits for the socket to become writable, then calls
    // os_tcpFinish.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 &&
        errno != EINPROGRESS && errno != EINTR) {
        *err = {OS_TCP_CONNECT, errno};
        ::close(fd);
        return -1;
    }
    return fd;
}

int os_tcpFinish(int fd, os_tcpError* err)
{
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // SO_ERROR returns the connection's pending error. If getsockopt itself fails, its errno
    // becomes the result.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr == 0) {
        // Writable without an error can still mean "not yet" on a spurious
        // wake-up: a connected socket has a peer.
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) soErr = ENOTCONN;
    }
    // `err` is written only on failure; on success it keeps whatever it held.
    if (soErr != 0 && err) *err = {OS_TCP_CONNECT, soErr};
    return soErr;
}

int os_tcpListenLoopback(int* port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A null `port` or a value of 0 or below binds port 0, so the kernel chooses the port.
    addr.sin_port = htons(static_cast<std::uint16_t>(port && *port > 0 ? *port : 0));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof addr;
    // getsockname reads back the port actually bound. For example, 0 passed in may come back as
    // 40123, which is then stored in *port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (port) *port = ntohs(addr.sin_port);
    return fd;
}

int os_tcpAccept(int listenFd, int timeoutMs)
{
    pollfd p{listenFd, POLLIN, 0};
    // A timeout (poll returns 0) and a poll error both give -1. A negative `timeoutMs` waits
    // without limit.
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string os_tcpErrorText(const os_tcpError& err)
{
    switch (err.stage) {
    case OS_TCP_SOCKET: return std::string("socket() failed: ") + std::strerror(err.code);
    case OS_TCP_RESOLVE:
        // Code 0 under OS_TCP_RESOLVE stands for a look-up with no answer; any other code goes
        // through gai_strerror.
        return std::string("host unknown: ") + (err.code != 0 ? ::gai_strerror(err.code) : "no answer in time");
    case OS_TCP_CONNECT: return std::string("connect() failed: ") + std::strerror(err.code);
    default: return "no error";
    }
}

}  // namespace qzr
