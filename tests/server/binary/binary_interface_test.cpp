// The binary protocol: reassembly, every request type with its reply, the body length checks
// and the listing flags, against a small device tree.
#include "server/binary/binary_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../foundations/log_capture.h"
#include "../../tree/tree_fixture.h"
#include "../iface_test_support.h"
#include "foundations/log_summary.h"
#include "server/binary/binary_listing.h"
#include "server/server_tree/server_tree_kinds.h"
#include "tree/command_messages.h"
#include "tree/value_record.h"

namespace trlab::test {
namespace {

template <class T>
std::string le(T value) {
    std::string s(sizeof(T), '\0');
    std::memcpy(s.data(), &value, sizeof(T));
    return s;
}

struct Reply {
    std::uint16_t type;
    std::uint16_t reference;
    std::string payload;
};

std::vector<Reply> replies(const RecordingSession& session) {
    std::vector<Reply> out;
    for (const auto& w : session.writes) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(w.bytes.data());
        EXPECT_GE(w.bytes.size(), 12u);
        EXPECT_EQ(readLE<std::uint32_t>(p + 4), w.bytes.size());
        out.push_back({readLE<std::uint16_t>(p), readLE<std::uint16_t>(p + 8), w.bytes.substr(12)});
    }
    return out;
}

class BinaryInterfaceTest : public TreeFixture {
  protected:
    void SetUp() override {
        device_ = &makeDevice(1234, 2);
        addSubscriber(&session_.subscriber);
    }

    int feed(const std::string& bytes) {
        return InputBinaryMessage(bytes.data(), static_cast<std::uint32_t>(bytes.size()), iface_);
    }

    std::vector<NodeActionMessage> takeCommands() { return test::takeCommands(*device_); }

    TestDevice* device_ = nullptr;
    RecordingSession session_;
    IFaceDataBinary iface_{session_, BinaryServerVersion{"16.04", 38985},
                           ClientPeer{"127.0.0.1", true}};
};

TEST_F(BinaryInterfaceTest, HelloIsExact) {
    ASSERT_EQ(sendBinaryHello(iface_), 0);
    const std::string expected(
        "\x01\x00\x00\x00\x12\x00\x00\x00\x00\x00\x00\x00\x10\x00\x04\x00\x49\x98", 18);
    ASSERT_EQ(session_.writes.size(), 1u);
    EXPECT_EQ(session_.writes[0].bytes, expected);
    EXPECT_EQ(session_.writes[0].priority, 2);
    EXPECT_EQ(serverVersionMajor("no version"), 0);
    EXPECT_EQ(serverVersionMinor("3.1"), 0);
}

TEST_F(BinaryInterfaceTest, GetAnswersTheQueuedCountAndTagsTheCommand) {
    EXPECT_EQ(feed(message(kBinGet, 0x1234, pathBody("/dev1234/demods/0/RATE"))), 0);
    EXPECT_EQ(feed(message(kBinGetUntagged, 0x55, pathBody("/DEV1234/DEMODS/0/rate"))), 0);
    const auto r = replies(session_);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, kBinGetReply);
    EXPECT_EQ(r[0].reference, 0x1234);
    EXPECT_EQ(r[0].payload, le<std::uint32_t>(1));
    EXPECT_EQ(r[1].reference, 0x55);
    EXPECT_EQ(session_.writes[0].priority, 1);
    const auto commands = takeCommands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].kind, NODE_ACTION_GET_VALUE);
    EXPECT_EQ(commands[0].tagA, 0x1234);
    EXPECT_EQ(commands[0].tagB, 7);
    EXPECT_EQ(commands[1].tagA, 0);  // type 5 asks without a reference
}

