/*
 * Takes the processor count from the affinity mask before asking the standard library; with 8
 * permitted processors pool_thread_count gives 6, with 4 it gives 2.
 */
#include "base/parallel.h"

#include <sched.h>

namespace kolvanet {

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

unsigned pool_thread_count() {
  unsigned p = available_cpus();
  return p > 4 ? p - 2 : 2;
}

}  // namespace kolvanet
