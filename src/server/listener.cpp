#include "server/listener.h"

#include <mutex>
#include <string>

#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "platform/socket_tcp.h"
#include "server/session.h"

namespace trlab {

namespace impl {

ListenerImpl::ListenerImpl(exception::ExceptionCarrier& carrier, std::size_t sessionLimit)
    : QXBaseImpl("Listener", carrier),
      port_(defaultServerPort),
      carrier_(carrier),
      sessionLimit_(sessionLimit) {}

ListenerImpl::~ListenerImpl() {
    try {
        QXBaseImpl::stop();
        std::unique_lock lock(settingsLock_);
        SocketClose(socket_);
        socket_ = kInvalidSocket;
    } catch (...) {
        QX_LOG(logging::error) << "Severe error: ~Listener did throw. Socket could not be closed.";
    }
}

void ListenerImpl::pre() {
    setThreadPriority(PRIORITY_LOW);
}

int ListenerImpl::getBindMode() {
    std::shared_lock lock(settingsLock_);
    return bindMode_;
}

std::uint16_t ListenerImpl::getPort() {
    std::shared_lock lock(settingsLock_);
    return port_;
}

std::uint16_t ListenerImpl::boundPort() {
    std::shared_lock lock(settingsLock_);
    return socket_ == kInvalidSocket ? 0 : SocketLocalPort(socket_);
}

void ListenerImpl::setPortObserver(std::function<void(std::uint16_t)> observer) {
    std::unique_lock lock(settingsLock_);
    portObserver_ = std::move(observer);
}

void ListenerImpl::setBindMode(int bindMode) {
    std::unique_lock lock(settingsLock_);
    if (bindMode == bindMode_) {
        return;
    }
    changeSettings(port_, bindMode);
}

void ListenerImpl::setPort(int port) {
    std::unique_lock lock(settingsLock_);
    const auto wanted = static_cast<std::uint16_t>(port);
    if (wanted == port_) {
        return;
    }
    changeSettings(wanted, bindMode_);
}

void ListenerImpl::changeSettings(std::uint16_t port, int bindMode) {
    if (socket_ == kInvalidSocket) {
        // Not listening yet: the next step opens the socket with these settings.
        port_ = port;
        bindMode_ = bindMode;
        ++settingsGeneration_;
        return;
    }
    // The listener's thread holds the settings lock shared while it waits on the socket,
    // so the socket can be swapped here. The old socket goes first: the same port on
    // another address could not be bound next to it.
    SocketClose(socket_);
    socket_ = kInvalidSocket;
    std::string error;
    int fresh = SocketListenTcp(port, bindMode == 1, listenBacklog, error);
    if (fresh == kInvalidSocket) {
        QX_LOG(logging::error) << "Listener can't listen on port " << port
                               << (bindMode == 1 ? " (any address)" : " (local host)") << ": "
                               << error << ". It stays on port " << port_ << ".";
        fresh = SocketListenTcp(port_, bindMode_ == 1, listenBacklog, error);
        if (fresh == kInvalidSocket) {
            // The old port is gone too; the next step tries it again and reports.
            ++settingsGeneration_;
            return;
        }
        socket_ = fresh;
        return;
    }
    socket_ = fresh;
    port_ = port;
    bindMode_ = bindMode;
    ++settingsGeneration_;
    appliedGeneration_ = settingsGeneration_;
    if (portObserver_) {
        portObserver_(port_);
    }
}

void ListenerImpl::openSocket() {
    if (socket_ != kInvalidSocket) {
        return;
    }
    std::string error;
    socket_ = SocketListenTcp(port_, bindMode_ == 1, listenBacklog, error);
    if (socket_ == kInvalidSocket) {
        QX_LOG(logging::error) << "Listener can't listen on port " << port_ << ": " << error;
        QX_THROW(QXSocketException());
    }
    if (portObserver_) {
        portObserver_(port_);
    }
}

void ListenerImpl::run() {
    {
        std::unique_lock lock(settingsLock_);
        if (settingsGeneration_ > appliedGeneration_) {
            SocketClose(socket_);
            socket_ = kInvalidSocket;
            openSocket();
            appliedGeneration_ = settingsGeneration_;
        }
    }
    int client = kInvalidSocket;
    {
        // Waiting on the socket (not on a timer) accepts every client as it arrives: the
        // step after an accept finds the next one waiting at once.
        std::shared_lock lock(settingsLock_);
        const SocketPollResult ready = SocketPoll(socket_, false, listenerWaitMs);
        if (ready.result < 0) {
            QX_LOG(logging::error)
                << "Listener error in select. Select return value is smaller than 0.";
            return;
        }
        if (ready.readable) {
            client = SocketAccept(socket_);
            if (client == kInvalidSocket) {
                QX_LOG(logging::error) << "Socket can't accept.";
                return;
            }
        }
    }
    if (client == kInvalidSocket) {
        return;
    }
    // Finished sessions are dropped after every step, so the children are the live sessions.
    if (childCount() >= sessionLimit_) {
        QX_LOG(logging::warning) << "Connection refused: the server already serves "
                                 << sessionLimit_ << " sessions.";
        SocketClose(client);
        return;
    }
    addAndStartChild(std::make_shared<Session>(carrier_, client));
}

}  // namespace impl

Listener::Listener(exception::ExceptionCarrier& carrier, std::size_t sessionLimit)
    : QXBase(std::make_shared<impl::ListenerImpl>(carrier, sessionLimit)) {}

std::shared_ptr<impl::ListenerImpl> Listener::getImpl() const {
    return std::static_pointer_cast<impl::ListenerImpl>(worker_);
}

int Listener::getBindMode() {
    return getImpl()->getBindMode();
}
std::uint16_t Listener::getPort() {
    return getImpl()->getPort();
}
void Listener::setBindMode(int bindMode) {
    getImpl()->setBindMode(bindMode);
}
void Listener::setPort(int port) {
    getImpl()->setPort(port);
}

}  // namespace trlab
