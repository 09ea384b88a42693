/*
 * Entry point: passes the arguments to daemon_main and returns its result.
 */
#include "daemon/daemon.h"

int main(int argc, char** argv) { return qarvo::daemon::daemon_main(argc, argv); }
