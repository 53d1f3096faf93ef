// The binary reader asks its handler before each message whether the session has ended, and
// once it has, carries out nothing more of what the client sent.
#include "server/binary/binary_message_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace trlab {
namespace {

// The length at offset 4 counts the header as well as the body, so an empty body still gives a
// total of kBinaryHeaderSize. Bytes not copied into stay zero, and the fields are laid down in the
// host's byte order.
std::string message(std::uint16_t reference, const std::string& body) {
    std::string m(kBinaryHeaderSize, '\0');
    const std::uint16_t type = 4;
    const auto total = static_cast<std::uint32_t>(kBinaryHeaderSize + body.size());
    std::memcpy(m.data(), &type, 2);
    std::memcpy(m.data() + 4, &total, 4);
    std::memcpy(m.data() + 8, &reference, 2);
    return m + body;
}

struct EndingHandler : BinaryRequestHandler {
    std::vector<std::uint16_t> handled;
    std::size_t endAfter = 0;
    int looks = 0;

    int handleRequest(std::uint16_t, std::uint16_t reference, const std::uint8_t*,
                      std::uint32_t) override {
        handled.push_back(reference);
        return 0;
    }
    // Each call is counted, so the test can tell how often the reader asks as well as what it
    // delivers. With endAfter 0 the answer is true before anything was handled, as 0 >= 0.
    bool ended() override {
        ++looks;
        return handled.size() >= endAfter;
    }
};

TEST(BinaryMessageReaderTest, AnEndedHandlerGetsNoFurtherMessage) {
    const std::string m1 = message(1, "/dev1234/demods/0/rate");
    const std::string m2 = message(2, "");
    const std::string m3 = message(3, std::string(300, 'p'));
    const std::string all = m1 + m2 + m3;
    std::vector<std::string> bytes;
    // One block per byte, so headers and bodies alike must be put together across feed() calls.
    for (char c : all) {
        bytes.emplace_back(1, c);
    }
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        std::size_t endAfter;
        std::vector<std::uint16_t> handled;
        // One look per handled message, plus the one that finds the session ended: with endAfter
        // 2, looks after 0, 1 and 2 handled messages make 3. Whatever follows that look adds none,
        // even in a later block.
        int looks;
    };
    const Case cases[] = {
        {"messages of one block", {all}, 1, {1}, 2},
        {"a message without body", {all}, 2, {1, 2}, 3},
        {"the message in progress", {m1 + m3.substr(0, 20), m3.substr(20) + m2}, 1, {1}, 2},
        {"ended before the first", {all}, 0, {}, 1},
        {"never ended: one look per message", bytes, 99, {1, 2, 3}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handler and reader both carry state from block to block, so each case needs its own
        // pair.
        EndingHandler handler;
        handler.endAfter = c.endAfter;
        BinaryMessageReader reader;
        for (const auto& block : c.blocks) {
            reader.feed(reinterpret_cast<const std::uint8_t*>(block.data()), block.size(), handler);
        }
        EXPECT_EQ(handler.handled, c.handled);
        EXPECT_EQ(handler.looks, c.looks);
    }
}

}  // namespace
}  // namespace trlab
