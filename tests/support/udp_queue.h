// What the kernel holds for a UDP socket of this machine, read from /proc/net/udp: the bytes
// waiting in its receive queue and the datagrams it dropped for want of room there.
//
// Ownership: plain values and a function.
// Thread-safety: the function may be called from any thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace trlab::udp {

struct UdpQueue {
    std::uint64_t bytes = 0;  // as the kernel charges them, more than the datagrams' lengths
    std::uint64_t drops = 0;
};

// The queue of the UDP socket bound to `port`; nothing when no such socket is listed.
inline std::optional<UdpQueue> udpQueue(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // "sl local remote st tx:rx tr:when retransmits uid timeout inode ref pointer drops"
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode,
            refs, pointer;
        UdpQueue queue;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode >> refs >> pointer >> queue.drops;
        const std::size_t colon = local.find(':');
        if (!fields || colon == std::string::npos ||
            std::stoul(local.substr(colon + 1), nullptr, 16) != port) {
            continue;
        }
        queue.bytes = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        return queue;
    }
    return std::nullopt;
}

}  // namespace trlab::udp
