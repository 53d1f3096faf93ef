// The seam between a client session and the interfaces that speak to its client: what a
// session offers its interface objects (SessionActionsInterface), their base (IFaceDataBase),
// and the factory the program gives the sessions to make them (ClientInterfaceFactory).
//
// A session speaks one interface at a time (QXInterfaceType_enum: ASCII, binary, binary with
// burst throttling; none while it switches). It feeds the object the bytes of each receive
// through the input function and runs the exit step when it drops the object.
//
// Ownership: the session owns its interface object; the object refers back to its session,
//   which outlives it. The factory is shared by the listener and every session.
// Thread-safety: the object is used on its session's thread only; the session's operations
//   it forwards to may be called from any thread (write serialises itself); the factory is
//   immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/session/write_priority.h"
#include "tree/command_messages.h"
#include "tree/subscriber.h"

namespace trlab {

// What a session offers the interface objects that speak to its client.
class SessionActionsInterface {
  public:
    // The interface type now in use.
    virtual int getInterfaceType() = 0;
    // Requests a switch at the start of the session's next step: to `type` when
    // `unthrottled`, else to binary with burst throttling.
    virtual void setInterface(int type, bool unthrottled) = 0;
    // Asks the session to end after its current step.
    virtual void stop() = 0;
    // Ends the session at its client's word (the ASCII exit): it carries out and reads nothing
    // more of what its client sent, but sends its client the answers to every request carried
    // out so far, those its instruments and the server's own nodes give included, and then
    // closes the connection in order. On the session's thread.
    virtual void endAfterAnswers() { stop(); }
    // Queues bytes for the client (SessionWritePriority): important data waits for room (up
    // to 10 s), droppable data may be dropped when the client does not keep up.
    virtual void write(const std::uint8_t* data, std::uint32_t length, int priority) = 0;
    // Like write, but never waits: false when the FIFO has no room for the block right now
    // (nothing is written then, and the session is not judged for it). For a caller that
    // holds a lock other sessions need and must not make them wait on a slow client.
    virtual bool tryWrite(const std::uint8_t* data, std::uint32_t length, int priority) = 0;
    // The session's subscriber record (its id tags the commands it sends).
    virtual Subscriber* getSubscriber() = 0;
    // True once the session was asked to end, or its client ended it: requests still waiting in
    // what the client sent are not carried out (a flood of them would keep an ended session
    // busy for long; after an exit the client asked for nothing more).
    virtual bool stopping() { return false; }
    // True once the session found its client gone (stopping() looks now and then). What the
    // client sent is still carried out, in order, but only what has an effect (sets, a change
    // of the working node, a protocol switch, a rescan, exit): reads, listings and
    // subscriptions only make answers, which nobody can take any more, and are skipped.
    virtual bool clientGone() { return false; }
    // Sends what is queued for the client now, as far as the socket takes it without
    // waiting, while the interface carries out a long run of requests (one that waits for an
    // instrument included), so that the client gets its answers and its streams as they
    // come. On the session's thread, holding no lock.
    virtual void sendMeanwhile() {}
    // Asked before each request of the client, on the session's thread, holding no lock:
    // waits while the session may not carry out another one yet (its answers lie unread, or
    // the sessions' memory is used up: requests wait for room), sending what is queued
    // meanwhile; returns at once otherwise, and once the session ends or its client has gone.
    virtual void awaitRequestRoom() {}

  protected:
    ~SessionActionsInterface() = default;
};

// Base of the interface objects: forwards the session's operations to the session.
class IFaceDataBase : public SessionActionsInterface {
  public:
    explicit IFaceDataBase(SessionActionsInterface& session) : session_(session) {}
    IFaceDataBase(const IFaceDataBase&) = delete;
    IFaceDataBase& operator=(const IFaceDataBase&) = delete;

