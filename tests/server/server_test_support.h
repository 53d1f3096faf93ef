// Shared helpers of the server shell tests: a server root that is built but whose thread is
// not started (so sessions can greet), and a plain TCP client on the loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../support/loopback_client.h"
#include "foundations/exception_carrier.h"
#include "server/memory/session_memory_budget.h"
#include "server/memory/session_stream_pieces.h"
#include "server/program/client_interface_factory.h"
#include "server/program/server.h"

namespace trlab::testing_support {

// Waits until `done` holds, polling every millisecond; false after `limit`. Used to detect
// a hang, never to measure speed.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The process's session memory at `limitBytes` (the smallest budget unless said), with the
// stream pieces charged to it as in the server, for as long as it lives; then as before.
class SessionMemoryAsInTheServer {
  public:
    explicit SessionMemoryAsInTheServer(std::uint64_t limitBytes = 16u << 20)
        : limitBefore_(SessionMemory().limit()) {
        SessionMemory().setLimit(limitBytes);
        SetStreamPieceMemory(&SessionStreamPieces());
    }
    ~SessionMemoryAsInTheServer() {
        SetStreamPieceMemory(nullptr);
        SessionMemory().setLimit(limitBefore_);
    }
    SessionMemoryAsInTheServer(const SessionMemoryAsInTheServer&) = delete;
    SessionMemoryAsInTheServer& operator=(const SessionMemoryAsInTheServer&) = delete;

  private:
    const std::uint64_t limitBefore_;
};

using loopback::connectLoopback;

using loopback::readUntil;

// How the peer ended the connection, reading what arrives (kept in `received` when given): 0
// for an orderly close, the error (ECONNRESET for a reset), or -1 when nothing ended it
// within the limit.
inline int howItEnded(int socket, std::chrono::milliseconds limit = std::chrono::seconds(20),
                      std::string* received = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, 10) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n == 0) {
            return 0;
        }
        if (n < 0) {
            return errno;
        }
        if (received != nullptr) {
            received->append(buffer, static_cast<std::size_t>(n));
        }
    }
    return -1;
}

// True once the peer has closed the connection, in order or not.
inline bool seesClose(int socket, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return howItEnded(socket, limit) >= 0;
}

inline std::uint16_t freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

inline const std::string& expectedGreeting() {
    static const std::string text =
        "veRodove V16.04 revision 38985/Linux, Copyright (c) Tessaro Labs\r\n";
    return text;
}

// A server root with fast steps, no node tree and no devices unless a test supplies them,
// published as globalServer, and the client interfaces the server's sessions speak. Its
// thread is started only by tests that need it.
class ServerRootHolder {
  public:
    explicit ServerRootHolder(impl::ServerImpl::Options options = fastOptions()) {
        server = std::make_shared<Server>(serverCarrier, workerCarrier, std::move(options));
        globalServer = server;
    }
    ~ServerRootHolder() {
        server->stop();
        waitFor([this]() { return server->isFinished(); });
        globalServer.reset();
        server.reset();
    }

    static impl::ServerImpl::Options fastOptions() {
        impl::ServerImpl::Options options;
        options.makeServerNode = [](exception::ExceptionCarrier&, std::shared_ptr<ServerNodeHost>) {
            return ServerNodePart{};
        };
        options.makeDeviceGroup = [](exception::ExceptionCarrier&,
                                     std::weak_ptr<DiscoveryResponder>) {
            return std::shared_ptr<DeviceGroup>();
        };
        options.stepSleepMs = 5;
        return options;
    }

    exception::ExceptionCarrier serverCarrier;
    exception::ExceptionCarrier workerCarrier;
    std::shared_ptr<Server> server;
    const std::shared_ptr<const ClientInterfaceFactory> interfaces = MakeClientInterfaceFactory();
};

}  // namespace trlab::testing_support
