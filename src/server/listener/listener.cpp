#include "server/listener/listener.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "foundations/thread_class.h"
#include "platform/open_file_limit.h"
#include "platform/socket_tcp.h"
#include "server/listener/line_writer.h"
#include "server/session/session.h"
#include "server/session/session_threads.h"
#include "server/session/session_write_queue.h"

namespace trlab {

namespace impl {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Opens the listening socket with the system's longest listen queue: a burst of clients
// then waits there instead of being dropped (and left connecting for a minute by retries).
int listenWithLongestQueue(std::uint16_t port, bool anyAddress, std::string& error) {
    const int s = SocketListenTcp(port, anyAddress, SocketMaxBacklog(), error);
    if (s != kInvalidSocket && !SocketSetNonBlocking(s)) {
        error = "fcntl(O_NONBLOCK) failed";
        SocketClose(s);
        return kInvalidSocket;
    }
    return s;
}

// Writes a line of the listener's step: held until the step ends and then handed over
// (ListenerImpl::run).
void logLine(logging::severity_level severity, std::string text) {
    if (logging::isEnabled(severity)) {
        ProcessLogSummary().writeLine(severity, std::move(text));
    }
}

// Counts, with the clients' failed requests, a change of the port or the bind mode that could
// not be applied: a client may repeat it at any rate.
void noteSettingFailed(const std::string& failure) {
    ProcessLogSummary().note(LogSummaryKind::RequestFailed, LogSummary::kNoSession, 1, failure);
}

// Counts, with the failed connections, a new client that got no session (the exception in
// flight says why).
void noteSessionNotStarted() {
    ProcessLogSummary().note(
        LogSummaryKind::ConnectionFailed, LogSummary::kNoSession, 1,
        "Can't start a session for a new client: " + diagnosticReport(std::current_exception()));
}

}  // namespace

ListenerImpl::ListenerImpl(exception::ExceptionCarrier& carrier,
                           std::shared_ptr<const ClientInterfaceFactory> interfaces,
                           std::size_t sessionLimit, std::chrono::milliseconds roomWait)
    : QXBaseImpl("Listener", carrier),
      port_(defaultServerPort),
      carrier_(carrier),
      interfaces_(std::move(interfaces)),
      roomWait_(roomWait),
      slots_(std::make_shared<SessionSlots>(sessionLimit)),
      // Beside the sessions served, those ended and still letting go of what they held keep
      // their threads for a moment: room for as many again, so that no new session waits for
      // them.
      threads_(
          std::make_shared<SessionThreads>(carrier, 2 * sessionLimit + SessionThreadsImpl::kSpare)),
      lines_(std::make_shared<LineWriter>(carrier)) {
    addChild(lines_);
    addChild(threads_);
}

ListenerImpl::~ListenerImpl() {
    try {
        QXBaseImpl::stop();
        for (Waiting& client : waitingForRoom_) {
            SocketClose(client.socket);
        }
        waitingForRoom_.clear();
        std::unique_lock lock(settingsLock_);
        SocketClose(socket_);
        socket_ = kInvalidSocket;
    } catch (...) {
        QX_LOG(logging::error) << "Severe error: ~Listener did throw. Socket could not be closed.";
    }
}

void ListenerImpl::pre() {
    // The priority of the threads that take in the instruments' data (the device loops, the
    // dispatcher): beside full-rate streams those are seldom idle, and a thread below them
    // got the processor seconds late, a new client waiting as long for its greeting. Its work
    // per client is small (an accept, a send, a hand-over to a waiting thread); a session's
    // thread asks for the sessions' own priority as it starts. Where the system refuses, it
    // runs at normal.
    setThreadPriority(PRIORITY_TIME_CRITICAL);
}

void ListenerImpl::start() {
    // Its children are these two alone.
    lines_->start();
    threads_->start();
    if (thread()) {
        thread()->start();
    }
}

void ListenerImpl::post() {
    for (Waiting& client : waitingForRoom_) {
        SocketClose(client.socket);
    }
    waitingForRoom_.clear();
}

std::size_t ListenerImpl::sessionCount() const {
    return slots_->served();
}

int ListenerImpl::getBindMode() {
    std::shared_lock lock(settingsLock_);
    return bindMode_;
}

std::uint16_t ListenerImpl::getPort() {
    std::shared_lock lock(settingsLock_);
    return port_;
}

std::uint16_t ListenerImpl::boundPort() {
    std::shared_lock lock(settingsLock_);
    return socket_ == kInvalidSocket ? 0 : SocketLocalPort(socket_);
}

void ListenerImpl::setPortObserver(std::function<void(std::uint16_t)> observer) {
    std::unique_lock lock(settingsLock_);
    portObserver_ = std::move(observer);
}

void ListenerImpl::setBindMode(int bindMode) {
    std::string failure;
    {
        std::unique_lock lock(settingsLock_);
        if (bindMode == bindMode_) {
            return;
        }
        failure = changeSettings(port_, bindMode);
    }
    // Written once the lock is let go of: the listener's step takes it, and new clients would
    // wait for the log meanwhile.
    if (!failure.empty()) {
        noteSettingFailed(failure);
    }
}

void ListenerImpl::setPort(int port) {
    std::string failure;
    {
        std::unique_lock lock(settingsLock_);
        const auto wanted = static_cast<std::uint16_t>(port);
        if (wanted == port_) {
            return;
        }
        failure = changeSettings(wanted, bindMode_);
    }
    if (!failure.empty()) {
        noteSettingFailed(failure);
    }
}

std::string ListenerImpl::changeSettings(std::uint16_t port, int bindMode) {
    if (socket_ == kInvalidSocket) {
        // Not listening yet: the next step opens the socket with these settings.
        port_ = port;
        bindMode_ = bindMode;
        ++settingsGeneration_;
        return {};
    }
    // The listener's thread holds the settings lock shared while it waits on the socket,
    // so the socket can be swapped here. The old socket goes first: the same port on
    // another address could not be bound next to it.
    SocketClose(socket_);
    socket_ = kInvalidSocket;
    std::string error;
    int fresh = listenWithLongestQueue(port, bindMode == 1, error);
    if (fresh == kInvalidSocket) {
        std::string failure = "Listener can't listen on port " + std::to_string(port) +
                              (bindMode == 1 ? " (any address)" : " (local host)") + ": " + error +
                              ". It stays on port " + std::to_string(port_) + ".";
        fresh = listenWithLongestQueue(port_, bindMode_ == 1, error);
        if (fresh == kInvalidSocket) {
            // The old port is gone too; the next step tries it again and reports.
            ++settingsGeneration_;
            return failure;
        }
        socket_ = fresh;
        return failure;
    }
    socket_ = fresh;
    port_ = port;
    bindMode_ = bindMode;
    ++settingsGeneration_;
    appliedGeneration_ = settingsGeneration_;
    if (portObserver_) {
        portObserver_(port_);
    }
    return {};
}

void ListenerImpl::openSocket() {
    if (socket_ != kInvalidSocket) {
        return;
    }
    std::string error;
    socket_ = listenWithLongestQueue(port_, bindMode_ == 1, error);
    if (socket_ == kInvalidSocket) {
        logLine(logging::error,
                "Listener can't listen on port " + std::to_string(port_) + ": " + error);
        QX_THROW(QXSocketException());
    }
    if (portObserver_) {
        portObserver_(port_);
    }
}

void ListenerImpl::run() {
    // No line of the step is written on the listener's thread: a line may wait for the log's
    // lock and its file, and new clients would wait meanwhile. They go to the line writer, which
    // writes them in order; what it no longer takes (its thread has ended) is written here.
    LogSummary::Deferral lines(
        [writer = lines_->getImpl()](std::vector<LogSummary::Line>& held) { writer->hand(held); });
    {
        std::unique_lock lock(settingsLock_);
        if (settingsGeneration_ > appliedGeneration_) {
            SocketClose(socket_);
            socket_ = kInvalidSocket;
            openSocket();
            appliedGeneration_ = settingsGeneration_;
        }
    }
    std::vector<Admitted> admitted;
    if (stillPaused(SteadyClock::now())) {
        serveWaitingForRoom(admitted);
        for (Admitted& client : admitted) {
            startSession(client);
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(waitingForRoom_.empty() ? listenerWaitMs : kRoomPollMs));
        return;
    }
    {
        // Waiting on the socket (not on a timer) takes clients in as they arrive; while clients
        // wait for room, only briefly.
        std::shared_lock lock(settingsLock_);
        const SocketPollResult ready =
            SocketPoll(socket_, false, waitingForRoom_.empty() ? listenerWaitMs : kRoomPollMs);
        if (ready.result < 0) {
            // The wait is poll(); "select" is the message's historic wording, which log
            // readers know.
            logLine(logging::error,
                    "Listener error in select. Select return value is smaller than 0.");
            return;
        }
        serveWaitingForRoom(admitted);
        if (ready.readable) {
            takeWaiting(admitted);
            // Those of the batch that found no room: the search for it starts at once.
            serveWaitingForRoom(admitted);
        }
    }
    // Every client that waits is greeted (or turned away) first; their sessions are started
    // after that, so that no greeting waits for another client's session, and with the
    // settings lock let go of, so that a setter waits for none of them.
    for (Admitted& client : admitted) {
        startSession(client);
    }
}

bool ListenerImpl::stillPaused(SteadyClock::time_point now) {
    if (!acceptPaused_) {
        return false;
    }
    // Fewer sessions served means one has ended and is giving its descriptors back.
    return slots_->served() >= sessionsWhenPaused_ && now - pausedAt_ < acceptRetryInterval;
}

void ListenerImpl::takeWaiting(std::vector<Admitted>& admitted) {
    for (int taken = 0; taken < acceptBatch; ++taken) {
        int error = 0;
        const int client = SocketAccept(socket_, error);
        if (client != kInvalidSocket) {
            if (acceptPaused_) {
                acceptPaused_ = false;
                logLine(logging::status, "Listener accepts clients again.");
            }
            admit(client, admitted);
            continue;
        }
        if (error == EAGAIN) {
            return;  // nobody else waits
        }
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
            continue;  // a client that left before it was taken in
        }
        // Trying again at once would fail again at once (and fill the log): wait for a
        // session to end. One line per episode.
        if (!acceptPaused_) {
            if (IsDescriptorShortage(error)) {
                logLine(logging::error, std::string("Socket can't accept: no descriptor left (") +
                                            std::strerror(error) +
                                            "). Accepting paused until a session ends.");
            } else {
                logLine(logging::error, std::string("Socket can't accept: ") +
                                            std::strerror(error) +
                                            ". Accepting paused until a session ends.");
            }
        }
        acceptPaused_ = true;
        pausedAt_ = SteadyClock::now();
        sessionsWhenPaused_ = slots_->served();
        return;
    }
}

