// Sessions joining and leaving the dispatch layer, and subscriptions of a session to every
// endpoint in the subtrees of a node set.
//
// A subscription finds its endpoints under commandLock() shared and lets it go before it asks
// for treesLock(): the dispatcher holds that lock for whole passes, and a session waiting for
// it with the command lock held would hold up an instrument's bring-up (it needs the command
// lock exclusively) and, behind the bring-up, every other client's request. It then takes
// treesLock() for a few hundred endpoints at a time, each time with a deadline (6 s), so that
// the dispatcher, queued behind it, waits for no whole instrument's worth. An endpoint that
// has gone in between (its instrument left or was brought up again) is passed over.
//
// Thread-safety: all functions are thread-safe. Callers of DispatcherSubscribe and
//   DispatcherSubscribeNode hold neither commandLock() nor treesLock().
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundations/qx_result.h"
#include "tree/dispatcher_tree.h"
#include "tree/node_set.h"
#include "tree/subscriber.h"

namespace trlab {

// Appends the record to the subscriber list; called when a session is created.
QXResult_enum DispatcherAddSubscriber(Subscriber* subscriber);
// Takes the record off every endpoint and the subscriber list; called when a session closes.
// Holds treesLock() while it visits the endpoints the record is subscribed to.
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
// part of its tree. Returns 0, or QX_ERROR_TIMEOUT (0x800F, logged) when treesLock() could
// not be had in time; the endpoints handled before stay as they are then. The caller holds
// no dispatch lock; the endpoints are let go of by the caller, after the lock (one whose
// instrument has left goes with its stream buffer).
QXResult_enum DispatcherSubscribeEndpoints(Subscriber* subscriber,
                                           const std::vector<EndpointPtr>& endpoints,
                                           std::int32_t flag);

// Both of the above for a set resolved earlier: takes commandLock() shared to find the
// endpoints and lets it go before it waits for treesLock().
QXResult_enum DispatcherSubscribe(Subscriber* subscriber, const NodeSet& set, std::int32_t flag);
// The same for the subtree of one node.
QXResult_enum DispatcherSubscribeNode(const std::shared_ptr<TreeNode>& node, Subscriber* subscriber,
                                      std::int32_t flag);

}  // namespace trlab
