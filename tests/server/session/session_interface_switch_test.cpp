// While a session replaces its interface, its subscriber record says "no interface" and the
// dispatcher converts nothing for it; once the new interface stands, data flows again.
#include <gtest/gtest.h>

#include <cstring>

#include "../../tree/tree_fixture.h"
#include "foundations/exception_carrier.h"
#include "platform/socket_tcp.h"
#include "server/session/session.h"
#include "../server_test_support.h"
#include "tree/dispatcher.h"
#include "tree/path_resolution.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

using namespace testing_support;

// The session's thread is never started and the dispatcher runs only when a test calls run(), so
// every step happens on the test's thread, in the order written, and queue sizes can be compared
// exactly.
class SessionInterfaceSwitchTest : public test::TreeFixture {
  protected:
    void SetUp() override {
        DispatcherTiming timing;
        // The dispatcher reads its time from now_, which stands still unless a test moves it, and
        // its sleeps return at once.
        timing.now = [this] { return now_; };
        timing.sleep = [](std::chrono::microseconds) {};
        // Made first: creating the dispatcher empties the subscriber list.
        dispatcher_ = std::make_shared<impl::DispatcherImpl>("Dispatcher", carrier_, timing);
        device_ = &makeDevice(4321, 1);
        root_ = std::make_unique<ServerRootHolder>();

        std::string error;
        listenSocket_ = SocketListenTcp(0, false, 10, error);
        ASSERT_GE(listenSocket_, 0) << error;
        client_ = connectLoopback(SocketLocalPort(listenSocket_));
        // Waits until the connection is pending, so that the accept below has one to take.
        ASSERT_TRUE(SocketPoll(listenSocket_, false, 5000).readable);
        // Not started: the test drives the session's steps itself.
        session_ = std::make_shared<Session>(root_->workerCarrier, SocketAccept(listenSocket_),
                                             root_->interfaces);
        impl_ = session_->getImpl();
    }
    void TearDown() override {
        // Both references to the session's implementation go before root_, whose carrier and
        // interfaces the session was built with. There is no stop or wait here, as no session
        // thread runs.
        impl_.reset();
        session_.reset();
        SocketClose(client_);
        SocketClose(listenSocket_);
        root_.reset();
        TreeFixture::TearDown();
    }

    // Puts one record into the device's output FIFO, a header followed by the 8 bytes of the
    // double, for the dispatcher to find on its next run().
    void pushRate(double value) {
        QXFifo::DataAccessor<QXFifo::WriterPolicy> writer(device_->output.get(),
                                                          kParamValueHeaderSize + 8);
        ASSERT_TRUE(writer.isValid());
        writeParamValueHeader(
            writer.data(), {0, 0xFFFF, static_cast<std::uint32_t>(device_->epId("DEMODS/0/RATE")),
                            QX_VALUE_TYPE_DOUBLE, QX_REPLY_TO_SUBSCRIBERS});
        std::memcpy(writer.data() + kParamValueHeaderSize, &value, 8);
        writer.commit();
    }

    exception::ExceptionCarrier carrier_;
    DispatcherTiming::Clock::time_point now_{std::chrono::hours(1000)};
    // Declared after carrier_, so it is destroyed before the carrier it was given.
    std::shared_ptr<impl::DispatcherImpl> dispatcher_;
    test::TestDevice* device_ = nullptr;
    std::unique_ptr<ServerRootHolder> root_;
    int listenSocket_ = -1;
    int client_ = -1;
    std::shared_ptr<Session> session_;
    std::shared_ptr<impl::SessionImpl> impl_;
};

TEST_F(SessionInterfaceSwitchTest, NothingIsConvertedWhileNoInterfaceIsSelected) {
    impl_->selectIFace(QX_INTERFACE_ASCII);
    // Nothing sends during this test, so the greeting stays queued and serves as the baseline for
    // the later counts.
    const std::uint32_t greeting = impl_->queuedBytes();
    ASSERT_GT(greeting, 0u);
    ASSERT_EQ(DispatcherSubscribe(impl_->getSubscriber(),
                                  DispatcherFindNodes("", "dev4321/demods/0/rate"), 1),
              QX_SUCCESS);

    impl_->destroyIFace();  // the first half of a switch
    EXPECT_EQ(impl_->getSubscriber()->interfaceType.load(), QX_INTERFACE_NONE);
    EXPECT_EQ(impl_->getInterfaceType(), QX_INTERFACE_NONE);
    pushRate(1.5);
    dispatcher_->run();
    EXPECT_EQ(impl_->queuedBytes(), greeting) << "converted for a session without interface";

    impl_->selectIFace(QX_INTERFACE_ASCII);
    const std::uint32_t greetedAgain = impl_->queuedBytes();
    // The first greeting is still queued and the second adds the same length; one byte more would
    // mean that the 1.5 pushed in between was delivered late.
    EXPECT_EQ(greetedAgain, 2 * greeting);
    // The subscription was made once, before the switch, and is not renewed: this value arrives
    // only if it outlived the interface.
    pushRate(2.5);
    dispatcher_->run();
    EXPECT_GT(impl_->queuedBytes(), greetedAgain);
}

}  // namespace
}  // namespace trlab
