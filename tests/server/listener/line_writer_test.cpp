#include "server/listener/line_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../../foundations/log_capture.h"
#include "foundations/log_summary.h"
#include "../server_test_support.h"

namespace trlab {
namespace {

using namespace testing_support;

// Hands `text` over as a LogSummary::Deferral of the listener does.
void handLine(impl::LineWriterImpl& writer, const std::string& text) {
    LogSummary::Deferral held(
        [&writer](std::vector<LogSummary::Line>& lines) { writer.hand(lines); });
    ProcessLogSummary().writeLine(logging::warning, text);
}

// Lines are written on the writer's own thread, in the order handed over; the thread that hands
// them over goes on while the log waits. Lines handed over just before the writer's thread ends
// are written as it ends, not dropped; those handed over after that are written by the caller.
TEST(LineWriterTest, WritesInOrderOnItsOwnThreadAndLosesNoLineAtItsEnd) {
    ServerRootHolder root;
    testing::LogCapture capture(logging::warning);
    auto writer = std::make_shared<LineWriter>(root.workerCarrier);
    writer->start();
    {
        testing::HeldLog held;
        handLine(*writer->getImpl(), "first");
        ASSERT_TRUE(waitFor([&]() { return held.came() > 0; }))
            << "the first line is on its way to the log";
        for (int i = 0; i < 3; ++i) {
            handLine(*writer->getImpl(), "then " + std::to_string(i));  // does not wait
        }
        writer->stop();  // the writer's end comes while lines wait for the log
        held.open();
    }
    ASSERT_TRUE(waitFor([&]() { return writer->isFinished(); }));
    handLine(*writer->getImpl(), "after the end");
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"first", "then 0", "then 1", "then 2", "after the end"}));
}

}  // namespace
}  // namespace trlab
