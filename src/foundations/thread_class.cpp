#include "foundations/thread_class.h"

#include <sstream>

#include "foundations/exception_carrier.h"
#include "foundations/logging.h"
#include "foundations/qx_base_impl.h"
#include "foundations/qx_exception.h"
#include "platform/thread_priority.h"
#include "platform/thread_start.h"

namespace trlab {

namespace {
const std::string kAsterisks(46, '*');
}  // namespace

ThreadClass::ThreadClass(std::weak_ptr<impl::QXBaseImpl> owner, std::string name,
                         exception::ExceptionCarrier* carrier)
    : owner_(std::move(owner)), name_(name), carrier_(carrier), statistics_(std::move(name)) {}

void ThreadClass::start() {
    std::lock_guard lock(threadLock_);
    if (thread_.joinable() || elsewhere_) {
        return;
    }
    if (isStopRequested()) {
        finished_.store(true, std::memory_order_release);  // also when expected to start
        return;
    }
    finished_.store(false, std::memory_order_release);
    try {
        // A worker asks for its own priority as it starts; begun at normal priority, it can
        // also reach normal when started by a low-priority thread (the listener's sessions).
        thread_ = platform::startThreadAtNormalPriority([this] { run(); });
    } catch (...) {
        // No thread to wait for: the worker counts as finished, so its parent drops it.
        requestStop();
        finished_.store(true, std::memory_order_release);
        throw;
    }
}

void ThreadClass::runElsewhere() noexcept {
    std::lock_guard lock(threadLock_);
    if (thread_.joinable()) {
        return;
    }
    elsewhere_ = true;
    finished_.store(false, std::memory_order_release);
}

void ThreadClass::runHere() {
    if (isStopRequested()) {
        // Stopped before it began: nothing of the worker runs, as for a thread start() did not
        // make.
        finished_.store(true, std::memory_order_release);
        markExited();
        return;
    }
    run();
}

void ThreadClass::run() {
    std::shared_ptr<impl::QXBaseImpl> worker;
    bodyId_.store(std::this_thread::get_id(), std::memory_order_release);
    {
        std::unique_lock lock(threadLock_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        platform::setCurrentThreadName(name_);
        worker = owner_.lock();
        if (worker) {
            try {
                try {
                    worker->pre();
                    while (!isStopRequested()) {
                        statistics_.tick();
                        worker->run();
                        worker->pruneChildren();
                        if (worker.use_count() == 1) {
                            // Nobody but this thread holds the worker any more.
                            requestStop();
                        }
                    }
                    worker->post();
                } catch (const QXException&) {
                    worker->translateQXException(std::current_exception());
                }
            } catch (...) {
                error_.store(true, std::memory_order_release);
                if (carrier_ != nullptr) {
                    carrier_->setException(std::current_exception());
                }
            }
        }
    }
    requestStop();
    finished_.store(true, std::memory_order_release);
    markExited();
    // Dropping the last reference destroys the worker and this object right here; nothing
    // below may touch `this`.
    worker.reset();
}

void ThreadClass::markExited() {
    std::lock_guard lock(exitMutex_);
    exited_ = true;
    exitCondition_.notify_all();
}

bool ThreadClass::waitUntilFinished() noexcept {
    if (bodyId_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
        return isFinished();
    }
    try {
        std::unique_lock exitLock(exitMutex_);
        return exitCondition_.wait_for(exitLock, kJoinTimeout, [this] { return isFinished(); });
    } catch (...) {
        return isFinished();
    }
}

ThreadClass::~ThreadClass() {
    requestStop();
    try {
        // The body holds the thread lock for its whole run and signals its end right after
        // letting go of it. Waiting for that signal (and not for the lock) also covers a body
        // that has not yet taken the lock.
        std::unique_lock lock(threadLock_);
        if (!thread_.joinable()) {
            return;
        }
        lock.unlock();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // the body destroys its own worker; it ends right after
            return;
        }
        std::unique_lock exitLock(exitMutex_);
        if (exitCondition_.wait_for(exitLock, kJoinTimeout, [this] { return exited_; })) {
            exitLock.unlock();
            thread_.join();
        } else {
            std::ostringstream id;
            id << std::hex << thread_.get_id();
            QX_LOG(logging::error) << "Severe error: Could not join thread " << name_ << " with id "
                                   << id.str() << ". Timeout.";
            thread_.detach();
        }
    } catch (const std::exception&) {
        QX_LOG(logging::error) << kAsterisks;
        QX_LOG(logging::error) << "Error: " << diagnosticReport(std::current_exception());
        QX_LOG(logging::error) << kAsterisks;
        QX_LOG(logging::error) << "Severe error: ~ThreadClass did throw.";
    } catch (...) {
        QX_LOG(logging::error) << "Severe error: ~ThreadClass did throw.";
    }
}

}  // namespace trlab
