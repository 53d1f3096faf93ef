#pragma once
// The discovery responder's worker: its step (a pass of 50 ms) opens the UDP socket when it
// is closed, takes a change of the open setting, refreshes the multicast memberships and the
// server's address list, and for the rest of the pass handles every datagram as soon as it
// arrives and sends the answers the budget lets out. Every datagram is read; only requests
// that would be answered draw on the budget, and an admitted request that finds the
// responder's rate spent waits for its turn (DiscoveryAnswerBudget).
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
    // Asks for a receive queue that holds a pass of a flood.
    void setReceiveQueue();
    void refreshMemberships(std::int64_t now);
    void armReceive();
    void handleReceive(const boost::system::error_code& error, std::size_t bytes) noexcept;
    void answer(std::string_view datagram);
    void send(const std::string& text, const boost::asio::ip::udp::endpoint& to, bool filtered);
    // Sends waiting answers while the budget allows.
    void sendWaitingAnswers();
    // Waits up to `limit` for a datagram to read, or for a stop request; true when the
    // socket has something to read.
    bool waitForDatagram(std::chrono::milliseconds limit);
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
};

}  // namespace trlab::impl
