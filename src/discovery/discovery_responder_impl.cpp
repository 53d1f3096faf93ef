#include "discovery/discovery_responder_impl.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <cerrno>
#include <thread>

#include "discovery/discovery_request_handler.h"
#include "foundations/logging.h"
#include "platform/doorbell.h"

namespace trlab::impl {

namespace {

using logging::debug;
using logging::warning;
namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::chrono::milliseconds passTime{50};
// Datagrams read in one go at most: a flood of them cannot keep the thread from its other
// duties (or from stopping), and what is left waits in the socket for the next go.
constexpr int datagramsAtOnce = 1024;
// The socket's receive queue: a whole pass of a flood of 5,000 datagrams a second (250),
// even of full-size ones, which the kernel charges at about twice their length. The system
// may grant less (net.core.rmem_max); then reading as soon as a datagram waits has to do.
constexpr int receiveQueueBytes = 250 * 2 * static_cast<int>(discoveryReceiveBufferSize);

udp::endpoint loopbackEndpoint(std::uint16_t port) {
    return {asio::ip::address_v4::loopback(), port};
}

}  // namespace

DiscoveryResponderImpl::DiscoveryResponderImpl(exception::ExceptionCarrier& carrier,
                                               std::uint16_t udpPort, const std::string& serverType,
                                               std::uint16_t tcpPort, std::uint32_t apiVersion,
                                               DiscoveryEnvironment environment)
    : QXBaseImpl("DiscoveryResponder", carrier),
      environment_(std::move(environment)),
      table_(DiscoveryServer{serverType, {discoveryLoopbackAddress}, tcpPort, apiVersion, {}}),
      udpPort_(udpPort),
      socket_(io_),
      localEndpoint_(loopbackEndpoint(udpPort)),
      senderEndpoint_(asio::ip::address_v4::any(), 0),
      budget_(environment_.answerLimits) {
    setDoorbell(std::make_shared<Doorbell>());
    const DiscoveryEnvironment defaults = DiscoveryEnvironment::system();
    if (!environment_.now) {
        environment_.now = defaults.now;
    }
    if (!environment_.localAddresses) {
        environment_.localAddresses = defaults.localAddresses;
    }
}

DiscoveryResponderImpl::~DiscoveryResponderImpl() {
    io_.stop();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void DiscoveryResponderImpl::pre() {}

void DiscoveryResponderImpl::post() {}

void DiscoveryResponderImpl::setOpen(bool open) {
    QX_LOG(debug) << "Discovery responder set open " << (open ? 1 : 0);
    open_.store(open);
    openChanged_.store(true);
}

void DiscoveryResponderImpl::run() {
    const auto passEnd = std::chrono::steady_clock::now() + passTime;
    const std::int64_t now = environment_.now();
    takeOpenChange(now);

    if (!socket_.is_open()) {
        QX_LOG(debug) << "Socket closed, opening";
        connect();
        if (!socket_.is_open()) {
            QX_LOG(debug) << "Failed to open, sleeping";
            sleepAlertable(environment_.reopenDelay);
            return;
        }
        // Memberships belong to the socket: a new socket must request every one again.
        joinedAddresses_.clear();
        nextRefresh_ = now;
    }

    if (now >= nextRefresh_) {
        refreshMemberships(now);
    }

    // For the rest of the pass every datagram is read as soon as it is there, each by one
    // handler: a flood of junk then neither overflows the socket's queue nor hides a request
    // behind it. The answer budget, not the pass, keeps the answer rate.
    bool readable = false;
    for (;;) {
        sendWaitingAnswers();
        io_.restart();
        int handled = 0;
        while (handled < datagramsAtOnce && io_.poll_one() > 0) {
            io_.restart();
            ++handled;
        }
        sendWaitingAnswers();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            passEnd - std::chrono::steady_clock::now());
        if (!isRunning() || left.count() <= 0) {
            return;
        }
        // A socket that reports data nobody takes (closed, or in a state the receive does not
        // clear) must not spin the thread: the rest of the pass is slept.
        if (!socket_.is_open() || (readable && handled == 0)) {
            sleepAlertable(left);
            return;
        }
        readable = waitForDatagram(left);
    }
}

void DiscoveryResponderImpl::takeOpenChange(std::int64_t now) {
    // Take the mark before the value, so that a change arriving meanwhile is seen next step.
    if (!openChanged_.exchange(false)) {
        return;
    }
    QX_LOG(debug) << "Discovery responder notify open changed";
    boost::system::error_code ignored;
    socket_.close(ignored);
    localEndpoint_ = open_.load() ? udp::endpoint(asio::ip::address_v4::any(), udpPort_)
                                  : loopbackEndpoint(udpPort_);
    QX_LOG(debug) << "Discovery responder set open reconnecting " << localEndpoint_;
    nextRefresh_ = now;
    joinedAddresses_.clear();
}

void DiscoveryResponderImpl::connect() {
    QX_LOG(debug) << "Discovery responder connect called";
    if (socket_.is_open()) {
        QX_LOG(warning) << "Socket already connected";
        return;
    }
    boost::system::error_code error;
    const char* operation = "open";
    socket_.open(localEndpoint_.protocol(), error);
    if (!error) {
        operation = "set_option";
        socket_.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        setReceiveQueue();
    }
    if (!error) {
        operation = "bind";
        socket_.bind(localEndpoint_, error);
    }
    if (error) {
        QX_LOG(debug) << "Discovery responder open/bind on " << localEndpoint_
                      << " failed: " << operation << ": " << error.message();
        boost::system::error_code ignored;
        socket_.close(ignored);
        return;
    }
    QX_LOG(debug) << "Discovery responder listening on " << localEndpoint_;
    armReceive();
}

void DiscoveryResponderImpl::setReceiveQueue() {
    boost::system::error_code error;
    socket_.set_option(asio::socket_base::receive_buffer_size(receiveQueueBytes), error);
    asio::socket_base::receive_buffer_size granted;
    if (!error) {
        socket_.get_option(granted, error);
    }
    // Not fatal: the default queue still works, it only overflows sooner under a flood.
    if (error) {
        QX_LOG(debug) << "Discovery responder keeps the default receive queue: "
                      << error.message();
    } else if (granted.value() < receiveQueueBytes) {
        QX_LOG(debug) << "Discovery responder receive queue " << granted.value()
                      << " bytes (asked for " << receiveQueueBytes << ")";
    }
}

void DiscoveryResponderImpl::refreshMemberships(std::int64_t now) {
    std::vector<std::string> joined;
    if (open_.load()) {
        try {
            joined = environment_.localAddresses();
        } catch (const std::exception& e) {
            QX_LOG(warning) << "Failed to enumerate the local addresses: " << e.what();
            joined = joinedAddresses_;
        }
        const auto group = asio::ip::make_address_v4(discoveryMulticastGroup);
        for (const std::string& address : joined) {
            if (std::find(joinedAddresses_.begin(), joinedAddresses_.end(), address) !=
                joinedAddresses_.end()) {
                continue;
            }
            QX_LOG(debug) << "Joining multicast group " << discoveryMulticastGroup << " on "
                          << address;
            boost::system::error_code error;
            const auto local = asio::ip::make_address_v4(address, error);
            if (!error) {
                socket_.set_option(asio::ip::multicast::join_group(group, local), error);
            }
            if (error) {
                QX_LOG(warning) << "Failed to join multicast group on " << address << ": "
                                << error.message();
            }
        }
    } else {
        joined = {discoveryLoopbackAddress};
    }
    joinedAddresses_ = std::move(joined);
    table_.setAddresses(joinedAddresses_);
    nextRefresh_ = now + environment_.refreshInterval.count();
}

void DiscoveryResponderImpl::armReceive() {
    if (!socket_.is_open()) {
        QX_LOG(debug) << "Discovery responder async_receive_from failed: socket closed";
        return;
    }
    try {
        // MSG_TRUNC makes the kernel report a datagram's full length even when it did not fit.
        socket_.async_receive_from(asio::buffer(receiveBuffer_), senderEndpoint_, MSG_TRUNC,
                                   [this](const boost::system::error_code& error,
                                          std::size_t bytes) { handleReceive(error, bytes); });
    } catch (const std::exception& e) {
        QX_LOG(debug) << "Discovery responder async_receive_from failed: " << e.what();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
}

void DiscoveryResponderImpl::handleReceive(const boost::system::error_code& error,
                                           std::size_t bytes) noexcept {
    try {
        if (error) {
            QX_LOG(debug) << "handleReceive called with an error: " << error.value() << " '"
                          << error.message() << "'";
            if (error == asio::error::operation_aborted) {
                QX_LOG(debug) << "cancel request, do not restart the async receive on error: "
                              << error.value();
                return;
            }
        } else if (bytes > receiveBuffer_.size()) {
            // Longer than any request may be: refused like the system's own "message too
            // long" receive error, never parsed cut short.
            const boost::system::error_code tooLong(EMSGSIZE, boost::system::system_category());
            QX_LOG(debug) << "handleReceive called with an error: " << tooLong.value() << " '"
                          << tooLong.message() << "'";
        } else {
            answer(std::string_view(receiveBuffer_.data(), bytes));
        }
    } catch (...) {
        // Nothing a datagram holds may end the responder; the request is dropped.
    }
    armReceive();
}

void DiscoveryResponderImpl::answer(std::string_view datagram) {
    const std::string sender = senderEndpoint_.address().to_string();
    auto reply = answerDiscoveryDatagram(
        datagram, table_, [&] { return budget_.admit(sender, environment_.now()); });
    if (!reply) {
        return;
    }
    // Every answer takes its turn in the budget's queue, which may send it at once.
    budget_.queue({sender, senderEndpoint_.port(), std::move(reply->text), reply->filtered},
                  environment_.now());
    sendWaitingAnswers();
}

void DiscoveryResponderImpl::sendWaitingAnswers() {
    while (auto next = budget_.next(environment_.now())) {
        boost::system::error_code error;
        const auto address = asio::ip::make_address(next->sender, error);
        if (!error) {
            send(next->text, udp::endpoint(address, next->port), next->filtered);
        }
    }
}

void DiscoveryResponderImpl::send(const std::string& text, const udp::endpoint& to,
                                  bool filtered) {
    boost::system::error_code error;
    socket_.send_to(asio::buffer(text), to, 0, error);
    if (error) {
        QX_LOG(debug) << "Error sending multicast response to " << to << ": " << error.message();
    } else if (filtered) {
        QX_LOG(debug) << "Multicast response sent";
    }
}

bool DiscoveryResponderImpl::waitForDatagram(std::chrono::milliseconds limit) {
    // Ends early when a stop is requested (it rings the doorbell).
    Doorbell& bell = *doorbell();
    const std::uint64_t mark = bell.mark();
    if (!isRunning() || !bell.beginWait(mark)) {
        return false;
    }
    pollfd entries[] = {{socket_.native_handle(), POLLIN, 0}, {bell.fd(), POLLIN, 0}};
    const int ready = ::poll(entries, bell.fd() >= 0 ? 2 : 1, static_cast<int>(limit.count()));
    bell.endWait();
    return ready > 0 && entries[0].revents != 0;
}

void DiscoveryResponderImpl::sleepAlertable(std::chrono::milliseconds duration) {
    // One wait that a stop request ends (it rings the doorbell).
    const auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
        const std::uint64_t mark = doorbell()->mark();
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!isRunning() || left.count() <= 0) {
            return;
        }
        doorbell()->wait(mark, left);
    }
}

}  // namespace trlab::impl