void ListenerImpl::admit(int client, std::vector<Admitted>& admitted) {
    if (SocketPeerClosed(client)) {
        // Gone before it was taken in, having sent nothing: a session would greet nobody and
        // end at its first step. Starting one (a thread, a 16 MiB write FIFO) for every such
        // connection made a stream of connect-then-close clients outrun the listener until
        // the listen queue overflowed and new clients waited a second for a retry.
        SocketClose(client);
        return;
    }
    // The slot is taken at once: the clients admitted before in this batch count.
    std::optional<SessionSlots::Slot> slot = slots_->tryTake();
    if (!slot) {
        const std::string reason = "Connection refused: the server already serves " +
                                   std::to_string(slots_->cap()) + " sessions.";
        const auto now = SteadyClock::now();
        if (lastRefusalLog_ == SteadyClock::time_point{} ||
            now - lastRefusalLog_ >= refusalLogInterval) {
            if (refusalsNotLogged_ > 0) {
                logLine(logging::warning, reason + " (" + std::to_string(refusalsNotLogged_) +
                                              " more refused since the last report.)");
            } else {
                logLine(logging::warning, reason);
            }
            refusalsNotLogged_ = 0;
            lastRefusalLog_ = now;
        } else {
            ++refusalsNotLogged_;
        }
        turnAway(client, reason);
        return;
    }
    // The base is charged at once too, within the limit: a client is taken in while the fixed
    // charges (bases, requests on their way in) leave room for it, the clients before it in
    // this batch counted. Clients that came before and wait for room go first. Stream data
    // and answers never keep a client out, here neither.
    SessionMemoryCharge base(SessionMemory(), SessionMemoryCharge::Kind::Fixed);
    if (waitingForRoom_.empty() && base.raiseTo(kSessionBaseCharge)) {
        greet(client, std::move(*slot), std::move(base), admitted);
        return;
    }
    waitingForRoom_.push_back(Waiting{client, std::move(*slot), SteadyClock::now()});
}

