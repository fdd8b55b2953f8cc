/*
 * Runs the program, then joins tab teardowns before returning its exit code.
 */
#include "termapp/start.h"
#include "termapp/tab.h"

int main(int argc, char** argv) {
  int code = vexmoor_main(argc, argv);
  teardown_join_all();
  return code;
}
