// Sessions joining and leaving the dispatch layer, and subscriptions of a session to every
// endpoint in the subtrees of a node set.
//
// The dispatcher owns the endpoints' subscriber lists: while its thread runs, a session posts
// its change (a subscription, an unsubscription, its leaving) and waits, holding no lock, until
// the dispatcher has applied it. The dispatcher applies posted changes at the start of its
// passes, under the trees lock it takes anyway, a few hundred endpoints per pass and a slice of
// each change in turn, so that a subscription to a whole instrument holds up neither a pass nor
// another client's change for long, and no session ever waits for the trees lock (which an
// instrument's bring-up then gets after the pass under way at most). While the dispatcher's
// thread does not run (before it starts, after it ends, in tests that run its passes by hand),
// the poster applies its change itself under treesLock(). A subscription finds its endpoints
// under commandLock() shared and lets it go before it posts; an endpoint that has gone in
// between (its instrument left or was brought up again) is passed over.
//
// What a client sees: once a subscription change returns, every record the dispatcher routes
// afterwards follows it; a change that failed (not applied in time) returns at its deadline and
// leaves nothing of it applied: what the dispatcher had applied of it is undone at the
// dispatcher's next pass, before any later change of the session (which waits for that) or its
// leaving. Once DispatcherRemoveSubscriber returns, nothing is written into the session any
// more.
//
// Thread-safety: all functions are thread-safe. Callers of DispatcherSubscribe,
//   DispatcherSubscribeNode, DispatcherSubscribeEndpoints and DispatcherRemoveSubscriber hold
//   neither commandLock() nor treesLock(), nor anything the dispatcher's pass takes (a
//   session's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundations/qx_result.h"
#include "tree/dispatcher_tree.h"
#include "tree/node_set.h"
#include "tree/subscriber.h"
#include "tree/subscription_change.h"

namespace trlab {

// Appends the record to the subscriber list; called when a session is created.
QXResult_enum DispatcherAddSubscriber(Subscriber* subscriber);
// Takes the record off every endpoint and the subscriber list; called when a session closes.
// Waits, without a limit, until the dispatcher has taken it off the endpoints; a record
// never subscribed to any waits for nothing but the list's lock.
QXResult_enum DispatcherRemoveSubscriber(Subscriber* subscriber);

// Adds (once) or removes the subscriber's entry at one endpoint, and notes it among the
// subscriber's endpoints (DispatchState::subscribedEndpoints); the caller holds treesLock().
QXResult_enum DispatcherEndpointAddSubscriber(const EndpointPtr& endpoint, Subscriber* subscriber);
QXResult_enum DispatcherEndpointRemoveSubscriber(const EndpointPtr& endpoint,
                                                 Subscriber* subscriber);

// The endpoints in the subtrees of the set's nodes, each once, in the order a walk of the
// subtrees meets them. The caller holds commandLock() shared.
std::vector<EndpointPtr> DispatcherSubscriptionEndpoints(const NodeSet& set);

// flag 1 subscribes, 0 unsubscribes the session to every endpoint in the list that is still
// part of its tree. Returns 0, or QX_ERROR_TIMEOUT (0x800F, logged) when the change was not
// applied whole within DispatchState::subscriptionTimeout (6 s): then none of it is. What the
// dispatcher applied before is undone at its next pass, before the session's next change; the
// call does not wait for that.
QXResult_enum DispatcherSubscribeEndpoints(Subscriber* subscriber,
                                           const std::vector<EndpointPtr>& endpoints,
                                           std::int32_t flag);

// Both of the above for a set resolved earlier: takes commandLock() shared to find the
// endpoints and lets it go before it posts the change.
QXResult_enum DispatcherSubscribe(Subscriber* subscriber, const NodeSet& set, std::int32_t flag);
// The same for the subtree of one node.
QXResult_enum DispatcherSubscribeNode(const std::shared_ptr<TreeNode>& node, Subscriber* subscriber,
                                      std::int32_t flag);

// The dispatcher's side. Its thread calls DispatcherTakeSubscriptionChanges as it starts and
// DispatcherStopTakingSubscriptionChanges as it ends (holding no lock; the changes still
// posted are applied there, later ones by their posters). Each pass, holding treesLock(),
// calls DispatcherApplySubscriptionChanges: it applies posted changes, a bounded number of
// endpoints in all (undoing those whose posters gave up after it had begun them), and moves
// those it is done with to `letGo`, to be let go of once the trees lock is; true while changes
// are left for later passes.
void DispatcherTakeSubscriptionChanges();
void DispatcherStopTakingSubscriptionChanges();
bool DispatcherApplySubscriptionChanges(std::vector<SubscriptionChangePtr>& letGo);
// Whether changes are posted and not yet applied (a pass that leaves them for later).
bool DispatcherSubscriptionChangesWaiting();

}  // namespace trlab
