#pragma once
// The discovery responder's worker: its step opens the UDP socket when it is closed, takes a
// change of the open setting, refreshes the multicast memberships and the server's address
// list, sends the answers that waited for the answer budget, handles the datagrams received
// meanwhile (up to a bound) and sleeps 50 ms. Every datagram is read; only requests that
// would be answered draw on the budget, and an admitted request that finds the responder's
// rate spent waits (in a short queue) for a later step.
//
// Ownership: owned by the DiscoveryResponder facade (shared); owns the socket, the I/O
//   context and the device table.
// Thread-safety: the socket, endpoints, receive buffer and joined list are touched only by
//   the worker's own thread; the device table locks itself; the open flag and its changed
//   mark are atomics written by setOpen from any thread.

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "discovery/discovery_answer_budget.h"
#include "discovery/discovery_device_table.h"
#include "discovery/discovery_records.h"
#include "discovery/discovery_responder.h"
#include "foundations/qx_base_impl.h"

namespace trlab::impl {

class DiscoveryResponderImpl : public QXBaseImpl {
  public:
    DiscoveryResponderImpl(exception::ExceptionCarrier& carrier, std::uint16_t udpPort,
                           const std::string& serverType, std::uint16_t tcpPort,
                           std::uint32_t apiVersion, DiscoveryEnvironment environment);
    ~DiscoveryResponderImpl() override;

    void pre() override;
    void run() override;
    void post() override;

    void setOpen(bool open);
    DiscoveryDeviceTable& table() noexcept { return table_; }

  private:
    void takeOpenChange(std::int64_t now);
    void connect();
    void refreshMemberships(std::int64_t now);
    void armReceive();
    void handleReceive(const boost::system::error_code& error, std::size_t bytes) noexcept;
    void answer(std::string_view datagram);
    void send(const std::string& text, const boost::asio::ip::udp::endpoint& to, bool filtered);
    // Sends waiting answers while the budget allows.
    void sendWaitingAnswers();
    // Sleeps up to `duration`, waking early when the thread is asked to stop.
    void sleepAlertable(std::chrono::milliseconds duration);

    DiscoveryEnvironment environment_;
    DiscoveryDeviceTable table_;
    std::atomic<bool> open_{false};
    std::atomic<bool> openChanged_{false};
    std::uint16_t udpPort_;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint localEndpoint_;
    boost::asio::ip::udp::endpoint senderEndpoint_;
    // Receives ask the kernel for the datagram's real length (MSG_TRUNC), so that a request
    // longer than the buffer is refused rather than parsed cut short.
    std::array<char, discoveryReceiveBufferSize> receiveBuffer_{};
    std::vector<std::string> joinedAddresses_;
    std::int64_t nextRefresh_ = 0;
    DiscoveryAnswerBudget budget_;
    struct WaitingAnswer {
        boost::asio::ip::udp::endpoint to;
        std::string text;
        bool filtered = false;
    };
    std::deque<WaitingAnswer> waiting_;  // oldest first, at most waitingAnswers
};

}  // namespace trlab::impl
