// The ASCII interface against a small device tree: the texts it answers, the commands it
// queues and the errors it reports.
#include "server/ascii/ascii_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../../tree/tree_fixture.h"
#include "../iface_test_support.h"
#include "tree/command_messages.h"

namespace trlab::test {
namespace {

class AsciiInterfaceTest : public TreeFixture {
  protected:
    void SetUp() override {
        device_ = &makeDevice(1234, 2);
        addSubscriber(&session_.subscriber);
    }

    // Feeds the text and returns what the interface wrote for it.
    std::string send(const std::string& text) {
        session_.writes.clear();
        InputAsciiMessage(text.data(), static_cast<std::uint32_t>(text.size()), iface_);
        return session_.text();
    }

    std::vector<NodeActionMessage> takeCommands() { return test::takeCommands(*device_); }

    TestDevice* device_ = nullptr;
    RecordingSession session_;
    IFaceDataAscii iface_{session_, AsciiServerTexts{"veRodove V16.04 revision 38985/Linux", "(c)"},
                          ClientPeer{"127.0.0.1", true}};
};

TEST_F(AsciiInterfaceTest, GreetingAndHelp) {
    ASSERT_EQ(initIFaceAscii(iface_), 0);
    EXPECT_EQ(session_.text(), "veRodove V16.04 revision 38985/Linux, (c)\r\n");
    EXPECT_EQ(session_.writes[0].priority, 2);
    EXPECT_EQ(std::strlen(kAsciiHelpPage), 1074u);
    EXPECT_EQ(send("help\n"),
              std::string("\nveRodove V16.04 revision 38985/Linux, (c)\n\n") + kAsciiHelpPage);
}

TEST_F(AsciiInterfaceTest, WorkingNodeListingsAndErrors) {
    device_->node("DEMODS/1")->setProperty("nolist", true);
    struct Case {
        const char* line;
        const char* answer;
    };
    const Case cases[] = {
        {"pwd\n", "\n"},
        {"ls\n", "DEV1234\n"},
        {"cd /dev1234/demods\n", "/DEV1234/DEMODS\n"},
        {"ls\n", "0\n"},
        {"tr\n", "0\n  RATE\n  ORDER\n  SAMPLE\n  RATE\n  ORDER\n  SAMPLE\n"},
        {"ls 0/RATE\n", "ERROR: Invalid Path\n"},
        {"ls nothing\n", "ERROR: Invalid Path\n"},
        {"cd ..\n", "/DEV1234\n"},
        {"cd nothing\n", "ERROR: Internal\n"},
        {"cd ?\n", "/DEV1234\n"},
        {"ls;pwd\n", "DEMODS\nSIGINS\n/DEV1234\n"},
        {"ls ?\n", "DEMODS\nSIGINS\nSyntax Error\n"},
        {"demods ?\n", "ERROR: No Node to read from\n"},
        {"demods 5\n", "ERROR: No Node to write to\n"},
        {"demods 5.5\n", "ERROR: Invalid Path\n"},
        {"demods \"x\"\n", "ERROR: Invalid Path\n"},
        {"proto ftp\n", "ERROR: Unknown protocol\n"},
        {"x_y ?\n", "Syntax Error\n"},
        {"subs nothing\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.line), c.answer) << c.line;
    }
}

// The working node becomes the first node the path finds, and its full path is echoed; a
// blank alone after "cd" names the working node itself.
TEST_F(AsciiInterfaceTest, ChangeOfWorkingNodeEchoesTheNodeFound) {
    struct Case {
        const char* line;
        const char* answer;
    };
    const Case cases[] = {
        {"cd /\n", "/\n"},
        {"cd /dev*\n", "/DEV1234\n"},
        {"cd \n", "/DEV1234\n"},
        {"cd demods/*\n", "/DEV1234/DEMODS/0\n"},
        {"sel ../1/rate\n", "/DEV1234/DEMODS/1/RATE\n"},
        {"cd \n", "/DEV1234/DEMODS/1/RATE\n"},
        {"cd ?\n", "/DEV1234/DEMODS/1/RATE\n"},
        {"cd /dev1234/nothing*\n", "ERROR: Internal\n"},
        {"pwd\n", "/DEV1234/DEMODS/1/RATE\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.line), c.answer) << c.line;
    }
}

TEST_F(AsciiInterfaceTest, GetsAndSetsQueueCommands) {
    EXPECT_EQ(send("cd /dev1234/demods/0\n"), "/DEV1234/DEMODS/0\n");
    EXPECT_EQ(send("RATE 5000000000\n"), "");
    EXPECT_EQ(send("RATE 2.5k\n"), "");
    EXPECT_EQ(send("../1/ORDER \"a\"b\"\n"), "");
    EXPECT_EQ(send("RATE ORDER ?\n"), "");
    const auto c = takeCommands();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].kind, NODE_ACTION_SET_INTEGER);
    EXPECT_EQ(c[0].integerValue, 5000000000);  // 64 bits end to end
    EXPECT_EQ(c[0].tagB, 7);
    EXPECT_EQ(c[1].kind, NODE_ACTION_SET_DOUBLE);
    EXPECT_EQ(c[1].doubleValue, 2500.0);
    EXPECT_EQ(c[2].kind, NODE_ACTION_SET_BYTES);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c[2].bytes), c[2].byteCount), "a\"b");
    EXPECT_EQ(c[3].kind, NODE_ACTION_GET_VALUE);
    EXPECT_EQ(c[4].epId, static_cast<std::uint32_t>(device_->epId("DEMODS/0/ORDER")));
}

