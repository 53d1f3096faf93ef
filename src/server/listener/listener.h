// The TCP listener: owns the listening socket, takes in the clients that wait, admits each (a
// slot among the sessions served and its session's base in the sessions' memory; a client with
// no room waits for it, at most kRoomWait), greets it and hands its session to the session
// threads. Its thread waits for nothing else: no thread made, no session let go of, no log line
// written on it. How admission works: docs/design.md, "The listener: admission and greeting".
//
// A port or bind-mode change is applied by the setter itself: the new socket is opened before
// the old one is given up, so a setting that cannot be bound is refused (logged at severity
// error) and the listener stays on what it had; getPort and getBindMode always tell what is in
// use. Settings given before the listener's first step are applied by that step, and a failure
// there ends the listener's thread (QXSocketException).
//
// Ownership: the server root holds the facade as a child; the worker owns the listening
//   socket and the clients waiting for room, shares the client interfaces' factory with the
//   sessions, and holds the session threads (which hold the sessions) and the line writer as
//   its children.
// Thread-safety: the getters, setters and counts may be called from any thread; the socket
//   itself is used only by the listener's thread and, while a setter holds the settings lock
//   exclusively, by that setter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundations/constants.h"
#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"
#include "server/session/session.h"
#include "server/session/session_capacity.h"
#include "server/memory/session_memory_budget.h"

namespace trlab {

class SessionMemoryBudget;
class LineWriter;
class SessionThreads;

namespace impl {

class ListenerImpl : public QXBaseImpl {
  public:
    // How long a client waits for room in the sessions' memory before it is turned away.
    static constexpr std::chrono::milliseconds kRoomWait{1000};
    // How often the listener looks again while clients wait for room.
    static constexpr int kRoomPollMs = 5;

    // `interfaces`: greets the clients and makes their sessions' interfaces; `sessionLimit`:
    // sessions served at once at most (tests lower it); `roomWait`: how long a client waits for
    // room (tests lengthen it).
    ListenerImpl(exception::ExceptionCarrier& carrier,
                 std::shared_ptr<const ClientInterfaceFactory> interfaces, std::size_t sessionLimit,
                 std::chrono::milliseconds roomWait = kRoomWait);
    ~ListenerImpl() override;

    // Starts the session threads and the line writer before its own thread, so that no session
    // is handed to threads not yet started.
    void start() override;
    void pre() override;
    void run() override;
    // Closes the connections of clients still waiting for room.
    void post() override;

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
    // Sessions served now: those running and those admitted and about to run (clients waiting
    // for room among them), not those ended and letting go of what they held.
    std::size_t sessionCount() const;
    const std::shared_ptr<SessionThreads>& sessionThreads() const { return threads_; }

  private:
    // Opens the socket for the stored settings; throws QXSocketException on failure.
    // The caller holds the settings lock exclusively.
    void openSocket();
    // Moves to new settings at once when the socket is open (keeping the old ones when the
    // new cannot be bound); otherwise stores them for the next step. Returns the line to log
    // when the new settings could not be bound (empty otherwise), for the caller to write once
    // it has let go of the settings lock. The caller holds that lock exclusively.
    std::string changeSettings(std::uint16_t port, int bindMode);
    // A client greeted (or not: its session greets it), whose session is to start.
    struct Admitted {
        int socket;
        SessionAdmission admission;
    };
    // A client taken in whose base finds no room yet; not greeted.
    struct Waiting {
        int socket;
        SessionSlots::Slot slot;
        std::chrono::steady_clock::time_point since;
    };
    // Accepts, admits, queues for room or turns away the clients that wait, up to a batch; the
    // caller holds the settings lock shared.
    void takeWaiting(std::vector<Admitted>& admitted);
    // Takes the client in (a slot, then its base), or turns it away when the cap is reached;
    // a client whose base finds no room, or that comes after one that waits, waits for room.
    void admit(int client, std::vector<Admitted>& admitted);
    // Admits the clients waiting for room, in order, as far as the budget has room for their
    // bases; turns away those that waited the room's wait; ends idle sessions for the rest.
    void serveWaitingForRoom(std::vector<Admitted>& admitted);
    // Greets the client with its base and slot and adds it to `admitted`, unless it has gone.
    void greet(int client, SessionSlots::Slot slot, SessionMemoryCharge base,
               std::vector<Admitted>& admitted);
    // Makes the client's session and hands it to the session threads. No lock of the listener
    // held.
    void startSession(Admitted& client);
    // Tells the client that the sessions' memory has no room for it, and closes the connection.
    static void turnAwayForMemory(int client);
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
    exception::ExceptionCarrier& carrier_;
    const std::shared_ptr<const ClientInterfaceFactory> interfaces_;
    const std::chrono::milliseconds roomWait_;
    const std::shared_ptr<SessionSlots> slots_;
    const std::shared_ptr<SessionThreads> threads_;
    const std::shared_ptr<LineWriter> lines_;

    // The rest belongs to the listener's thread.
    std::deque<Waiting> waitingForRoom_;
    std::chrono::steady_clock::time_point lastPeerLook_;  // at the clients waiting for room
    bool acceptPaused_ = false;
    std::chrono::steady_clock::time_point pausedAt_;
    std::size_t sessionsWhenPaused_ = 0;
    std::chrono::steady_clock::time_point lastRefusalLog_;
    std::size_t refusalsNotLogged_ = 0;
};

}  // namespace impl

class Listener : public QXBase {
  public:
    Listener(exception::ExceptionCarrier& carrier,
             std::shared_ptr<const ClientInterfaceFactory> interfaces,
             std::size_t sessionLimit = maxSessions,
             std::chrono::milliseconds roomWait = impl::ListenerImpl::kRoomWait);
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }

    int getBindMode();
    std::uint16_t getPort();
    void setBindMode(int bindMode);
    void setPort(int port);
    std::shared_ptr<impl::ListenerImpl> getImpl() const;
};

}  // namespace trlab
