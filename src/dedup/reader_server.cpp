#include "dedup/reader_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kolvanet {

[[noreturn]] void serve_readers(int sock, void (*reader)(int in, int out, uint64_t memory)) {
  for (;;) {
    uint64_t memory = 0;
    int fds[2];
    if (!receive_with_fds(sock, &memory, sizeof memory, fds, 2)) ::_exit(0);
    UniqueFd input(fds[0]), output(fds[1]);
    if (!input || !output) ::_exit(1);
    // The reader dies with this server, which dies with the thread that started it.
    const pid_t pid = fork_process(ChildTie::DiesWithParent);
    if (pid == 0) {
      ::close(sock);
      if (::dup2(input.get(), STDIN_FILENO) < 0 || ::dup2(output.get(), STDOUT_FILENO) < 0) ::_exit(1);
      reader(STDIN_FILENO, STDOUT_FILENO, memory);
    }
    input.reset();
    output.reset();  // the reader holds the only write end left: its end is the pipe's end
    const UniqueFd pidfd = open_pidfd(pid);
    const int32_t sent_pid = pid > 0 && pidfd ? int32_t(pid) : -1;
    const int pidfd_number = pidfd.get();
    const bool told = send_with_fds(sock, &sent_pid, sizeof sent_pid, &pidfd_number, pidfd ? 1 : 0);
    if (pid < 0) continue;
    if (sent_pid < 0) ::kill(pid, SIGKILL);  // nothing could stop it safely: it does not run
    int status = 0;
    wait_child(pid, &status);
    const int32_t sent_status = status;
    if (!told || !send_with_fds(sock, &sent_status, sizeof sent_status, nullptr, 0)) ::_exit(0);
  }
}

namespace {

// The reader program started directly, tied to the calling thread; standard error goes nowhere (the
// library's own messages, an allocation failure inside it aborts with one, stay off the console).
pid_t spawn_reader(const std::filesystem::path& program, std::vector<std::string> args, int in, int out) {
  SpawnOptions options;
  options.in = in;
  options.out = out;
  options.tie = ChildTie::DiesWithParent;
  return spawn_process(program, args, options);
}

}  // namespace

bool ReaderServer::start(const std::filesystem::path& program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  UniqueFd theirs(pair[1]);
  sock.reset(pair[0]);
  pid = spawn_reader(program, {program.string(), "--serve"}, theirs.get(), kNullDevice);
  if (pid < 0) end();
  return running();
}

void ReaderServer::end() {
  sock.reset();
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    wait_child(pid, nullptr);
  }
  pid = -1;
}

bool ReaderServer::wait_readable(int ms) const {
  pollfd p{sock.get(), POLLIN, 0};
  return poll_retry(&p, 1, ms) > 0;
}

void ReaderRun::stop() const {
  if (server) signal_pidfd(pidfd.get(), SIGKILL);
  else if (pid > 0) ::kill(pid, SIGKILL);
}

int ReaderRun::wait() {
  int status = 0;
  if (!server) {
    wait_child(pid, &status);
    return status;
  }
  int32_t told = 0;
  int none;
  // The reader has closed its output (or was stopped): the server reaps it at once.
  const bool heard =
      server->wait_readable(10'000) && receive_with_fds(server->sock.get(), &told, sizeof told, &none, 0);
  if (!heard) stop(), server->end();
  pidfd.reset();
  return heard ? told : SIGKILL;  // unheard: as if ended by a signal
}

bool start_reader(const std::filesystem::path& program, int input, int output, uint64_t memory, ReaderRun& run) {
  thread_local ReaderServer server;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!server.running() && !server.start(program)) break;
    const int fds[2] = {input, output};
    if (!send_with_fds(server.sock.get(), &memory, sizeof memory, fds, 2)) {  // gone before the request
      server.end();
      continue;
    }
    int32_t pid = -1;
    int received = -1;
    const bool answered =
        server.wait_readable(10'000) && receive_with_fds(server.sock.get(), &pid, sizeof pid, &received, 1);
    UniqueFd pidfd(received);
    if (answered && pid > 0 && pidfd) {
      run = ReaderRun{&server, pid_t(pid), std::move(pidfd)};
      return true;
    }
    server.end();
    errno = EPROTO;
    return false;
  }
  run = ReaderRun{nullptr, spawn_reader(program, {program.string(), "--memory", std::to_string(memory)}, input, output),
                  UniqueFd()};
  return run.pid > 0;
}

}  // namespace kolvanet
