// The server's own node tree: the nodes it builds, the answers to gets and sets, the debug
// trigger and the device events on TREES.
#include "server/server_tree/server_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../foundations/log_capture.h"
#include "foundations/exception_carrier.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "platform/thread_priority.h"
#include "server/binary/binary_listing.h"
#include "tree/command_messages.h"
#include "tree/commands_handled.h"
#include "tree/dispatch_state.h"
#include "tree/path_resolution.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

class FakeHost : public ServerNodeHost {
  public:
    std::string release() override { return "16.04"; }
    std::string copyright() override { return "(c) test"; }
    std::uint16_t listenerPort() override { return port; }
    void setListenerPort(int p) override { port = static_cast<std::uint16_t>(p); }
    int listenerBindMode() override { return open; }
    void setOpen(int o) override { open = o; }

    std::uint16_t port = 40000;
    int open = 0;
};

struct Record {
    ParamValueHeader header;
    std::string value;
};

class ServerNodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = std::make_shared<FakeHost>();
        node_ = std::make_shared<impl::ServerNodeImpl>(carrier_, host_);
        node_->pre();
    }

    NodeSet find(const std::string& path) {
        std::shared_lock lock(commandLock());
        return DispatcherFindNodes(std::string(), path);
    }

    // Sends the command, lets the server node serve it and returns what it answered; its
    // reports of the commands handled are counted in `handled_` by requester.
    std::vector<Record> serve() {
        while (node_->serveOne()) {
        }
        std::vector<Record> out;
        for (;;) {
            QXFifo::DataAccessor<QXFifo::ReaderPolicy> m(node_->tree()->outputFifo.get(), 0);
            if (!m.isValid()) {
                return out;
            }
            const ParamValueHeader header = readParamValueHeader(m.data());
            if (IsCommandsHandledRecord(header)) {
                handled_[header.tagB] += CommandsHandledCount(m.data(), m.length());
            } else {
                out.push_back({header, std::string(reinterpret_cast<const char*>(m.data()) + 12,
                                                   m.length() - 12)});
            }
            m.commit();
        }
    }
    std::vector<Record> get(const std::string& path) {
        DispatcherSendGet(&requester_, 5, find(path));
        return serve();
    }
    std::vector<Record> setInteger(const std::string& path, std::int64_t value) {
        DispatcherSendSetInteger(&requester_, 6, find(path), value);
        return serve();
    }

    // Fills the output FIFO's bytes with a few records of a header at least (far fewer than
    // its answers may wait behind): a request is taken, and its answer then finds no room.
    void fillOutputBytes() {
        QXFifo& output = *node_->tree()->outputFifo;
        for (std::uint32_t size = 65536; size >= kParamValueHeaderSize;
             size = size >= 2 * kParamValueHeaderSize ? size / 2 : size - 1) {
            for (;;) {
                QXFifo::DataAccessor<QXFifo::WriterPolicy> filler(&output, size);
                if (!filler.isValid()) {
                    break;
                }
                filler.commit();
            }
        }
    }

    static std::int64_t integer(const Record& r) {
        return readLE<std::int64_t>(reinterpret_cast<const std::uint8_t*>(r.value.data()));
    }

    exception::ExceptionCarrier carrier_;
    std::shared_ptr<FakeHost> host_;
    std::shared_ptr<impl::ServerNodeImpl> node_;
    std::map<std::uint16_t, std::uint32_t> handled_;
    std::uint16_t requester_ = 3;
};

