// corvane: the device agent's command line and service.
#include "agent/main/modes.h"

int main(int argc, char** argv) { return interface_layer::cli::runCommandLine(argc, argv); }
