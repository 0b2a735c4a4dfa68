// vok-desktop: the whole life of the process is vok_desktop::cli::main.
#include "vok_desktop/cli/main.hpp"

int main(int argc, char** argv) {
  return vok_desktop::cli::main(argc, argv);
}
