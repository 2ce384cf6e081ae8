#include "nimbrelctl/dispatch.h"

int main(int argc, char** argv) {
  return nimbrel::cli::run_cli(argc, argv, nimbrel::cli::build_handlers());
}