// Every command served is told handled behind its answers, also one that gets no answer (a
// write of a read-only node): what a session its client ended waits for.
TEST_F(ServerNodeTest, ReadOnlyNodesAnswerTheirValues) {
    auto r = get("/qx/about/revision /qx/about/fwrevision /qx/clockbase");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(handled_, (std::map<std::uint16_t, std::uint32_t>{{3, 3}}));
    EXPECT_TRUE(setInteger("/qx/about/revision", 1).empty());
    EXPECT_EQ(handled_, (std::map<std::uint16_t, std::uint32_t>{{3, 4}}));
    EXPECT_EQ(r[0].header.valueType, QX_VALUE_TYPE_INTEGER);
    EXPECT_EQ(r[0].header.replyFlag, QX_REPLY_TO_REQUESTER);
    EXPECT_EQ(r[0].header.tagA, 5);
    EXPECT_EQ(r[0].header.tagB, 3);
    EXPECT_EQ(integer(r[0]), 38985);
    EXPECT_EQ(integer(r[1]), 38043);
    EXPECT_EQ(r[2].header.valueType, QX_VALUE_TYPE_DOUBLE);
    EXPECT_EQ(readLE<double>(reinterpret_cast<const std::uint8_t*>(r[2].value.data())), 10.0);

    r = get("/QX/ABOUT/VERSION /QX/ABOUT/DATASERVER /QX/ABOUT/COPYRIGHT");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].header.valueType, QX_VALUE_TYPE_BYTE_ARRAY);
    EXPECT_EQ(r[0].value, std::string("\x05\0\0\0", 4) + "16.04");
    EXPECT_EQ(r[1].value.substr(4), "(c) test");  // node sets are in tree order
    EXPECT_EQ(r[2].value, std::string("\x0B\0\0\0", 4) + "veRodoveKT5");

    EXPECT_TRUE(get("/qx/trees").empty());
    EXPECT_TRUE(setInteger("/qx/about/version", 1).empty());
}

TEST_F(ServerNodeTest, PortIsClampedAndEchoed) {
    auto r = get("/qx/config/port");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(integer(r[0]), 40000);
    r = setInteger("/qx/config/port", 80);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(integer(r[0]), 1024);
    EXPECT_EQ(r[0].header.replyFlag, QX_REPLY_TO_SUBSCRIBERS);
    EXPECT_EQ(host_->port, 1024);
    r = setInteger("/qx/config/port", 1024);
    EXPECT_EQ(r[0].header.replyFlag, QX_REPLY_TO_REQUESTER);
    r = setInteger("/qx/config/port", 5000000000);
    EXPECT_EQ(integer(r[0]), 65535);
    DispatcherSendSetDouble(&requester_, 1, find("/qx/config/port"), 2000.9);
    r = serve();
    EXPECT_EQ(integer(r[0]), 2000);
}

TEST_F(ServerNodeTest, OpenSwitchesOnlyOnChange) {
    auto r = setInteger("/qx/config/open", 5);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(integer(r[0]), 1);
    EXPECT_EQ(r[0].header.replyFlag, QX_REPLY_TO_SUBSCRIBERS);
    EXPECT_EQ(host_->open, 1);
    r = setInteger("/qx/config/open", 1);
    EXPECT_EQ(r[0].header.replyFlag, QX_REPLY_TO_REQUESTER);
    EXPECT_EQ(integer(get("/qx/config/open")[0]), 1);
}

TEST_F(ServerNodeTest, DebugLevelAndTriggers) {
    auto r = setInteger("/qx/debug/level", 9);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(integer(r[0]), 6);
    EXPECT_EQ(ServerNodeDebugLevel(), 6);
    r = setInteger("/qx/debug/level", -97);
    EXPECT_EQ(integer(r[0]), 6);
    EXPECT_EQ(r[0].header.replyFlag, QX_REPLY_TO_REQUESTER);
    EXPECT_FALSE(node_->takeDebugTrigger(-99));
    EXPECT_TRUE(node_->takeDebugTrigger(-97));
    EXPECT_FALSE(node_->takeDebugTrigger(-97));
    setInteger("/qx/debug/level", 3);
    EXPECT_EQ(ServerNodeDebugLevel(), 3);
    logging::setLogLevel(3);
}

TEST_F(ServerNodeTest, DeviceEventsOnTrees) {
    auto device = std::make_shared<TreeNode>();
    device->setName(std::string(40, 'D'));
    node_->pushDeviceMessage(device, 1);
    device->setName("DEV1234");
    node_->pushDeviceMessage(device, 0);
    const auto r = serve();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].header.valueType, QX_VALUE_TYPE_DEVICE_EVENT);
    EXPECT_EQ(r[0].header.tagB, kNoRequester);
    EXPECT_EQ(r[0].header.epId, static_cast<std::uint32_t>(node_->treesEPId()));
    EXPECT_EQ(r[0].value, std::string("\x01\0\0\0", 4) + std::string(32, 'D'));
    EXPECT_EQ(r[1].value.substr(0, 12), std::string("\0\0\0\0DEV1234\0", 12));
    EXPECT_EQ(r[1].value.size(), 36u);
    EXPECT_THROW(node_->pushDeviceMessage(nullptr, 1), QXException);
}

