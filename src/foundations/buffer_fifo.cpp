#include "foundations/buffer_fifo.h"

namespace trlab {

// The instances the system uses, compiled once here.
template class BufferFifo<128, 131072>;
template class BufferFifo<128, 65536>;
template class BufferFifo<524288, 16777216>;
template class BufferFifo<65536, 1048576>;
template class BufferFifo<524288, 8388608>;

}  // namespace trlab
