#pragma once
// How many discovery answers go out, and to whom. An answer is several times the size of
// the request (and grows with every attached device), and a UDP sender's address is easily
// forged, so answers are rationed twice: each sender address has a few requests a second
// admitted, so that one flooding sender, or one forged address, can neither take the whole
// budget nor draw much traffic; and the responder as a whole sends about 20 answers a second
// (with a short burst), so that admitted requests beyond that wait their turn. Datagrams
// that get no answer anyway (malformed, not a request) never reach the budget.
//
// Each budget is a token bucket kept as the time at which it is full again: a sender whose
// bucket is full again is forgotten, so only senders admitted within the last seconds are
// held, and never more than a cap.
//
// Ownership: owned by the responder's worker. Time comes from the caller (steady
//   nanoseconds), so tests drive it by hand.
// Thread-safety: none; used on the responder's thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace trlab {

struct DiscoveryAnswerLimits {
    // Every answer of the responder costs one token; one comes back every `interval`.
    std::int64_t interval = 50'000'000;  // ns: 20 answers a second
    unsigned burst = 10;
    // The same for the requests admitted from each sender address (its port does not count).
    std::int64_t senderInterval = 500'000'000;  // ns: 2 requests a second
    unsigned senderBurst = 4;
    // Senders held at most; a new sender beyond it is not admitted until some are forgotten.
    std::size_t maxSenders = 1024;
};

class DiscoveryAnswerBudget {
  public:
    explicit DiscoveryAnswerBudget(DiscoveryAnswerLimits limits = {}) : limits_(limits) {}

    // True, and the request counted against the sender's budget, when one more request of
    // `sender` may be answered (now or later); false leaves the budget untouched.
    bool admit(const std::string& sender, std::int64_t now);
    // True when the responder may send an answer at `now`.
    bool canAnswer(std::int64_t now) const;
    // True, and the answer counted, when the responder may send one at `now`.
    bool takeAnswer(std::int64_t now);

    // Senders whose budget is not full again yet.
    std::size_t heldSenders() const { return senders_.size(); }

  private:
    void forgetRefilled(std::int64_t now);

    DiscoveryAnswerLimits limits_;
    std::int64_t fullAt_ = 0;                      // when the responder's bucket is full again
    std::map<std::string, std::int64_t> senders_;  // sender address -> when full again
};

}  // namespace trlab
