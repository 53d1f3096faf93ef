/*
 * Runs one worker as a node in a tree: it has a thread of its own and a list of child facades.
 * Starting, stopping, finish tests, statistics and data logging cover the own thread and the
 * children, whose facades forward to the same methods of their workers, so a call travels down
 * level by level. A shared mutex guards the list: walks take it shared, changes take it
 * exclusively. Until createThread has run, these calls skip the worker's own thread.
 */
#include "foundations/qx_base_impl.h"

#include <algorithm>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>
#include <mutex>

#include "foundations/logging.h"
#include "foundations/qx_base.h"
#include "foundations/qx_exception.h"
#include "foundations/thread_class.h"
#include "platform/doorbell.h"
#include "platform/thread_priority.h"

namespace trlab::impl {

QXBaseImpl::QXBaseImpl(std::string name, exception::ExceptionCarrier& carrier)
    : name_(std::move(name)), carrier_(&carrier) {}

QXBaseImpl::~QXBaseImpl() = default;

// Separate from the constructor because no shared pointer to the worker exists while it is being
// built. QXBase calls this with its own pointer, which arrives here as a weak one.
void QXBaseImpl::createThread(std::weak_ptr<QXBaseImpl> self) {
    thread_ = std::make_shared<ThreadClass>(std::move(self), name_, carrier_);
}

void QXBaseImpl::start() {
    if (thread_) {
        thread_->start();
    }
    std::shared_lock lock(childrenLock_);
    for (const auto& child : children_) {
        child->start();
    }
}

// Children are asked before the own thread, the reverse of start. The bell rings after the stop
// request, so that a pass woken by it already finds the request set.
void QXBaseImpl::stop() {
    {
        std::shared_lock lock(childrenLock_);
        for (const auto& child : children_) {
            child->stop();
        }
    }
    requestStop();
    if (doorbell_) {
        doorbell_->ring();
    }
}

void QXBaseImpl::requestStop() {
    if (thread_) {
        thread_->requestStop();
    }
}

bool QXBaseImpl::hasError() {
    return thread_ && thread_->hasError();
}

bool QXBaseImpl::isFinished() {
    if (thread_ && !thread_->isFinished()) {
        return false;
    }
    std::shared_lock lock(childrenLock_);
    for (const auto& child : children_) {
        if (!child->isFinished()) {
            return false;
        }
    }
    return true;
}

// Tells only that no stop was requested; a thread that was never started also counts as running.
bool QXBaseImpl::isRunning() {
    if (!thread_) {
        QX_LOG(logging::error) << "Warning: Tried to access an uninitialized thread.";
        return false;
    }
    return !thread_->isStopRequested();
}

// Blocking is allowed only while more than one owner is counted. ~QXBase drops its pointer before
// it rings the bell, so a pass woken by that ring finds the count already lowered.
bool QXBaseImpl::mayBlock() const noexcept {
    return thread_ && !thread_->isStopRequested() && thread_->ownerUseCount() > 1;
}

void QXBaseImpl::waitForWork(std::uint64_t mark, std::chrono::milliseconds timeout) {
    if (doorbell_ && mayBlock()) {
        doorbell_->wait(mark, timeout);
    }
}

void QXBaseImpl::post() {}

// Always leaves by an exception: a QXIOException becomes a QXDeviceException with the original
// nested in it, and any other type passes through unchanged. The pointer must not be null.
void QXBaseImpl::translateQXException(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const QXIOException& e) {
        // I/O failures end a worker as device failures; the original rides along.
        QX_THROW(QXDeviceException(std::string(e.what()))
                 << boost::errinfo_nested_exception(boost::current_exception()));
    }
}

void QXBaseImpl::logClassData() {
    QX_LOG(logging::status) << "-- Class Log Data Start -----------------------------";
    QX_LOG(logging::status) << "Class name:     " << name_;
    QX_LOG(logging::status) << "Children:       " << childCount();
    QX_LOG(logging::status) << "Flags: Illegal: " << hasError();
    QX_LOG(logging::status) << "       Stopped: " << isFinished();
    QX_LOG(logging::status) << "       Running: " << isRunning();
    QX_LOG(logging::status) << "-- Class Log Data End   -----------------------------";
}