// A request is taken from the input FIFO only when its answer can be queued: with the output
// FIFO full it stays queued (before, it was consumed and its answer dropped), and it is
// answered once the dispatcher has taken the earlier answers.
TEST_F(ServerNodeTest, ARequestWaitsInItsFifoUntilItsAnswerFits) {
    QXFifo& output = *node_->tree()->outputFifo;
    for (;;) {
        QXFifo::DataAccessor<QXFifo::WriterPolicy> filler(&output, 20);
        if (!filler.isValid()) {
            break;
        }
        filler.commit();
    }
    DispatcherSendGet(&requester_, 9, find("/qx/about/version"));
    EXPECT_FALSE(node_->serveOne());
    EXPECT_EQ(node_->tree()->inputFifo->size(), 1u);
    serve();  // the dispatcher takes what is queued
    const auto r = serve();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header.tagA, 9);
    EXPECT_EQ(r[0].value, std::string("\x05\0\0\0", 4) + "16.04");
}

// Every /qx request waits for the node's thread: it must not run below the sessions that
// send the requests, or a busy computer keeps the answers back.
TEST_F(ServerNodeTest, ItsThreadRunsAtTheSessionsPriority) {
    int sessionNice = 0;
    int nodeNice = 0;
    std::thread([&] {
        // Without the right to raise a priority again, a thread can only be lowered: start
        // where a session runs and see that the node's thread is not lowered from there.
        platform::setCurrentThreadPriority(platform::ThreadPriority::normal);
        sessionNice = platform::currentThreadNiceValue();
        node_->pre();
        nodeNice = platform::currentThreadNiceValue();
    }).join();
    EXPECT_EQ(nodeNice, sessionNice);
}

// Answers leave room for device events: a full input FIFO of reads does not make the event
// of a device that comes or goes overflow.
TEST_F(ServerNodeTest, AFloodOfReadsLeavesRoomForDeviceEvents) {
    const NodeSet version = find("/qx/about/version");
    while (DispatcherSendGet(&requester_, 1, version) == 1) {
    }
    while (node_->serveOne()) {
    }
    EXPECT_GT(node_->tree()->inputFifo->size(), 0u);  // reads wait for room
    auto device = std::make_shared<TreeNode>();
    device->setName("DEV1234");
    EXPECT_NO_THROW(node_->pushDeviceMessage(device, 1));
    std::size_t answers = 0;
    bool event = false;
    for (std::vector<Record> r = serve(); !r.empty(); r = serve()) {
        for (const Record& record : r) {
            answers += record.header.valueType == QX_VALUE_TYPE_BYTE_ARRAY ? 1 : 0;
            event = event || record.header.valueType == QX_VALUE_TYPE_DEVICE_EVENT;
        }
    }
    EXPECT_TRUE(event);
    EXPECT_EQ(answers, node_->tree()->inputFifo->capacity());  // every read answered
}

