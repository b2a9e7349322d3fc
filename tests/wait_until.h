#pragma once
#include <chrono>
#include <thread>

namespace kolvanet::test {

// The tests' one polling helper: waits until `done` holds, looking every 10 ms. The limit only ends a
// test whose code never gets there (a hang); it is no timed assertion, so it is generous.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(300)) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kolvanet::test
