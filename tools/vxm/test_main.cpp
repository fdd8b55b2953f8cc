// The unit tests run with the features wired as the program wires them.
#include <gtest/gtest.h>

#include "shell.h"

int main(int argc, char** argv) {
  vxm::installFeatures();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
