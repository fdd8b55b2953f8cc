#include <gtest/gtest.h>

#include "caps.h"

namespace vxm {
namespace {

TEST(AdbPhones, OnlyRowsInStateDevice) {
  struct row {
    const char* listing;
    std::vector<std::string> ids;
  } rows[] = {
      {"", {}},
      {"List of devices attached\n", {}},
      {"R58M123 device usb:1\n", {}},  // the first line is the heading, whatever it says
      {"List of devices attached\nA device\nB offline\nC unauthorized usb:2\nD  device\nE\n", {"A", "D"}},
      {"List\nX devices\n\tY\tdevice\tproduct:p\n", {"Y"}},
      {"List\nZ\033[2J device\n", {"Z?[2J"}},  // a serial is shown, so its controls are not
  };
  for (const auto& r : rows) {
    std::vector<std::string> got;
    for (const auto& p : phonesFromAdb(r.listing)) {
      got.push_back(p.id);
      EXPECT_EQ(p.name, p.id);
      EXPECT_EQ(p.os, "Android");
      EXPECT_EQ(p.state, "device");
      EXPECT_EQ(p.tool, "adb");
      EXPECT_TRUE(p.transport.empty());
    }
    EXPECT_EQ(got, r.ids) << r.listing;
  }
}

}  // namespace
}  // namespace vxm
