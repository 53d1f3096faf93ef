// The client interfaces this server speaks (ASCII, binary, binary with burst throttling), made
// with the server's texts: the one place that knows every language. The program gives it to
// the listener, which gives it to every session.
//
// Ownership: shared by the listener and the sessions. Thread-safety: immutable; any thread.
#pragma once

#include <memory>

#include "server/session/client_interface.h"

namespace trlab {

std::shared_ptr<const ClientInterfaceFactory> MakeClientInterfaceFactory();

}  // namespace trlab
