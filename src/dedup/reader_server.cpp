#include "dedup/reader_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kolvanet {

[[noreturn]] void serve_readers(int sock, void (*reader)(int in, int out, uint64_t memory)) {
  for (;;) {
    uint64_t memory = 0;
    int fds[2];
    if (!receive_with_fds(sock, &memory, sizeof memory, fds, 2)) ::_exit(0);
    if (fds[0] < 0 || fds[1] < 0) ::_exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(sock);
      if (::dup2(fds[0], STDIN_FILENO) < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(1);
      reader(STDIN_FILENO, STDOUT_FILENO, memory);
    }
    ::close(fds[0]);
    ::close(fds[1]);  // the reader holds the only write end left: its end is the pipe's end
    const int pidfd = pid > 0 ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    const int32_t sent_pid = pid > 0 && pidfd >= 0 ? int32_t(pid) : -1;
    const bool told = send_with_fds(sock, &sent_pid, sizeof sent_pid, &pidfd, pidfd >= 0 ? 1 : 0);
    if (pidfd >= 0) ::close(pidfd);
    if (pid < 0) continue;
    if (sent_pid < 0) ::kill(pid, SIGKILL);  // nothing could stop it safely: it does not run
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int32_t sent_status = status;
    if (!told || !send_with_fds(sock, &sent_status, sizeof sent_status, nullptr, 0)) ::_exit(0);
  }
}

pid_t spawn_reader(const std::filesystem::path& program, std::vector<std::string> args, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The library's own messages (an allocation failure inside it aborts with one) stay off the console.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Only its own descriptors: another reader's pipe held there would keep that reader's end from
  // seeing its reader finish.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    return -1;
  }
  return pid;
}

bool ReaderServer::start(const std::filesystem::path& program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  pid = spawn_reader(program, {program.string(), "--serve"}, pair[1], -1);
  ::close(pair[1]);
  sock = pair[0];
  if (pid < 0) end();
  return running();
}

void ReaderServer::end() {
  if (sock >= 0) ::close(sock);
  sock = -1;
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid = -1;
}

bool ReaderServer::wait_readable(int ms) const {
  pollfd p{sock, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

void ReaderRun::stop() const {
  if (server) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  else ::kill(pid, SIGKILL);
}

int ReaderRun::wait() {
  int status = 0;
  if (!server) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
  int32_t told = 0;
  int none;
  // The reader has closed its output (or was stopped): the server reaps it at once.
  const bool heard = server->wait_readable(10'000) && receive_with_fds(server->sock, &told, sizeof told, &none, 0);
  if (!heard) stop(), server->end();
  ::close(pidfd);
  pidfd = -1;
  return heard ? told : SIGKILL;  // unheard: as if ended by a signal
}

bool start_reader(const std::filesystem::path& program, int input, int output, uint64_t memory, ReaderRun& run) {
  thread_local ReaderServer server;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!server.running() && !server.start(program)) break;
    const int fds[2] = {input, output};
    if (!send_with_fds(server.sock, &memory, sizeof memory, fds, 2)) {  // gone before the request
      server.end();
      continue;
    }
    int32_t pid = -1;
    int pidfd = -1;
    if (server.wait_readable(10'000) && receive_with_fds(server.sock, &pid, sizeof pid, &pidfd, 1) && pid > 0 &&
        pidfd >= 0) {
      run = {&server, pid_t(pid), pidfd};
      return true;
    }
    if (pidfd >= 0) ::close(pidfd);
    server.end();
    errno = EPROTO;
    return false;
  }
  run = {nullptr, spawn_reader(program, {program.string(), "--memory", std::to_string(memory)}, input, output), -1};
  return run.pid > 0;
}

}  // namespace kolvanet
