/*
 * Runs the TCP socket wrappers over real loopback connections and checks what the server end
 * reports. Most tests build a Pair with connectPair, act on the client end with raw system calls
 * or the wrappers, then look at the server end. The kernel delivers data, closes and resets
 * asynchronously, so the tests poll with a limit before they assert. Tests that write to a closed
 * peer call SocketIgnoreSigpipe first, because the signal would otherwise end the whole test
 * process.
 */
#include "platform/socket_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/loopback_client.h"

namespace trlab {
namespace {

using loopback::connectLoopback;

// Owns the three descriptors, with -1 for none. A test that closes an end itself must set it back
// to -1, or the destructor would close that number a second time, when it may already belong to
// another socket.
struct Pair {
    int listener = -1;
    int client = -1;
    int server = -1;
    ~Pair() {
        SocketClose(client);
        SocketClose(server);
        SocketClose(listener);
    }
};

// Port 0 lets the system pick a free port, which is then read back, so test runs do not collide.
// The function returns void because the ASSERT macros need that.
void connectPair(Pair& pair, int receiveBuffer = 0) {
    std::string error;
    pair.listener = SocketListenTcp(0, false, 10, error);
    ASSERT_GE(pair.listener, 0) << error;
    const std::uint16_t port = SocketLocalPort(pair.listener);
    ASSERT_NE(port, 0);
    pair.client = connectLoopback(port, receiveBuffer);
    ASSERT_GE(pair.client, 0);
    ASSERT_TRUE(SocketPoll(pair.listener, false, 1000).readable);
    pair.server = SocketAccept(pair.listener);
    ASSERT_GE(pair.server, 0);
}

TEST(SocketTcp, ExchangesBytesAndSeesOrderlyClose) {
    SocketIgnoreSigpipe();
    Pair pair;
    connectPair(pair);

    EXPECT_EQ(SocketPoll(pair.server, false, 0).result, 0) << "nothing to read yet";
    char buffer[16];
    // An empty but open connection gives kSocketWouldBlock; 0 is kept for the orderly close
    // checked further down.
    EXPECT_EQ(SocketReceive(pair.server, buffer, sizeof buffer), kSocketWouldBlock);

    ASSERT_EQ(::send(pair.client, "hello", 5, 0), 5);
    ASSERT_TRUE(SocketPoll(pair.server, false, 1000).readable);
    ASSERT_EQ(SocketReceive(pair.server, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    EXPECT_EQ(SocketSend(pair.server, "back", 4), 4);
    EXPECT_EQ(::recv(pair.client, buffer, sizeof buffer, 0), 4);

    SocketClose(pair.client);
    pair.client = -1;
    // The end of the stream counts as readable, and the receive that follows returns 0.
    ASSERT_TRUE(SocketPoll(pair.server, false, 1000).readable);
    EXPECT_EQ(SocketReceive(pair.server, buffer, sizeof buffer), 0);
    // Writing into the closed connection reports an error instead of raising SIGPIPE.
    long sent = 0;
    // The first send can still succeed, since the peer's reset comes only in answer to it. So the
    // loop sends one byte at a time, up to 100 times, until a send fails.
    for (int i = 0; i < 100 && sent >= 0; ++i) {
        sent = SocketSend(pair.server, "x", 1);
        ::usleep(1000);
    }
    EXPECT_LT(sent, 0);
    EXPECT_NE(sent, kSocketWouldBlock);
}

TEST(SocketTcp, SendIntoAFullSocketCommitsOnlyWhatWasSent) {
    Pair pair;
    connectPair(pair);
    // A small send buffer lets the socket fill long before the 1 MiB block is used up.
    ASSERT_TRUE(SocketSetOption(pair.server, SOL_SOCKET, SO_SNDBUF, 4096));
    std::vector<char> block(1 << 20, 'a');
    long total = 0;
    // Starts at 1 only to enter the loop; the first result of 0 or less ends it.
    long sent = 1;
    while (sent > 0) {
        sent = SocketSend(pair.server, block.data(), block.size());
        if (sent > 0) {
            total += sent;
        }
    }
    EXPECT_EQ(sent, 0) << "a full socket is 0 bytes sent, not an error";
    EXPECT_GT(total, 0);
    // Had the first send taken the whole block, total would be at least 1,048,576; staying below
    // proves that a send was cut short.
    EXPECT_LT(total, static_cast<long>(block.size()));
    EXPECT_FALSE(SocketPoll(pair.server, true, 0).writable);
}

// The socket takes far more than a peer that does not read acknowledges; what the peer reads
// is acknowledged.
TEST(SocketTcp, UnacknowledgedBytesAreWhatThePeerHasNotTaken) {
    Pair pair;
    connectPair(pair, 4096);
    EXPECT_EQ(SocketUnacknowledgedBytes(pair.server), 0);
    // An invalid descriptor gives a negative value, so it cannot be mistaken for 0, "all was
    // taken".
    EXPECT_LT(SocketUnacknowledgedBytes(-1), 0);
    std::vector<char> block(1 << 20, 'a');
    long total = 0;
    for (long sent = 1; sent > 0;) {
        sent = SocketSend(pair.server, block.data(), block.size());
        // The last result may be negative and must not lower the total.
        total += std::max(sent, 0L);
    }
    // What the peer's small buffer holds is acknowledged, the rest waits in the socket.
    const long unacknowledged = SocketUnacknowledgedBytes(pair.server);
    EXPECT_GT(unacknowledged, total / 2) << total;
    EXPECT_LE(unacknowledged, total);
    long read = 0;
    // Reading frees the client's buffer, so the kernel sends on what still waits in the server's
    // socket without another SocketSend.
    while (read < total) {
        ASSERT_TRUE(SocketPoll(pair.client, false, 5000).readable) << read << " of " << total;
        const long n = SocketReceive(pair.client, block.data(), block.size());
        ASSERT_GT(n, 0);
        read += n;
    }
    // The acknowledgement of the last bytes may arrive after the client has read them.
    for (int i = 0; i < 5000 && SocketUnacknowledgedBytes(pair.server) > 0; ++i) {
        ::usleep(1000);
    }
    EXPECT_EQ(SocketUnacknowledgedBytes(pair.server), 0) << "all was taken";
}

// Waits for the server end to report anything beyond plain readability (a hang-up or an
// error); the reset a close may cause arrives asynchronously.
void awaitFailure(int server) {
    // Gives up without an error after 1000 polls; the caller's check of the state then shows the
    // failure.
    for (int i = 0; i < 1000 && !SocketPoll(server, false, 1).failed; ++i) {
    }
}

// A session asks this between requests: only a client that is gone for good counts as gone,
// not one that half-closed and still waits for its answers.
TEST(SocketTcp, LookAtPeerTellsAResetOrFullCloseFromAHalfClose) {
    using State = SocketPeerState;
    // act brings a fresh connection into the situation; state is what the server end must then
    // report.
    struct Case {
        const char* name;
        void (*act)(Pair& pair);
        State state;
    };
    const Case cases[] = {
        {"open, with bytes waiting",
         [](Pair& pair) { ASSERT_EQ(::send(pair.client, "tr /\n", 5, 0), 5); }, State::Connected},
        {"half-closed",
         [](Pair& pair) {
             // These bytes stay unread, so the look has to notice the end of sending behind
             // waiting data.
             ASSERT_EQ(::send(pair.client, "tr /\n", 5, 0), 5);
             ::shutdown(pair.client, SHUT_WR);
             ASSERT_TRUE(SocketPoll(pair.server, false, 1000).readable);
         },
         State::DoneSending},
        {"closed after reading everything, nothing sent since",
         [](Pair& pair) {
             // A full close first sends the same FIN as a half-close, so until the server sends
             // something the two look alike.
             SocketClose(pair.client);
             pair.client = -1;
             ASSERT_TRUE(SocketPoll(pair.server, false, 1000).readable);
         },
         State::DoneSending},
        {"closed after reading everything, then sent to",
         [](Pair& pair) {
             SocketClose(pair.client);
             pair.client = -1;
             ASSERT_TRUE(SocketPoll(pair.server, false, 1000).readable);
             // Nobody holds the client's socket any more, so this byte is answered with a reset,
             // which tells the full close from a half-close.
             ASSERT_EQ(SocketSend(pair.server, "x", 1), 1);
             awaitFailure(pair.server);
         },
         State::Gone},
        {"closed with data unread",
         [](Pair& pair) {
             ASSERT_EQ(SocketSend(pair.server, "greeting", 8), 8);
             // The greeting must have arrived before the close: closing a socket with unread data
             // sends a reset instead of an orderly end.
             ASSERT_TRUE(SocketPoll(pair.client, false, 1000).readable);
             ASSERT_EQ(::send(pair.client, "tr /\n", 5, 0), 5);
             SocketClose(pair.client);
             pair.client = -1;
             awaitFailure(pair.server);
         },
         State::Gone},
        {"reset",
         [](Pair& pair) {
             // Lingering switched on with a time of zero makes the close drop the connection with
             // a reset.
             const linger abort{1, 0};
             ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             SocketClose(pair.client);
             pair.client = -1;
             awaitFailure(pair.server);
         },
         State::Gone},
    };
    SocketIgnoreSigpipe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        connectPair(pair);
        c.act(pair);
        EXPECT_EQ(SocketLookAtPeer(pair.server), c.state);
        EXPECT_EQ(SocketLookAtPeer(pair.server), c.state) << "a second look sees the same";
    }
    // Without a socket the answer is Connected, so a missing descriptor does not count as a client
    // that left.
    EXPECT_EQ(SocketLookAtPeer(kInvalidSocket), State::Connected);
}

TEST(SocketTcp, LookAtPeerTakesNothingAndSeesAClosedLocalPair) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ASSERT_EQ(::send(ends[1], "abc", 3, 0), 3);
    EXPECT_EQ(SocketLookAtPeer(ends[0]), SocketPeerState::Connected);
    ::close(ends[1]);
    // Closing one end of a local pair is a full hang-up seen at once, with no send needed, even
    // though three bytes still wait.
    EXPECT_EQ(SocketLookAtPeer(ends[0]), SocketPeerState::Gone);
    char buffer[8];
    EXPECT_EQ(SocketReceive(ends[0], buffer, sizeof buffer), 3) << "the look took nothing";
    ::close(ends[0]);
}

TEST(SocketTcp, BindingAPortInUseFailsWithAReason) {
    std::string error;
    int first = SocketListenTcp(0, false, 10, error);
    ASSERT_GE(first, 0);
    // SO_REUSEADDR does not let two sockets listen on the same port.
    int second = SocketListenTcp(SocketLocalPort(first), false, 10, error);
    EXPECT_EQ(second, kInvalidSocket);
    EXPECT_NE(error.find("bind()"), std::string::npos) << error;
    SocketClose(first);
}

// select() cannot handle descriptors from 1024 (FD_SETSIZE) up, so this test needs one beyond that
// number.
TEST(SocketTcp, PollWorksForDescriptorsAbove1024) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1200) {
        // A process may raise its soft limit up to the hard one without privilege. With a hard
        // limit of 1100 the result is 1100, and the test is skipped.
        limit.rlim_cur = std::min<rlim_t>(1200, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1200) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    Pair pair;
    connectPair(pair);
    // Takes the lowest free number from 1100 up. The duplicate shares the connection, so closing
    // it leaves pair.server open.
    int high = ::fcntl(pair.server, F_DUPFD_CLOEXEC, 1100);
    ASSERT_GE(high, 1100);
    ASSERT_EQ(::send(pair.client, "z", 1, 0), 1);
    auto result = SocketPoll(high, true, 1000);
    EXPECT_TRUE(result.readable);
    EXPECT_TRUE(result.writable);
    SocketClose(high);
}

}  // namespace
}  // namespace trlab
