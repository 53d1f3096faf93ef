#include "foundations/buffer_fifo.h"

#include <gtest/gtest.h>

namespace trlab {
namespace {

TEST(BufferFifoSmoke, WriteThenRead) {
    auto fifo = std::make_shared<BufferFifo<8, 256>>();
    {
        QXFifo::DataAccessor<QXFifo::WriterPolicy> writer(fifo, 4);
        ASSERT_TRUE(writer.isValid());
        writer[0] = 7;
        writer.commit();
    }
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> reader(fifo, 0);
    ASSERT_TRUE(reader.isValid());
    EXPECT_EQ(reader.length(), 4u);
    EXPECT_EQ(reader[0], 7);
}

}  // namespace
}  // namespace trlab
