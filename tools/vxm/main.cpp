#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell.h"

int main(int argc, char** argv) {
  int code = vxm::vxmMain(argc, argv);
  // A command that only printed what the program holds has ended all it started by now and
  // wrote its text straight to the descriptors: the process ends without releasing the
  // program's constants one by one, which was a twentieth of such a run.
  if (argc > 1 && vxm::answersAtOnce(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
