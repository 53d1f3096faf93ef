#include "foundations/qx_exception.h"
#include "server/ascii/ascii_interface.h"
#include "server/binary/binary_interface.h"
#include "server/session/client_interface.h"
#include "server/program/server.h"
#include "server/server_tree/server_node_access.h"

namespace trlab {

ClientInterface ClientInterfaceCreate(int type, SessionActionsInterface& session, int clientSocket,
                                      bool greeted) {
    const auto server = getServerImpl();
    ClientInterface made;
    int result = 0;
    switch (type) {
        case kInterfaceAscii: {
            auto object = std::make_shared<IFaceDataAscii>(
                session, AsciiServerTexts{server->getInfoString(2), server->getInfoString(3)},
                ClientPeerOfSocket(clientSocket));
            made.object = object;
            made.input = InputAsciiMessage;
            made.exit = exitIFaceAscii;
            result = greeted ? 0 : initIFaceAscii(*object);
            break;
        }
        case kInterfaceBinary:
        case kInterfaceBinaryThrottled: {
            auto object = std::make_shared<IFaceDataBinary>(
                session,
                BinaryServerVersion{server->getInfoString(0),
                                    static_cast<std::uint16_t>(kServerRevision)},
                ClientPeerOfSocket(clientSocket));
            made.object = object;
            made.input = InputBinaryMessage;
            result = sendBinaryHello(*object);
            break;
        }
        default:
            QX_THROW(QXException());
    }
    if (result != 0) {
        QX_THROW(QXException(result));
    }
    return made;
}

std::string ClientGreeting() {
    const auto server = getServerImpl();
    return server
               ? AsciiGreeting(AsciiServerTexts{server->getInfoString(2), server->getInfoString(3)})
               : std::string();
}

}  // namespace trlab
