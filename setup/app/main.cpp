// setup: replaces the installed driver packages of the card line by the
// packages beside the program.
#include "setup/SetupMain.h"

int main(int argc, char** argv) { return SetupMain(argc, argv); }