void ListenerImpl::serveWaitingForRoom(std::vector<Admitted>& admitted) {
    if (waitingForRoom_.empty()) {
        return;
    }
    SessionMemoryBudget& budget = SessionMemory();
    const auto now = SteadyClock::now();
    // In the order they came, as far as there is room.
    while (!waitingForRoom_.empty()) {
        SessionMemoryCharge base(budget, SessionMemoryCharge::Kind::Fixed);
        if (!base.raiseTo(kSessionBaseCharge)) {
            break;
        }
        Waiting client = std::move(waitingForRoom_.front());
        waitingForRoom_.pop_front();
        greet(client.socket, std::move(client.slot), std::move(base), admitted);
    }
    // Those whose room did not come in time, or that have left (looked at every
    // listenerWaitMs: hundreds may wait).
    const bool lookAtPeers = now - lastPeerLook_ >= std::chrono::milliseconds(listenerWaitMs);
    if (lookAtPeers) {
        lastPeerLook_ = now;
    }
    for (auto it = waitingForRoom_.begin(); it != waitingForRoom_.end();) {
        if (lookAtPeers && SocketPeerClosed(it->socket)) {
            SocketClose(it->socket);
            it = waitingForRoom_.erase(it);
        } else if (now - it->since >= roomWait_) {
            turnAwayForMemory(it->socket);
            it = waitingForRoom_.erase(it);
        } else {
            ++it;
        }
    }
    if (waitingForRoom_.empty()) {
        return;
    }
    // Room for the rest: one idle session ended for each, besides those ending already, as far
    // as there are such sessions; sessions may become idle enough while the newest wait. Made
    // again at the next step while the registry is busy.
    SessionWriteQueue::tryEndForClients(waitingForRoom_.size(), budget, now);
}

