/*
 * Wraps the POSIX socket calls for a listener and its client connections and turns errno into
 * return values or error text. A listening socket is created, bound and set listening in one call;
 * clients accepted from it are then polled, read and written, with sends and receives that return
 * at once when the socket is not ready. The shorter poll and accept overloads forward to the
 * fullest one. The only state set here beyond the sockets themselves is the process-wide SIGPIPE
 * handling.
 */
#include "platform/socket_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

namespace trlab {

namespace {

// Reads errno, so it must run before any call that may change it; the callers below therefore
// close the socket only afterwards.
std::string failure(const char* step) {
    return std::string(step) + " failed: " + std::strerror(errno);
}

}  // namespace

void SocketIgnoreSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

int SocketListenTcp(std::uint16_t port, bool anyAddress, int backlog, std::string& error) {
    // Close-on-exec is set at creation, leaving no moment in which a program started by another
    // thread could inherit the descriptor.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = failure("socket()");
        return kInvalidSocket;
    }
    int one = 1;
    // Without this, bind can fail after a restart while old connections on the port are still in
    // TIME_WAIT.
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        error = failure("setsockopt(SO_REUSEADDR)");
        ::close(s);
        return kInvalidSocket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = failure("bind()");
        ::close(s);
        return kInvalidSocket;
    }
    if (::listen(s, backlog) != 0) {
        error = failure("listen()");
        ::close(s);
        return kInvalidSocket;
    }
    return s;
}

bool SocketSetNonBlocking(int socket) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = ::fcntl(socket, F_GETFL, 0);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

int SocketMaxBacklog() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    long value = 0;
    if (in >> value && value > 0) {
        // The value is read as a long but listen takes an int, so larger ones are capped.
        return value > INT_MAX ? INT_MAX : static_cast<int>(value);
    }
    return SOMAXCONN;
}

