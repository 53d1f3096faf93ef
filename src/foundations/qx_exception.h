#pragma once
// The exception family of the system. Every class derives from QXException, which carries a
// message and a status code (a QXResult_enum value, 0x8000 unless given). Throw them with
// QX_THROW so that the throwing function's signature, the file and the line are attached and
// the object can be captured with std::current_exception and rethrown on another thread
// with its dynamic type intact.
//
// Ownership: value types; copies share the attached error information.
// Thread-safety: an object may be used by one thread at a time.

#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>
#include <exception>
#include <string>

#include "foundations/qx_result.h"

// Throws `x` with the throw site (function signature, file, line) attached.
#define QX_THROW(x) BOOST_THROW_EXCEPTION(x)

namespace trlab {

class QXException : public virtual std::exception, public virtual boost::exception {
  public:
    QXException();
    explicit QXException(const std::string& message);
    explicit QXException(const char* message) : QXException(std::string(message)) {}
    // Message "QXException with status code: <decimal code>", status = code.
    explicit QXException(int status);
    QXException(const QXException&) = default;
    ~QXException() noexcept override;

    virtual std::string message() const;
    const char* what() const noexcept override;
    int status() const noexcept { return status_; }

  protected:
    struct WithStatus {};
    QXException(std::string message, int status, WithStatus);

  private:
    std::string message_;
    std::int32_t status_;
};

// Declares a class of the family that differs from its base only in type and texts.
#define QX_DECLARE_EXCEPTION(Name, Base)                                   \
    class Name : public Base {                                             \
      public:                                                              \
        Name();                                                            \
        explicit Name(const std::string& message);                         \
        explicit Name(const char* message) : Name(std::string(message)) {} \
        Name(const Name&) = default;                                       \
        ~Name() noexcept override;                                         \
    }

QX_DECLARE_EXCEPTION(QXDeviceException, QXException);
QX_DECLARE_EXCEPTION(QXNotFoundException, QXException);
QX_DECLARE_EXCEPTION(QXOutOfRangeException, QXException);
QX_DECLARE_EXCEPTION(QXOverflowException, QXException);
QX_DECLARE_EXCEPTION(QXUnderrunException, QXException);
QX_DECLARE_EXCEPTION(QXSocketException, QXException);

// A caller's wrong argument; always built with a message.
class QXAPIException : public QXException {
  public:
    explicit QXAPIException(const std::string& message);
    explicit QXAPIException(const char* message) : QXAPIException(std::string(message)) {}
    QXAPIException(const QXAPIException&) = default;
    ~QXAPIException() noexcept override;
};

// The I/O branch (USB transport). The constructor from a system error code makes the
// message "QXIOException with status code: <decimal code>"; the status stays 0x8000.
class QXIOException : public QXException {
  public:
    explicit QXIOException(const std::string& message);
    explicit QXIOException(const char* message) : QXIOException(std::string(message)) {}
    explicit QXIOException(unsigned int systemErrorCode);
    QXIOException(const QXIOException&) = default;
    ~QXIOException() noexcept override;
};

class QXIOInternalException : public QXIOException {
  public:
    QXIOInternalException();
    explicit QXIOInternalException(const std::string& message);
    explicit QXIOInternalException(const char* message)
        : QXIOInternalException(std::string(message)) {}
    explicit QXIOInternalException(unsigned int systemErrorCode);
    QXIOInternalException(const QXIOInternalException&) = default;
    ~QXIOInternalException() noexcept override;
};

class QXIOProgramFailedException : public QXIOException {
  public:
    QXIOProgramFailedException();
    explicit QXIOProgramFailedException(const std::string& message);
    explicit QXIOProgramFailedException(const char* message)
        : QXIOProgramFailedException(std::string(message)) {}
    QXIOProgramFailedException(const QXIOProgramFailedException&) = default;
    ~QXIOProgramFailedException() noexcept override;
};

class QXIOSizeException : public QXIOException {
  public:
    explicit QXIOSizeException(const std::string& message);
    explicit QXIOSizeException(const char* message) : QXIOSizeException(std::string(message)) {}
    QXIOSizeException(const QXIOSizeException&) = default;
    ~QXIOSizeException() noexcept override;
};

class QXIOTimeoutException : public QXIOException {
  public:
    explicit QXIOTimeoutException(const std::string& message);
    explicit QXIOTimeoutException(const char* message)
        : QXIOTimeoutException(std::string(message)) {}
    explicit QXIOTimeoutException(unsigned int systemErrorCode);
    QXIOTimeoutException(const QXIOTimeoutException&) = default;
    ~QXIOTimeoutException() noexcept override;
};

// An FPGA image container that cannot be parsed: the message is "Illegal bitstream. " + text.
class QXBitstreamException : public QXIOException {
  public:
    explicit QXBitstreamException(const std::string& message);
    explicit QXBitstreamException(const char* message)
        : QXBitstreamException(std::string(message)) {}
    QXBitstreamException(const QXBitstreamException&) = default;
    ~QXBitstreamException() noexcept override;
};

// Boost.Exception's verbose report of an exception in flight or captured: throw location,
// dynamic type and message. Safe to call with any exception pointer.
std::string diagnosticReport(const std::exception_ptr& exception);

}  // namespace trlab
