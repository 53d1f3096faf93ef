// A subscription waits for the dispatcher to apply it (or, while the dispatcher's thread does
// not run, for the trees lock, which a pass holds), and must not hold the command lock
// meanwhile: an instrument brought up again needs that lock exclusively, and every other
// client's request queues behind the bring-up.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "../../tree/tree_fixture.h"
#include "../iface_test_support.h"
#include "server/ascii/ascii_interface.h"
#include "server/binary/binary_interface.h"
#include "tree/dispatch_state.h"

namespace trlab::test {
namespace {

// Until a thread waits for the trees lock; false after 30 s (the test then fails, not hangs).
bool untilTreesLockWaitedFor() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (treesLock().waiting() == 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class SubscriptionWaitTest : public TreeFixture {
  protected:
    void SetUp() override {
        device_ = &makeDevice(1234, 2);
        addSubscriber(&subscribing_.subscriber);
        addSubscriber(&other_.subscriber);
    }

    std::size_t subscribed() const {
        std::size_t count = 0;
        for (const auto& [id, endpoint] : device_->tree->endpoints) {
            for (const Subscriber* s : endpoint->subscribers) {
                count += s == &subscribing_.subscriber;
            }
        }
        return count;
    }

    TestDevice* device_ = nullptr;
    RecordingSession subscribing_{7};
    RecordingSession other_{8};
    IFaceDataAscii ascii_{subscribing_, AsciiServerTexts{"veRodove", "(c)"},
                          ClientPeer{"127.0.0.1", true}};
    IFaceDataBinary binary_{subscribing_, BinaryServerVersion{"16.04", 38985},
                            ClientPeer{"127.0.0.1", true}};
    IFaceDataAscii otherClient_{other_, AsciiServerTexts{"veRodove", "(c)"},
                                ClientPeer{"127.0.0.1", true}};
};

TEST_F(SubscriptionWaitTest, ASubscriptionWaitingForTheTreesLockLetsABringUpAndOtherClientsBy) {
    const auto ascii = [this](const std::string& text) {
        InputAsciiMessage(text.data(), static_cast<std::uint32_t>(text.size()), ascii_);
    };
    const auto binary = [this](const std::string& bytes) {
        InputBinaryMessage(bytes.data(), static_cast<std::uint32_t>(bytes.size()), binary_);
    };
    struct Case {
        const char* name;
        std::function<void()> subscribe;
        std::function<void()> unsubscribe;
    };
    const Case cases[] = {
        {"ascii", [&] { ascii("subs /dev1234\n"); }, [&] { ascii("unsubs /dev1234\n"); }},
        {"binary", [&] { binary(message(kBinSubscribe, 0, pathBody("/dev1234"))); },
         [&] { binary(message(kBinUnsubscribe, 0, pathBody("/dev1234"))); }},
    };
    const std::size_t all = device_->tree->endpoints.size();
    for (const bool posted : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.name << (posted ? " posted" : " under the lock"));
            for (bool on : {true, false}) {
                // A long pass of the dispatcher; or the dispatcher's thread runs and has not come
                // to the change yet.
                std::unique_lock pass(treesLock(), std::defer_lock);
                if (posted) {
                    takeChanges();
                } else {
                    pass.lock();
                }
                std::thread session(on ? c.subscribe : c.unsubscribe);
                ASSERT_TRUE(posted ? untilPosted(1) : untilTreesLockWaitedFor());

                // An instrument brought up now takes the command lock at once ...
                const bool bringUp = commandLock().try_lock();
                EXPECT_TRUE(bringUp) << "the subscription holds the command lock while it waits";
                if (bringUp) {
                    commandLock().unlock();
                }
                // ... and another client's read is sent meanwhile.
                const std::string read = "/dev1234/sigins/0/range ?\n";
                InputAsciiMessage(read.data(), static_cast<std::uint32_t>(read.size()),
                                  otherClient_);
                EXPECT_EQ(takeCommands(*device_).size(), 1u);

                if (posted) {
                    while (applyChanges()) {
                    }
                    DispatcherStopTakingSubscriptionChanges();
                } else {
                    pass.unlock();
                }
                session.join();
                EXPECT_EQ(subscribed(), on ? all : 0u);
            }
        }
    }
}

}  // namespace
}  // namespace trlab::test
