#include <cstdio>

#include "app/version.h"

int main() {
  std::printf("%s: start-up is not built yet\n", runtime_version());
  return 0;
}
