// A plain TCP client on the loopback address, for tests that talk to a listening socket:
// connecting, reading until an expected text has arrived, and telling when all that was sent
// has gone out.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace trlab::loopback {

// Connects to the loopback port; -1 when nobody listens. `receiveBuffer` > 0 sets the
// socket's receive buffer, and `segment` > 0 its largest segment (1400 as on Ethernet),
// before the connection is made.
inline int connectLoopback(std::uint16_t port, int receiveBuffer = 0, int segment = 0) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (segment > 0) {
        ::setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Reads until `text` has arrived; false when the limit passes or the connection ends.
// The limit detects a hang; it is not a speed requirement.
inline bool readUntil(int socket, const std::string& text, std::string& received,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (received.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// True once the peer's system has taken everything sent on the socket. A client that closes
// with answers unread resets the connection, and its system throws away what it has not
// handed over yet: a test that closes so waits for this first.
inline bool sentAll(int socket) {
    int unsent = 0;
    return ::ioctl(socket, SIOCOUTQ, &unsent) == 0 && unsent == 0;
}

}  // namespace trlab::loopback
