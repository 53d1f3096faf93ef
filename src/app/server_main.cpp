// The veRodove data server.
#include "server/server_program.h"

int main(int argc, char** argv) {
    return trlab::ServerProgramMain(argc, argv);
}
