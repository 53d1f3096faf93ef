/*
 * Builds the protocol side of a session for the requested interface type: a shared protocol object
 * bound to the session, and the callbacks that go with it. The start-up call of each protocol runs
 * before the result is returned, so a nonzero code leaves as a QXException and the caller gets no
 * interface.
 */
#include <memory>

#include "foundations/qx_exception.h"
#include "server/ascii_interface.h"
#include "server/binary_interface.h"
#include "server/client_interface.h"
#include "server/server.h"
#include "server/server_node_access.h"
#include "server/session.h"

namespace trlab {

namespace {

// The client's address, read from the session's socket (unknown, and so not local, when the
// session is not a socket session).
ClientPeer peerOf(SessionActionsInterface& session) {
    // The pointer form of the cast gives null for another kind of session instead of throwing,
    // which leads to the fallback.
    if (auto* socketSession = dynamic_cast<impl::SessionImpl*>(&session)) {
        return ClientPeerOfSocket(socketSession->socketValue());
    }
    return ClientPeer{"unknown", false};
}

}  // namespace

ClientInterface ClientInterfaceCreate(int type, SessionActionsInterface& session) {
    ClientInterface made;
    if (type == kInterfaceAscii) {
        const auto server = getServerImpl();
        AsciiServerTexts texts{server->getInfoString(2), server->getInfoString(3)};
        auto object = std::make_shared<IFaceDataAscii>(session, std::move(texts), peerOf(session));
        made.input = InputAsciiMessage;
        made.exit = exitIFaceAscii;
        made.object = object;
        if (const int r = initIFaceAscii(*object); r != 0) {
            QX_THROW(QXException(r));
        }
        return made;
    }
    // Both binary types get the same object and callback; nothing set here tells them apart. No
    // exit callback is assigned, unlike for ASCII.
    if (type == kInterfaceBinary || type == kInterfaceBinaryThrottled) {
        auto object = std::make_shared<IFaceDataBinary>(
            session,
            BinaryServerVersion{kServerRelease, static_cast<std::uint16_t>(kServerRevision)},
            peerOf(session));
        made.input = InputBinaryMessage;
        made.object = object;
        if (const int r = sendBinaryHello(*object); r != 0) {
            QX_THROW(QXException(r));
        }
        return made;
    }
    QX_THROW(QXException());
}

}  // namespace trlab
