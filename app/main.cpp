// The program's entry: everything happens in runtime_main.
#include "app/startup.h"

int main(int argc, char** argv) {
  return runtime_main(argc, argv);
}
