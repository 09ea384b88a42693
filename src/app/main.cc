/*
 * Process entry point; daemon_main does all the work and picks the exit status.
 */
#include "app/daemon.h"

int main(int argc, char** argv) { return qarvo::app::daemon_main(argc, argv); }
