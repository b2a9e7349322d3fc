/*
 * Checks descriptor ownership, whole reads and writes, descriptor passing and child processes
 * against real pipes, sockets and programs. Many tests lean on one rule: a pipe's reader sees the
 * end once the last write end is closed. So they reset their own write end before draining the
 * pipe, and a copy left open elsewhere would make the read wait for ever.
 */
#include "platform/unix_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "child_processes.h"
#include "test_util.h"
#include "wait_until.h"

namespace kolvanet {
namespace {

// F_GETFD fails on a closed number, but numbers are reused: ask before anything else is opened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends close on exec, so a started program gets one just when it is handed over. If pipe2
// fails, both stay empty.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read.reset(fds[0]), write.reset(fds[1]);
  }
};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read_some(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

TEST(UniqueFd, ClosesWhatItHoldsOnce) {
  Pipe p;
  const int r = p.read.get(), w = p.write.get();
  {
    UniqueFd moved(std::move(p.read));
    EXPECT_FALSE(p.read);
    EXPECT_TRUE(is_open(r));
    UniqueFd other;
    // From here p.read and moved are empty, so the end of the scope closes r once, through other.
    other = std::move(moved);
    EXPECT_TRUE(is_open(r));
  }
  EXPECT_FALSE(is_open(r)) << "closed when its last holder went";
  // release gives the number up without closing it; again has to take it over or it would leak.
  const int kept = p.write.release();
  EXPECT_EQ(kept, w);
  EXPECT_TRUE(is_open(w)) << "released, not closed";
  UniqueFd again(kept);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(is_open(w));
  EXPECT_TRUE(again.close()) << "nothing left to close";
}

// Reads gather pieces written apart and stop at the end; writes deliver everything.
TEST(UnixIo, ReadsAndWritesWhole) {
  Pipe p;
  const std::string big(300'000, 'x');  // beyond a pipe's buffer: the write goes in several turns
  // Needs its own thread: the write blocks while the pipe is full, until the main thread reads.
  std::thread writer([&] {
    EXPECT_TRUE(write_all(p.write.get(), "ab"));
    EXPECT_TRUE(write_all(p.write.get(), big));
    // read_full asks for 10 bytes more than are written, so it returns when this closes the pipe.
    p.write.reset();
  });
  std::string got(big.size() + 10, '\0');
  EXPECT_EQ(read_full(p.read.get(), got.data(), got.size()), ssize_t(big.size() + 2));
  writer.join();
  EXPECT_EQ(got.substr(0, big.size() + 2), "ab" + big);

  test::TempDir dir;
  test::write_file(dir / "f", "0123456789");
  UniqueFd f = open_regular_file(dir / "f");
  ASSERT_TRUE(f);
  char buf[8] = {};
  EXPECT_EQ(pread_full(f.get(), buf, 4, 3), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(pread_full(f.get(), buf, 8, 7), 3) << "short at the end of the file";
  EXPECT_EQ(read_full(f.get(), buf, 2), 2) << "pread leaves the position alone";
  EXPECT_EQ(std::string(buf, 2), "01");
  EXPECT_EQ(read_full(-1, buf, 1), -1);
  EXPECT_FALSE(write_all(-1, "x"));
}

TEST(UnixIo, OpensRegularFilesOnly) {
  test::TempDir dir;
  test::write_file(dir / "file", "abc");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct stat st {};
  UniqueFd f = open_regular_file(dir / "file", &st);
  ASSERT_TRUE(f);
  EXPECT_EQ(st.st_size, 3);
  // A FIFO without a writer would block an ordinary open for ever.
  const struct {
    const char* name;
    int error;
  } refused[] = {{"fifo", EINVAL}, {"", EINVAL}, {"missing", ENOENT}};
  for (const auto& c : refused) {
    // Cleared so that an error left from the case before cannot pass for this one.
    errno = 0;
    EXPECT_FALSE(open_regular_file(dir / c.name)) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
}

TEST(UnixIo, SendsDescriptorsWithAMessage) {
  int pair[2];
  // SOCK_SEQPACKET keeps message borders, so a 4-byte message does not run into the next when 8
  // bytes are asked for.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  Pipe p;
  const uint64_t value = 42;
  const int fds[1] = {p.write.get()};
  ASSERT_TRUE(send_with_fds(a.get(), &value, sizeof value, fds, 1));
  // The message in flight holds its own reference to the write end; after this the received
  // descriptor is the last one.
  p.write.reset();
  uint64_t got = 0;
  int received[2];
  ASSERT_TRUE(receive_with_fds(b.get(), &got, sizeof got, received, 2));
  EXPECT_EQ(got, 42u);
  EXPECT_EQ(received[1], -1);
  UniqueFd sent(received[0]);
  // Close-on-exec belongs to the descriptor, not to the pipe, so the receiving side has to set it
  // anew.
  EXPECT_TRUE(::fcntl(sent.get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(write_all(sent.get(), "through"));
  sent.reset();
  EXPECT_EQ(read_all(p.read.get()), "through");

  // A message of another size is refused, and the descriptors that came with it are not kept.
  Pipe q;
  const int more[1] = {q.write.get()};
  const uint32_t small = 7;
  ASSERT_TRUE(send_with_fds(a.get(), &small, sizeof small, more, 1));
  q.write.reset();
  EXPECT_FALSE(receive_with_fds(b.get(), &got, sizeof got, received, 2));
  EXPECT_EQ(received[0], -1);
  EXPECT_EQ(read_all(q.read.get()), "") << "no write end left open anywhere";
  a.reset();
  EXPECT_FALSE(receive_with_fds(b.get(), &got, sizeof got, received, 2)) << "the end of the stream";
}

TEST(Spawn, GivesTheChildItsDescriptorsAndNoOthers) {
  Pipe in, out;
  ASSERT_TRUE(write_all(in.write.get(), "hello"));
  in.write.reset();
  // Places in the list are the child's numbers: in.read becomes its 0, out.write its 1.
  pid_t pid = spawn_process("/bin/cat", {"cat"}, {in.read.get(), out.write.get()});
  ASSERT_GT(pid, 0);
  out.write.reset();
  EXPECT_EQ(read_all(out.read.get()), "hello");
  int status = 0;
  ASSERT_EQ(wait_child(pid, &status), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Pipe listing;
  UniqueFd open_here(::open("/dev/null", O_RDONLY));  // not close-on-exec
  pid = spawn_process("/bin/ls", {"ls", "/proc/self/fd"}, {kNullDevice, listing.write.get()});
  ASSERT_GT(pid, 0);
  listing.write.reset();
  std::istringstream names(read_all(listing.read.get()));
  std::set<int> fds;
  for (int fd; names >> fd;) fds.insert(fd);
  ASSERT_EQ(wait_child(pid, &status), pid);
  // 0 to 2, and the one ls opened to list the folder; never ours (open_here is above 3).
  ASSERT_GT(open_here.get(), 3);
  // ls opens the folder on the lowest free number, 3; a descriptor passed on by mistake would add
  // another number.
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2, 3}));

  // Signals are blocked while the child starts, never in the program it runs.
  Pipe status_out;
  pid = spawn_process("/bin/grep", {"grep", "SigBlk", "/proc/self/status"}, {kNullDevice, status_out.write.get()});
  ASSERT_GT(pid, 0);
  status_out.write.reset();
  // A signal mask outlives exec, so it has to be restored before the program starts.
  EXPECT_EQ(read_all(status_out.read.get()), "SigBlk:\t0000000000000000\n");
  ASSERT_EQ(wait_child(pid, &status), pid);
}

TEST(Spawn, AProgramThatCannotRunIsAFailure) {
  errno = 0;
  EXPECT_EQ(spawn_process("/nonexistent/program", {"program"}, {}), -1);
  EXPECT_EQ(errno, ENOENT);
  test::TempDir dir;
  test::write_file(dir / "plain", "not a program");
  EXPECT_EQ(spawn_process(dir / "plain", {"plain"}, {}), -1);
  EXPECT_EQ(errno, EACCES);
  // waitpid also finds children that ended but were not reaped, so tests run before this one must
  // reap theirs.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left behind";
  EXPECT_EQ(errno, ECHILD);
}

// The children of a program that is killed go with it, however they were started; a detached one
// stays.
TEST(Spawn, ChildrenTiedToTheProgramEndWithIt) {
  struct Case {
    const char* name;
    std::function<pid_t()> start;
    bool ends;
  } cases[] = {
      {"spawned",
       [] {
         return spawn_process("/bin/sleep", {"sleep", "600"}, {});
       },
       true},
      {"forked",
       [] {
         const pid_t pid = fork_process();
         if (pid == 0) {
           // The forked copy must not return into the test; pause ends on a handled signal, hence
           // the loop.
           for (;;) ::pause();
         }
         return pid;
       },
       true},
      {"detached",
       [] {
         SpawnOptions o;
         o.tie = ChildTie::Detached;
         return spawn_process("/bin/sleep", {"sleep", "600"}, o);
       },
       false},
  };
  for (const auto& c : cases) {
    test::StandInParent parent([&] { return std::vector<pid_t>{c.start()}; });
    ASSERT_EQ(parent.children.size(), 1u) << c.name;
    const pid_t child = parent.children[0];
    ASSERT_GT(child, 0) << c.name;
    // Without this a child that died at once would pass for one ended by the kill.
    ASSERT_FALSE(test::process_has_ended(child)) << c.name;
    parent.kill();
    if (c.ends) {
      // The sleep lasts 600 seconds, so an end within 60 is not its own.
      EXPECT_TRUE(test::wait_until([&] { return test::process_has_ended(child); }, std::chrono::seconds(60))) << c.name;
    } else {
      EXPECT_FALSE(test::process_has_ended(child)) << c.name;
    }
    ::kill(child, SIGKILL);
  }
}

}  // namespace
}  // namespace kolvanet
