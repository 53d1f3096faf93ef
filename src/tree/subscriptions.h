// Sessions joining and leaving the dispatch layer, and subscriptions of a session to every
// endpoint in the subtrees of a node set.
//
// Thread-safety: all functions are thread-safe. Callers of DispatcherSubscribe and
//   DispatcherSubscribeNode hold commandLock() shared for the whole command; treesLock() is
//   taken per endpoint with a deadline (6 s), so a pass of the dispatcher that waits on a
//   slow session delays subscriptions at most that long.
#pragma once

#include <cstdint>
#include <memory>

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

// flag 1 subscribes, 0 unsubscribes the session to every endpoint in the subtrees of the
// set's nodes. Returns 0, or QX_ERROR_TIMEOUT (0x800F) when treesLock() could not be had in
// time; endpoints handled before stay as they are then.
QXResult_enum DispatcherSubscribe(Subscriber* subscriber, const NodeSet& set, std::int32_t flag);
QXResult_enum DispatcherSubscribeNode(const std::shared_ptr<TreeNode>& node, Subscriber* subscriber,
                                      std::int32_t flag);

}  // namespace trlab
