// The veRodove data server.
#include "server/program/server_program.h"

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the server ends without the sanitizer's own second of sleep at exit:
// every thread that could race with the exit has been joined by then. TSAN_OPTIONS still wins.
extern "C" const char* __tsan_default_options() {
    return "atexit_sleep_ms=0";
}
#endif

int main(int argc, char** argv) {
    return trlab::ServerProgramMain(argc, argv);
}
