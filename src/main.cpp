// The Kolvanet program. The window comes with the shell; until then the program runs start-up and
// points to the developer command.
#include <cstdio>

#include "app/startup.h"

int main() {
  auto r = kolvanet::prepare_application();
  if (r.exit_code != 0) return r.exit_code;
  std::fprintf(stderr, "kolvanet: the catalogue is ready; drive it with kolvanet-dev until the window lands.\n");
  return 0;
}