void QXBaseImpl::addChild(std::shared_ptr<QXBase> child) {
    std::unique_lock lock(childrenLock_);
    children_.push_back(std::move(child));
}

void QXBaseImpl::addChildren(const std::vector<std::shared_ptr<QXBase>>& children) {
    std::unique_lock lock(childrenLock_);
    children_.insert(children_.end(), children.begin(), children.end());
}

// Adding and starting under one exclusive lock means that a concurrent stop() either does not see
// the child or finds it started. The child's start must not touch this list, or it would deadlock.
void QXBaseImpl::addAndStartChild(std::shared_ptr<QXBase> child) {
    std::unique_lock lock(childrenLock_);
    children_.push_back(child);
    child->start();
}

void QXBaseImpl::removeChild(const std::shared_ptr<QXBase>& child) {
    std::unique_lock lock(childrenLock_);
    const auto found = std::find(children_.begin(), children_.end(), child);
    if (found != children_.end()) {
        children_.erase(found);
    }
}

std::size_t QXBaseImpl::childCount() const {
    std::shared_lock lock(childrenLock_);
    return children_.size();
}

void QXBaseImpl::setLoopStatistics(bool enabled) {
    if (thread_) {
        thread_->loopStatistics().setEnabled(enabled);
    }
    std::shared_lock lock(childrenLock_);
    for (const auto& child : children_) {
        child->setLoopStatistics(enabled);
    }
}

void QXBaseImpl::logClassDataTree() {
    logClassData();
    std::shared_lock lock(childrenLock_);
    for (const auto& child : children_) {
        child->logClassDataTree();
    }
}

// Works in three steps: stop failed children, look for finished ones under the shared lock, and
// take the exclusive lock only if there are some. A failed child is stopped because its own
// children may still run, and isFinished holds only when its whole subtree has ended.
void QXBaseImpl::pruneChildren() {
    if (!prunesChildren_) {
        return;
    }
    bool anyFinished = false;
    {
        std::shared_lock lock(childrenLock_);
        if (children_.empty()) {
            return;
        }
        for (const auto& child : children_) {
            if (child->hasError()) {
                child->stop();
            }
        }
        for (const auto& child : children_) {
            if (child->isFinished()) {
                anyFinished = true;
                break;
            }
        }
    }
    if (!anyFinished) {
        return;
    }
    // Children may have been added between the two locks, so the finished ones are picked
    // out again under the exclusive lock rather than swapping in a list built before it.
    std::vector<std::shared_ptr<QXBase>> dropped;
    {
        std::unique_lock lock(childrenLock_);
        std::vector<std::shared_ptr<QXBase>> kept;
        kept.reserve(children_.size());
        for (auto& child : children_) {
            (child->isFinished() ? dropped : kept).push_back(std::move(child));
        }
        // The loop has left moved-from pointers in children_, so the swap must happen before the
        // lock is released; other walks would otherwise call through null.
        children_.swap(kept);
    }
    letGoOf(std::move(dropped));
}

void QXBaseImpl::letGoOf(std::vector<std::shared_ptr<QXBase>> finished) {
    finished.clear();  // outside the children's lock: their workers may end here
}

// A refused priority is not fatal: it is logged at debug level, and the thread goes on with the
// priority it has.
void QXBaseImpl::setThreadPriority(QXPriority priority) {
    try {
        setPriorityOfCurrentThread(priority);
    } catch (const QXException& e) {
        QX_LOG(logging::debug) << "Couldn't set priority of thread " << name_ << ": " << e.what();
    }
}

// Acts on the calling thread, so the worker's own thread has to make the call. A value outside the
// three cases leaves the priority unchanged and raises no error.
void QXBaseImpl::setPriorityOfCurrentThread(QXPriority priority) {
    platform::ThreadPriority systemPriority;
    switch (static_cast<int>(priority)) {
        case PRIORITY_LOW:
            systemPriority = platform::ThreadPriority::lowest;
            break;
        case PRIORITY_NORMAL:
            systemPriority = platform::ThreadPriority::normal;
            break;
        case PRIORITY_TIME_CRITICAL:
            systemPriority = platform::ThreadPriority::timeCritical;
            break;
        default:
            return;
    }
    if (platform::setCurrentThreadPriority(systemPriority) != 0) {
        QX_THROW(QXException());
    }
}

}  // namespace trlab::impl