TEST_F(BinaryInterfaceTest, SetsOfEveryTypeCountEndpoints) {
    const std::string three = pathBody("/dev1234/demods/*/order /dev1234/sigins/0/range");
    feed(message(kBinSetInteger, 1, three + le<std::int32_t>(-5)));
    feed(message(kBinSetDouble2, 2, pathBody("/dev1234/demods/1/rate") + le<double>(2.5)));
    feed(message(kBinSetBytes, 3,
                 pathBody("/dev1234/sigins/0/range") + le<std::uint32_t>(3) + "abc"));
    feed(message(kBinSetInteger, 4, pathBody("/dev1234/nothing") + le<std::int32_t>(1)));
    const auto r = replies(session_);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].type, kBinSetReply);
    EXPECT_EQ(r[0].payload, le<std::uint32_t>(3));
    EXPECT_EQ(r[1].payload, le<std::uint32_t>(1));
    EXPECT_EQ(r[2].payload, le<std::uint32_t>(1));
    EXPECT_EQ(r[3].payload, le<std::uint32_t>(0));
    const auto c = takeCommands();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].integerValue, -5);
    EXPECT_EQ(c[3].doubleValue, 2.5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c[4].bytes), c[4].byteCount), "abc");
}

// An owner whose input FIFO is full makes the request wait for room instead of losing its
// commands (before, the reply counted 0 and nothing was queued).
TEST_F(BinaryInterfaceTest, AFullOwnerMakesTheRequestWaitNotLoseItsCommands) {
    for (int i = 0; i < 128; ++i) {
        feed(message(kBinGet, 1, pathBody("/dev1234/sigins/0/range")));
    }
    session_.writes.clear();
    std::atomic<bool> done{false};
    std::size_t taken = 0;
    // While the request waits, the command lock is free for an owner that rebuilds its nodes.
    bool exclusiveWhileWaiting = false;
    std::thread owner([&] {
        while (!done.load()) {
            if (device_->tree->inputRoomWaiters.load() > 0) {
                while (!exclusiveWhileWaiting && device_->tree->inputRoomWaiters.load() > 0) {
                    if (commandLock().try_lock()) {
                        commandLock().unlock();
                        exclusiveWhileWaiting = true;
                    }
                }
                taken += takeCommands().size();
                device_->tree->inputTaken();
            }
            std::this_thread::yield();
        }
    });
    feed(
        message(kBinSetInteger, 9,
                pathBody("/dev1234/demods/*/order /dev1234/sigins/0/range") + le<std::int32_t>(1)));
    done = true;
    owner.join();
    taken += takeCommands().size();
    EXPECT_EQ(taken, 128u + 3u);
    EXPECT_TRUE(exclusiveWhileWaiting);
    const auto r = replies(session_);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload, le<std::uint32_t>(3));
}

// Copies of a get or set that the instrument can no longer take are each answered, after the
// reply with the count, with reply 16 carrying 0x800F and the request's reference: the
// instrument stopped (its loop ended, or it went away) before the request came, or it was
// brought up again while the request waited for room. The copies it took are not.
TEST_F(BinaryInterfaceTest, CopiesTheInstrumentCanNoLongerTakeAreAnsweredWithAnError) {
    struct Case {
        const char* what;
        std::uint16_t type;
        std::string argument;  // after the path
        bool whileWaiting;     // the change comes while the request waits for room
        std::function<void(TestDevice&)> change;
        std::size_t queued;
    };
    const auto rebuild = [](TestDevice& device) {
        DispatcherTreeLocker locker(device.tree);
        ASSERT_EQ(DispatcherTreeRemoveNodeChildren(device.tree, device.node("DEMODS/0")),
                  QX_SUCCESS);
    };
    const Case cases[] = {
        {"stopped", kBinGet, "", false, [](TestDevice& device) { device.tree->closeInput(); }, 0},
        {"brought up again", kBinSetInteger, le<std::int32_t>(3), true, rebuild, 1},
    };
    std::uint16_t serial = 2100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice& device = makeDevice(++serial, 2);
        const std::string dev = "/dev" + std::to_string(serial);
        if (c.whileWaiting) {
            fillInput(device);
        } else {
            c.change(device);
        }
        session_.writes.clear();
        std::thread request([&] {
            feed(message(c.type, 0x31,
                         pathBody(dev + "/demods/0/rate " + dev + "/demods/0/order " + dev +
                                  "/demods/1/rate") +
                             c.argument));
        });
        if (c.whileWaiting) {
            ASSERT_TRUE(aSenderWaits(*device.tree));
            c.change(device);
            // DEMODS/1/RATE still has its endpoint: it goes in once there is room.
            QXFifo::DataAccessor<QXFifo::ReaderPolicy>(device.input.get(), 0).commit();
            device.tree->inputTaken();
        }
        request.join();
        const auto r = replies(session_);
        const std::size_t refusedCopies = c.whileWaiting ? 2 : 3;
        ASSERT_EQ(r.size(), 1 + refusedCopies);
        EXPECT_EQ(r[0].type, c.type == kBinGet ? kBinGetReply : kBinSetReply);
        EXPECT_EQ(r[0].payload, le<std::uint32_t>(3));
        for (std::size_t i = 1; i < r.size(); ++i) {
            EXPECT_EQ(r[i].type, kBinUnknownReply);
            EXPECT_EQ(r[i].reference, 0x31);
            EXPECT_EQ(r[i].payload, le<std::uint16_t>(0x800F));
        }
        std::size_t queued = 0;
        for (const NodeActionMessage& command : test::takeCommands(device)) {
            queued += command.tagB == session_.subscriber.id;
        }
        EXPECT_EQ(queued, c.queued);
    }
}

