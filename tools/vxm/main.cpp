#include "shell.h"

int main(int argc, char** argv) { return vxm::vxmMain(argc, argv); }
