#include "server/listener/listener.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../foundations/log_capture.h"
#include "foundations/qx_exception.h"
#include "platform/socket_tcp.h"
#include "server/memory/chunk_pool.h"
#include "server/session/session.h"
#include "server/memory/session_memory_budget.h"
#include "server/session/session_threads.h"
#include "server/session/session_write_queue.h"
#include "../server_test_support.h"
#include "../session_write_queue_support.h"
#include "tree/dispatch_state.h"

namespace trlab {
namespace {

using namespace testing_support;

// A time whose sessions' clients have taken nothing for long, as the listener's clock tells.
SessionWriteQueue::Clock::time_point longAgo() {
    return SessionWriteQueue::Clock::now() - 2 * SessionWriteQueue::kEndAfter;
}

// A started listener inside a built (not started) server root.
class ListenerTest : public ::testing::Test {
  protected:
    // `roomWait`: long, so that a client waiting for room waits for the test however slowly it
    // runs.
    void start(std::uint16_t port, std::size_t sessionLimit = maxSessions,
               std::chrono::milliseconds roomWait = std::chrono::seconds(60)) {
        listener =
            std::make_shared<Listener>(root.workerCarrier, root.interfaces, sessionLimit, roomWait);
        listener->setPort(port);
        listener->start();
        ASSERT_TRUE(waitFor([&]() { return listener->getImpl()->boundPort() == port; }));
    }
    void TearDown() override {
        if (blocker_ >= 0) {
            SocketClose(blocker_);
        }
        if (listener) {
            listener->stop();
            ASSERT_TRUE(waitFor([&]() { return listener->isFinished(); }));
        }
    }
    // A port another socket listens on until the test ends (0 if none could be had).
    std::uint16_t takenPort() {
        std::string error;
        blocker_ = SocketListenTcp(0, false, 10, error);
        EXPECT_GE(blocker_, 0) << error;
        return blocker_ >= 0 ? SocketLocalPort(blocker_) : 0;
    }

    // The log captured from here to the test's end: it ends after TearDown has stopped the
    // listener, whose line writer may still be writing when the test's body ends.
    testing::LogCapture& captureLog(int level) {
        capture_.emplace(level);
        return *capture_;
    }

    ServerRootHolder root;
    std::shared_ptr<Listener> listener;

  private:
    int blocker_ = -1;
    std::optional<testing::LogCapture> capture_;
};

TEST_F(ListenerTest, AcceptsClientsThatConnectTogetherAndGreetsEach) {
    start(freePort());
    EXPECT_EQ(listener->getBindMode(), 0);
    std::vector<int> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(connectLoopback(listener->getPort()));
        ASSERT_GE(clients.back(), 0);
    }
    for (int client : clients) {
        std::string received;
        EXPECT_TRUE(readUntil(client, "\r\n", received));
        EXPECT_EQ(received, expectedGreeting());
        SocketClose(client);
    }
}

TEST_F(ListenerTest, ConnectionBeyondTheSessionLimitIsToldWhyAndClosedWithAWarning) {
    testing::LogCapture& capture = captureLog(logging::warning);
    start(freePort(), 2);
    std::vector<int> served;
    for (int i = 0; i < 2; ++i) {
        served.push_back(connectLoopback(listener->getPort()));
        std::string received;
        ASSERT_TRUE(readUntil(served.back(), "\r\n", received));
    }
    const int refused = connectLoopback(listener->getPort());
    ASSERT_GE(refused, 0) << "the kernel completes the connection; the listener then closes it";
    std::string reason;
    EXPECT_TRUE(readUntil(refused, "\r\n", reason));
    EXPECT_EQ(reason, "Connection refused: the server already serves 2 sessions.\r\n");
    EXPECT_TRUE(seesClose(refused));
    SocketClose(refused);
    // The line follows the refusal: the listener writes its lines once its step is done.
    ASSERT_TRUE(waitFor([&]() { return !capture.messages().empty(); }));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                      "Connection refused: the server already serves 2 sessions."});

    // A session that ends makes room for the next client.
    EXPECT_EQ(listener->getImpl()->sessionCount(), 2u);
    SocketClose(served[0]);
    ASSERT_TRUE(waitFor([&]() { return listener->getImpl()->sessionCount() == 1; }));
    const int next = connectLoopback(listener->getPort());
    std::string received;
    EXPECT_TRUE(readUntil(next, "\r\n", received));
    EXPECT_EQ(received, expectedGreeting());
    SocketClose(next);
    SocketClose(served[1]);
}

