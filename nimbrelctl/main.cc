#include <cstdio>
#include <string_view>

#include "nimbrelctl-protocol/version.h"

// A minimal entry point until the command tree lands.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-V") {
      std::printf("nimbrelctl %.*s\n", static_cast<int>(nimbrel::kVersion.size()), nimbrel::kVersion.data());
      return 0;
    }
  }
  std::fprintf(stderr, "usage: nimbrelctl [--config-dir DIR] <command>\n");
  return 2;
}
