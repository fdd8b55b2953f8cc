#include <dlfcn.h>

#include "plat/dl.h"

namespace plat {

Library openLibrary(const char* name) {
  Library lib;
  lib.name = name;
  // RTLD_NODELETE: entry points taken from it stay good even if someone closes it.
  lib.handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib.handle) {
    const char* why = ::dlerror();
    lib.error = why ? why : std::string(name) + ": cannot be loaded";
  }
  return lib;
}

void* librarySymbol(const Library& lib, const char* symbol) {
  if (!lib.handle) return nullptr;
  return ::dlsym(lib.handle, symbol);
}

}  // namespace plat