// What the server node logs, with its severity: changes at debug level, refusals as
// errors, and nothing when a write changes nothing.
TEST_F(ServerNodeTest, LogsChangesAndRefusals) {
    using Line = std::pair<logging::severity_level, std::string>;
    testing::LogCapture capture(logging::trace);
    std::mutex mutex;
    std::vector<Line> lines;
    const auto previous =
        logging::setLogObserver([&](logging::severity_level severity, const std::string& text) {
            std::lock_guard guard(mutex);
            lines.emplace_back(severity, text);
        });
    auto device = std::make_shared<TreeNode>();
    device->setName("DEV1234");
    struct Case {
        const char* what;
        std::function<void()> action;
        std::vector<Line> logged;
    };
    const Case cases[] = {
        {"port 80",
         [&] { setInteger("/qx/config/port", 80); },
         {{logging::debug, "Changing ListenerPort to 1024."}}},
        {"port 1024 again", [&] { setInteger("/qx/config/port", 1024); }, {}},
        {"open 5",
         [&] { setInteger("/qx/config/open", 5); },
         {{logging::debug, "Changing Bindmode to any."}}},
        {"open 1 again", [&] { setInteger("/qx/config/open", 1); }, {}},
        {"open 0",
         [&] { setInteger("/qx/config/open", 0); },
         {{logging::debug, "Changing Bindmode to local."}}},
        {"get trees",
         [&] { get("/qx/trees"); },
         {{logging::error, "NODE_ACTION_GET_VALUE: Unknown node."}}},
        {"set version",
         [&] { setInteger("/qx/about/version", 1); },
         {{logging::error, "Unknown node."}}},
        {"device added",
         [&] { node_->pushDeviceMessage(device, 1); },
         {{logging::debug, "PushDeviceMessage: 'DEV1234', 1."}}},
        {"clock base without room for its answer",
         [&] {
             fillOutputBytes();
             get("/qx/clockbase");
         },
         {{logging::debug,
           "QX_WARNING_OVERFLOW in QXResult_enum trlab::ReturnParamValueDouble(const "
           "std::shared_ptr<QXFifo>&, uint16_t, uint16_t, uint32_t, uint16_t, double)"},
          {logging::error, "Can't ReturnParamValueInteger."}}},
        // Last: the level the node sets holds back the debug lines after it.
        {"level 2",
         [&] { setInteger("/qx/debug/level", 2); },
         {{logging::debug, "Changing debug level to 2."}}},
        {"level 3",
         [&] { setInteger("/qx/debug/level", 3); },
         {{logging::debug, "Changing debug level to 3."}}},
    };
    for (const Case& c : cases) {
        ProcessLogSummary().clear();  // each refusal is then the first of its kind
        {
            std::lock_guard guard(mutex);
            lines.clear();
        }
        c.action();
        std::lock_guard guard(mutex);
        EXPECT_EQ(lines, c.logged) << c.what;
    }
    logging::setLogObserver(previous);
    serve();  // the device event
}

TEST_F(ServerNodeTest, ListingLeavesOutTheDebugNodes) {
    std::shared_lock lock(commandLock());
    const std::string text = BinaryListNodes(DispatcherFindNodes("", "/qx"), kListRecursive);
    EXPECT_EQ(text,
              "ABOUT\nVERSION\nREVISION\nFWREVISION\nCOPYRIGHT\nDATASERVER\nCONFIG\nPORT\nOPEN\n"
              "TREES\nCLOCKBASE\n");
}

// Idle, the server node's thread blocks: only a command committed to its input FIFO (the
// tree's input doorbell) or a stop wakes it, so each of these must get through.
TEST(ServerNodeThread, AnIdleServerNodeWakesForCommandsAndAStop) {
    using namespace std::chrono_literals;
    exception::ExceptionCarrier carrier;
    ServerNode node(carrier, std::make_shared<FakeHost>());
    node.start();
    DispatcherTreePtr tree;
    for (int i = 0; i < 5000 && !tree; ++i) {
        std::this_thread::sleep_for(1ms);
        std::shared_lock lock(commandLock());
        tree = node.getImpl()->tree();
    }
    ASSERT_TRUE(tree);
    const std::uint16_t requester = 3;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(20ms);  // long enough for the thread to block
        {
            std::shared_lock lock(commandLock());
            ASSERT_EQ(
                DispatcherSendGet(&requester, 5, DispatcherFindNodes("", "/qx/about/revision")),
                1u);
        }
        bool answered = false;
        for (int wait = 0; wait < 30000 && !answered; ++wait) {
            QXFifo::DataAccessor<QXFifo::ReaderPolicy> m(tree->outputFifo.get(), 0);
            if (m.isValid() && IsCommandsHandledRecord(readParamValueHeader(m.data()))) {
                m.commit();  // the report behind an earlier answer
                continue;
            }
            answered = m.isValid();
            if (answered) {
                EXPECT_EQ(readParamValueHeader(m.data()).tagA, 5);
                m.commit();
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_TRUE(answered);
    }
    node.stop();
    for (int i = 0; i < 30000 && !node.isFinished(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(node.isFinished());
}

}  // namespace
}  // namespace trlab