// The reply of a get or set is written before its commands are dispatched, so that no
// answer can overtake it, and without treesLock() held: a write may have to wait for a slow
// client, and the dispatcher and every other client must not wait with it.
TEST_F(BinaryInterfaceTest, RepliesGoOutAheadOfTheCommandsAndWithoutTreesLock) {
    std::vector<bool> lockFreeAtWrite;
    std::vector<unsigned> queuedAtWrite;
    session_.onWrite = [&] {
        queuedAtWrite.push_back(device_->input->size());
        // Probed from another thread: the writing thread may be the holder.
        lockFreeAtWrite.push_back(std::async(std::launch::async, [] {
                                      if (!treesLock().try_lock()) {
                                          return false;
                                      }
                                      treesLock().unlock();
                                      return true;
                                  }).get());
    };
    struct Case {
        std::string request;
        std::uint16_t replyType;
    };
    const Case cases[] = {
        {message(kBinGet, 0x21, pathBody("/dev1234/demods/*/rate")), kBinGetReply},
        {message(kBinSetDouble, 0x22, pathBody("/dev1234/demods/*/rate") + le<double>(1.0)),
         kBinSetReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "reply " << c.replyType);
        session_.writes.clear();
        lockFreeAtWrite.clear();
        queuedAtWrite.clear();
        EXPECT_EQ(feed(c.request), 0);
        EXPECT_EQ(lockFreeAtWrite, std::vector<bool>{true});
        EXPECT_EQ(queuedAtWrite, std::vector<unsigned>{0});
        const auto r = replies(session_);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, c.replyType);
        EXPECT_EQ(r[0].payload, le<std::uint32_t>(2));
        EXPECT_EQ(session_.writes[0].priority, 1);
        EXPECT_EQ(takeCommands().size(), 2u);
    }
}

TEST_F(BinaryInterfaceTest, ShortBodiesAreRefusedWithoutEffect) {
    const std::string path = pathBody("/dev1234/sigins/0/range");
    const std::string cases[] = {
        message(kBinGet, 1, ""),                                          // no path length
        message(kBinGet, 1, std::string("\x10\x00", 2) + "abc"),          // path longer than body
        message(kBinList, 1, path + "\x01\x00"),                          // flags cut
        message(kBinSetInteger, 1, path + "\x01\x00\x00"),                // 3 of 4 bytes
        message(kBinSetInteger2, 1, path),                                // no value
        message(kBinSetDouble, 1, path + std::string(7, '\0')),           // 7 of 8 bytes
        message(kBinSetBytes, 1, path + "\x05\x00"),                      // count cut
        message(kBinSetBytes2, 1, path + le<std::uint32_t>(5) + "abcd"),  // 4 of 5
        message(kBinSetBytes, 1, path + le<std::uint32_t>(0xFFFFFFFF) + "abcd"),  // huge count
        message(kBinSubscribe, 1, "\x01"),
    };
    for (const auto& m : cases) {
        EXPECT_EQ(feed(m), QX_ERROR_LENGTH);
    }
    EXPECT_TRUE(session_.writes.empty());
    EXPECT_TRUE(takeCommands().empty());
    // A header alone (length 12 or less) is a request without body.
    EXPECT_EQ(feed(message(kBinGet, 1, "", 3)), QX_ERROR_LENGTH);
    EXPECT_TRUE(session_.writes.empty());
}