    int getInterfaceType() override { return session_.getInterfaceType(); }
    void setInterface(int type, bool unthrottled) override {
        session_.setInterface(type, unthrottled);
    }
    void stop() override { session_.stop(); }
    void endAfterAnswers() override { session_.endAfterAnswers(); }
    void write(const std::uint8_t* data, std::uint32_t length, int priority) override {
        session_.write(data, length, priority);
    }
    bool tryWrite(const std::uint8_t* data, std::uint32_t length, int priority) override {
        return session_.tryWrite(data, length, priority);
    }
    Subscriber* getSubscriber() override { return session_.getSubscriber(); }
    bool stopping() override { return session_.stopping(); }
    bool clientGone() override { return session_.clientGone(); }
    void sendMeanwhile() override { session_.sendMeanwhile(); }
    void awaitRequestRoom() override { session_.awaitRequestRoom(); }

    // How the interface's gets and sets meet a busy owner (a full input FIFO, or this
    // session's limit at it): they wait for room for as long as the owner takes commands, so
    // that what the client asked is never lost because the server is busy; the session reads
    // nothing more from its client meanwhile, but sends what is queued for it. A read waits
    // until the session ends or its client has gone (nobody could take its answer); a write
    // until the session ends: what a client set is applied even when it did not stay for
    // the answers. `resolved`: the endpoints of the request's nodes as it found them
    // (DispatcherResolveEndpoints); the copies not carried out are added to `refused`, for
    // the interface to tell its client.
    DispatcherSendWait requestWait(bool isRead,
                                   const std::vector<std::shared_ptr<Endpoint>>& resolved,
                                   std::vector<RefusedCommand>& refused) {
        DispatcherSendWait wait;
        if (isRead) {
            wait.giveUp = [this] { return stopping() || clientGone(); };
        } else {
            wait.giveUp = [this] { return stopping(); };
        }
        wait.meanwhile = [this] { sendMeanwhile(); };
        wait.resolved = &resolved;
        wait.refused = &refused;
        wait.unhandled = &getSubscriber()->commandsUnhandled;
        return wait;
    }

    // Whether a request has begun to arrive and is not complete; the session drops it
    // (dropUnfinishedRequest) when its bytes stop arriving. Interfaces whose unfinished
    // requests hold no memory of their own say no.
    virtual bool holdsUnfinishedRequest() { return false; }
    // Drops the unfinished request. True when what the client sends next could no longer be
    // told apart from the rest of it (a framed protocol out of step): the interface has then
    // written its error for the client, and the session sends it and ends.
    virtual bool dropUnfinishedRequest() { return false; }

    virtual ~IFaceDataBase() = default;

  private:
    SessionActionsInterface& session_;
};

// Hands received bytes to the interface (at most 65536 in one call, in order; the session may
// split one receive into several calls).
// Non-zero is an error that the session logs; the session goes on.
using IFaceInputFunction = int (*)(const char* data, std::uint32_t length, IFaceDataBase& object);
// An interface's exit step; non-zero makes the session raise QXException with that status.
using IFaceExitFunction = int (*)(IFaceDataBase& object);

// One selected interface as the session drives it.
struct ClientInterface {
    std::shared_ptr<IFaceDataBase> object;
    IFaceInputFunction input = nullptr;
    IFaceExitFunction exit = nullptr;  // none for the binary interface
};

// Makes the interfaces a session speaks; the program gives it (the one place that knows every
// language), the listener greets new clients with it.
class ClientInterfaceFactory {
  public:
    virtual ~ClientInterfaceFactory() = default;
    // Makes the interface of `type` (ASCII, binary, binary throttled) for the session whose
    // client is connected on `clientSocket` (the interfaces check who their peer is) and runs
    // its start step (the ASCII greeting, unless `greeted`: the client has had it already; the
    // binary hello). A non-zero start result throws QXException with that status; any other
    // type throws QXException.
    virtual ClientInterface make(int type, SessionActionsInterface& session, int clientSocket,
                                 bool greeted) const = 0;
    // The line that greets a new client in the ASCII language (what the ASCII start step
    // writes).
    virtual const std::string& greeting() const = 0;
};

}  // namespace trlab
