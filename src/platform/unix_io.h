#pragma once
// The one place that holds descriptors and starts processes by hand: an owned descriptor, the system
// calls retried when a signal interrupts them, the non-blocking open of a regular file, descriptors
// sent over a socket, process descriptors (pidfds) and child processes that can be tied to the thread
// that started them, so that they end when it ends (the program included, however it ends).
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kolvanet {

// An owned file descriptor: closed when it goes or is replaced; moved, never copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and says whether the close succeeded (a file system may report a failed write only here).
  bool close() noexcept;

 private:
  int fd_ = -1;
};

// ---- System calls retried while a signal interrupts them ----

// One read: the bytes read, 0 at the end, -1 with errno on failure.
ssize_t read_some(int fd, void* buffer, size_t size);
// Reads until `size` bytes or the end: the bytes read, -1 with errno on failure.
ssize_t read_full(int fd, void* buffer, size_t size);
// The same at `offset`, without moving the file position.
ssize_t pread_full(int fd, void* buffer, size_t size, uint64_t offset);
// Writes every byte; false (errno set) when it cannot.
bool write_all(int fd, const void* data, size_t size);
inline bool write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }
// poll(), restarted with the time that is left; a negative timeout waits without end.
int poll_retry(pollfd* fds, nfds_t count, int timeout_ms);
// flock().
int flock_retry(int fd, int operation);
// waitpid(); the child's id, or -1 with errno.
pid_t wait_child(pid_t pid, int* status, int options = 0);

// Opens a regular file for reading without blocking on a FIFO or device that took its name (and without
// making a terminal the controlling one). None, with errno set, when it cannot be opened or is not a
// regular file (EINVAL). `st` receives its status.
UniqueFd open_regular_file(const std::filesystem::path& path, struct stat* st = nullptr);

// ---- Descriptors sent over a socket that keeps message boundaries (SOCK_SEQPACKET) ----

// Sends `data` with up to four descriptors; false when it cannot.
bool send_with_fds(int sock, const void* data, size_t size, const int* fds, size_t count);
// Receives one message of exactly `size` bytes and the descriptors sent with it (at most `capacity`,
// -1 for the rest; any beyond are closed), close-on-exec. False on the end of the stream or any other
// message; then no descriptor is kept.
bool receive_with_fds(int sock, void* data, size_t size, int* fds, size_t capacity);

// ---- Processes ----

// A descriptor of the process `pid` (a child of ours, or one whose id cannot have been reused), by
// which it is signalled without the risk of reaching another process that took its number.
UniqueFd open_pidfd(pid_t pid);
// Sends `signal` through a pidfd; false when it could not.
bool signal_pidfd(int pidfd, int signal);

// How a child process relates to the one that starts it.
enum class ChildTie {
  // It is killed (SIGKILL) when the thread that started it ends, the program's end included, also
  // when the program is killed: a helper that must not outlive its user. A child whose parent had
  // already gone before the tie was made ends at once.
  DiesWithParent,
  // It lives on by itself in a session of its own (an installer that replaces the program).
  Detached,
};

// What a started program gets as its standard descriptors: a descriptor of ours, or /dev/null
// (kNullDevice), or the starter's own (kInherit). Every other descriptor is closed in it.
inline constexpr int kNullDevice = -1;
inline constexpr int kInherit = -2;
struct SpawnOptions {
  int in = kNullDevice;
  int out = kNullDevice;
  int err = kNullDevice;
  ChildTie tie = ChildTie::DiesWithParent;
};

// Starts `program` with `args` (the program's name first): its process id, or -1 with errno set (also
// when the program could not be run: errno is then the reason exec gave).
pid_t spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const SpawnOptions& options);

// Forks this process; in the child (answer 0) the tie is made first (with DiesWithParent it ends when
// the forking thread ends). Only for a single-threaded process, or a child that calls nothing but
// async-signal-safe functions: -1 with errno when it cannot.
pid_t fork_process(ChildTie tie = ChildTie::DiesWithParent);

}  // namespace kolvanet
