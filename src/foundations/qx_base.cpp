#include "foundations/qx_base.h"

#include "foundations/qx_base_impl.h"
#include "foundations/qx_exception.h"
#include "platform/doorbell.h"

namespace trlab {

QXBase::QXBase(std::shared_ptr<impl::QXBaseImpl> worker) : worker_(std::move(worker)) {
    if (!worker_) {
        QX_THROW(QXException("Invalid worker (NULL pointer)."));
    }
    worker_->createThread(worker_);
}

QXBase::~QXBase() {
    // A worker blocked on its doorbell learns that it may have lost its last other owner:
    // the bell rings once this facade has let go.
    std::shared_ptr<Doorbell> bell = worker_ ? worker_->doorbell() : nullptr;
    worker_.reset();
    if (bell) {
        bell->ring();
    }
}

void QXBase::start() {
    worker_->start();
}

void QXBase::stop() {
    worker_->stop();
}

bool QXBase::hasError() {
    return worker_->hasError();
}

bool QXBase::isFinished() {
    return worker_->isFinished();
}

void QXBase::logClassDataTree() {
    worker_->logClassDataTree();
}

void QXBase::setLoopStatistics(bool enabled) {
    worker_->setLoopStatistics(enabled);
}

}  // namespace trlab
