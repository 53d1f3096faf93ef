#pragma once
// The FIFO interface through which all data moves between threads, and the scoped accessor
// that opens one end of a FIFO for one block.
//
// A writer builds a QXFifo::DataAccessor<QXFifo::WriterPolicy> with the exact record size;
// if it is not valid the FIFO is full (or its writer end is held) and nothing may be
// written; otherwise it fills the block in place and commits. A reader builds a
// DataAccessor<ReaderPolicy> with the wanted length (0 = the whole oldest message), reads the
// block in place and commits all or part of it. An accessor that goes out of scope without
// commit publishes (writer) or consumes (reader) nothing.
//
// Ownership: FIFOs are owned through std::shared_ptr created from the concrete class (the
//   interface has no public destructor); an accessor may keep its FIFO alive.
// Thread-safety: one writer thread and one reader thread at a time; several writers must
//   serialise themselves with a lock of the FIFO's owner. An accessor belongs to one thread.

#include <cstring>
#include <memory>
#include <type_traits>

#include "foundations/qx_exception.h"

namespace trlab {

class QXFifo {
  public:
    struct ReaderPolicy {};
    struct WriterPolicy {};
    template <class Policy>
    class DataAccessor;

    QXFifo() = default;
    QXFifo(const QXFifo&) = delete;
    QXFifo& operator=(const QXFifo&) = delete;

    // Empties the FIFO; both ends must be idle.
    virtual void clear() = 0;
    // What is queued: messages for a message FIFO, bytes for a byte-stream FIFO.
    virtual unsigned size() = 0;
    // Capacity in the unit of size().
    virtual unsigned capacity() = 0;
    virtual bool tryLockReader() = 0;
    virtual void unlockReader() = 0;
    virtual bool tryLockWriter() = 0;
    virtual void unlockWriter() = 0;
    // Reserves a contiguous block of `length` bytes; false if there is no room.
    virtual bool beginWrite(unsigned char** data, unsigned length) = 0;
    // Publishes the whole reservation.
    virtual void endWrite() = 0;
    // Publishes the first `length` bytes; more than reserved throws QXOverflowException.
    virtual void endWrite(unsigned length) = 0;
    virtual void cancelWrite() = 0;
    // Hands out the oldest data: `*length` bytes wanted on entry (0 = all that is available
    // as one piece), the number handed out on return; false if nothing is queued.
    virtual bool beginRead(unsigned char** data, unsigned* length) = 0;
    // Consumes what the last beginRead handed out.
    virtual void endRead() = 0;
    // Consumes `length` bytes; more than available throws QXUnderrunException.
    virtual void endRead(unsigned length) = 0;
    virtual void cancelRead() = 0;

  protected:
    // Not virtual: the last owner deletes a FIFO through its concrete type.
    ~QXFifo() = default;
};

// Implements the end locks with plain counters: at most R holders of the reader end and W of
// the writer end. The counters record which accessor holds an end; they are not atomic and
// do not make an end safe for a second thread (each end has its own user thread).
template <unsigned R, unsigned W>
class QXAccessibleFifo : public QXFifo {
  public:
    bool tryLockReader() override {
        if (readerLocks_ - readerUnlocks_ < R) {
            ++readerLocks_;
            return true;
        }
        return false;
    }
    void unlockReader() override { ++readerUnlocks_; }
    bool tryLockWriter() override {
        if (writerLocks_ - writerUnlocks_ < W) {
            ++writerLocks_;
            return true;
        }
        return false;
    }
    void unlockWriter() override { ++writerUnlocks_; }

  protected:
    ~QXAccessibleFifo() = default;

  private:
    unsigned readerLocks_ = 0;
    unsigned readerUnlocks_ = 0;
    unsigned writerLocks_ = 0;
    unsigned writerUnlocks_ = 0;
};

template <class Policy>
class QXFifo::DataAccessor {
    static_assert(std::is_same_v<Policy, ReaderPolicy> || std::is_same_v<Policy, WriterPolicy>,
                  "DataAccessor takes QXFifo::ReaderPolicy or QXFifo::WriterPolicy");
    static constexpr bool kWriter = std::is_same_v<Policy, WriterPolicy>;

