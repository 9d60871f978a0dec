// Waits for events of a file or directory through inotify.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace qzr::test {

// Watches a file or directory with inotify.
class Watch {
public:
    Watch(const std::string& path, std::uint32_t mask)
    {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0) ok_ = ::inotify_add_watch(fd_, path.c_str(), mask) >= 0;
    }
    ~Watch()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool ok() const { return ok_; }
    // Waits up to `limitMs` for an event on `name` (on the watched file
    // itself when empty); true when one came.
    bool waitFor(const std::string& name, int limitMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            alignas(inotify_event) char buf[4096];
            ssize_t n;
            while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
                for (char* p = buf; p < buf + n;) {
                    auto* e = reinterpret_cast<inotify_event*>(p);
                    std::string got = e->len ? std::string(e->name) : std::string();
                    if (got == name) return true;
                    p += sizeof(inotify_event) + e->len;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{fd_, POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(left.count()));
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace qzr::test
