// A stand-in for a client session: records what an interface writes and which switches and
// stops it asks for; and the commands an interface queued for a test device.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../tree/tree_fixture.h"
#include "server/session/client_interface.h"
#include "tree/command_messages.h"
#include "tree/subscriber.h"

namespace trlab::test {

// A binary message: the 12-byte header (type, length, reference) and the body; the length
// field says `declaredLength` when that is not 0.
inline std::string message(std::uint16_t type, std::uint16_t reference, const std::string& body,
                           std::uint32_t declaredLength = 0) {
    std::string m(12, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(m.data());
    writeLE<std::uint16_t>(p, type);
    writeLE<std::uint32_t>(
        p + 4, declaredLength ? declaredLength : static_cast<std::uint32_t>(12 + body.size()));
    writeLE<std::uint16_t>(p + 8, reference);
    return m + body;
}

// The body of a request that names a path: its length (u16) and the path.
inline std::string pathBody(const std::string& path) {
    std::string b(2, '\0');
    writeLE<std::uint16_t>(reinterpret_cast<std::uint8_t*>(b.data()),
                           static_cast<std::uint16_t>(path.size()));
    return b + path;
}

class RecordingSession : public SessionActionsInterface {
  public:
    struct Write {
        std::string bytes;
        int priority;
    };

    explicit RecordingSession(std::uint16_t id = 7) { subscriber.id = id; }

    int getInterfaceType() override { return type; }
    void setInterface(int t, bool flag) override {
        requestedType = t;
        requestedFlag = flag;
    }
    void stop() override { stopped = true; }
    void write(const std::uint8_t* data, std::uint32_t length, int priority) override {
        if (onWrite) {
            onWrite();
        }
        writes.push_back({std::string(reinterpret_cast<const char*>(data), length), priority});
    }
    // Refused while `fifoFull` is set, as a session whose client stopped reading would.
    bool tryWrite(const std::uint8_t* data, std::uint32_t length, int priority) override {
        ++tryWrites;
        if (fifoFull) {
            return false;
        }
        writes.push_back({std::string(reinterpret_cast<const char*>(data), length), priority});
        return true;
    }
    Subscriber* getSubscriber() override { return &subscriber; }
    bool stopping() override { return stopped; }
    bool clientGone() override { return gone; }

    // Everything written, joined.
    std::string text() const {
        std::string out;
        for (const auto& w : writes) {
            out += w.bytes;
        }
        return out;
    }

    Subscriber subscriber;
    std::vector<Write> writes;
    int type = 1;
    int requestedType = 0;
    bool requestedFlag = false;
    bool stopped = false;
    bool gone = false;
    bool fifoFull = false;
    int tryWrites = 0;
    // Runs at the start of every (waiting) write.
    std::function<void()> onWrite;
};

// Command messages queued in the device's input FIFO, oldest first; each must parse.
inline std::vector<NodeActionMessage> takeCommands(TestDevice& device) {
    std::vector<NodeActionMessage> out;
    for (;;) {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> m(device.input.get(), 0);
        if (!m.isValid()) {
            return out;
        }
        NodeActionMessage a;
        EXPECT_EQ(NodeActionMessageParse(m.data(), m.length(), &a), QX_SUCCESS);
        out.push_back(a);
        m.commit();
    }
}

}  // namespace trlab::test
