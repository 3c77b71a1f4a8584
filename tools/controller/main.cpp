// sidecar-controller: the bundled controller's command-line tool.
#include "controller/cli.h"

int main(int argc, char** argv) { return controller::RunCli(argc, argv); }
