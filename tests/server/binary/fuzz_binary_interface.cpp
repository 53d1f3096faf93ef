// Fuzz target: arbitrary bytes into the binary interface of a session (message reassembly and
// every request type), in blocks of arbitrary size.
#include <cstddef>
#include <cstdint>

#include "../fuzz_null_session.h"
#include "server/binary/binary_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trlab::fuzz::NullSession session;
    trlab::IFaceDataBinary iface(session, trlab::BinaryServerVersion{"16.04", 38985},
                                 trlab::ClientPeer{"127.0.0.1", true});
    trlab::fuzz::feedInBlocks(data, size, [&](const std::uint8_t* block, std::size_t length) {
        trlab::InputBinaryMessage(reinterpret_cast<const char*>(block),
                                  static_cast<std::uint32_t>(length), iface);
    });
    return 0;
}
