#include "server/program/server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "discovery/discovery_responder.h"
#include "foundations/exception_carrier.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "platform/doorbell.h"
#include "platform/socket_tcp.h"
#include "server/program/housekeeping.h"
#include "tree/dispatcher.h"

namespace trlab {

std::shared_ptr<Server> globalServer;

std::shared_ptr<impl::ServerImpl> getServerImpl() {
    return globalServer->getImpl();
}

namespace {

constexpr std::uint16_t kDiscoveryPort = 8019;
constexpr const char* kStars = "**********************************************";

// The discovery port: $VERODOVE_DISCOVERY_PORT when it is a whole number 1..65535 (tests
// give each server its own), else 8019. Any other value is ignored with a warning.
std::uint16_t discoveryPort() {
    const char* own = std::getenv("VERODOVE_DISCOVERY_PORT");
    if (own == nullptr || *own == '\0') {
        return kDiscoveryPort;
    }
    const std::string_view text(own);
    unsigned value = 0;
    const bool digitsOnly =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digitsOnly || error != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > 65535) {
        QX_LOG(logging::warning) << "Ignoring VERODOVE_DISCOVERY_PORT '" << text
                                 << "' (not a whole number 1..65535); discovery uses port "
                                 << kDiscoveryPort << ".";
        return kDiscoveryPort;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

namespace impl {

ServerImpl::ServerImpl(exception::ExceptionCarrier& serverCarrier,
                       exception::ExceptionCarrier& workerCarrier, Options options)
    : QXBaseImpl("Server", serverCarrier),
      workerCarrier_(workerCarrier),
      stepSleepMs_(options.stepSleepMs) {
    setDoorbell(std::make_shared<Doorbell>());
    QX_LOG(logging::status) << "Started " << getInfoString(2);
    // Sockets need no start-up here; a client that goes away must not raise SIGPIPE.
    SocketIgnoreSigpipe();

    // Children start in this order. The server node tree registers /qx while it starts, so
    // it goes before the listener: a client accepted at once must already find /qx.
    serverNode_ = options.makeServerNode(workerCarrier_);
    if (serverNode_.facade) {
        addChild(serverNode_.facade);
    }
    listener_ = std::make_shared<Listener>(workerCarrier_, options.sessionLimit);
    addChild(listener_);
    std::weak_ptr<Listener> sessionsOf = listener_;
    housekeeping_ = std::make_shared<Housekeeping>(workerCarrier_, [sessionsOf]() -> std::size_t {
        const auto listener = sessionsOf.lock();
        return listener ? listener->getImpl()->sessionCount() : 0;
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

    deviceGroup_ = options.makeDeviceGroup(workerCarrier_, discovery_);
    if (deviceGroup_) {
        deviceGroups_.push_back(deviceGroup_);
    }
}

ServerImpl::~ServerImpl() {
    workerCarrier_.close();
    listener_.reset();
    housekeeping_.reset();
    serverNode_ = ServerNodePart{};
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
            return "revision " + std::to_string(kServerRevision);
        case 2:
            return "veRodove V" + getInfoString(0) + " " + getInfoString(1) + "/Linux";
        case 3:
            return "Copyright (c) Tessaro Labs";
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
    listener_->setBindMode(open);
    discovery_->setOpen(open == 1);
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
    if (!serverNode_.pushDeviceMessage) {
        return;
    }
    try {
        serverNode_.pushDeviceMessage(deviceNode, kind);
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
        if (serverNode_.takeDebugTrigger) {
            if (serverNode_.takeDebugTrigger(-99)) {
                logClassDataTree();
            }
            serverNode_.takeDebugTrigger(-98);
            if (serverNode_.takeDebugTrigger(-97)) {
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
        QX_LOG(logging::error) << kStars;
        QX_LOG(logging::error) << "Error: " << diagnosticReport(std::current_exception());
        QX_LOG(logging::error) << kStars;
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
    return getImpl()->getInfoString(2);
}

void Server::configure(std::uint16_t port, bool progAlways, int open) {
    getImpl()->configure(port, progAlways, open);
}

}  // namespace trlab