void ListenerImpl::greet(int client, SessionSlots::Slot slot, SessionMemoryCharge base,
                         std::vector<Admitted>& admitted) {
    // The greeting goes here, into the empty send buffer of a new connection (so the send
    // takes it whole): it waits neither for the session's thread, nor for that thread to get
    // the processor, nor for anything the session does as it starts.
    const std::string& greeting = interfaces_->greeting();
    bool greeted = false;
    if (!greeting.empty()) {
        const long sent = SocketSend(client, greeting.data(), greeting.size());
        if (sent < 0) {
            SocketClose(client);  // gone already: nobody to serve
            return;
        }
        // Nothing taken (a send buffer full at once): the session's interface greets instead.
        // Only a part (not seen on a new connection): the rest could not follow in order, so
        // the connection is closed.
        greeted = sent > 0;
        if (greeted && static_cast<std::size_t>(sent) < greeting.size()) {
            SocketClose(client);
            return;
        }
    }
    admitted.push_back(
        Admitted{client, SessionAdmission{std::move(slot), std::move(base), greeted}});
}

void ListenerImpl::startSession(Admitted& client) {
    std::shared_ptr<Session> session;
    try {
        session = std::make_shared<Session>(carrier_, client.socket, interfaces_,
                                            std::move(client.admission));
    } catch (const std::exception&) {
        // The session closes the client socket when it cannot be made. Summed: a client
        // reconnecting non-stop meets the same want each time.
        noteSessionNotStarted();
        return;
    }
    threads_->getImpl()->run(std::move(session));
}

void ListenerImpl::turnAwayForMemory(int client) {
    LogSessionMemoryRefusal(SessionMemoryRefusal::Connection, "A new client turned away",
                            SessionMemory());
    turnAway(client, "Connection refused: the server's memory for client sessions is used up.");
}

void ListenerImpl::turnAway(int client, const std::string& reason) {
    const std::string line = reason + "\r\n";
    SocketSend(client, line.data(), line.size());
    // What the client sent already is read first: closing with unread data would reset the
    // connection, and the client might lose the line.
    char scratch[4096];
    for (int i = 0; i < 4 && SocketReceive(client, scratch, sizeof scratch) > 0; ++i) {
    }
    SocketClose(client);
}

}  // namespace impl

Listener::Listener(exception::ExceptionCarrier& carrier,
                   std::shared_ptr<const ClientInterfaceFactory> interfaces,
                   std::size_t sessionLimit, std::chrono::milliseconds roomWait)
    : QXBase(std::make_shared<impl::ListenerImpl>(carrier, std::move(interfaces), sessionLimit,
                                                  roomWait)) {}

std::shared_ptr<impl::ListenerImpl> Listener::getImpl() const {
    return std::static_pointer_cast<impl::ListenerImpl>(worker_);
}

int Listener::getBindMode() {
    return getImpl()->getBindMode();
}
std::uint16_t Listener::getPort() {
    return getImpl()->getPort();
}
void Listener::setBindMode(int bindMode) {
    getImpl()->setBindMode(bindMode);
}
void Listener::setPort(int port) {
    getImpl()->setPort(port);
}

}  // namespace trlab
