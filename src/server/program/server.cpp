#include "server/program/server.h"

#include <chrono>
#include <thread>

#include "discovery/discovery_responder.h"
#include "foundations/exception_carrier.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "platform/doorbell.h"
#include "platform/socket_tcp.h"
#include "server/environment_number.h"
#include "server/program/client_interface_factory.h"
#include "server/program/error_report.h"
#include "server/program/housekeeping.h"
#include "server/server_tree/server_node.h"
#include "server/session/session_threads.h"
#include "server/server_version.h"
#include "tree/dispatcher.h"

namespace trlab {

std::shared_ptr<Server> globalServer;

std::shared_ptr<impl::ServerImpl> getServerImpl() {
    const std::shared_ptr<Server> root = globalServer;
    return root ? root->getImpl() : nullptr;
}

namespace {

constexpr std::uint16_t kDiscoveryPort = 8019;

// The discovery port: $VERODOVE_DISCOVERY_PORT when it is a whole number 1..65535 (tests
// give each server its own), else 8019. Any other value is ignored with a warning.
std::uint16_t discoveryPort() {
    const auto text = EnvironmentText("VERODOVE_DISCOVERY_PORT");
    if (!text) {
        return kDiscoveryPort;
    }
    if (const auto port = WholeNumberIn(*text, 1, 65535)) {
        return static_cast<std::uint16_t>(*port);
    }
    QX_LOG(logging::warning) << "Ignoring VERODOVE_DISCOVERY_PORT '" << *text
                             << "' (not a whole number 1..65535); discovery uses port "
                             << kDiscoveryPort << ".";
    return kDiscoveryPort;
}

// The listener's bind mode and the discovery responder's open flag, together.
void applyOpen(Listener& listener, DiscoveryResponder& discovery, int open) {
    listener.setBindMode(open);
    discovery.setOpen(open == 1);
}

// What the server's own node tree reads and changes of the server: the texts it shows, the
// listener's settings and the open flag. It holds the listener and the responder weakly
// (they are the root's), given once both are made and before any thread runs; until then,
// and once they are gone, it reads port 0 and mode 0 and changes nothing.
class ServerNodeRootHost final : public ServerNodeHost {
  public:
    void bind(std::weak_ptr<Listener> listener, std::weak_ptr<DiscoveryResponder> discovery) {
        listener_ = std::move(listener);
        discovery_ = std::move(discovery);
    }

    std::string release() override { return kServerRelease; }
    std::string copyright() override { return kServerCopyright; }
    std::uint16_t listenerPort() override {
        const auto listener = listener_.lock();
        return listener ? listener->getPort() : 0;
    }
    void setListenerPort(int port) override {
        if (const auto listener = listener_.lock()) {
            listener->setPort(port);
        }
    }
    int listenerBindMode() override {
        const auto listener = listener_.lock();
        return listener ? listener->getBindMode() : 0;
    }
    void setOpen(int open) override {
        const auto listener = listener_.lock();
        const auto discovery = discovery_.lock();
        if (listener && discovery) {
            applyOpen(*listener, *discovery, open);
        }
    }

