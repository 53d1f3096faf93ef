// Fuzz target: arbitrary bytes into the ASCII interface of a session, in blocks of arbitrary
// size, over the (empty or test-populated) node tree of this process.
#include <cstddef>
#include <cstdint>

#include "../fuzz_null_session.h"
#include "server/ascii/ascii_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trlab::fuzz::NullSession session;
    trlab::IFaceDataAscii iface(session, trlab::AsciiServerTexts{"version", "copyright"},
                                trlab::ClientPeer{"127.0.0.1", true});
    trlab::fuzz::feedInBlocks(data, size, [&](const std::uint8_t* block, std::size_t length) {
        trlab::InputAsciiMessage(reinterpret_cast<const char*>(block),
                                 static_cast<std::uint32_t>(length), iface);
    });
    return 0;
}
