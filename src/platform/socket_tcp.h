// TCP sockets for the listener and the client sessions: thin wrappers over POSIX sockets.
//
// Waiting uses poll(), so descriptors above 1024 work. Sending never blocks and never raises
// SIGPIPE; a send that finds no room reports 0 bytes sent.
//
// Ownership: a socket value returned here belongs to the caller, who closes it with
//   SocketClose. Thread-safety: every function may be called from any thread; one socket is
//   used by one thread at a time, except that SocketClose must not race with other calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trlab {

inline constexpr int kInvalidSocket = -1;

// Returned by SocketReceive when nothing is there to read right now.
inline constexpr long kSocketWouldBlock = -1;

// Makes writes into a closed connection report an error instead of ending the process.
void SocketIgnoreSigpipe();

// Creates a TCP socket bound to `port` on 0.0.0.0 (`anyAddress`) or 127.0.0.1,
// with SO_REUSEADDR, listening with `backlog`. Returns the socket, or kInvalidSocket with
// `error` naming the failing step and the system's reason.
int SocketListenTcp(std::uint16_t port, bool anyAddress, int backlog, std::string& error);

// Makes accept() and receives on the socket return at once when nothing is there; false on
// failure.
bool SocketSetNonBlocking(int socket);

// The longest listen queue the system allows (/proc/sys/net/core/somaxconn, else SOMAXCONN).
int SocketMaxBacklog();

// The port a bound socket is bound to, 0 when unknown.
std::uint16_t SocketLocalPort(int socket);

struct SocketPollResult {
    int result = 0;  // 0 time-out (or only woken), 1 an event on the socket, negative an error
    bool readable = false;
    bool writable = false;
    bool failed = false;  // error or hang-up condition
    bool woken = false;   // the wake descriptor became readable
};

// Waits up to `timeoutMs` (negative: no limit) for the socket to become readable (and, with
// `wantWrite`, writable). An interrupted wait counts as a time-out.
SocketPollResult SocketPoll(int socket, bool wantWrite, int timeoutMs);
// The same, also ending when `wakeFd` (when not negative; an eventfd, a doorbell's) becomes
// readable.
SocketPollResult SocketPoll(int socket, bool wantWrite, int timeoutMs, int wakeFd);
// The same, waiting for the socket to become readable only when `wantRead` (a hang-up or an
// error is reported either way). A negative socket is left out: only `wakeFd` and the time end
// the wait.
SocketPollResult SocketPoll(int socket, bool wantRead, bool wantWrite, int timeoutMs, int wakeFd);

// Accepts one pending client; returns its socket (close-on-exec) or kInvalidSocket.
int SocketAccept(int listenSocket);
// The same, with the reason of a failure in `error` (an errno value; EAGAIN when no client
// is pending on a non-blocking socket), 0 on success.
int SocketAccept(int listenSocket, int& error);

// Receives up to `capacity` bytes without blocking: the count, 0 when the peer closed the
// connection, kSocketWouldBlock when nothing is there, or another negative value (-errno,
// never -1) on a failure.
long SocketReceive(int socket, void* buffer, std::size_t capacity);

// Whether the peer has left without sending anything that is still unread: closed its side,
// or reset the connection (looks without taking anything and without blocking).
bool SocketPeerClosed(int socket);

// What a look at a connection tells of its peer.
enum class SocketPeerState {
    Connected,
    // The peer has sent its last byte: it shut its sending side only (a half-close, and still
    // reads), or it closed and has not been sent anything since. The two look the same until
    // something reaches the peer: a closed peer answers it with a reset.
    DoneSending,
    // The peer reset the connection (as a peer that closes with data still unread does), or
    // both directions are closed.
    Gone,
};

// Looks at the socket's peer without blocking and without taking anything. Connected for an
// invalid socket.
SocketPeerState SocketLookAtPeer(int socket);

// Sends without blocking and without SIGPIPE: the count actually sent (0 when the socket
// has no room), or -errno on a failure.
long SocketSend(int socket, const void* data, std::size_t length);
// One piece of a gathered send.
struct SocketPiece {
    const void* data;
    std::size_t length;
};
inline constexpr std::size_t kSocketMostPieces = 64;
// Sends the pieces in order as one stream of bytes, in one call, as SocketSend does; only
// the first kSocketMostPieces are looked at.
long SocketSendPieces(int socket, const SocketPiece* pieces, std::size_t count);
// Bytes sent on the connection that its peer has not acknowledged yet (still queued in the
// socket or on their way), or a negative value when the socket cannot tell. What the peer
// acknowledged has reached its side: a peer whose receive buffer is full acknowledges nothing
// more until it reads, however much the socket still takes.
long SocketUnacknowledgedBytes(int socket);
// Whether a failed SocketSend's result says the client has closed or reset its connection
// (as opposed to a fault of the socket itself).
bool SocketSendFailedForPeerGone(long result);

// Sets an integer socket option; false on failure.
bool SocketSetOption(int socket, int level, int option, int value);

// Sets SO_REUSEADDR, SO_OOBINLINE and TCP_NODELAY to 1 (a client session's options) and
// returns a bit mask of those that failed: 1 SO_REUSEADDR, 2 SO_OOBINLINE, 4 TCP_NODELAY.
unsigned SocketSetSessionOptions(int socket);

// Ends the sending direction: the peer reads what the socket holds, then the end of the
// connection, while the socket still receives. False on failure.
bool SocketShutdownSending(int socket);
void SocketClose(int socket);
// Closes the socket with a reset (SO_LINGER with no linger): the peer learns at once that the
// connection is gone, and whatever the socket still held for it is dropped, its buffers given
// back, instead of waiting behind data the peer does not take. For connections the server ends.
void SocketCloseWithReset(int socket);

}  // namespace trlab
