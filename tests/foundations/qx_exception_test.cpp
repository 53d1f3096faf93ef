/*
 * Checks the exception classes from construction through throwing, copying and crossing threads,
 * down to the details a handler can read back. Handlers mostly catch by a base class reference, so
 * the tests also fix the inheritance between the classes. One small throwing function serves both
 * the thread test and the throw site test, and a separate helper shows a result code leaving a
 * chain of steps as an exception.
 */
#include "foundations/qx_exception.h"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <functional>
#include <thread>

namespace trlab {
namespace {

// One table row: a callable that throws a single class, and the text expected from both what() and
// message().
struct DefaultMessageCase {
    std::function<void()> thrower;
    const char* message;
};

TEST(QXExceptionTest, DefaultConstructedClassesCarryTheirNameAndGeneralStatus) {
    const DefaultMessageCase cases[] = {
        {[] { QX_THROW(QXException()); }, "QXException"},
        {[] { QX_THROW(QXDeviceException()); }, "QXDeviceException"},
        {[] { QX_THROW(QXNotFoundException()); }, "QXNotFoundException"},
        {[] { QX_THROW(QXOutOfRangeException()); }, "QXOutOfRangeException"},
        {[] { QX_THROW(QXOverflowException()); }, "QXOverflowException"},
        {[] { QX_THROW(QXUnderrunException()); }, "QXUnderrunException"},
        {[] { QX_THROW(QXSocketException()); }, "QXSocketException"},
        {[] { QX_THROW(QXIOInternalException()); }, "QXIOInternalException"},
        {[] { QX_THROW(QXIOProgramFailedException()); }, "QXIOProgramFailedException"},
    };
    for (const auto& c : cases) {
        try {
            c.thrower();
            ADD_FAILURE() << "nothing thrown for " << c.message;
        } catch (const QXException& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.status(), 0x8000);
        }
    }
}

TEST(QXExceptionTest, MessageAndStatusConstructors) {
    EXPECT_EQ(QXException("Unknown device family.").message(), "Unknown device family.");
    EXPECT_EQ(QXException("x").status(), 0x8000);

    // The status goes into the message in decimal: 0x8009 is 32777.
    const QXException fromStatus(QX_ERROR_SOCKET_STARTUP);
    EXPECT_EQ(fromStatus.message(), "QXException with status code: 32777");
    EXPECT_EQ(fromStatus.status(), 0x8009);

    EXPECT_EQ(QXAPIException("Illegal order for demodulator.").message(),
              "Illegal order for demodulator.");
    EXPECT_EQ(QXBitstreamException("No header.").message(), "Illegal bitstream. No header.");
    EXPECT_EQ(QXIOException(5u).message(), "QXIOException with status code: 5");
    // The text names QXIOException although the object is of the derived class, unlike the default
    // constructor, which uses the class's own name.
    EXPECT_EQ(QXIOInternalException(31u).message(), "QXIOException with status code: 31");
}

TEST(QXExceptionTest, TimeoutFromSystemCodeIsAnIOExceptionWithGeneralStatus) {
    try {
        QX_THROW(QXIOTimeoutException(121u));
    } catch (const QXIOException& e) {
        EXPECT_STREQ(e.what(), "QXIOException with status code: 121");
        // The system code 121 shows up in the message only; the status stays at the general
        // 0x8000.
        EXPECT_EQ(e.status(), 0x8000);
        EXPECT_NE(dynamic_cast<const QXIOTimeoutException*>(&e), nullptr);
    }
}

TEST(QXExceptionTest, CopyKeepsMessageStatusAndErrorInformation) {
    QXException original(0x8010);
    // Attaches a line number by hand, so the copy can be checked for attached data as well as for
    // its own message and status.
    original << boost::throw_line(42);
    const QXException copy(original);
    EXPECT_EQ(copy.message(), original.message());
    EXPECT_EQ(copy.status(), 0x8010);
    ASSERT_NE(boost::get_error_info<boost::throw_line>(copy), nullptr);
    EXPECT_EQ(*boost::get_error_info<boost::throw_line>(copy), 42);
}

// The throw site test compares this function's full signature, so renaming it or changing its
// namespace or parameters breaks that test.
void throwTimeoutHere() {
    QX_THROW(QXIOTimeoutException("USB read timed out."));
}

TEST(QXExceptionTest, CapturedOnOneThreadRethrownOnAnotherWithTypeAndThrowSite) {
    std::exception_ptr captured;
    std::thread([&] {
        try {
            throwTimeoutHere();
        } catch (...) {
            captured = std::current_exception();
        }
    }).join();
    // The join above has finished the writing thread, so the pointer can be read here and in the
    // next thread without a lock.
    ASSERT_TRUE(captured);

    // Only the tag's type matters: it selects the handler. The same captured exception is rethrown
    // on each call, and one that lands in the catch-all falls through to the failure below.
    auto expectCaughtAs = [&](auto tag) {
        using Caught = decltype(tag);
        try {
            std::rethrow_exception(captured);
        } catch (const Caught& e) {
            EXPECT_STREQ(e.what(), "USB read timed out.");
            return;
        } catch (...) {
        }
        ADD_FAILURE() << "not caught as " << typeid(Caught).name();
    };
    std::thread([&] {
        // The tags run from the thrown class up to std::exception, so each level of the hierarchy
        // must be able to catch it.
        expectCaughtAs(QXIOTimeoutException(""));
        expectCaughtAs(QXIOException(""));
        expectCaughtAs(QXException());
        expectCaughtAs(std::exception());
    }).join();
}

TEST(QXExceptionTest, ThrowSiteRecordsSignatureFileAndLine) {
    try {
        throwTimeoutHere();
    } catch (const QXException& e) {
        const char* const* function = boost::get_error_info<boost::throw_function>(e);
        const char* const* file = boost::get_error_info<boost::throw_file>(e);
        const int* line = boost::get_error_info<boost::throw_line>(e);
        ASSERT_NE(function, nullptr);
        ASSERT_NE(file, nullptr);
        ASSERT_NE(line, nullptr);
        // The compiler's own signature text, which names the anonymous namespace its own way.
#if defined(__clang__)
        EXPECT_STREQ(*function, "void trlab::(anonymous namespace)::throwTimeoutHere()");
#else
        EXPECT_STREQ(*function, "void trlab::{anonymous}::throwTimeoutHere()");
#endif
        // Searches for the bare file name because the recorded path depends on how the build names
        // the source.
        EXPECT_NE(std::string(*file).find("qx_exception_test.cpp"), std::string::npos);
        EXPECT_GT(*line, 0);
        // Must be called inside the handler, since std::current_exception() returns null once no
        // exception is being handled.
        const std::string report = diagnosticReport(std::current_exception());
        EXPECT_NE(report.find("throwTimeoutHere"), std::string::npos);
        EXPECT_NE(report.find("USB read timed out."), std::string::npos);
    }
}

// Runs the steps in order and returns the first code other than QX_SUCCESS, warnings included, or
// QX_SUCCESS if there is none or the list is empty. The counter is added to, not reset, so callers
// start it at zero.
QXResult_enum firstFailure(const std::vector<QXResult_enum>& steps, int& ran) {
    try {
        for (QXResult_enum step : steps) {
            // Counted before the check, so the failing step is included.
            ++ran;
            if (step != QX_SUCCESS) {
                throw QXResultException(step);
            }
        }
    } catch (const QXResultException& e) {
        return e.result();
    }
    return QX_SUCCESS;
}

TEST(QXResultTest, ResultExceptionLeavesAChainAtTheFirstFailure) {
    int ran = 0;
    // The second step throws, so the third is never reached and the counter stops at 2.
    EXPECT_EQ(firstFailure({QX_SUCCESS, QX_WARNING_OVERFLOW, QX_ERROR_LENGTH}, ran),
              QX_WARNING_OVERFLOW);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(QX_WARNING_OVERFLOW, 0x4002);
    EXPECT_EQ(QX_ERROR_UNKNOWN_REQUEST, 0x801C);
}

}  // namespace
}  // namespace trlab
