/*
 * Serves the commands sent to the QX tree, one per pass of the worker loop. buildTree() creates
 * the nodes and stores each endpoint's id in a member; serveOne() later compares a command's id
 * with those members to find what is meant. A get or set ends in one of the answer methods, which
 * write a value record into the output FIFO and wake the dispatcher. Answers, handled reports and
 * device events share that FIFO, so each write holds lock_. Commands are taken only while there is
 * room to answer, and they are reported as handled after their answers.
 */
#include "server/server_tree/server_node.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "foundations/buffer_fifo.h"
#include "foundations/constants.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "platform/doorbell.h"
#include "server/server_tree/server_tree_kinds.h"
#include "server/server_version.h"
#include "tree/command_messages.h"
#include "tree/dispatch_state.h"
#include "tree/value_record.h"

namespace trlab {

namespace {

// The capacity also feeds the answer limit below: 128 records less 8 for device events leaves 120,
// and the handled reports' share comes off that. Changing it moves the FIFO size and the limit
// together.
constexpr unsigned kServerNodeFifoRecords = 128;
using ServerNodeFifo = BufferFifo<kServerNodeFifoRecords, 65536>;

// Records of the output FIFO that answers leave free for device events on TREES, so that a
// flood of reads does not make a plugged or unplugged device's event overflow.
constexpr unsigned kDeviceEventReserve = 8;
// And those left for the reports of commands handled: one per requester a report tells of.
constexpr unsigned kHandledReserve = CommandsHandledTally::kRequesters;
// A request is taken only when its answer can be queued beside those reserves; a waiting
// thread goes on as soon as the dispatcher has taken one.
constexpr AnswerRoomRule kServerAnswerRoom{
    .backlogRecords = kServerNodeFifoRecords - kDeviceEventReserve - kHandledReserve,
    .keptBytes = 0,
    .keptRecords = 0,
    .bellRecords = kServerNodeFifoRecords - kDeviceEventReserve - kHandledReserve - 1,
};
// How long a request that waits for answer room waits before the thread looks again (a stop
// request, a ring the dispatcher missed).
constexpr std::chrono::milliseconds kAnswerRoomRecheck{20};

// One level for the whole process, shared by every ServerNodeImpl. It is atomic because the worker
// changes it while ServerNodeDebugLevel() may read it on another thread.
std::atomic<int> gDebugLevel{3};

// Fills in the node completely before linking it under its parent. With a null parent the node
// stays detached and the caller holds the only reference.
std::shared_ptr<TreeNode> makeNode(const std::shared_ptr<TreeNode>& parent, const char* name,
                                   std::int32_t order, NodeKind_enum kind, const char* shortText) {
    auto node = std::make_shared<TreeNode>();
    node->setName(name);
    node->setOrderIndex(order);
    node->setKind(kind);
    node->setProperty("short", shortText);
    if (parent) {
        TreeNode::addChild(parent, node);
    }
    return node;
}

// Both objects are static, so the returned reference stays valid for the rest of the program. The
// count of 2 must match the number of entries in the array.
const NodeOptionList& openOptions() {
    static const NodeOption options[] = {
        {"server only listens to localhost", 0, ""},
        {"server is open for connections from outside", 1, ""},
    };
    static const NodeOptionList list{2, options};
    return list;
}

// A double truncated toward zero into the 64-bit range (NaN gives 0).
std::int64_t truncateToInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // As a double this literal rounds up to 2^63, so the test catches 2^63 itself, which does not
    // fit. The next smaller double does fit, and the cast below is defined for it. Out-of-range
    // values are clamped because casting them would be undefined behaviour. In range, 2.9 gives 2
    // and -2.9 gives -2.
    if (value >= 9223372036854775807.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

// An answer that found the server's answer FIFO full is lost, as the request it answers:
// counted with the clients' failed requests.
void noteAnswerLost(std::uint16_t tagB, const char* text) {
    // A requester's tag doubles as its session number in the log summary; a command without a
    // requester is counted under no session.
    ProcessLogSummary().note(LogSummaryKind::RequestFailed,
                             tagB == kNoRequester ? LogSummary::kNoSession : tagB, 1, text);
}

}  // namespace

int ServerNodeDebugLevel() {
    return gDebugLevel.load();
}

namespace impl {

// Members are initialised in the order the class declares them, so outputFifo_ must stay declared
// before answerRoom_, which is built from it. The doorbell is set here because buildTree() copies
// it into the tree's input callback.
ServerNodeImpl::ServerNodeImpl(exception::ExceptionCarrier& carrier,
                               std::shared_ptr<ServerNodeHost> host)
    : QXBaseImpl("ServerNode", carrier),
      outputFifo_(std::make_shared<ServerNodeFifo>()),
      inputFifo_(std::make_shared<ServerNodeFifo>()),
      host_(std::move(host)),
      answerRoom_(outputFifo_, kServerAnswerRoom),
      answerRoomBell_(std::make_shared<Doorbell>()) {
    setDoorbell(std::make_shared<Doorbell>());
}

// tree_ is null when neither start() nor pre() ran, and then there is nothing to remove. A failed
// removal is logged and not passed on, because an exception leaving a destructor ends the program.
ServerNodeImpl::~ServerNodeImpl() {
    if (tree_) {
        try {
            DispatcherTreeRemover remover(tree_);
        } catch (const std::exception& e) {
            QX_LOG(logging::error)
                << "Severe error: removing the server's tree failed: " << e.what();
        }
    }
}

// The tree is built before the base class starts the thread, so a failure to build it throws to
// the caller of start() and no thread is running yet.
void ServerNodeImpl::start() {
    if (!tree_) {
        buildTree();
    }
    QXBaseImpl::start();
}

void ServerNodeImpl::pre() {
    // Normal, as the sessions: every /qx request a client sends waits for this thread, and at
    // low priority it waited hundreds of milliseconds for a core on a busy computer.
    setThreadPriority(PRIORITY_NORMAL);
    // Building again would replace tree_ and overwrite the endpoint ids that commands are matched
    // against.
    if (!tree_) {
        buildTree();
    }
}

// Creates the nodes and registers their endpoints. DispatcherTreeAddEndpoint() gets a pointer to
// the member that is to hold the id, so until this has run the ids are -1 and no command can be
// matched.
void ServerNodeImpl::buildTree() {
    DispatcherTreeCreator creator(0, outputFifo_, inputFifo_);
    tree_ = creator.getTree();
    // The callbacks hold the bells by shared pointer and not through this object, so the bells
    // stay alive as long as the tree holds the callbacks, even when the worker has gone.
    tree_->inputDoorbell = [bell = doorbell()] { bell->ring(); };
    tree_->outputDoorbell = answerRoom_.dispatcherBell([bell = answerRoomBell_] { bell->ring(); });
    auto qx = tree_->node;
    qx->setName("QX");
    qx->setOrderIndex(1);
    qx->setKind(kNodeKindServer);
    qx->setProperty("short",
                    "This node represents the instance of the veRodove your are connected to.");

    auto about = makeNode(qx, "ABOUT", 1, kNodeKindServerAbout,
                          "Node containing information about the server you are connected to.");
    auto config = makeNode(qx, "CONFIG", 2, kNodeKindServerConfig,
                           "Configuration data of the current instance of the server.");
    auto trees = makeNode(qx, "TREES", 3, kNodeKindServerTrees, "Messages on tree changes.");
    trees->setProperty("detailed",
                       "This node sends out a message every time a device is connected or "
                       "disconnected or its tree has changed.");
    trees->setProperty("stream", "tree change");
    auto debug = makeNode(qx, "DEBUG", 4, kNodeKindServerDebug,
                          "Nodes to control debugging and receive debug-information.");
    debug->setProperty("nolist", true);
    DispatcherTreeAddEndpoint(tree_, trees, 0, &epTrees_);

    // One row per read-only leaf under ABOUT; epId points to the member that receives the
    // endpoint's id.
    struct Leaf {
        const char* name;
        NodeKind_enum kind;
        const char* shortText;
        const char* read;
        std::int32_t* epId;
    };
    const Leaf aboutLeaves[] = {
        {"VERSION", kNodeKindServerVersion, "The version of this program.", "byte array",
         &epVersion_},
        {"REVISION", kNodeKindServerRevision, "The revision of this program.", "integer",
         &epRevision_},
        {"FWREVISION", kNodeKindServerFirmwareRevision, "The revision of the used firmware.",
         "integer", &epFwRevision_},
        {"COPYRIGHT", kNodeKindServerCopyright, "The copyright string of this program.",
         "byte array", &epCopyright_},
        {"DATASERVER", kNodeKindServerDataServer, "The name identifier of this data server.",
         "byte array", &epDataServer_},
    };
    // The order index follows the table, from 1 for VERSION to 5 for DATASERVER, so moving a row
    // changes the position of its node.
    std::int32_t order = 1;
    for (const Leaf& leaf : aboutLeaves) {
        auto node = makeNode(about, leaf.name, order++, leaf.kind, leaf.shortText);
        node->setProperty("read", leaf.read);
        DispatcherTreeAddEndpoint(tree_, node, 0, leaf.epId);
    }

    auto port = makeNode(config, "PORT", 1, kNodeKindServerPort,
                         "Configures the TCP/IP port on which the veRodove listens.");
    port->setProperty("read", "integer");
    port->setProperty("write", "integer");
    // handleSet() clamps to the same two limits with its own constants, so both places must change
    // together.
    port->setProperty("from", std::int64_t{1024});
    port->setProperty("to", std::int64_t{65535});
    port->setProperty("default", std::int64_t{8005});
    DispatcherTreeAddEndpoint(tree_, port, 0, &epPort_);
    auto open = makeNode(config, "OPEN", 2, kNodeKindServerOpen,
                         "Configures whether the veRodove should be open for connections from "
                         "outside the local host.");
    open->setProperty("read", "integer");
    open->setProperty("write", "integer");
    open->setProperty("unit", "Boolean");
    open->setProperty("default", std::int64_t{0});
    open->setProperty("values", openOptions());
    DispatcherTreeAddEndpoint(tree_, open, 0, &epOpen_);

    // The debug nodes are registered outside this class, which is why the id of LEVEL is read back
    // from the shared dispatch state. That read must follow this call.
    if (const QXResult_enum r = registerDebugNodes(tree_, debug); r != QX_SUCCESS) {
        QX_THROW(QXException(static_cast<int>(r)));
    }
    epLevel_ = dispatchState().debugLevelEPId;

    auto clock = makeNode(qx, "CLOCKBASE", 5, kNodeKindServerClockBase,
                          "Provides timebase value for the server nodes");
    clock->setProperty("read", "integer");
    DispatcherTreeAddEndpoint(tree_, clock, 0, &epClockBase_);
}

// One pass of the worker loop: serves a single command, or else waits for the reason that kept it
// from serving one.
void ServerNodeImpl::run() {
    // Taken before looking at the FIFOs: a message committed, or an answer taken by the
    // dispatcher, after it ends the wait.
    const std::uint64_t mark = doorbell()->mark();
    const std::uint64_t roomMark = answerRoomBell_->mark();
    if (serveOne()) {
        return;
    }
    // serveOne() returns false both for an empty input FIFO and for a full output side, and the
    // size tells which. With nothing queued the wait has no time limit; it ends with a new command
    // or a stop.
    if (inputFifo_->size() == 0) {
        waitForWork(mark, std::chrono::milliseconds(-1));
    } else if (mayBlock()) {
        // A request waits for room for its answer: the dispatcher is delivering earlier
        // answers. Those served meanwhile are told handled now, not after the wait.
        reportHandled();
        answerRoom_.waitForRoom();
        // The mark was taken before the room was checked, so a ring that came in between ends this
        // wait at once. Without a ring, the thread looks again after 20 ms.
        answerRoomBell_->wait(roomMark, kAnswerRoomRecheck);
    }
}

// Needs a built tree, since tree_ is dereferenced below. True means that a command was consumed,
// even a malformed or unknown one, so run() returns without waiting.
bool ServerNodeImpl::serveOne() {
    // A request is taken only when its answer can be queued: a flood of requests then waits
    // in the input FIFO, and its senders behind it, instead of losing answers.
    if (!answerRoom_.hasRoom()) {
        return false;
    }
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> message(inputFifo_.get(), 0);
    if (!message.isValid()) {
        return false;
    }
    // Tells the tree on each way out from here that an input record was taken. Both returns below
    // commit the message first, so its space is already free when the senders hear of it.
    struct RoomForSenders {
        DispatcherTree& tree;
        ~RoomForSenders() { tree.inputTaken(); }
    } roomForSenders{*tree_};
    NodeActionMessage action;
    // A malformed message returns before the tally, because no requester tag could be read from
    // it.
    if (NodeActionMessageParse(message.data(), message.length(), &action) != QX_SUCCESS) {
        message.commit();  // malformed: consumed without effect
        return true;
    }
    const auto epId = static_cast<std::int32_t>(action.epId);
    switch (action.kind) {
        case NODE_ACTION_GET_VALUE:
            handleGet(action.tagA, action.tagB, epId);
            break;
        case NODE_ACTION_SET_INTEGER:
            handleSet(action.tagA, action.tagB, epId, action.integerValue);
            break;
        case NODE_ACTION_SET_DOUBLE:
            // Doubles take the same path as integers: 8005.9 sent to PORT is handled as 8005, and
            // NaN becomes 0, which the port's range then raises to 1024.
            handleSet(action.tagA, action.tagB, epId, truncateToInt64(action.doubleValue));
            break;
        default:
            break;  // byte sets change nothing here
    }
    message.commit();
    // The command is noted after its answer was queued, so the report cannot overtake the answer.
    // When the tally cannot take this requester, it is written out first and the command noted
    // again; otherwise it would go unreported.
    if (!handled_.note(action.tagB)) {
        reportHandled();
        handled_.note(action.tagB);
    }
    // While more commands wait, reports are batched. If 150 commands from one requester are queued
    // and none has to wait for room, reports follow the 64th, the 128th and the 150th, which
    // empties the FIFO.
    if (++unreported_ >= kHandledReportEvery || inputFifo_->size() == 0) {
        reportHandled();
    }
    return true;
}

// Called from serveOne() and run(), both on the worker's thread, so the tally and the counter need
// no lock. lock_ is taken only for the FIFO, into which pushDeviceMessage() may be writing from
// another thread.
void ServerNodeImpl::reportHandled() {
    unreported_ = 0;
    if (handled_.empty()) {
        return;
    }
    // A report without room is lost: its session, should its client end it, waits the bound
    // for it and says so.
    std::lock_guard guard(lock_);
    handled_.write(*outputFifo_);
}

// Answers go to the requester alone, and values from the host are fetched anew for each get. An id
// without a branch here, which includes that of TREES, gets no value record: it is counted as a
// failed request, and serveOne() still reports it as handled.
void ServerNodeImpl::handleGet(std::uint16_t tagA, std::uint16_t tagB, std::int32_t epId) {
    if (epId == epVersion_) {
        answerBytes(tagA, tagB, epId, host_->release());
    } else if (epId == epRevision_) {
        answerInteger(tagA, tagB, epId, QX_REPLY_TO_REQUESTER, kServerRevision);
    } else if (epId == epFwRevision_) {
        answerInteger(tagA, tagB, epId, QX_REPLY_TO_REQUESTER, kServerNodeFirmwareRevision);
    } else if (epId == epCopyright_) {
        answerBytes(tagA, tagB, epId, host_->copyright());
    } else if (epId == epDataServer_) {
        answerBytes(tagA, tagB, epId, kServerNodeDataServer);
    } else if (epId == epPort_) {
        answerInteger(tagA, tagB, epId, QX_REPLY_TO_REQUESTER, host_->listenerPort());
    } else if (epId == epOpen_) {
        answerInteger(tagA, tagB, epId, QX_REPLY_TO_REQUESTER,
                      host_->listenerBindMode() == 1 ? 1 : 0);
    } else if (epId == epLevel_) {
        answerInteger(tagA, tagB, epId, QX_REPLY_TO_REQUESTER, gDebugLevel.load());
    } else if (epId == epClockBase_) {
        answerDouble(tagA, tagB, epId, kServerNodeClockBase);
    } else {
        ProcessLogSummary().note(LogSummaryKind::RequestFailed,
                                 tagB == kNoRequester ? LogSummary::kNoSession : tagB, 1,
                                 "NODE_ACTION_GET_VALUE: Unknown node.");
    }
}

// Each branch follows one pattern. A set that changes nothing is answered to the requester only,
// while a real change is applied and then sent to all subscribers. The host's value is read back
// after the change, so subscribers see what the listener reports and not what was asked for.
void ServerNodeImpl::handleSet(std::uint16_t tagA, std::uint16_t tagB, std::int32_t epId,
                               std::int64_t value) {
    if (epId == epPort_) {
        // Values out of range are moved to the nearest limit and not refused: 80 becomes 1024 and
        // 70000 becomes 65535. This also makes the narrowing to 16 bits below lossless.
        const std::int64_t port = std::clamp<std::int64_t>(value, 1024, 65535);
        if (static_cast<std::uint16_t>(port) == host_->listenerPort()) {
            answerInteger(tagA, tagB, epId, QX_REPLY_TO_REQUESTER, host_->listenerPort());
            return;
        }
        QX_LOG(logging::debug) << "Changing ListenerPort to " << port << ".";
        host_->setListenerPort(static_cast<int>(port));
        answerInteger(tagA, tagB, epId, QX_REPLY_TO_SUBSCRIBERS, host_->listenerPort());
    } else if (epId == epOpen_) {
        // Any value other than 0 means open, so 5 and -1 both count as 1.
        const int wanted = value != 0 ? 1 : 0;
        const int current = host_->listenerBindMode() == 1 ? 1 : 0;
        if (wanted == current) {
            answerInteger(tagA, tagB, epId, QX_REPLY_TO_REQUESTER, current);
            return;
        }
        QX_LOG(logging::debug) << (wanted ? "Changing Bindmode to any."
                                          : "Changing Bindmode to local.");
        host_->setOpen(wanted);
        answerInteger(tagA, tagB, epId, QX_REPLY_TO_SUBSCRIBERS,
                      host_->listenerBindMode() == 1 ? 1 : 0);
    } else if (epId == epLevel_) {
        // Stored before the level is looked at, so a write that leaves the level unchanged still
        // sets the trigger. Only the low 32 bits are kept, and a later write replaces a trigger
        // that nobody has taken yet.
        debugTrigger_.store(static_cast<std::int32_t>(static_cast<std::uint64_t>(value)));
        const int current = gDebugLevel.load();
        // A negative value keeps the current level and so acts only as a trigger; a value above 6
        // is cut to 6. Writing -7 changes no level, and writing 9 sets level 6.
        const int level = value < 0 ? current : static_cast<int>(std::min<std::int64_t>(value, 6));
        if (level == current) {
            answerInteger(tagA, tagB, epId, QX_REPLY_TO_REQUESTER, level);
            return;
        }
        QX_LOG(logging::debug) << "Changing debug level to " << level << ".";
        // Both are needed: gDebugLevel is what gets and ServerNodeDebugLevel() return, while
        // setLogLevel() passes the level on to the logger.
        gDebugLevel.store(level);
        logging::setLogLevel(level);
        answerInteger(tagA, tagB, epId, QX_REPLY_TO_SUBSCRIBERS, level);
    } else {
        ProcessLogSummary().note(LogSummaryKind::RequestFailed,
                                 tagB == kNoRequester ? LogSummary::kNoSession : tagB, 1,
                                 "Unknown node.");
    }
}

// Writes the value header followed by the value as 8 little-endian bytes. The caller's flag
// decides whether the record goes to the requester or to all subscribers, and both tags are copied
// from the command.
void ServerNodeImpl::answerInteger(std::uint16_t tagA, std::uint16_t tagB, std::int32_t epId,
                                   std::uint16_t flag, std::int64_t value) {
    {
        // Held from reserving the record to its commit, so that no other writer gets in between.
        // The block ends before the overflow is logged, which keeps logging outside the lock.
        std::lock_guard guard(lock_);
        QXFifo::DataAccessor<QXFifo::WriterPolicy> record(outputFifo_.get(),
                                                          kParamValueHeaderSize + 8);
        if (record.isValid()) {
            writeParamValueHeader(record.data(), {tagA, tagB, static_cast<std::uint32_t>(epId),
                                                  QX_VALUE_TYPE_INTEGER, flag});
            writeLE<std::int64_t>(record.data() + kParamValueHeaderSize, value);
            record.commit();
            // Woken after the commit, so that the dispatcher finds the record when it looks.
            DispatcherWake();
            return;
        }
    }
    QX_LOG(logging::debug) << "QX_WARNING_OVERFLOW in QXResult_enum "
                              "trlab::ReturnParamValueInteger(const std::shared_ptr<QXFifo>&, "
                              "uint16_t, uint16_t, uint32_t, uint16_t, int64_t)";
    noteAnswerLost(tagB, "Can't ReturnParamValueInteger.");
}

// Takes no flag because its one use is the get of CLOCKBASE, which is answered to the requester
// only.
void ServerNodeImpl::answerDouble(std::uint16_t tagA, std::uint16_t tagB, std::int32_t epId,
                                  double value) {
    {
        std::lock_guard guard(lock_);
        QXFifo::DataAccessor<QXFifo::WriterPolicy> record(outputFifo_.get(),
                                                          kParamValueHeaderSize + 8);
        if (record.isValid()) {
            writeParamValueHeader(record.data(), {tagA, tagB, static_cast<std::uint32_t>(epId),
                                                  QX_VALUE_TYPE_DOUBLE, QX_REPLY_TO_REQUESTER});
            writeLE<double>(record.data() + kParamValueHeaderSize, value);
            record.commit();
            DispatcherWake();
            return;
        }
    }
    QX_LOG(logging::debug) << "QX_WARNING_OVERFLOW in QXResult_enum "
                              "trlab::ReturnParamValueDouble(const std::shared_ptr<QXFifo>&, "
                              "uint16_t, uint16_t, uint32_t, uint16_t, double)";
    noteAnswerLost(tagB, "Can't ReturnParamValueInteger.");  // as for integers
}

// After the header come a 4-byte length and the bytes, without a terminating zero. The 11
// characters of the DATASERVER name therefore take 15 bytes behind the header.
void ServerNodeImpl::answerBytes(std::uint16_t tagA, std::uint16_t tagB, std::int32_t epId,
                                 const std::string& bytes) {
    const auto length = static_cast<std::uint32_t>(bytes.size());
    {
        std::lock_guard guard(lock_);
        QXFifo::DataAccessor<QXFifo::WriterPolicy> record(outputFifo_.get(),
                                                          kParamValueHeaderSize + 4 + length);
        if (record.isValid()) {
            writeParamValueHeader(record.data(), {tagA, tagB, static_cast<std::uint32_t>(epId),
                                                  QX_VALUE_TYPE_BYTE_ARRAY, QX_REPLY_TO_REQUESTER});
            writeLE<std::uint32_t>(record.data() + kParamValueHeaderSize, length);
            // An empty text is still answered, with length 0 and no bytes behind it.
            if (length > 0) {
                std::memcpy(record.data() + kParamValueHeaderSize + 4, bytes.data(), length);
            }
            record.commit();
            DispatcherWake();
            return;
        }
    }
    QX_LOG(logging::debug) << "QX_WARNING_OVERFLOW in QXResult_enum "
                              "trlab::ReturnParamValueByteArray(const std::shared_ptr<QXFifo>&, "
                              "uint16_t, uint16_t, uint32_t, uint16_t, const uint8_t*, "
                              "uint32_t)";
    noteAnswerLost(tagB, "Can't ReturnParamValueByteArray.");
}

// Needs a built tree, because epTrees_ is -1 before that and the event would carry no valid
// endpoint id.
void ServerNodeImpl::pushDeviceMessage(const std::shared_ptr<TreeNode>& deviceNode, char kind) {
    if (!deviceNode) {
        QX_THROW(QXException("Invalid node."));
    }
    QX_LOG(logging::debug) << "PushDeviceMessage: '" << deviceNode->name() << "', "
                           << static_cast<unsigned>(static_cast<unsigned char>(kind)) << ".";
    // commandLock() comes before lock_, and this order must be kept. The answer methods take lock_
    // alone.
    std::shared_lock commandGuard(commandLock());
    std::lock_guard guard(lock_);
    QXFifo::DataAccessor<QXFifo::WriterPolicy> record(outputFifo_.get(),
                                                      kParamValueHeaderSize + kDeviceEventSize);
    // Unlike a lost answer, which is only counted, a lost event is thrown back to the caller.
    if (!record.isValid()) {
        QX_THROW(QXOverflowException());
    }
    std::uint8_t* p = record.data();
    // Nobody asked for this record, so it carries no requester and goes to those subscribed to
    // TREES.
    writeParamValueHeader(p, {0, kNoRequester, static_cast<std::uint32_t>(epTrees_),
                              QX_VALUE_TYPE_DEVICE_EVENT, QX_REPLY_TO_SUBSCRIBERS});
    writeLE<std::int32_t>(p + kParamValueHeaderSize, static_cast<std::int32_t>(kind));
    // The name field has a fixed size. Shorter names are padded with zeros, so no old FIFO
    // contents reach the reader; longer ones are cut, and a name that fills the field has no
    // terminating zero.
    char name[kDeviceEventNameSize] = {};
    const std::string& text = deviceNode->name();
    std::memcpy(name, text.data(), std::min<std::size_t>(text.size(), kDeviceEventNameSize));
    std::memcpy(p + kParamValueHeaderSize + 4, name, kDeviceEventNameSize);
    record.commit();
    DispatcherWake();
}

// Compares and clears in one atomic step, so two callers cannot both take the same trigger. After
// 7 was written to LEVEL, the first call with 7 returns true and the next returns false; a call
// with another code leaves the trigger pending.
bool ServerNodeImpl::takeDebugTrigger(int code) {
    std::int32_t expected = code;
    return debugTrigger_.compare_exchange_strong(expected, 0);
}

}  // namespace impl

ServerNode::ServerNode(exception::ExceptionCarrier& carrier, std::shared_ptr<ServerNodeHost> host)
    : QXBase(std::make_shared<impl::ServerNodeImpl>(carrier, std::move(host))) {}

// The cast is valid because the constructor hands the base class a ServerNodeImpl as its worker.
std::shared_ptr<impl::ServerNodeImpl> ServerNode::getImpl() const {
    return std::static_pointer_cast<impl::ServerNodeImpl>(worker_);
}

void ServerNode::pushDeviceMessage(const std::shared_ptr<TreeNode>& deviceNode, char kind) {
    getImpl()->pushDeviceMessage(deviceNode, kind);
}

bool ServerNode::takeDebugTrigger(int code) {
    return getImpl()->takeDebugTrigger(code);
}

}  // namespace trlab
