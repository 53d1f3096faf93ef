// The server root: the top of the tree of worker threads. Its constructor builds the server's
// own node tree, the TCP listener (with the threads of the client sessions and the client
// interfaces they speak), the housekeeping thread, the dispatcher, the discovery responder and
// the USB device group. Its thread scans for devices once a second (starting a device object for
// each new one), carries out debug requests written to the server's nodes and passes failures of
// the other workers on: a device error is reported and survived, any other failure ends the
// server root's thread and so the run.
//
// Ownership: the entry thread owns the Server facade (and publishes it as
//   globalServer); the facade owns ServerImpl, which owns its children and device groups.
// Thread-safety: setOpen, scanDeviceGroups and the getters may be called from any thread while
//   the server root exists; configure runs before the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/loop/device_group.h"
#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"
#include "server/listener/listener.h"
#include "server/program/server_parts.h"
#include "tree/server_root_services.h"

namespace trlab {

class DiscoveryResponder;
class Dispatcher;
class Housekeeping;

namespace impl {

class ServerImpl : public QXBaseImpl, public ServerRootServices {
  public:
    // What tests replace: how the parts from other subsystems are made, and the server's
    // pause between steps.
    struct Options {
        std::function<ServerNodePart(exception::ExceptionCarrier&, std::shared_ptr<ServerNodeHost>)>
            makeServerNode = makeServerNodePart;
        std::function<std::shared_ptr<DeviceGroup>(exception::ExceptionCarrier&,
                                                   std::weak_ptr<DiscoveryResponder>)>
            makeDeviceGroup = makeUsbDeviceGroup;
        int stepSleepMs = 1000;
        // Client sessions at once at most (the program derives it from its open-file limit).
        std::size_t sessionLimit = maxSessions;
    };

    ServerImpl(exception::ExceptionCarrier& serverCarrier,
               exception::ExceptionCarrier& workerCarrier, Options options);
    ~ServerImpl() override;

    void pre() override;
    void run() override;

    void configure(std::uint16_t port, bool progAlways, int open);
    void setOpen(int open);
    // The information texts by number: 0 the release, 1 the revision, 2 the version line,
    // 3 the copyright (server/server_version.h); another number raises "Illegal string id.".
    std::string getInfoString(int id);

    // ServerRootServices. A scan that fails (the device enumeration cannot run, a device
    // cannot be opened) is logged and tried again by the next scan; it never ends the
    // server. Devices found before the failure are started.
    void scanDeviceGroups() override;
    // A full TREES FIFO drops the event with an overflow warning; it never reaches the
    // device thread that reported the change.
    void pushDeviceMessage(const std::shared_ptr<TreeNode>& deviceNode, char kind) override;

    const std::shared_ptr<Listener>& listener() const { return listener_; }
    const std::shared_ptr<DiscoveryResponder>& discoveryResponder() const { return discovery_; }

  private:
    std::shared_ptr<DeviceGroup> deviceGroup_;
    std::vector<std::shared_ptr<DeviceGroup>> deviceGroups_;
    std::shared_ptr<Dispatcher> dispatcher_;
    std::shared_ptr<DiscoveryResponder> discovery_;
    exception::ExceptionCarrier& workerCarrier_;
    ServerNodePart serverTree_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<Housekeeping> housekeeping_;
    int stepSleepMs_;
};

}  // namespace impl

class Server : public QXBase {
  public:
    Server(exception::ExceptionCarrier& serverCarrier, exception::ExceptionCarrier& workerCarrier,
           impl::ServerImpl::Options options = {});
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }

    std::shared_ptr<impl::ServerImpl> getImpl() const;
    // The version line (ServerVersionLine).
    std::string getVersionString();
    void configure(std::uint16_t port, bool progAlways, int open);
};

// The running program's server root; set by the entry thread while the server root exists.
extern std::shared_ptr<Server> globalServer;

// The worker of globalServer; null while none is published.
std::shared_ptr<impl::ServerImpl> getServerImpl();

}  // namespace trlab
