#pragma once
// Makes every accept of this process's listener on a loopback port fail from now on (EINVAL), as
// a listener that cannot take connections (out of descriptors, say) fails at each try: the
// listening socket is shut for reading. Running out of descriptors for real would also take the
// sanitizers' own, which they need to check types. True when the listener was found.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace orvane::testing {

inline bool break_listener(std::uint16_t port) {
    for (int fd = 3; fd < 65'536; ++fd) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        int listening = 0;
        socklen_t flag_size = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET ||
            ntohs(address.sin_port) != port)
            continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) != 0 || !listening) continue;
        return ::shutdown(fd, SHUT_RD) == 0;
    }
    return false;
}

}  // namespace orvane::testing
