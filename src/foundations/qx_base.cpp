#include "foundations/qx_base.h"

#include "foundations/qx_base_impl.h"
#include "foundations/qx_exception.h"

namespace trlab {

QXBase::QXBase(std::shared_ptr<impl::QXBaseImpl> worker) : worker_(std::move(worker)) {
    if (!worker_) {
        QX_THROW(QXException("Invalid worker (NULL pointer)."));
    }
    worker_->createThread(worker_);
}

QXBase::~QXBase() = default;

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