// A session that ends takes its record off the dispatcher, which waits for the trees lock
// through the dispatcher's pass (seconds under load). Its client is served no more: its slot
// comes back as its run ends, before that wait, so a new client is greeted and served at once
// even where the session limit is one. Sessions used to count until they were gone, and under
// churn the limit refused clients while a fraction of it ran.
TEST_F(ListenerTest,
       AnEndingSessionThatWaitsForTheDispatcherNeitherHoldsUpNorCountsAgainstANewClient) {
    start(freePort(), 1);
    const std::uint16_t port = listener->getPort();
    const int ending = connectLoopback(port);
    std::string greeting;
    ASSERT_TRUE(readUntil(ending, "\r\n", greeting));
    ASSERT_EQ(::send(ending, "pwd\n", 4, MSG_NOSIGNAL), 4);
    std::string answer;
    ASSERT_TRUE(readUntil(ending, "\n", answer)) << "the session runs";

    std::unique_lock<YieldingMutex> pass(treesLock());  // a dispatcher's long pass
    ::shutdown(ending, SHUT_WR);                      // the client is done
    // The session has closed the connection: its teardown waits for the pass now.
    ASSERT_TRUE(seesClose(ending));
    EXPECT_EQ(listener->getImpl()->sessionCount(), 0u) << "an ending session counts no more";

    const int next = connectLoopback(port);
    std::string received;
    EXPECT_TRUE(readUntil(next, "\r\n", received, std::chrono::seconds(10)))
        << "a new client waited for the dispatcher's pass";
    EXPECT_EQ(received, expectedGreeting());
    const int beyond = connectLoopback(port);
    std::string reason;
    EXPECT_TRUE(readUntil(beyond, "\r\n", reason, std::chrono::seconds(10)));
    EXPECT_EQ(reason, "Connection refused: the server already serves 1 sessions.\r\n")
        << "the new client's session counts from its greeting on";
    SocketClose(beyond);

    pass.unlock();
    ASSERT_EQ(::send(next, "pwd\n", 4, MSG_NOSIGNAL), 4);
    answer.clear();
    EXPECT_TRUE(readUntil(next, "\n", answer)) << "the new client is served";
    for (int s : {ending, next}) {
        SocketClose(s);
    }
}

