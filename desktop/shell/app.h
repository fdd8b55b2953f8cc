// Start-up, the window's placement and the self-test report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

void desk_metric(const char* name);
int desk_selftest(char* report, size_t size);
/// The self-tests' report: one "ok  " or "FAIL" line per check, never past its size.
struct SelfReport {
  char* buf;
  size_t size;
  size_t used = 0;
  int failed = 0;
  void line(bool ok, const char* name);
};
void place_save();
int desk_should_close();
void desk_start();
