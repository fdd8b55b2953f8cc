// Shared libraries opened while the program runs, for a dependency that only some commands
// use: a program that never needs it never pays for loading it.
#pragma once

#include <string>

namespace plat {

/// A library opened by its versioned name ("libcurl.so.4"), its symbols bound at once and
/// kept to itself (nothing it defines can stand in for another library's names). It stays
/// loaded for the rest of the process: its entry points may be kept in tables. An invalid
/// handle carries the loader's reason in `error`.
struct Library {
  void* handle = nullptr;
  std::string error;
  bool valid() const { return handle != nullptr; }
};
Library openLibrary(const char* name);

/// The address of `symbol` in `lib`; nullptr when it has no such name.
void* librarySymbol(const Library& lib, const char* symbol);

}  // namespace plat
