/*
 * Builds the message and status of each exception class and turns a captured exception into report
 * text. Constructors pass their text up the base chain to one protected QXException constructor,
 * which stores both values; no method here changes them afterwards. The derived classes hand up
 * text only, so their status stays at the default.
 */
#include "foundations/qx_exception.h"

#include <boost/exception/diagnostic_information.hpp>

namespace trlab {

namespace {
constexpr int kDefaultStatus = QX_ERROR_GENERAL;
}  // namespace

QXException::QXException() : QXException("QXException", kDefaultStatus, WithStatus{}) {}

QXException::QXException(const std::string& message)
    : QXException(message, kDefaultStatus, WithStatus{}) {}

// The code appears in decimal in the text and unchanged in status(): 0x8010 gives "QXException
// with status code: 32784".
QXException::QXException(int status)
    : QXException("QXException with status code: " + std::to_string(status), status, WithStatus{}) {
}

QXException::QXException(std::string message, int status, WithStatus)
    : message_(std::move(message)), status_(status) {}

QXException::~QXException() noexcept = default;

std::string QXException::message() const {
    return message_;
}

const char* QXException::what() const noexcept {
    // The pointer refers to this object's own string, so it is good only while the exception
    // lives; message() returns a copy that outlasts it.
    return message_.c_str();
}

// The default constructor passes the stringized class name, since the base's own default would
// report the base's name instead.
#define QX_DEFINE_EXCEPTION(Name, Base)                       \
    Name::Name() : Base(std::string(#Name)) {}                \
    Name::Name(const std::string& message) : Base(message) {} \
    Name::~Name() noexcept = default;

QX_DEFINE_EXCEPTION(QXDeviceException, QXException)
QX_DEFINE_EXCEPTION(QXNotFoundException, QXException)
QX_DEFINE_EXCEPTION(QXOutOfRangeException, QXException)
QX_DEFINE_EXCEPTION(QXOverflowException, QXException)
QX_DEFINE_EXCEPTION(QXUnderrunException, QXException)
QX_DEFINE_EXCEPTION(QXSocketException, QXException)

#undef QX_DEFINE_EXCEPTION

QXAPIException::QXAPIException(const std::string& message) : QXException(message) {}
QXAPIException::~QXAPIException() noexcept = default;

QXIOException::QXIOException(const std::string& message) : QXException(message) {}
QXIOException::QXIOException(unsigned int systemErrorCode)
    : QXException("QXIOException with status code: " + std::to_string(systemErrorCode)) {}
QXIOException::~QXIOException() noexcept = default;

QXIOInternalException::QXIOInternalException()
    : QXIOException(std::string("QXIOInternalException")) {}
QXIOInternalException::QXIOInternalException(const std::string& message) : QXIOException(message) {}
// The text comes from the base, so code 5 reads "QXIOException with status code: 5", without this
// class's name.
QXIOInternalException::QXIOInternalException(unsigned int systemErrorCode)
    : QXIOException(systemErrorCode) {}
QXIOInternalException::~QXIOInternalException() noexcept = default;

QXIOProgramFailedException::QXIOProgramFailedException()
    : QXIOException(std::string("QXIOProgramFailedException")) {}
QXIOProgramFailedException::QXIOProgramFailedException(const std::string& message)
    : QXIOException(message) {}
QXIOProgramFailedException::~QXIOProgramFailedException() noexcept = default;

QXIOSizeException::QXIOSizeException(const std::string& message) : QXIOException(message) {}
QXIOSizeException::~QXIOSizeException() noexcept = default;

QXIOTimeoutException::QXIOTimeoutException(const std::string& message) : QXIOException(message) {}
QXIOTimeoutException::QXIOTimeoutException(unsigned int systemErrorCode)
    : QXIOException(systemErrorCode) {}
QXIOTimeoutException::~QXIOTimeoutException() noexcept = default;

QXBitstreamException::QXBitstreamException(const std::string& message)
    : QXIOException("Illegal bitstream. " + message) {}
QXBitstreamException::~QXBitstreamException() noexcept = default;

std::string diagnosticReport(const std::exception_ptr& exception) {
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered before the try.
    if (!exception) {
        return "No exception.";
    }
    try {
        std::rethrow_exception(exception);
    } catch (...) {
        // Boost inspects the exception being handled, so the call has to stay inside this handler;
        // catching everything also covers types not derived from std::exception.
        return boost::current_exception_diagnostic_information(true);
    }
}

}  // namespace trlab
