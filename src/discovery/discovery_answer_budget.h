#pragma once
// How many discovery answers go out, to whom, and in which order. An answer is several times
// the size of the request (and grows with every attached device), and a UDP sender's address
// is easily forged, so answers are rationed twice: each sender address has a few requests a
// second admitted, so that one flooding sender, or one forged address, can neither take the
// whole budget nor draw much traffic; and the responder as a whole sends about 20 answers a
// second (with a short burst). Admitted requests beyond that wait in a short queue. Datagrams
// that get no answer anyway (malformed, not a request) never reach the budget.
//
// The queue is not served in arrival order: a flood of well-formed requests from many
// (forged) addresses would otherwise fill it and crowd out a real client that asks once. The
// answer goes first to the sender answered longest ago (one never answered, or forgotten,
// before all others), and among equals to the one that asked longest ago before this request
// (one never heard from first), then in arrival order. Flooding addresses, once heard, so
// stand behind a new requester, and a sender answered once stands behind those still waiting
// for their first answer. When the queue is full, a request that ranks behind every waiting
// one is dropped; one that ranks before the last takes its place. A request that waited
// longer than a client waits for it is dropped unanswered.
//
// What is remembered per sender (its share, when it was last heard from and last answered)
// is held for a while after it was last heard from, and for at most a fixed number of
// senders: beyond that the one heard from longest ago is forgotten.
//
// Ownership: owned by the responder's worker; holds the waiting answers' texts. Time comes
//   from the caller (steady nanoseconds), so tests drive it by hand.
// Thread-safety: none; used on the responder's thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace trlab {

struct DiscoveryAnswerLimits {
    // Every answer of the responder costs one token; one comes back every `interval`.
    std::int64_t interval = 50'000'000;  // ns: 20 answers a second
    unsigned burst = 10;
    // The same for the requests admitted from each sender address (its port does not count).
    std::int64_t senderInterval = 500'000'000;  // ns: 2 requests a second
    unsigned senderBurst = 4;
    // Senders remembered at most, and for how long after they were last heard from.
    std::size_t maxSenders = 4096;
    std::int64_t senderMemory = 120'000'000'000;  // ns
    // Admitted requests that wait for the responder's rate at most, and for how long.
    std::size_t waitingAnswers = 32;
    std::int64_t maxWait = 1'500'000'000;  // ns
};

// One answer that waits for its turn.
struct DiscoveryWaitingAnswer {
    std::string sender;  // the requester's address
    std::uint16_t port = 0;
    std::string text;
    bool filtered = false;  // the request named one of our devices
};

class DiscoveryAnswerBudget {
  public:
    explicit DiscoveryAnswerBudget(DiscoveryAnswerLimits limits = {}) : limits_(limits) {}

    // Notes a request of `sender` at `now` that would be answered. True, and the request
    // counted against the sender's share, when it may be queued: the sender has share left
    // and the queue has room for it (or it ranks before the last waiting request). False
    // leaves the share untouched; the sender counts as heard from either way.
    bool admit(const std::string& sender, std::int64_t now);
    // Queues the answer to the request admitted last for `answer.sender`.
    void queue(DiscoveryWaitingAnswer answer, std::int64_t now);
    // The answer to send at `now`, when the responder's rate allows one and one waits; it is
    // counted, and its sender noted as answered.
    std::optional<DiscoveryWaitingAnswer> next(std::int64_t now);

    // Senders remembered, and answers waiting.
    std::size_t rememberedSenders() const { return senders_.size(); }
    std::size_t waiting() const { return waiting_.size(); }

  private:
    struct Sender {
        std::string address;
        std::int64_t shareFullAt = 0;   // when its share is full again
        std::int64_t lastHeard = 0;     // its latest request
        std::int64_t heardBefore = 0;   // the request before that one
        std::int64_t lastAnswered = 0;  // its latest answer
    };
    // The order of a waiting answer: lower goes first.
    struct Rank {
        std::int64_t lastAnswered;
        std::int64_t heardBefore;
        std::uint64_t arrival;
        auto operator<=>(const Rank&) const = default;
    };
    struct Waiting {
        DiscoveryWaitingAnswer answer;
        std::int64_t heardBefore;
        std::int64_t queuedAt;
        std::uint64_t arrival;
    };
    using SenderList = std::list<Sender>;  // most recently heard from first

    Sender& hear(const std::string& address, std::int64_t now);
    void forgetSilent(std::int64_t now);
    void dropStale(std::int64_t now);
    std::int64_t lastAnswered(const std::string& address) const;
    Rank rank(const Waiting& waiting) const;
    std::deque<Waiting>::iterator last();

    DiscoveryAnswerLimits limits_;
    std::int64_t fullAt_ = 0;  // when the responder's bucket is full again
    SenderList senders_;
    std::unordered_map<std::string, SenderList::iterator> byAddress_;
    std::deque<Waiting> waiting_;  // in arrival order
    std::uint64_t arrivals_ = 0;
};

}  // namespace trlab