TEST_F(BinaryInterfaceTest, ControlRequestsAndUnknownTypes) {
    feed(message(kBinRescan, 5, "", 12));
    feed(message(22, 6, "") + message(24, 7, "") + message(26, 8, ""));
    feed(message(99, 9, "ignored body"));
    const auto r = replies(session_);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].type, kBinRescanReply);
    EXPECT_EQ(r[0].reference, 5);
    EXPECT_EQ(r[1].type, 23);
    EXPECT_EQ(r[2].type, 25);
    EXPECT_EQ(r[3].type, 27);
    EXPECT_EQ(r[4].type, kBinUnknownReply);
    EXPECT_EQ(r[4].payload, std::string("\x1C\x80", 2));
    EXPECT_EQ(session_.writes[4].bytes.size(), 14u);
}

TEST_F(BinaryInterfaceTest, SubscribeRepliesThenSubscribes) {
    feed(message(kBinSubscribe, 3, pathBody("/dev1234/demods/0")));
    auto endpoint = device_->node("DEMODS/0/RATE")->endpoint();
    EXPECT_EQ(endpoint->subscribers.size(), 1u);
    feed(message(kBinUnsubscribe, 4, pathBody("/dev1234/demods/0")));
    EXPECT_TRUE(endpoint->subscribers.empty());
    const auto r = replies(session_);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, kBinSubscribeReply);
    EXPECT_EQ(r[1].type, kBinUnsubscribeReply);
    EXPECT_EQ(session_.writes[0].bytes.size(), 12u);
}

TEST_F(BinaryInterfaceTest, MessagesSplitOrBatchedAreHandledAlike) {
    const std::string get = message(kBinGet, 11, pathBody("/dev1234/sigins/0/range"));
    const std::string stream = get + message(kBinRescan, 12, "") + get;
    for (char c : stream) {
        feed(std::string(1, c));
    }
    feed(stream);
    const auto r = replies(session_);
    ASSERT_EQ(r.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(r[i].type, i % 3 == 1 ? kBinRescanReply : kBinGetReply);
    }
}

// Once the session is asked to end, the messages still waiting in what the client sent are
// dropped.
TEST_F(BinaryInterfaceTest, AStoppingSessionDropsTheMessagesStillWaiting) {
    const std::string get = message(kBinGet, 11, pathBody("/dev1234/sigins/0/range"));
    feed(get);
    ASSERT_EQ(replies(session_).size(), 1u);
    session_.stopped = true;
    feed(get + get);
    EXPECT_EQ(replies(session_).size(), 1u);
}

// Once the client has gone, sets and rescans are still carried out, in order; gets,
// listings, subscriptions and requests that only make an answer are skipped.
TEST_F(BinaryInterfaceTest, AGoneClientsWritesAreCarriedOutAndItsReadsSkipped) {
    session_.gone = true;
    const std::string rate = pathBody("/dev1234/demods/0/rate");
    feed(message(kBinGet, 1, rate) + message(kBinSetInteger, 2, rate + le<std::int32_t>(5)) +
         message(kBinList, 3, pathBody("/") + le<std::uint32_t>(1)) +
         message(kBinSubscribe, 4, pathBody("/dev1234")) + message(kBinRescan, 5, "") +
         message(22, 6, "") + message(99, 7, "") + message(kBinGetUntagged, 8, rate) +
         message(kBinSetDouble2, 9, rate + le<double>(2.5)));
    const auto c = takeCommands();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].kind, NODE_ACTION_SET_INTEGER);
    EXPECT_EQ(c[0].integerValue, 5);
    EXPECT_EQ(c[1].kind, NODE_ACTION_SET_DOUBLE);
    EXPECT_EQ(c[1].doubleValue, 2.5);
    EXPECT_TRUE(device_->node("DEMODS/0/RATE")->endpoint()->subscribers.empty());
    std::vector<std::uint16_t> references;
    for (const Reply& r : replies(session_)) {
        references.push_back(r.reference);
    }
    EXPECT_EQ(references, (std::vector<std::uint16_t>{2, 5, 9}));
}

