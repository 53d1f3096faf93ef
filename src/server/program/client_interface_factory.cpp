/*
 * Turns an interface type number into a client interface: an object tied to the session, plus the
 * plain functions that handle its input and, for ASCII, its exit. Texts, version and greeting are
 * built once in the constructor and only read afterwards, so one const factory can be shared.
 * make() also runs the language's opening step and throws when that reports a non-zero result, so
 * a caller never receives an interface whose opening failed.
 */
#include "server/program/client_interface_factory.h"

#include "foundations/qx_exception.h"
#include "server/ascii/ascii_interface.h"
#include "server/binary/binary_interface.h"
#include "server/server_tree/server_node_access.h"
#include "server/server_version.h"

namespace trlab {

namespace {

class ServerInterfaces final : public ClientInterfaceFactory {
  public:
    ServerInterfaces()
        : texts_{ServerVersionLine(), kServerCopyright},
          version_{kServerRelease, static_cast<std::uint16_t>(kServerRevision)},
          greeting_(AsciiGreeting(texts_)) {}

    ClientInterface make(int type, SessionActionsInterface& session, int clientSocket,
                         bool greeted) const override {
        ClientInterface made;
        int result = 0;
        switch (type) {
            case QX_INTERFACE_ASCII: {
                auto object = std::make_shared<IFaceDataAscii>(session, texts_,
                                                               ClientPeerOfSocket(clientSocket));
                made.object = object;
                made.input = InputAsciiMessage;
                made.exit = exitIFaceAscii;
                // A client that was already greeted must not be greeted twice, so the opening step
                // is skipped and counts as success.
                result = greeted ? 0 : initIFaceAscii(*object);
                break;
            }
            // Both binary types get the same object and input function; the type itself is not
            // passed on.
            case QX_INTERFACE_BINARY:
            case QX_INTERFACE_BINARY_THROTTLED: {
                auto object = std::make_shared<IFaceDataBinary>(session, version_,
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

    const std::string& greeting() const override { return greeting_; }

  private:
    // Must stay declared before greeting_: members are initialised in declaration order, and the
    // greeting is built from these texts.
    const AsciiServerTexts texts_;
    const BinaryServerVersion version_;
    const std::string greeting_;
};

}  // namespace

std::shared_ptr<const ClientInterfaceFactory> MakeClientInterfaceFactory() {
    return std::make_shared<const ServerInterfaces>();
}

}  // namespace trlab
