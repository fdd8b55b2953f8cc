// vexmoor-app: the desktop app.
#include "deskshell/shell.h"

int main(int argc, char** argv) { return desk_main(argc, argv); }