// A message whose bytes stopped arriving is dropped with reply 16 and 0x800F, carrying its
// reference once the header had brought it; the session is to end after it (true), since
// the rest of the message would be read as headers.
TEST_F(BinaryInterfaceTest, ADroppedUnfinishedMessageIsAnsweredWithATimeout) {
    struct Case {
        std::string sent;
        std::uint16_t reference;
    };
    const std::string get = message(kBinGet, 0x4242, pathBody("/dev1234/demods/0/rate"));
    const Case cases[] = {{get.substr(0, 20), 0x4242}, {get.substr(0, 5), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.size());
        session_.writes.clear();
        EXPECT_EQ(feed(c.sent), 0);
        ASSERT_TRUE(iface_.holdsUnfinishedRequest());
        EXPECT_TRUE(iface_.dropUnfinishedRequest());
        EXPECT_FALSE(iface_.holdsUnfinishedRequest());
        const auto r = replies(session_);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, kBinUnknownReply);
        EXPECT_EQ(r[0].reference, c.reference);
        EXPECT_EQ(r[0].payload, le<std::uint16_t>(QX_ERROR_TIMEOUT));
        EXPECT_TRUE(takeCommands().empty());
    }
}

TEST_F(BinaryInterfaceTest, OversizedMessageIsSkippedAndTheNextOneRead) {
    const std::uint32_t declared = BinaryMessageReader::kMaxMessageSize + 100;
    std::string huge = message(kBinGet, 1, "", declared);
    const std::string filler(1 << 20, 'x');
    int result = 0;
    std::uint64_t sent = 12;
    result = feed(huge);
    while (sent < declared) {
        const std::size_t n = std::min<std::uint64_t>(filler.size(), declared - sent);
        result = feed(filler.substr(0, n));
        sent += n;
    }
    EXPECT_EQ(result, QX_ERROR_LENGTH);
    EXPECT_TRUE(session_.writes.empty());
    EXPECT_EQ(feed(message(kBinRescan, 2, "")), 0);
    ASSERT_EQ(replies(session_).size(), 1u);
}

// A refused message is logged as an error with its code in hex, worded by whether it had a
// body; an oversized one with its length. Messages that succeed log nothing. (Each case is
// the first of its kind in the log summary: the lines that follow it would be summed.)
TEST_F(BinaryInterfaceTest, RefusedMessagesAreLogged) {
    using Line = std::pair<logging::severity_level, std::string>;
    testing::LogCapture capture(logging::trace);
    std::mutex mutex;
    std::vector<Line> lines;
    const auto previous =
        logging::setLogObserver([&](logging::severity_level severity, const std::string& text) {
            std::lock_guard guard(mutex);
            lines.emplace_back(severity, text);
        });
    const std::uint32_t oversized = BinaryMessageReader::kMaxMessageSize + 1;
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Line> logged;
    };
    const Case cases[] = {
        {"get without body",
         message(kBinGet, 1, "", 12),
         {{logging::error, "Error in InputBinaryMessage (w/o body), error code = 8010."}}},
        {"get with a cut path",
         message(kBinGet, 1, std::string("\x09\x00/dev", 6)),
         {{logging::error, "Error in InputBinaryMessage (w body), error code = 8010."}}},
        {"oversized",
         message(kBinRescan, 1, std::string(oversized - 12, 'x')),
         {{logging::error,
           "Error in InputBinaryMessage (w body), error code = 8010: binary message length "
           "8388609 exceeds maximum buffer size 8388608."}}},
        {"get", message(kBinGet, 1, pathBody("/dev1234/sigins/0/range")), {}},
        {"unknown type", message(99, 1, ""), {}},
    };
    for (const Case& c : cases) {
        ProcessLogSummary().clear();
        {
            std::lock_guard guard(mutex);
            lines.clear();
        }
        feed(c.bytes);
        std::lock_guard guard(mutex);
        EXPECT_EQ(lines, c.logged) << c.what;
    }
    logging::setLogObserver(previous);
}

