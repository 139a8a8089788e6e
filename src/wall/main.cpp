/*
 * Passes the command line on and returns run()'s status as the exit code.
 */
#include "wall/WallHost.h"

int main(int argc, char** argv) {
    return WallHost::run(argc, argv);
}
