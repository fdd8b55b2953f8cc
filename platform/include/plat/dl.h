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
  std::string name;  ///< the name it was opened by
  std::string error;
  bool valid() const { return handle != nullptr; }
};
Library openLibrary(const char* name);

/// The address of `symbol` in `lib`; nullptr when it has no such name.
void* librarySymbol(const Library& lib, const char* symbol);

/// Points `slot` at `symbol` in `lib`. The first name the library lacks is kept in `error`
/// ("libcurl.so.4 has no curl_easy_init"), so a table of entry points is bound in one pass and
/// judged once at its end.
template <typename F>
void bindSymbol(const Library& lib, const char* symbol, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(librarySymbol(lib, symbol));
  if (!slot && error.empty()) error = lib.name + " has no " + symbol;
}

}  // namespace plat