  private:
    std::weak_ptr<Listener> listener_;
    std::weak_ptr<DiscoveryResponder> discovery_;
};

}  // namespace

namespace impl {

ServerImpl::ServerImpl(exception::ExceptionCarrier& serverCarrier,
                       exception::ExceptionCarrier& workerCarrier, Options options)
    : QXBaseImpl("Server", serverCarrier),
      workerCarrier_(workerCarrier),
      stepSleepMs_(options.stepSleepMs) {
    setDoorbell(std::make_shared<Doorbell>());
    QX_LOG(logging::status) << "Started " << ServerVersionLine();
    // Sockets need no start-up here; a client that goes away must not raise SIGPIPE.
    SocketIgnoreSigpipe();

    // Children start in this order. The server node tree registers /qx while it starts, so
    // it goes before the listener: a client accepted at once must already find /qx.
    const auto treeHost = std::make_shared<ServerNodeRootHost>();
    serverTree_ = options.makeServerNode(workerCarrier_, treeHost);
    if (serverTree_.facade) {
        addChild(serverTree_.facade);
    }
    listener_ = std::make_shared<Listener>(workerCarrier_, MakeClientInterfaceFactory(),
                                           options.sessionLimit);
    addChild(listener_);
    std::weak_ptr<Listener> sessionsOf = listener_;
    // The sessions and the threads kept for them: memory goes back when either falls.
    housekeeping_ = std::make_shared<Housekeeping>(workerCarrier_, [sessionsOf]() -> std::size_t {
        const auto listener = sessionsOf.lock();
        return listener ? listener->getImpl()->sessionCount() +
                              listener->getImpl()->sessionThreads()->getImpl()->threadCount()
                        : 0;
    });
    addChild(housekeeping_);
    dispatcher_ = std::make_shared<Dispatcher>(workerCarrier_);
    addChild(dispatcher_);
    discovery_ = std::make_shared<DiscoveryResponder>(workerCarrier_, discoveryPort(), "dataserver",
                                                      defaultServerPort, 1);
    addChild(discovery_);
    // The responder advertises the port the listener really listens on.
    std::weak_ptr<DiscoveryResponder> responder = discovery_;
    listener_->getImpl()->setPortObserver([responder](std::uint16_t port) {
        if (auto alive = responder.lock()) {
            alive->setTcpPort(port);
        }
    });
    treeHost->bind(listener_, discovery_);

    deviceGroup_ = options.makeDeviceGroup(workerCarrier_, discovery_);
    if (deviceGroup_) {
        deviceGroups_.push_back(deviceGroup_);
    }
}

ServerImpl::~ServerImpl() {
    workerCarrier_.close();
    listener_.reset();
    housekeeping_.reset();
    serverTree_ = ServerNodePart{};
    discovery_.reset();
    dispatcher_.reset();
    deviceGroups_.clear();
    deviceGroup_.reset();
}

std::string ServerImpl::getInfoString(int id) {
    switch (id) {
        case 0:
            return kServerRelease;
        case 1:
            return ServerRevisionText();
        case 2:
            return ServerVersionLine();
        case 3:
            return kServerCopyright;
        default:
            QX_THROW(QXException("Illegal string id."));
    }
}

void ServerImpl::configure(std::uint16_t port, bool progAlways, int open) {
    if (deviceGroup_) {
        deviceGroup_->setProgAlways(progAlways);
    }
    listener_->setPort(port);
    listener_->setBindMode(open);
    discovery_->setTcpPort(port);
    discovery_->setOpen(open == 1);
}

void ServerImpl::setOpen(int open) {
    applyOpen(*listener_, *discovery_, open);
}

void ServerImpl::scanDeviceGroups() {
    std::vector<std::shared_ptr<QXBase>> found;
    for (const auto& group : deviceGroups_) {
        try {
            group->scan(found);
        } catch (const std::exception&) {
            // The device list cannot be read right now (no descriptor left, a device that
            // cannot be opened): the next scan tries again. Summed: a client may ask for a
            // scan at any rate.
            ProcessLogSummary().note(LogSummaryKind::DeviceScanFailed, LogSummary::kNoSession, 1,
                                     "Device scan failed, tried again at the next scan: " +
                                         diagnosticReport(std::current_exception()));
        }
    }
    for (const auto& device : found) {
        try {
            device->start();
        } catch (const std::exception&) {
            // No thread for it: it counts as finished, is dropped and found again later (by
            // the next scan, one a client asks for too: summed).
            ProcessLogSummary().note(
                LogSummaryKind::DeviceScanFailed, LogSummary::kNoSession, 1,
                "Can't start a device object: " + diagnosticReport(std::current_exception()));
        }
    }
    if (!found.empty()) {
        addChildren(found);
    }
}

void ServerImpl::pushDeviceMessage(const std::shared_ptr<TreeNode>& deviceNode, char kind) {
    if (!serverTree_.pushDeviceMessage) {
        return;
    }
    try {
        serverTree_.pushDeviceMessage(deviceNode, kind);
    } catch (const QXOverflowException&) {
        // Like every other full FIFO: the event is dropped, the reporting thread goes on.
        QX_LOG(logging::warning) << "QX_WARNING_OVERFLOW in " << __PRETTY_FUNCTION__;
    }
}

void ServerImpl::pre() {
    setThreadPriority(PRIORITY_LOW);
    scanDeviceGroups();
}

void ServerImpl::run() {
    try {
        if (serverTree_.takeDebugTrigger) {
            if (serverTree_.takeDebugTrigger(-99)) {
                logClassDataTree();
            }
            serverTree_.takeDebugTrigger(-98);
            if (serverTree_.takeDebugTrigger(-97)) {
                setLoopStatistics(true);
            }
        }
        std::exception_ptr failure;
        if (workerCarrier_.takeException(failure)) {
            QX_LOG(logging::debug) << "Caught exception. Will rethrow.";
            std::rethrow_exception(failure);
        }
        // The step's pause, in one wait that a stop request ends (it rings the doorbell).
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(stepSleepMs_);
        for (;;) {
            const std::uint64_t mark = doorbell()->mark();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (!isRunning() || left.count() <= 0) {
                break;
            }
            doorbell()->wait(mark, left);
        }
        if (isRunning()) {
            scanDeviceGroups();
        }
    } catch (const QXDeviceException&) {
        LogErrorReport(diagnosticReport(std::current_exception()));
    }
}

}  // namespace impl

Server::Server(exception::ExceptionCarrier& serverCarrier,
               exception::ExceptionCarrier& workerCarrier, impl::ServerImpl::Options options)
    : QXBase(std::make_shared<impl::ServerImpl>(serverCarrier, workerCarrier, std::move(options))) {
    setServerRootServices(getImpl());
}

std::shared_ptr<impl::ServerImpl> Server::getImpl() const {
    return std::static_pointer_cast<impl::ServerImpl>(worker_);
}

std::string Server::getVersionString() {
    return ServerVersionLine();
}

void Server::configure(std::uint16_t port, bool progAlways, int open) {
    getImpl()->configure(port, progAlways, open);
}

}  // namespace trlab
