#include <cstring>
#include <string>

#include "foundations/qx_exception.h"
#include "server/client_interface.h"
#include "server/server.h"
#include "server/session_write_queue.h"

namespace trlab {

namespace {

// Until the ASCII language is part of the build, a session greets its client and ends on
// "exit"; everything else is ignored.
class GreetingOnlyInterface : public IFaceDataBase {
  public:
    using IFaceDataBase::IFaceDataBase;
    std::string line;
};

int greetingOnlyInput(const char* data, std::uint32_t length, IFaceDataBase& object) {
    auto& self = static_cast<GreetingOnlyInterface&>(object);
    self.line.append(data, length);
    if (self.line.find("exit") != std::string::npos) {
        self.stop();
    }
    if (self.line.size() > 16) {
        self.line.erase(0, self.line.size() - 16);
    }
    return 0;
}

}  // namespace

ClientInterface ClientInterfaceCreate(int type, SessionActionsInterface& session) {
    if (type != kInterfaceAscii) {
        QX_THROW(QXException());
    }
    ClientInterface made;
    made.object = std::make_shared<GreetingOnlyInterface>(session);
    made.input = greetingOnlyInput;
    const auto server = getServerImpl();
    const std::string greeting =
        server->getInfoString(2) + ", " + server->getInfoString(3) + "\r\n";
    made.object->write(reinterpret_cast<const std::uint8_t*>(greeting.data()),
                       static_cast<std::uint32_t>(greeting.size()), kWriteText);
    return made;
}

}  // namespace trlab
