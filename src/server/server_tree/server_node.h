// The server's own node tree, rooted at QX: version texts and revisions, the listener's port
// and open mode, the debug level (which also carries diagnostic requests to the server root),
// a clock base, and the TREES stream of device add, change and remove events. Like a device,
// it is a dispatcher tree: gets and sets arrive as command messages in its input FIFO and
// ServerNodeImpl answers with value records in its output FIFO. It reads and changes the server
// through the host it is given.
//
// Ownership: the server root owns the ServerNode facade as a child; the facade owns the worker;
//   the worker owns its FIFOs and its host, and shares its dispatcher tree with the dispatch
//   services.
// Lifetime: the tree exists from start() (or pre(), when a test drives the worker by hand)
//   until the worker is destroyed, which removes it from the dispatch services.
// Thread-safety: run() works on the worker's thread; pushDeviceMessage may be called from any
//   thread (it takes commandLock() shared, then the worker's own lock); takeDebugTrigger from
//   any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"
#include "foundations/qx_fifo.h"
#include "platform/doorbell.h"
#include "tree/answer_room.h"
#include "tree/commands_handled.h"
#include "tree/dispatcher_tree.h"
#include "tree/tree_node.h"

namespace trlab {

// What the server's tree reads and changes of the server; called on the tree's thread.
class ServerNodeHost {
  public:
    virtual ~ServerNodeHost() = default;
    virtual std::string release() = 0;
    virtual std::string copyright() = 0;
    virtual std::uint16_t listenerPort() = 0;
    virtual void setListenerPort(int port) = 0;
    // 1 when the listener accepts connections from any address, else 0.
    virtual int listenerBindMode() = 0;
    // Sets the listener's mode and the discovery responder's open flag.
    virtual void setOpen(int open) = 0;
};

// The program-wide debug level the LEVEL node shows (3 when the program starts).
int ServerNodeDebugLevel();

inline constexpr std::int64_t kServerNodeFirmwareRevision = 38043;
inline constexpr const char* kServerNodeDataServer = "veRodoveKT5";
inline constexpr double kServerNodeClockBase = 10.0;

namespace impl {

class ServerNodeImpl : public QXBaseImpl {
  public:
    ServerNodeImpl(exception::ExceptionCarrier& carrier, std::shared_ptr<ServerNodeHost> host);
    ~ServerNodeImpl() override;

    // Builds the QX tree and registers its endpoints on the calling thread, then starts the
    // worker's thread: once start() returns, every client can find /qx.
    void start() override;
    // Builds the QX tree unless start() already did.
    void pre() override;
    // Serves one command; when none waits, blocks until one is committed (the tree's input
    // doorbell) or the worker is stopped.
    void run() override;

    // Serves the oldest command of the input FIFO; false when there was none, or when the
    // output FIFO has no room for an answer (the command then stays queued). The commands
    // served are told handled behind their answers (tree/commands_handled.h) once the input
    // FIFO is empty, and at least every kHandledReportEvery commands.
    bool serveOne();
    static constexpr std::uint32_t kHandledReportEvery = 64;

    // Queues a device event (kind 0 removed, 1 added, 2 changed) on TREES. Throws QXException
    // "Invalid node." for a null node and QXOverflowException when the output FIFO is full.
    void pushDeviceMessage(const std::shared_ptr<TreeNode>& deviceNode, char kind);
    // True, and the trigger cleared, when the pending debug trigger equals code.
    bool takeDebugTrigger(int code);

    const DispatcherTreePtr& tree() const { return tree_; }
    std::int32_t treesEPId() const { return epTrees_; }

  private:
    void buildTree();
    void handleGet(std::uint16_t tagA, std::uint16_t tagB, std::int32_t epId);
    void handleSet(std::uint16_t tagA, std::uint16_t tagB, std::int32_t epId, std::int64_t value);
    void answerInteger(std::uint16_t tagA, std::uint16_t tagB, std::int32_t epId,
                       std::uint16_t flag, std::int64_t value);
    void answerDouble(std::uint16_t tagA, std::uint16_t tagB, std::int32_t epId, double value);
    void answerBytes(std::uint16_t tagA, std::uint16_t tagB, std::int32_t epId,
                     const std::string& bytes);
    // Writes the handled records of the commands served since the last report.
    void reportHandled();

    std::mutex lock_;  // orders every write into the output FIFO
    DispatcherTreePtr tree_;
    std::int32_t epTrees_ = -1;
    std::int32_t epVersion_ = -1;
    std::int32_t epRevision_ = -1;
    std::int32_t epFwRevision_ = -1;
    std::int32_t epCopyright_ = -1;
    std::int32_t epDataServer_ = -1;
    std::int32_t epPort_ = -1;
    std::int32_t epOpen_ = -1;
    std::int32_t epClockBase_ = -1;
    std::int32_t epLevel_ = -1;
    std::atomic<std::int32_t> debugTrigger_{0};
    std::shared_ptr<BufferFifoBase> outputFifo_;
    std::shared_ptr<QXFifo> inputFifo_;
    std::shared_ptr<ServerNodeHost> host_;
    AnswerRoom answerRoom_;
    std::shared_ptr<Doorbell> answerRoomBell_;  // rung by answerRoom_'s dispatcher bell
    // The worker thread's: commands served and not yet told handled.
    CommandsHandledTally handled_;
    std::uint32_t unreported_ = 0;
};

}  // namespace impl

class ServerNode : public QXBase {
  public:
    ServerNode(exception::ExceptionCarrier& carrier, std::shared_ptr<ServerNodeHost> host);
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }

    void pushDeviceMessage(const std::shared_ptr<TreeNode>& deviceNode, char kind);
    bool takeDebugTrigger(int code);
    std::shared_ptr<impl::ServerNodeImpl> getImpl() const;
};

}  // namespace trlab