// A session's thread may start late: made after the other clients that wait are greeted, it
// then needs the processor (beside full-rate streams, seconds) and the dispatcher's list of
// subscribers. The greeting waits for none of that: the listener sends it, and the session
// adds no second one once it runs.
TEST_F(ListenerTest, ANewClientIsGreetedBeforeItsSessionHasStarted) {
    start(freePort());
    const int client = connectLoopback(listener->getPort());
    std::string received;
    {
        std::unique_lock<std::mutex> starting(dispatchState().subscriberListLock);
        EXPECT_TRUE(readUntil(client, "\r\n", received, std::chrono::seconds(10)))
            << "the greeting waited for the session's start";
        EXPECT_EQ(received, expectedGreeting());
    }
    const std::string line = "x_y ?\n";
    ASSERT_EQ(::send(client, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    received.clear();
    EXPECT_TRUE(readUntil(client, "\n", received));
    EXPECT_EQ(received, "Syntax Error\n") << "the session's first words";
    SocketClose(client);
}

// A new client is turned away, told why, while what the sessions cannot give up leaves no
// room for its base; once that is given back, the next one is taken in.
TEST_F(ListenerTest, ConnectionIsTurnedAwayWhileFixedChargesLeaveNoRoomForItsBase) {
    SessionMemoryBudget& budget = SessionMemory();
    // The budget is the process's: the tests after this one get its limit back, also when
    // this one fails half-way.
    struct LimitRestored {
        SessionMemoryBudget& budget;
        std::uint64_t limit;
        ~LimitRestored() { budget.setLimit(limit); }
    } restored{budget, budget.limit()};
    budget.setLimit(std::max<std::uint64_t>(budget.fixed(), budget.used()) + (16u << 20));
    start(freePort(), maxSessions, std::chrono::milliseconds(50));  // no idle session to end
    SessionMemoryCharge others(budget, SessionMemoryCharge::Kind::Fixed);
    others.forceTo(budget.limit() - budget.fixed() - kSessionBaseCharge + 1);

    const int refused = connectLoopback(listener->getPort());
    std::string reason;
    EXPECT_TRUE(readUntil(refused, "\r\n", reason));
    EXPECT_EQ(reason,
              "Connection refused: the server's memory for client sessions is used up.\r\n");
    SocketClose(refused);
    others.lowerTo(0);
    const int taken = connectLoopback(listener->getPort());
    std::string greeting;
    EXPECT_TRUE(readUntil(taken, "\r\n", greeting));
    EXPECT_EQ(greeting, expectedGreeting());
    SocketClose(taken);
    listener->stop();
    ASSERT_TRUE(waitFor([&]() { return listener->isFinished(); }));
    listener.reset();
}

// A log line may wait for the log's lock and its file (a slow disk, a console nobody reads).
// The listener writes none itself: the lines of its steps go to its line writer, which writes
// them in their order, and new clients are greeted and told why they are turned away meanwhile.
TEST_F(ListenerTest, ClientsAreTurnedAwayWhileTheLogWaitsAndTheLinesFollowInOrder) {
    testing::LogCapture& capture = captureLog(logging::warning);
    testing::HeldLog held;  // opened before the listener stops

    start(freePort(), 1);
    const int served = connectLoopback(listener->getPort());
    std::string greeting;
    ASSERT_TRUE(readUntil(served, "\r\n", greeting));
    for (int i = 0; i < 3; ++i) {
        const int refused = connectLoopback(listener->getPort());
        std::string reason;
        EXPECT_TRUE(readUntil(refused, "\r\n", reason, std::chrono::seconds(10)))
            << "client " << i << " waited for the log";
        EXPECT_EQ(reason, "Connection refused: the server already serves 1 sessions.\r\n");
        SocketClose(refused);
        if (i == 0) {
            ASSERT_TRUE(waitFor([&]() { return held.came() > 0; }))
                << "the first refusal's line is on its way to the log";
        }
    }
    SocketClose(served);
    ASSERT_TRUE(waitFor([&]() { return listener->getImpl()->sessionCount() == 0; }));
    const int next = connectLoopback(listener->getPort());
    greeting.clear();
    EXPECT_TRUE(readUntil(next, "\r\n", greeting, std::chrono::seconds(10)))
        << "a new client waited for the log";
    held.open();
    // The first refusal is logged as it is; those after it within a second are summed into a
    // later line.
    ASSERT_TRUE(waitFor([&]() { return !capture.messages().empty(); }));
    const auto messages = capture.messages();
    EXPECT_EQ(messages.front(), "Connection refused: the server already serves 1 sessions.");
    for (const auto& message : messages) {
        EXPECT_EQ(message.rfind("Connection refused: the server already serves 1 sessions.", 0), 0u)
            << message;
    }
    SocketClose(next);
}

// Every client of one accept batch counts against the sessions' memory as it is taken in, as it
// does against the session limit: a base is charged as the client is admitted, not once its
// session is made. A probe with room for one 32 KiB base and 8 clients in one batch had all 8
// greeted, 7 bases over the limit.
TEST_F(ListenerTest, EveryClientOfOneBatchCountsAgainstTheSessionsMemory) {
    SessionMemoryAsInTheServer memory;
    SessionMemoryBudget& budget = SessionMemory();
    // Clients with no room wait for it a moment (no session is idle to be ended for them).
    listener = std::make_shared<Listener>(root.workerCarrier, root.interfaces, maxSessions,
                                          std::chrono::milliseconds(50));
    const std::uint16_t port = freePort();
    listener->setPort(port);
    // The listener's steps, run here: the first opens the socket; the clients then wait in its
    // queue together, and the next step takes them in as one batch.
    listener->getImpl()->run();
    ASSERT_EQ(listener->getImpl()->boundPort(), port);
    SessionMemoryCharge others(budget, SessionMemoryCharge::Kind::Fixed);
    others.forceTo(budget.limit() - budget.fixed() - kSessionBaseCharge);  // room for one base
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(connectLoopback(port));
        ASSERT_GE(clients.back(), 0);
    }
    listener->getImpl()->run();
    EXPECT_LE(budget.fixed(), budget.limit());
    listener->start();  // runs the session and turns the rest away
    int greeted = 0;
    int refused = 0;
    for (int client : clients) {
        std::string line;
        EXPECT_TRUE(readUntil(client, "\r\n", line));
        greeted += line == expectedGreeting() ? 1 : 0;
        refused +=
            line == "Connection refused: the server's memory for client sessions is used up.\r\n"
                ? 1
                : 0;
    }
    for (int client : clients) {
        SocketClose(client);  // only now: the one served gives its room back as it leaves
    }
    EXPECT_EQ(greeted, 1);
    EXPECT_EQ(refused, 7);
    EXPECT_LE(budget.fixed(), budget.limit());
    others.lowerTo(0);
}

// A hundred new clients that arrive together while the sessions' memory has no room for their
// bases each get the room of an idle session ended for them (one each, the longest idle first,
// all at once) and are greeted as each gives its base back, in the order they came; the
// sessions never hold more bases than the limit. They used to be turned away but one at a time,
// each ending one session if the registry was free at that moment, and to be taken in before
// the room was given back.
TEST_F(ListenerTest,
       ClientsThatArriveTogetherAreGreetedAsTheIdleSessionsEndedForThemGiveTheirBasesBack) {
    SessionMemoryAsInTheServer memory;
    SessionMemoryBudget& budget = SessionMemory();
    constexpr int kIdle = 120;
    constexpr int kNew = 100;
    // Idle sessions: each holds a base and an answer its client has not taken for long.
    struct Idle {
        FakeSession client;
        std::unique_ptr<SessionWriteQueue> queue;
        SessionMemoryCharge base{SessionMemory(), SessionMemoryCharge::Kind::Fixed};
    };
    std::vector<std::unique_ptr<Idle>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<Idle>());
        idle.back()->client.ownClock = longAgo();
        idle.back()->queue = std::make_unique<SessionWriteQueue>(idle.back()->client);
        writeBlock(*idle.back()->queue, 1000, 1, kWriteReply);
        idle.back()->base.forceTo(kSessionBaseCharge);
    }
    start(freePort());
    SessionMemoryCharge others(budget, SessionMemoryCharge::Kind::Fixed);
    others.forceTo(budget.limit() - budget.fixed());  // not a byte left

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> most{0};
    std::atomic<int> ended{0};
    // What an ended session does on its own thread: leaves the registry, then gives its base
    // back; here a moment after it was ended, and the highest fixed charges seen.
    std::thread sessions([&] {
        while (!done) {
            most = std::max<std::uint64_t>(most, budget.fixed());
            for (auto& s : idle) {
                if (s->queue && !s->client.running) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    s->queue.reset();
                    s->base.lowerTo(0);
                    ++ended;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    struct Joined {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Joined() {
            done = true;
            thread.join();
        }
    } joined{done, sessions};

    std::vector<int> clients;
    for (int i = 0; i < kNew; ++i) {
        clients.push_back(connectLoopback(listener->getPort()));
        ASSERT_GE(clients.back(), 0);
    }
    int greeted = 0;
    for (int client : clients) {
        std::string line;
        EXPECT_TRUE(readUntil(client, "\r\n", line));
        greeted += line == expectedGreeting() ? 1 : 0;
    }
    EXPECT_EQ(greeted, kNew);
    most = std::max<std::uint64_t>(most, budget.fixed());
    EXPECT_LE(most.load(), budget.limit()) << "more bases than the limit has room for";
    EXPECT_GE(ended.load(), kNew);
    EXPECT_LT(ended.load(), kIdle) << "more idle sessions ended than new clients came";
    for (int client : clients) {
        SocketClose(client);
    }
    ASSERT_TRUE(waitFor([&]() { return listener->getImpl()->sessionCount() == 0; }));
    others.lowerTo(0);
}

// Whether the thread is asleep (waiting for a lock, say), as the system tells.
bool threadSleeps(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name = text.rfind(')');
    return name != std::string::npos && text.size() > name + 2 && text[name + 2] == 'S';
}

// Giving way holds the sessions' registry while it waits for each holder's session lock, which
// a writer holds as it copies (and may hold while it maps a chunk). New clients are answered
// at once meanwhile: greeted while there is room for their bases (a session enters the
// registry on its own thread, so the next client does not wait for the last one's session to
// be made), and, when there is none, greeted too once the session idle the longest is ended and
// has given its base back; the listener used to wait for the registry in both.
TEST_F(ListenerTest, NewClientsAreAnsweredAtOnceWhileGivingWayHoldsTheRegistry) {
    SessionMemoryAsInTheServer memory;
    SessionMemoryBudget& budget = SessionMemory();
    start(freePort());

    // A session whose client has taken nothing for long while an answer waited for it.
    FakeSession idleClient;
    idleClient.ownClock = longAgo();
    SessionWriteQueue idle(idleClient);
    writeBlock(idle, 1000, 1, kWriteReply);
    // A session that holds stream data, the keeper giving way to it, and its session lock
    // held by a writer.
    FakeSession readerClient;
    readerClient.ownClock = SessionWriteQueue::Clock::now();
    SessionWriteQueue reader(readerClient);
    ASSERT_TRUE(reader.writePiece(makePiece(1000, 2)));
    SessionMemoryCharge others(budget, SessionMemoryCharge::Kind::Fixed);
    std::vector<int> greeted;
    std::optional<std::thread> keeper;
    {
        std::unique_lock<std::mutex> writing(reader.lock());
        std::atomic<pid_t> keeperThread{0};
        keeper.emplace([&]() {
            keeperThread = static_cast<pid_t>(::syscall(SYS_gettid));
            SessionWriteQueue::giveWay(budget, SessionChunkPool(), budget.limit());
        });
        ASSERT_TRUE(waitFor([&]() { return keeperThread != 0 && threadSleeps(keeperThread); }))
            << "the keeper waits for the session lock, holding the registry";

        for (int i = 0; i < 3; ++i) {
            if (i == 2) {
                // No room for a base: its room comes from the idle session, ended for it, once
                // that session gives its base back (here, as the test hands it back).
                others.forceTo(budget.limit() - budget.fixed() - kSessionBaseCharge + 1);
            }
            greeted.push_back(connectLoopback(listener->getPort()));
            if (i == 2) {
                ASSERT_TRUE(
                    waitFor([&]() { return !idleClient.running; }, std::chrono::seconds(10)))
                    << "the idle session was not ended for the last client";
                others.lowerTo(others.held() - kSessionBaseCharge);
            }
            std::string greeting;
            EXPECT_TRUE(readUntil(greeted.back(), "\r\n", greeting, std::chrono::seconds(10)))
                << "client " << i << " waited for the registry";
            EXPECT_EQ(greeting, expectedGreeting()) << i;
        }
    }
    keeper->join();
    others.lowerTo(0);
    for (int client : greeted) {
        SocketClose(client);
    }
}

// The listener never waits for the sessions' registry nor for an ending under way: while one
// holds them (here a session being ended, whose stop waits), a new client that finds no room
// waits for it, not greeted, and the listener goes on: it greets the client as soon as room
// comes, while the ending still holds on. When the listener waited for the ending, every new
// client waited with it.
TEST_F(ListenerTest, ANewClientWaitingForRoomIsGreetedAsRoomComesWhileAnEndingHoldsTheRegistry) {
    SessionMemoryAsInTheServer memory;
    SessionMemoryBudget& budget = SessionMemory();
    start(freePort());

    // A session whose client has taken nothing for long while an answer waited for it, and
    // whose stop waits until the test lets it go.
    struct StopWaits final : SessionWriteEnvironment {
        bool queuesForClient() override { return true; }
        void requestStop() override {
            stopping = true;
            std::unique_lock<std::mutex> hold(lock);
            released.wait(hold, [this] { return letGo; });
        }
        Clock::time_point now() override { return since; }
        int socketValue() override { return 9; }
        void awaitRoom() override {}
        void release() {
            std::lock_guard<std::mutex> hold(lock);
            letGo = true;
            released.notify_all();
        }
        std::atomic<bool> stopping{false};
        std::mutex lock;
        std::condition_variable released;
        bool letGo = false;
        const Clock::time_point since = longAgo();
    } idleClient;
    SessionWriteQueue idle(idleClient);
    writeBlock(idle, 1000, 1, kWriteReply);
    std::thread ending(
        [&] { SessionWriteQueue::endLongestIdle(1000, budget, SessionWriteQueue::Clock::now()); });
    struct Released {
        StopWaits& client;
        std::thread& ending;
        ~Released() {
            client.release();
            ending.join();
        }
    } released{idleClient, ending};
    ASSERT_TRUE(waitFor([&] { return idleClient.stopping.load(); }));

    SessionMemoryCharge others(budget, SessionMemoryCharge::Kind::Fixed);
    others.forceTo(budget.limit() - budget.fixed() - kSessionBaseCharge + 1);
    const int waiting = connectLoopback(listener->getPort());
    std::string greeting;
    EXPECT_FALSE(readUntil(waiting, "\r\n", greeting, std::chrono::milliseconds(100)))
        << "greeted with no room for its base";
    others.lowerTo(others.held() - kSessionBaseCharge);
    EXPECT_TRUE(readUntil(waiting, "\r\n", greeting, std::chrono::seconds(10)))
        << "the new client waited for the ending";
    EXPECT_EQ(greeting, expectedGreeting());
    EXPECT_TRUE(idleClient.stopping.load()) << "the ending still holds on";
    SocketClose(waiting);
    others.lowerTo(0);
}

// Out of descriptors, accept() fails at once for every client that waits: the listener used
// to try again without pause and log each failure (153,661 lines in 1.1 s). It now logs the
// episode once, waits for a session to end (or a second) and then takes the waiting client in.
TEST_F(ListenerTest, OutOfDescriptorsPausesAcceptingUntilASessionEnds) {
    testing::LogCapture& capture = captureLog(logging::error);
    start(freePort());
    const std::uint16_t port = listener->getPort();
    const int served = connectLoopback(port);
    std::string greeting;
    ASSERT_TRUE(readUntil(served, "\r\n", greeting));
    // The greeting comes from the listener; an answer shows the session itself running (a
    // session started once the descriptors have run out could not start, and the sanitizers
    // could not check its first steps).
    ASSERT_EQ(::send(served, "pwd\n", 4, MSG_NOSIGNAL), 4);
    std::string answer;
    ASSERT_TRUE(readUntil(served, "\n", answer));
    // Nor is a thread for the sessions on its way (the pool makes a spare one as the session
    // takes a thread): the sanitizers need descriptors to make it.
    const auto pool = listener->getImpl()->sessionThreads()->getImpl();
    ASSERT_TRUE(waitFor([&]() { return pool->threadCount() == pool->idleCount() + 1; }));

    // The log file is opened at the first record: before the descriptors run out, as in the
    // server, which logs from its start. (Reading the captured log once beforehand also lets
    // the undefined-behaviour sanitizer check its types while it can still open the pipe it
    // checks memory with.)
    QX_LOG(logging::error) << "Descriptors run out now.";
    const auto acceptFailures = [&]() {
        std::size_t n = 0;
        for (const auto& message : capture.messages()) {
            n += message.find("Socket can't accept") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    ASSERT_EQ(acceptFailures(), 0u);
    // The waiting client's socket exists before the limit drops; connecting needs no
    // descriptor of this process.
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(served);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);  // every descriptor below it is in use
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const bool paused = connected && waitFor([&]() { return acceptFailures() > 0; });
    // Back to the full limit before threads end or start: the sanitizers need descriptors of
    // their own for that.
    ::setrlimit(RLIMIT_NOFILE, &saved);

    // A session that ends gives its descriptors back; the waiting client is taken in.
    SocketClose(served);
    std::string received;
    const bool greeted = paused && readUntil(waiting, "\r\n", received);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(paused);
    EXPECT_TRUE(greeted);
    EXPECT_EQ(received, expectedGreeting());
    EXPECT_EQ(acceptFailures(), 1u) << "one line per episode";
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Socket can't accept: no descriptor left (Too many open files). "
                        "Accepting paused until a session ends."),
              messages.end());
    SocketClose(waiting);
}

TEST_F(ListenerTest, PortChangeKeepsSessionsAndMovesTheListeningSocket) {
    const std::uint16_t first = freePort();
    start(first);
    const int before = connectLoopback(first);
    std::string received;
    ASSERT_TRUE(readUntil(before, "\r\n", received));

    const std::uint16_t second = freePort();
    listener->setPort(second);
    EXPECT_EQ(listener->getPort(), second);
    EXPECT_EQ(listener->getImpl()->boundPort(), second);
    EXPECT_EQ(connectLoopback(first), -1) << "the old port is closed";
    const int after = connectLoopback(second);
    ASSERT_GE(after, 0);
    std::string greeting;
    EXPECT_TRUE(readUntil(after, "\r\n", greeting));

    // The session accepted on the old port is still connected.
    EXPECT_FALSE(seesClose(before, std::chrono::milliseconds(50)));
    SocketClose(before);
    SocketClose(after);
}

TEST_F(ListenerTest, PortThatCannotBeBoundLeavesTheListenerWhereItWas) {
    const std::uint16_t first = freePort();
    start(first);
    const std::uint16_t taken = takenPort();
    ASSERT_NE(taken, 0);

    listener->setPort(taken);
    EXPECT_EQ(listener->getPort(), first) << "the port in use is what a client is told";
    EXPECT_EQ(listener->getImpl()->boundPort(), first);
    EXPECT_FALSE(listener->isFinished());
    const int client = connectLoopback(first);
    ASSERT_GE(client, 0);
    std::string received;
    EXPECT_TRUE(readUntil(client, "\r\n", received));
    EXPECT_FALSE(root.workerCarrier.pending());
    SocketClose(client);
}

// The failure's line is written after the setter lets go of the settings lock, which the
// listener's step takes: a client that comes while the log is held up is greeted all the same.
TEST_F(ListenerTest, APortThatCannotBeBoundHoldsUpNoNewClientWhileItsLineWaitsForTheLog) {
    const std::uint16_t first = freePort();
    start(first);
    const std::uint16_t taken = takenPort();
    ASSERT_NE(taken, 0);

    testing::LogCapture& capture = captureLog(logging::warning);
    std::jthread setter;  // joined after the log is opened
    testing::HeldLog held;
    setter = std::jthread([&]() { listener->setPort(taken); });

    ASSERT_TRUE(waitFor([&]() { return held.came() > 0; }))
        << "the failure's line is on its way to the log";
    const int client = connectLoopback(first);
    ASSERT_GE(client, 0) << "the old port is listened on again before the line is written";
    std::string greeting;
    EXPECT_TRUE(readUntil(client, "\r\n", greeting, std::chrono::seconds(10)))
        << "the new client waited for the setter's log line";
    EXPECT_EQ(listener->getPort(), first);
    held.open();
    ASSERT_TRUE(waitFor([&]() { return !capture.messages().empty(); }));
    const std::string line = capture.messages().front();
    EXPECT_EQ(line.rfind("Listener can't listen on port " + std::to_string(taken), 0), 0u) << line;
    SocketClose(client);
}

TEST_F(ListenerTest, BindModesOtherThanOneMeanLoopbackOnly) {
    const std::uint16_t port = freePort();
    start(port);
    // Mode 2 is stored but binds the loopback address like 0; mode 1 binds every address.
    for (int mode : {2, 1, 0}) {
        listener->setBindMode(mode);
        EXPECT_EQ(listener->getBindMode(), mode);
        EXPECT_EQ(listener->getImpl()->boundPort(), port);
        const int client = connectLoopback(port);
        ASSERT_GE(client, 0) << mode;
        std::string received;
        EXPECT_TRUE(readUntil(client, "\r\n", received)) << mode;
        SocketClose(client);
    }
}

TEST_F(ListenerTest, FirstBindFailureEndsTheListenerWithASocketError) {
    std::string error;
    const int blocker = SocketListenTcp(0, false, 10, error);
    ASSERT_GE(blocker, 0);
    listener = std::make_shared<Listener>(root.workerCarrier, root.interfaces);
    listener->setPort(SocketLocalPort(blocker));
    listener->start();
    ASSERT_TRUE(waitFor([&]() { return root.workerCarrier.pending(); }));
    std::exception_ptr failure;
    ASSERT_TRUE(root.workerCarrier.takeException(failure));
    EXPECT_THROW(std::rethrow_exception(failure), QXSocketException);
    SocketClose(blocker);
}

}  // namespace
}  // namespace trlab