  public:
    // Opens the end for one block of `length` bytes (reader: 0 = the whole oldest message).
    // A null FIFO throws QXException "Invalid FIFO (NULL pointer).".
    DataAccessor(std::shared_ptr<QXFifo> fifo, unsigned length)
        : fifo_(fifo.get()), keepAlive_(std::move(fifo)), length_(length) {
        if (fifo_ == nullptr) {
            QX_THROW(QXException("Invalid FIFO (NULL pointer)."));
        }
        open();
    }
    // The same on a FIFO that the caller keeps alive.
    DataAccessor(QXFifo* fifo, unsigned length) : fifo_(fifo), length_(length) {
        if (fifo_ == nullptr) {
            QX_THROW(QXException("Invalid FIFO (NULL pointer)."));
        }
        open();
    }
    DataAccessor(const DataAccessor&) = delete;
    DataAccessor& operator=(const DataAccessor&) = delete;

    // Abandons an uncommitted block and gives the end back.
    ~DataAccessor() {
        if (valid_) {
            if constexpr (kWriter) {
                fifo_->cancelWrite();
                invalidate();
                fifo_->unlockWriter();
            } else {
                fifo_->cancelRead();
                invalidate();
                fifo_->unlockReader();
            }
        }
    }

    bool isValid() const noexcept { return valid_; }
    explicit operator bool() const noexcept { return valid_; }

    // Throws QXException "Data not valid anymore." unless the accessor holds a block.
    void checkValid() const {
        if (!valid_) {
            QX_THROW(QXException("Data not valid anymore."));
        }
    }

    unsigned char& operator[](unsigned index) {
        checkValid();
        if (index >= length_) {
            QX_THROW(QXException("Index out of range."));
        }
        return data_[index];
    }

    unsigned length() const {
        checkValid();
        return length_;
    }

    // Start of the block inside the FIFO; `length()` bytes up to end().
    unsigned char* data() const {
        checkValid();
        return data_;
    }
    unsigned char* end() const {
        checkValid();
        return end_;
    }

    // Writer: publishes the whole block. Reader: consumes what was handed out.
    void commit() {
        checkValid();
        if constexpr (kWriter) {
            fifo_->endWrite();
            invalidate();
            fifo_->unlockWriter();
        } else {
            fifo_->endRead();
            invalidate();
            fifo_->unlockReader();
        }
    }

    // Writer: copies `count` bytes to the block's start and publishes them.
    void commit(const unsigned char* source, unsigned count) requires kWriter {
        checkValid();
        checkCount(count);
        if (count > 0) {
            std::memcpy(data_, source, count);
        }
        if (count == length_) {
            fifo_->endWrite();
        } else {
            fifo_->endWrite(count);
        }
        invalidate();
        fifo_->unlockWriter();
    }

    // Reader: copies the first `count` bytes out and consumes them.
    void commit(unsigned char* destination, unsigned count) requires(!kWriter) {
        checkValid();
        checkCount(count);
        if (count > 0) {
            std::memcpy(destination, data_, count);
        }
        consume(count);
    }

    // Reader: consumes the first `count` bytes without copying.
    void commit(unsigned count) requires(!kWriter) {
        checkValid();
        checkCount(count);
        consume(count);
    }

  private:
    void open() {
        if constexpr (kWriter) {
            if (!fifo_->beginWrite(&data_, length_)) {
                return;
            }
            if (!fifo_->tryLockWriter()) {
                return;
            }
        } else {
            if (!fifo_->beginRead(&data_, &length_)) {
                return;
            }
            if (!fifo_->tryLockReader()) {
                return;
            }
        }
        end_ = data_ + length_;
        valid_ = true;
    }

    void checkCount(unsigned count) const {
        if (count > length_) {
            QX_THROW(QXException("Length parameter is longer than data."));
        }
    }

    void consume(unsigned count) {
        if (count == length_) {
            fifo_->endRead();
        } else {
            fifo_->endRead(count);
        }
        invalidate();
        fifo_->unlockReader();
    }

    void invalidate() noexcept {
        valid_ = false;
        data_ = nullptr;
        end_ = nullptr;
        length_ = 0;
    }

    QXFifo* fifo_;
    std::shared_ptr<QXFifo> keepAlive_;
    unsigned length_;
    unsigned char* data_ = nullptr;
    unsigned char* end_ = nullptr;
    bool valid_ = false;
};

}  // namespace trlab