TEST_F(AsciiInterfaceTest, SubscriptionsProtocolAndExit) {
    send("subs /dev1234/demods/0\n");
    EXPECT_EQ(device_->node("DEMODS/0/SAMPLE")->endpoint()->subscribers.size(), 1u);
    send("unsubs /dev1234\n");
    EXPECT_TRUE(device_->node("DEMODS/0/SAMPLE")->endpoint()->subscribers.empty());
    send("proto BIN\n");
    EXPECT_EQ(session_.requestedType, 2);
    EXPECT_TRUE(session_.requestedFlag);
    send("proto ascii 0\n");
    EXPECT_EQ(session_.requestedType, 1);
    EXPECT_FALSE(session_.requestedFlag);
    EXPECT_FALSE(session_.stopped);
    send("exit\n");
    EXPECT_TRUE(session_.stopped);
}

TEST_F(AsciiInterfaceTest, ACommandTypedCharacterByCharacterRunsOnce) {
    const std::string line = "/dev1234/demods/0/RATE 10\r\n";
    for (char ch : line) {
        send(std::string(1, ch));
    }
    const auto c = takeCommands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].integerValue, 10);
}

// Copies of a get or set that the instrument can no longer take are each told with an error
// line naming the endpoint: the instrument stopped (its loop ended, or it went away) before
// the request came, or it was brought up again while the request waited for room.
TEST_F(AsciiInterfaceTest, CopiesTheInstrumentCanNoLongerTakeAreToldWithAnError) {
    struct Case {
        const char* what;
        const char* request;  // %s: the device's path
        bool whileWaiting;    // the change comes while the request waits for room
        std::function<void(TestDevice&)> change;
        const char* expected;  // %s: the device's upper-case path
    };
    const auto rebuild = [](TestDevice& device) {
        DispatcherTreeLocker locker(device.tree);
        ASSERT_EQ(DispatcherTreeRemoveNodeChildren(device.tree, device.node("DEMODS/0")),
                  QX_SUCCESS);
    };
    const Case cases[] = {
        {"stopped", "%s/demods/*/rate ?\n", false,
         [](TestDevice& device) { device.tree->closeInput(); },
         "ERROR: Not carried out (instrument gone): %s/DEMODS/0/RATE\n"
         "ERROR: Not carried out (instrument gone): %s/DEMODS/1/RATE\n"},
        {"brought up again", "%s/demods/0/* 3\n", true, rebuild,
         "ERROR: Not carried out (instrument brought up again): %s/DEMODS/0/RATE\n"
         "ERROR: Not carried out (instrument brought up again): %s/DEMODS/0/ORDER\n"
         "ERROR: Not carried out (instrument brought up again): %s/DEMODS/0/SAMPLE\n"},
    };
    const auto fillIn = [](std::string text, const std::string& path) {
        for (std::size_t at; (at = text.find("%s")) != std::string::npos;) {
            text.replace(at, 2, path);
        }
        return text;
    };
    std::uint16_t serial = 2200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice& device = makeDevice(++serial, 2);
        if (c.whileWaiting) {
            fillInput(device);
        } else {
            c.change(device);
        }
        std::string written;
        std::thread request(
            [&] { written = send(fillIn(c.request, "/dev" + std::to_string(serial))); });
        if (c.whileWaiting) {
            ASSERT_TRUE(aSenderWaits(*device.tree));
            c.change(device);
        }
        request.join();
        EXPECT_EQ(written, fillIn(c.expected, "/DEV" + std::to_string(serial)));
    }
}

// Once the client has gone, everything with an effect is still carried out in order (a cd
// still moves the working node the later sets are relative to); reads, listings and
// subscriptions are skipped.
TEST_F(AsciiInterfaceTest, AGoneClientsWritesAreCarriedOutAndItsReadsSkipped) {
    session_.gone = true;
    send(
        "cd /dev1234/demods/0\nRATE ?\nRATE 5\n?\nls\ntr /\nsubs /dev1234\n"
        "../1/ORDER 2.5;* ?\nproto bin\nexit\nORDER 7\n");
    const auto c = takeCommands();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].kind, NODE_ACTION_SET_INTEGER);
    EXPECT_EQ(c[0].epId, static_cast<std::uint32_t>(device_->epId("DEMODS/0/RATE")));
    EXPECT_EQ(c[0].integerValue, 5);
    EXPECT_EQ(c[1].kind, NODE_ACTION_SET_DOUBLE);
    EXPECT_EQ(c[1].epId, static_cast<std::uint32_t>(device_->epId("DEMODS/1/ORDER")));
    EXPECT_EQ(c[1].doubleValue, 2.5);
    EXPECT_TRUE(device_->node("DEMODS/0/SAMPLE")->endpoint()->subscribers.empty());
    EXPECT_EQ(session_.requestedType, 2);
    EXPECT_TRUE(session_.stopped);
}

}  // namespace
}  // namespace trlab::test
