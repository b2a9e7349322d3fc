#include "platform/unix_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kolvanet {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);  // Linux frees the number even when close reports EINTR
  fd_ = fd;
}

bool UniqueFd::close() noexcept {
  if (fd_ < 0) return true;
  const bool ok = ::close(fd_) == 0;
  fd_ = -1;
  return ok;
}

ssize_t read_some(int fd, void* buffer, size_t size) {
  ssize_t n;
  while ((n = ::read(fd, buffer, size)) < 0 && errno == EINTR) {
  }
  return n;
}

ssize_t read_full(int fd, void* buffer, size_t size) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read_some(fd, out + done, size - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

ssize_t pread_full(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* in = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, in, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    in += n;
    size -= size_t(n);
  }
  return true;
}

int poll_retry(pollfd* fds, nfds_t count, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready >= 0 || errno != EINTR) return ready;
    if (timeout_ms < 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    timeout_ms = left > 0 ? int(left) : 0;
  }
}

int flock_retry(int fd, int operation) {
  int rc;
  while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}

pid_t wait_child(pid_t pid, int* status, int options) {
  pid_t got;
  while ((got = ::waitpid(pid, status, options)) < 0 && errno == EINTR) {
  }
  return got;
}

UniqueFd open_regular_file(const std::filesystem::path& path, struct stat* st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fd;
  struct stat own {};
  struct stat& s = st ? *st : own;
  if (::fstat(fd.get(), &s) != 0) return UniqueFd();
  if (!S_ISREG(s.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return fd;
}

bool send_with_fds(int sock, const void* data, size_t size, const int* fds, size_t count) {
  constexpr size_t kMost = 4;
  if (count > kMost) {
    errno = EINVAL;
    return false;
  }
  iovec iov{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(kMost * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (count) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  ssize_t n;
  while ((n = ::sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == ssize_t(size);
}

bool receive_with_fds(int sock, void* data, size_t size, int* fds, size_t capacity) {
  for (size_t i = 0; i < capacity; ++i) fds[i] = -1;
  iovec iov{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  size_t got = 0;
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (got < capacity) fds[got++] = fd;
      else ::close(fd);
    }
  }
  const bool whole = n == ssize_t(size) && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
  if (!whole)
    for (size_t i = 0; i < got; ++i) ::close(fds[i]), fds[i] = -1;
  return whole;
}

UniqueFd open_pidfd(pid_t pid) { return UniqueFd(pid > 0 ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1); }

bool signal_pidfd(int pidfd, int signal) {
  return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

namespace {

// In a child just forked: makes the tie. With DiesWithParent the kernel kills the child when the
// forking thread ends; a parent that ended before the request was made has already handed the child to
// another process, which getppid() then names, and the child ends itself. Async-signal-safe.
void make_tie(ChildTie tie, pid_t parent) {
  if (tie == ChildTie::Detached) {
    ::setsid();
    return;
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
}

// In the child of spawn_process, which shares the caller's memory until it runs the program (vfork):
// the signals the caller catches get their default action back, the tie is made, the caller's signal
// mask returns, the standard descriptors are set, every other one is closed, and the program runs.
// exec's failure is left in `failure`. System calls only.
[[noreturn]] void run_child(const char* program, char* const* argv, const SpawnOptions& options, pid_t parent,
                            const sigset_t& mask, volatile int& failure) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  make_tie(options.tie, parent);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  int given[3] = {options.in, options.out, options.err};
  for (int i = 0; i < 3; ++i) {
    // Moved above 2 first, so that setting one standard descriptor never overwrites another's source.
    if (given[i] >= 0 && given[i] <= 2) given[i] = ::fcntl(given[i], F_DUPFD_CLOEXEC, 3);
    if (given[i] == kNullDevice) given[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  }
  int error = 0;
  for (int i = 0; i < 3 && !error; ++i)
    if (given[i] != kInherit && (given[i] < 0 || ::dup2(given[i], i) < 0)) error = errno ? errno : EBADF;
  if (!error) {
    ::close_range(3, ~0U, 0);
    ::execv(program, argv);
    error = errno;
  }
  failure = error;
  ::_exit(127);
}

}  // namespace

pid_t fork_process(ChildTie tie) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) make_tie(tie, parent);
  return pid;
}

pid_t spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const SpawnOptions& options) {
  // Everything the child needs is made before it exists: until it runs the program it may only make
  // system calls. vfork does not copy this process' memory (a copy costs tens to hundreds of
  // milliseconds in a process that holds gigabytes); signals stay blocked meanwhile, so that no
  // handler of ours runs in the child.
  const std::string path = program.string();
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t all, mask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &mask);
  volatile int failure = 0;
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(path.c_str(), argv.data(), options, parent, mask, failure);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (pid < 0) {
    errno = fork_error;
    return -1;
  }
  if (failure != 0) {  // the child has ended by now: vfork returns once it has run the program or exited
    wait_child(pid, nullptr);
    errno = failure;
    return -1;
  }
  return pid;
}

}  // namespace kolvanet
