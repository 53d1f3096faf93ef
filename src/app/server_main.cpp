// The veRodove data server.
#include "server/program/server_program.h"

int main(int argc, char** argv) {
    return trlab::ServerProgramMain(argc, argv);
}