std::uint16_t SocketLocalPort(int socket) {
    // Useful after binding to port 0, where the system picks the port.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

SocketPollResult SocketPoll(int socket, bool wantWrite, int timeoutMs) {
    return SocketPoll(socket, wantWrite, timeoutMs, -1);
}

SocketPollResult SocketPoll(int socket, bool wantWrite, int timeoutMs, int wakeFd) {
    return SocketPoll(socket, true, wantWrite, timeoutMs, wakeFd);
}

SocketPollResult SocketPoll(int socket, bool wantRead, bool wantWrite, int timeoutMs, int wakeFd) {
    pollfd entries[2] = {};
    // poll skips an entry whose descriptor is negative and leaves its revents 0, which is how a
    // negative socket drops out of the wait.
    entries[0].fd = socket;
    entries[0].events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    entries[1].fd = wakeFd;
    entries[1].events = POLLIN;
    SocketPollResult result;
    const int n = ::poll(entries, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
        // A signal ends the wait early, so a caller that needs the full time must keep its own
        // clock.
        result.result = errno == EINTR ? 0 : n;
        return result;
    }
    const pollfd& entry = entries[0];
    // poll's count includes the wake entry, so the socket's own events decide: if only wakeFd
    // fires, poll returns 1 but result is 0 and woken is true.
    result.result = entry.revents != 0 ? 1 : 0;
    result.woken = wakeFd >= 0 && (entries[1].revents & POLLIN) != 0;
    if (result.result > 0) {
        // A hang-up is reported as readable so that the receive sees the orderly close.
        result.readable = (entry.revents & (POLLIN | POLLHUP)) != 0;
        result.writable = (entry.revents & POLLOUT) != 0;
        result.failed = (entry.revents & (POLLERR | POLLNVAL)) != 0;
    }
    return result;
}

int SocketAccept(int listenSocket) {
    int error = 0;
    return SocketAccept(listenSocket, error);
}

int SocketAccept(int listenSocket, int& error) {
    const int s = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    error = s < 0 ? errno : 0;
    if (error == EWOULDBLOCK) {
        error = EAGAIN;
    }
    return s < 0 ? kInvalidSocket : s;
}

long SocketReceive(int socket, void* buffer, std::size_t capacity) {
    // A capacity of 0 would also return 0 and look like a closed connection, so ask for at least
    // one byte.
    ssize_t n = ::recv(socket, buffer, capacity, MSG_DONTWAIT);
    if (n >= 0) {
        return static_cast<long>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return kSocketWouldBlock;
    }
    // An errno of 1 negated would equal kSocketWouldBlock and pass for an idle socket, so it is
    // reported as -2.
    return errno == 1 ? -2 : -static_cast<long>(errno);
}

bool SocketPeerClosed(int socket) {
    char byte = 0;
    // Peeking leaves the byte for the next receive. Unread data gives n = 1, so a peer that sent
    // something and then closed does not count as closed until that data is read.
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

SocketPeerState SocketLookAtPeer(int socket) {
    if (socket < 0) {
        return SocketPeerState::Connected;
    }
    // POLLHUP and POLLERR are reported whatever is asked for; POLLRDHUP is the peer's FIN.
    pollfd entry{socket, POLLRDHUP, 0};
    // The zero time-out makes this a mere look; a failing poll is also answered with Connected.
    if (::poll(&entry, 1, 0) <= 0) {
        return SocketPeerState::Connected;
    }
    // Tested first because POLLRDHUP can be set along with these, and Gone must win over
    // DoneSending.
    if ((entry.revents & (POLLHUP | POLLERR)) != 0) {
        return SocketPeerState::Gone;
    }
    return (entry.revents & POLLRDHUP) != 0 ? SocketPeerState::DoneSending
                                            : SocketPeerState::Connected;
}

long SocketSend(int socket, const void* data, std::size_t length) {
    // May take only part of the data: offered 1000 bytes with room for 300 it returns 300, and the
    // caller must send the rest later.
    ssize_t n = ::send(socket, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
        return static_cast<long>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return 0;
    }
    return -static_cast<long>(errno);
}

long SocketSendPieces(int socket, const SocketPiece* pieces, std::size_t count) {
    iovec vectors[kSocketMostPieces];
    // Keeps the loop inside the array. The returned count covers only the pieces taken, so the
    // caller has to offer the remaining ones again.
    count = std::min(count, kSocketMostPieces);
    for (std::size_t i = 0; i < count; ++i) {
        // iov_base is not const because receiving uses the same struct; sendmsg only reads through
        // it.
        vectors[i].iov_base = const_cast<void*>(pieces[i].data);
        vectors[i].iov_len = pieces[i].length;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
        return static_cast<long>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return 0;
    }
    return -static_cast<long>(errno);
}

long SocketUnacknowledgedBytes(int socket) {
    int bytes = 0;
    if (::ioctl(socket, SIOCOUTQ, &bytes) != 0) {
        return -1;
    }
    return bytes;
}

bool SocketSendFailedForPeerGone(long result) {
    return result == -static_cast<long>(EPIPE) || result == -static_cast<long>(ECONNRESET);
}

bool SocketSetOption(int socket, int level, int option, int value) {
    return ::setsockopt(socket, level, option, &value, sizeof value) == 0;
}

unsigned SocketSetSessionOptions(int socket) {
    // Each option is tried even when an earlier one failed; if the first and the third fail, the
    // mask is 1 | 4 = 5.
    unsigned failed = 0;
    if (!SocketSetOption(socket, SOL_SOCKET, SO_REUSEADDR, 1)) {
        failed |= 1;
    }
    if (!SocketSetOption(socket, SOL_SOCKET, SO_OOBINLINE, 1)) {
        failed |= 2;
    }
    if (!SocketSetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1)) {
        failed |= 4;
    }
    return failed;
}

bool SocketShutdownSending(int socket) {
    return socket >= 0 && ::shutdown(socket, SHUT_WR) == 0;
}

void SocketClose(int socket) {
    // kInvalidSocket is ignored, so clean-up code need not test for it.
    if (socket >= 0) {
        ::close(socket);
    }
}

void SocketCloseWithReset(int socket) {
    if (socket < 0) {
        return;
    }
    // Should the option fail, the close is an orderly one: the connection ends all the same.
    const linger now{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(socket);
}

}  // namespace trlab
