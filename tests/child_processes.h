#pragma once
// Helpers for tests of processes that must end with the one that started them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/unix_io.h"

namespace kolvanet::test {

// Whether the process has ended: gone, or a zombie that its new parent has not reaped yet.
inline bool process_has_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t name_end = stat.rfind(')');  // the state follows the name, which may hold anything
  return name_end == std::string::npos || stat.size() < name_end + 3 || stat[name_end + 2] == 'Z' ||
         stat[name_end + 2] == 'X';
}

// A stand-in for the program: a forked process that runs `start` (which starts the children to watch
// and answers their ids, -1 for one that could not start) and then waits to be killed.
struct StandInParent {
  pid_t pid = -1;
  std::vector<pid_t> children;

  explicit StandInParent(const std::function<std::vector<pid_t>()>& start) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      const std::vector<pid_t> ids = start();
      const uint32_t count = uint32_t(ids.size());
      (void)write_all(report[1], &count, sizeof count);
      (void)write_all(report[1], ids.data(), ids.size() * sizeof(pid_t));
      for (;;) ::pause();
    }
    ::close(report[1]);
    uint32_t count = 0;
    if (pid > 0 && read_full(report[0], &count, sizeof count) == ssize_t(sizeof count) && count < 64) {
      children.resize(count);
      if (read_full(report[0], children.data(), count * sizeof(pid_t)) != ssize_t(count * sizeof(pid_t)))
        children.clear();
    }
    ::close(report[0]);
  }
  // Kills the stand-in as a crash or `kill -9` of the program would, and reaps it.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    wait_child(pid, nullptr);
    pid = -1;
  }
  ~StandInParent() { kill(); }
  StandInParent(const StandInParent&) = delete;
  StandInParent& operator=(const StandInParent&) = delete;
};

}  // namespace kolvanet::test
