#include "server/listener.h"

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

#include "../foundations/log_capture.h"
#include "foundations/qx_exception.h"
#include "platform/socket_tcp.h"
#include "server/chunk_pool.h"
#include "server/session.h"
#include "server/session_memory_budget.h"
#include "server/session_reaper.h"
#include "server/session_write_queue.h"
#include "server_test_support.h"
#include "session_write_queue_support.h"
#include "tree/dispatch_state.h"

namespace trlab {
namespace {

using namespace testing_support;

// A started listener inside a built (not started) server root.
class ListenerTest : public ::testing::Test {
  protected:
    void start(std::uint16_t port, std::size_t sessionLimit = maxSessions) {
        listener = std::make_shared<Listener>(root.workerCarrier, sessionLimit);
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

    ServerRootHolder root;
    std::shared_ptr<Listener> listener;

  private:
    int blocker_ = -1;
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
    testing::LogCapture capture(logging::warning);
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

    // A session that ends makes room for the next client (once both sessions have joined the
    // children: the listener starts them after greeting every client that waited together).
    ASSERT_TRUE(waitFor([&]() { return listener->getImpl()->childCount() == 2; }));
    SocketClose(served[0]);
    ASSERT_TRUE(waitFor([&]() { return listener->getImpl()->childCount() == 1; }));
    const int next = connectLoopback(listener->getPort());
    std::string received;
    EXPECT_TRUE(readUntil(next, "\r\n", received));
    EXPECT_EQ(received, expectedGreeting());
    SocketClose(next);
    SocketClose(served[1]);
}

// A session that ends takes its record off the dispatcher, which waits for the trees lock
// through the dispatcher's pass. The listener used to do that as it dropped the session, and a
// new client then waited for its greeting as long as the pass (seconds under load). Now the
// ending session waits on its own thread, still counted against the session limit until it
// is gone, and the listener greets and turns away new clients meanwhile.
TEST_F(ListenerTest, AnEndingSessionThatWaitsForTheDispatcherHoldsUpNoNewClient) {
    start(freePort(), 2);
    const std::uint16_t port = listener->getPort();
    const int ending = connectLoopback(port);
    std::string greeting;
    ASSERT_TRUE(readUntil(ending, "\r\n", greeting));

    std::unique_lock<YieldingMutex> pass(treesLock());  // a dispatcher's long pass
    ::shutdown(ending, SHUT_WR);                      // the client is done
    // Until its session waits for the pass: it has closed the connection by then, or (where
    // the listener tore sessions down) the listener has let go of it.
    const auto closedByServer = [&]() {
        char byte = 0;
        return ::recv(ending, &byte, 1, MSG_DONTWAIT) == 0;
    };
    ASSERT_TRUE(
        waitFor([&]() { return closedByServer() || listener->getImpl()->childCount() == 0; }));

    const int next = connectLoopback(port);
    std::string received;
    EXPECT_TRUE(readUntil(next, "\r\n", received, std::chrono::seconds(10)))
        << "a new client waited for the dispatcher's pass";
    EXPECT_EQ(received, expectedGreeting());
    const int beyond = connectLoopback(port);
    std::string reason;
    EXPECT_TRUE(readUntil(beyond, "\r\n", reason, std::chrono::seconds(10)));
    EXPECT_EQ(reason, "Connection refused: the server already serves 2 sessions.\r\n")
        << "the ending session counts until it is gone";
    SocketClose(beyond);
    // The new client's session joins the children once the listener has greeted every client
    // that waited with it (the one turned away may have been among them).
    ASSERT_TRUE(waitFor([&]() { return listener->getImpl()->childCount() == 2; }));

    pass.unlock();
    EXPECT_TRUE(waitFor([&]() { return listener->getImpl()->childCount() == 1; }));
    const int after = connectLoopback(port);
    received.clear();
    EXPECT_TRUE(readUntil(after, "\r\n", received));
    EXPECT_EQ(received, expectedGreeting());
    for (int s : {ending, next, after}) {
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

// Making a thread waits for the C library's stack cache, which a thread that joins another may
// hold while it unmaps a stack (server/session_reaper.h): the listener makes no thread. A new
// client is greeted and counted against the limit while its session's thread waits to be made
// by the chores' taker; once made there, the session answers.
TEST_F(ListenerTest, ASessionsThreadIsMadeByTheChoresTakerNotTheListener) {
    std::mutex lock;
    std::vector<std::function<void()>> chores;
    const auto handed = [&]() {
        std::lock_guard<std::mutex> hold(lock);
        return chores.size();
    };
    const auto runChores = [&]() {
        std::vector<std::function<void()>> taken;
        {
            std::lock_guard<std::mutex> hold(lock);
            taken.swap(chores);
        }
        for (const auto& chore : taken) {
            chore();
        }
    };
    start(freePort(), 1);
    listener->getImpl()->setChoresTaker([&](std::function<void()> chore) {
        std::lock_guard<std::mutex> hold(lock);
        chores.push_back(std::move(chore));
    });
    const int client = connectLoopback(listener->getPort());
    std::string received;
    ASSERT_TRUE(readUntil(client, "\r\n", received));
    EXPECT_EQ(received, expectedGreeting());
    ASSERT_TRUE(waitFor([&]() { return handed() == 1; }))
        << "the listener made the session's thread itself";
    const int beyond = connectLoopback(listener->getPort());
    std::string reason;
    EXPECT_TRUE(readUntil(beyond, "\r\n", reason));
    EXPECT_EQ(reason, "Connection refused: the server already serves 1 sessions.\r\n")
        << "a session whose thread is still to be made counts";
    SocketClose(beyond);

    runChores();
    const std::string line = "x_y ?\n";
    ASSERT_EQ(::send(client, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    received.clear();
    EXPECT_TRUE(readUntil(client, "\n", received));
    EXPECT_EQ(received, "Syntax Error\n");
    SocketClose(client);
    listener->getImpl()->setChoresTaker(nullptr);
    runChores();
}

// Letting go of a finished session gives its thread's stack back to the system, which waits
// for every page fault of the process: the listener hands finished sessions to its taker (the
// session reaper) and keeps none of them.
TEST_F(ListenerTest, FinishedSessionsGoToTheTakerAndTheListenerKeepsNone) {
    std::mutex lock;
    std::vector<std::shared_ptr<QXBase>> taken;
    start(freePort());
    listener->getImpl()->setFinishedSessionsTaker(
        [&](std::vector<std::shared_ptr<QXBase>> finished) {
            std::lock_guard<std::mutex> hold(lock);
            taken.insert(taken.end(), finished.begin(), finished.end());
        });
    const auto takenCount = [&]() {
        std::lock_guard<std::mutex> hold(lock);
        return taken.size();
    };
    for (int round = 1; round <= 2; ++round) {
        const int client = connectLoopback(listener->getPort());
        std::string greeting;
        ASSERT_TRUE(readUntil(client, "\r\n", greeting));
        EXPECT_EQ(greeting, expectedGreeting());
        SocketClose(client);
        ASSERT_TRUE(waitFor([&]() { return takenCount() == static_cast<std::size_t>(round); }));
    }
    EXPECT_EQ(listener->getImpl()->childCount(), 0u);
    listener->getImpl()->setFinishedSessionsTaker(nullptr);
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& session : taken) {
        EXPECT_TRUE(session->isFinished());
        EXPECT_EQ(session.use_count(), 1) << "the listener still holds a finished session";
    }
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
    start(freePort());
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
// The listener writes none itself: the lines of its steps go to the session reaper, which
// writes them in their order, and new clients are told why they are turned away meanwhile.
TEST_F(ListenerTest, ClientsAreTurnedAwayWhileTheLogWaitsAndTheLinesFollowInOrder) {
    testing::LogCapture capture(logging::warning);
    auto reaper = std::make_shared<SessionReaper>(root.workerCarrier);
    reaper->start();
    struct Stopped {
        std::shared_ptr<SessionReaper>& reaper;
        ~Stopped() {
            reaper->stop();
            waitFor([&]() { return reaper->isFinished(); });
        }
    } stopped{reaper};
    testing::HeldLog held;  // opened before the reaper stops

    start(freePort(), 1);
    listener->getImpl()->setChoresTaker([taker = reaper->getImpl()](std::function<void()> chore) {
        taker->hand(std::move(chore));
    });
    const int served = connectLoopback(listener->getPort());
    std::string greeting;
    ASSERT_TRUE(readUntil(served, "\r\n", greeting));
    ASSERT_TRUE(waitFor([&]() { return listener->getImpl()->childCount() == 1; }));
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
    SocketClose(served);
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
// be made), and, when there is none, greeted too once the session idle the longest is ended to
// make room; the listener used to wait for the registry in both.
TEST_F(ListenerTest, NewClientsAreAnsweredAtOnceWhileGivingWayHoldsTheRegistry) {
    SessionMemoryAsInTheServer memory;
    SessionMemoryBudget& budget = SessionMemory();
    start(freePort());

    // A session whose client has taken nothing for long while an answer waited for it.
    FakeSession idleClient;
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
                others.forceTo(budget.limit() - budget.fixed() - kSessionBaseCharge + 1);
            }
            greeted.push_back(connectLoopback(listener->getPort()));
            std::string greeting;
            EXPECT_TRUE(readUntil(greeted.back(), "\r\n", greeting, std::chrono::seconds(10)))
                << "client " << i << " waited for the registry";
            EXPECT_EQ(greeting, expectedGreeting()) << i;
        }
        EXPECT_FALSE(idleClient.running) << "the idle session made room for the last client";
    }
    keeper->join();
    others.lowerTo(0);
    for (int client : greeted) {
        SocketClose(client);
    }
}

// The listener never waits for the sessions' registry nor for an ending under way: while one
// holds them (here a session being ended, whose stop waits), a new client that finds no room is
// turned away at once instead of waiting for the ending to finish; when the listener waited,
// every new client waited with it.
TEST_F(ListenerTest, ANewClientIsTurnedAwayAtOnceWhileAnEndingHoldsTheRegistry) {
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
        Clock::time_point now() override { return Clock::time_point{}; }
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
    const int refused = connectLoopback(listener->getPort());
    std::string reason;
    EXPECT_TRUE(readUntil(refused, "\r\n", reason, std::chrono::seconds(10)))
        << "the new client waited for the ending";
    EXPECT_EQ(reason,
              "Connection refused: the server's memory for client sessions is used up.\r\n");
    SocketClose(refused);
    others.lowerTo(0);
}

// Out of descriptors, accept() fails at once for every client that waits: the listener used
// to try again without pause and log each failure (153,661 lines in 1.1 s). It now logs the
// episode once, waits for a session to end (or a second) and then takes the waiting client in.
TEST_F(ListenerTest, OutOfDescriptorsPausesAcceptingUntilASessionEnds) {
    testing::LogCapture capture(logging::error);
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

    testing::LogCapture capture(logging::warning);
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
    listener = std::make_shared<Listener>(root.workerCarrier);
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
