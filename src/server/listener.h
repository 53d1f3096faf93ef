// The TCP listener: owns the listening socket (loopback 127.0.0.1 only, or every local
// address when the bind mode is 1, with the longest listen queue the system allows), takes
// in every client that waits each time it wakes, greets each (the ASCII greeting, sent on the
// new connection at once) and then starts a client session for each as one of its children.
// Beyond the session limit, or while the sessions' memory budget has no room for another
// session, a new connection is told why in one line and closed at once (logged at severity
// warning, at most once a second), so that idle connections cannot lock others out for long
// and never exhaust the process. When the budget has no room, the session idle the longest is
// looked for and ended to make room without waiting (SessionWriteQueue::tryTakeRoomForClient),
// room for this client only: the clients after it find room once that session is gone, or in
// another one ended for them. While another ending is under way or a session joins or leaves
// the registry at that moment, the client is turned away and the search is handed to the
// chores' taker, so that the next client finds the room. A connection whose client has closed
// it before it was taken in, without sending anything, is closed without starting a session.
//
// When accept() fails for want of descriptors (or another resource), the listener stops
// accepting until a session ends (or, the shortage lying elsewhere, for a second) instead of
// trying again at once: one log line per such episode. Clients wait in the listen queue
// meanwhile.
//
// Its thread greets new clients and does nothing that waits for the dispatcher: a session
// registers with the dispatcher on its own thread and tears itself down there as it ends
// (server/session.h). Nor does it make or let go of a thread: a session's thread is made by
// the chores' taker (below), the session counted among the children from the moment it is
// made, and finished sessions go to the taker set by the server root (the session reaper,
// server/session_reaper.h), which lets go of them. Giving a thread's stack back to the
// system waits for the process's page faults, and making a thread may wait for that (the C
// library's stack cache, server/session_reaper.h). A greeting waits for no session's thread.
// Nor does it write a log line: the lines of each step go, in order, to the chores' taker set
// by the server root (the session reaper too), which writes them; a line may wait for the
// log's lock and its file.
// Chores that may take long, such as writing the log's sums and handing the memory of ended
// sessions back to the system, run on the housekeeping thread (server/housekeeping.h).
//
// A port or bind-mode change is applied by the setter itself: the new socket is opened
// before the old one is given up, so a setting that cannot be bound is refused (logged at
// severity error) and the listener stays on what it had; getPort and getBindMode always
// tell what is in use. Settings given before the listener's first step are applied by that
// step, and a failure there ends the listener's thread (QXSocketException).
//
// Ownership: the server root holds the facade as a child; the worker owns the listening
//   socket and holds its sessions as children.
// Thread-safety: the getters and setters may be called from any thread; the socket itself
//   is used only by the listener's thread and, while a setter holds the settings lock
//   exclusively, by that setter. The settings lock also guards the takers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundations/constants.h"
#include "foundations/log_summary.h"
#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"

namespace trlab {

class SessionMemoryBudget;

namespace impl {

class ListenerImpl : public QXBaseImpl {
  public:
    // `sessionLimit`: concurrent sessions at most (tests lower it).
    explicit ListenerImpl(exception::ExceptionCarrier& carrier, std::size_t sessionLimit);
    ~ListenerImpl() override;

    void pre() override;
    void run() override;

    int getBindMode();
    std::uint16_t getPort();
    void setBindMode(int bindMode);
    // The value is taken as its low 16 bits.
    void setPort(int port);
    // Called with the port after every successful (re)open; the discovery responder
    // advertises it.
    void setPortObserver(std::function<void(std::uint16_t)> observer);
    // The port the socket is bound to right now (0 while none is open).
    std::uint16_t boundPort();
    // Where finished sessions go, to be let go of on another thread; without one they go on
    // the listener's thread.
    void setFinishedSessionsTaker(std::function<void(std::vector<std::shared_ptr<QXBase>>)> taker);
    // Where the listener's work that may wait goes, to be done in order on another thread: its
    // log lines, the start of each new session's thread, a search for an idle session to end
    // that could not be made at once. Without one the lines are written and the threads made
    // on the listener's thread, and such a search is not made.
    void setChoresTaker(std::function<void(std::function<void()>)> taker);

  protected:
    void letGoOf(std::vector<std::shared_ptr<QXBase>> finished) override;

  private:
    // Opens the socket for the stored settings; throws QXSocketException on failure.
    // The caller holds the settings lock exclusively.
    void openSocket();
    // Moves to new settings at once when the socket is open (keeping the old ones when the
    // new cannot be bound); otherwise stores them for the next step. Returns the line to log
    // when the new settings could not be bound (empty otherwise), for the caller to write once
    // it has let go of the settings lock. The caller holds that lock exclusively.
    std::string changeSettings(std::uint16_t port, int bindMode);
    // A client taken in and greeted (or not: its session greets it), whose session is to start.
    struct Admitted {
        int socket;
        bool greeted;
    };
    // Accepts, greets or turns away the clients that wait, up to a batch; the caller holds the
    // settings lock shared.
    void takeWaiting(std::vector<Admitted>& admitted);
    // Greets the client and adds it to `admitted`, or turns it away when the limit is reached
    // (counting those admitted already) or the sessions' memory has no room.
    void admit(int client, std::vector<Admitted>& admitted);
    // Makes the client's session, counted among the children at once, and has `taker` (the
    // chores' taker; without one, this thread) start its thread. No lock of the listener held.
    void startSession(const Admitted& client,
                      const std::function<void(std::function<void()>)>& taker);
    // Whether ending the session idle the longest makes room for a new client's base; false
    // at once when the search cannot be made without waiting. The caller holds the settings
    // lock shared.
    bool roomMadeForBase(SessionMemoryBudget& budget);
    // Hands the lines of a step to the chores' taker (leaving them when there is none).
    void handOffLines(std::vector<LogSummary::Line>& lines);
    // Tells the client why in one line and closes the connection.
    static void turnAway(int client, const std::string& reason);
    // Whether accepting is paused and should stay so for now.
    bool stillPaused(std::chrono::steady_clock::time_point now);

    std::shared_mutex settingsLock_;
    std::uint32_t settingsGeneration_ = 1;
    std::uint32_t appliedGeneration_ = 0;
    int bindMode_ = 0;
    std::uint16_t port_;
    int socket_ = -1;
    std::function<void(std::uint16_t)> portObserver_;
    std::function<void(std::vector<std::shared_ptr<QXBase>>)> finishedTaker_;
    std::function<void(std::function<void()>)> choresTaker_;
    exception::ExceptionCarrier& carrier_;
    std::size_t sessionLimit_;

    // The rest belongs to the listener's thread.
    bool acceptPaused_ = false;
    std::chrono::steady_clock::time_point pausedAt_;
    std::size_t sessionsWhenPaused_ = 0;
    std::chrono::steady_clock::time_point lastRefusalLog_;
    std::size_t refusalsNotLogged_ = 0;
};

}  // namespace impl

class Listener : public QXBase {
  public:
    explicit Listener(exception::ExceptionCarrier& carrier, std::size_t sessionLimit = maxSessions);
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }

    int getBindMode();
    std::uint16_t getPort();
    void setBindMode(int bindMode);
    void setPort(int port);
    std::shared_ptr<impl::ListenerImpl> getImpl() const;
};

}  // namespace trlab