TEST_F(BinaryInterfaceTest, PathsAreCutTo127Bytes) {
    // 127 bytes name the node; what follows is never read.
    std::string path = "/dev1234/sigins/0/range";
    path += std::string(127 - path.size(), ' ');
    feed(message(kBinGet, 1, pathBody(path + "/dev1234/demods/0/rate")));
    EXPECT_EQ(replies(session_)[0].payload, le<std::uint32_t>(1));
}

TEST_F(BinaryInterfaceTest, ListingFlags) {
    device_->node("DEMODS/0/RATE")->setProperty("setting", true);
    device_->node("DEMODS/1/ORDER")->setProperty("nolist", true);
    addPlainNode(device_->node("SIGINS/0"), "BARE");  // a leaf without endpoint
    struct Case {
        const char* path;
        std::uint32_t flags;
        const char* text;
    };
    const Case cases[] = {
        {"/dev1234", 0, "DEMODS\nSIGINS\n"},
        {"/dev1234/demods", kListRecursive, "0\nRATE\nORDER\nSAMPLE\n1\nRATE\nSAMPLE\n"},
        {"/dev1234/demods/1", kListFullPath, "/DEV1234/DEMODS/1/RATE\n/DEV1234/DEMODS/1/SAMPLE\n"},
        {"/dev1234", kListRecursive | kListLeavesOnly | kListFullPath,
         "/DEV1234/DEMODS/0/RATE\n/DEV1234/DEMODS/0/ORDER\n/DEV1234/DEMODS/0/SAMPLE\n"
         "/DEV1234/DEMODS/1/RATE\n/DEV1234/DEMODS/1/SAMPLE\n/DEV1234/SIGINS/0/RANGE\n"},
        {"/dev1234", kListRecursive | kListSettingsOnly, "RATE\n"},
        {"/dev1234/sigins/0/range", 0, "RANGE\n"},  // a leaf with an endpoint lists itself
        {"/dev1234/sigins/0/bare", 0, ""},          // one without endpoint lists nothing
        {"/dev1234/sigins/0/bare", kListFullPath, ""},
        {"/dev1234/sigins/0", 0, "RANGE\nBARE\n"},
        {"/dev1234/sigins", kListRecursive | kListLeavesOnly, "RANGE\n"},
        {"/dev1234/nothing", kListRecursive, ""},
    };
    for (const auto& c : cases) {
        session_.writes.clear();
        feed(message(kBinList, 1, pathBody(c.path) + le<std::uint32_t>(c.flags)));
        const auto r = replies(session_);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, kBinListReply);
        EXPECT_EQ(r[0].payload, c.text) << c.path << " flags " << c.flags;
    }
}

TEST_F(BinaryInterfaceTest, RemotePeersCannotWriteGuardedServerNodes) {
    // A node of NodeKind 10 (the server's PORT) in a tree numbered 0 stands for QX/CONFIG/PORT.
    TestDevice& server = makeDevice(0, 0);
    auto port = addPlainNode(server.tree->node, "PORT");
    port->setKind(kNodeKindServerPort);
    {
        DispatcherTreeLocker locker(server.tree);
        DispatcherTreeAddEndpoint(server.tree, port, 0, nullptr);
    }
    RecordingSession remoteSession(9);
    IFaceDataBinary remote{remoteSession, BinaryServerVersion{"16.04", 38985},
                           ClientPeer{"192.0.2.7", false}};
    const std::string set =
        message(kBinSetInteger, 1, pathBody("/dev0/port") + le<std::int32_t>(80));
    InputBinaryMessage(set.data(), static_cast<std::uint32_t>(set.size()), remote);
    EXPECT_EQ(replies(remoteSession)[0].payload, le<std::uint32_t>(0));
    feed(set);
    EXPECT_EQ(replies(session_)[0].payload, le<std::uint32_t>(1));
}

}  // namespace
}  // namespace trlab::test
