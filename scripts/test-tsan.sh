#!/usr/bin/env bash
# Installs what is missing, builds the tests with ThreadSanitizer (build/tsan, Debug at -O1)
# and runs, under it, those of the client sessions (their write queues, memory budget and
# memory keeper, the threads they run on), the chunk pool, the ring FIFO, the stream ring (its
# lap), the listener and its line writer, the dispatcher (with its stream pieces), the dispatch
# locks, subscriptions and the requests that wait (for an owner's room, for an answer's room),
# the client interfaces, the thread frame, logging and the log summary.
# Exits non-zero on any failure and on any ThreadSanitizer report. Not part of scripts/test.sh:
# ThreadSanitizer cannot share a build with AddressSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"

build="$root/build/tsan"
# -O1, as ThreadSanitizer's users commonly build: quicker than -O0, its stacks still readable.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DVERODOVE_TSAN=ON -DVERODOVE_TESTS=ON
cmake --build "$build" --target server_tests tree_tests foundations_tests
# ctest's own CTEST_PARALLEL_LEVEL (and CMAKE_BUILD_PARALLEL_LEVEL for the build) may set fewer.
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
# The first report ends its test program, which ctest counts as failed (ThreadSanitizer's exit
# code 66); options given by the caller come after these and win.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
# The unit tests only: the end-to-end ones measure the server's memory, which ThreadSanitizer's
# own multiplies.
ctest --test-dir "$build" --output-on-failure --no-tests=error -E 'E2E' \
  -R '^(Session[A-Za-z]*|MemoryKeeper|BinaryMessageReaderBudget|ChunkPool|RingFifo|BufferFifoTest|SlowSubscriberTest|ListenerTest|LineWriterTest|DispatcherTest|DispatcherTreeTest|FormatSampleBlockTextPiece|ThreadFrameTest|YieldingMutex|ReentrantSharedMutex|Subscription[A-Za-z]*|CommandMessagesTest|AnswerRoomTest|AsciiInterfaceTest|BinaryInterfaceTest|ServerNode(Test|Thread)|LoggingTest|LogSummaryTest|LogSummaryRecordTest)\.'
