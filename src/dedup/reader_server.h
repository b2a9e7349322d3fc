#pragma once
// Reader programs kept as children of the threads that use them, and the messages they exchange.
// Starting the reader program costs about 25 ms of processor time (loading the PDF library and the
// thirty libraries it needs), several times what a typical PDF takes to read. So each thread that reads
// PDFs keeps one reader program serving it (`--serve`): for each PDF the server forks a fresh copy of
// itself, which reads that PDF alone under its limits, exactly as a reader started afresh would; the
// server itself reads nothing and runs one reader at a time. Messages go over a socket pair that keeps
// their boundaries: the request is the memory limit with the PDF's memory file and the answer pipe; the
// server answers the reader's process id with a pidfd (so that it is stopped by that and never by a
// number that could be reused), then the reader's wait status once it has ended.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "platform/unix_io.h"

namespace kolvanet {

// A server's loop (a reader program's `--serve`, the socket as its standard input), ended when the
// other end closes: for each request it forks a reader that runs `reader` with the request's descriptors
// as its standard input and output (`reader` never returns). The server must be single-threaded, so that
// forking it is safe. Each reader is tied to the server and the server to the thread that started it
// (unix_io.h): when the program ends, however it ends, they end too.
[[noreturn]] void serve_readers(int sock, void (*reader)(int in, int out, uint64_t memory));

// A thread's reader server; started on its first PDF, ended with the thread.
struct ReaderServer {
  pid_t pid = -1;
  UniqueFd sock;

  ~ReaderServer() { end(); }
  bool running() const { return bool(sock); }
  bool start(const std::filesystem::path& program);
  // Ends the server (idle, or failed: its own child, so its number is still its own until reaped).
  void end();
  // Waits up to `ms` for the next message; false when none came or the stream failed.
  bool wait_readable(int ms) const;
};

// One reader at work: through a server (its pidfd) or started directly (its process id).
struct ReaderRun {
  ReaderServer* server = nullptr;
  pid_t pid = -1;
  UniqueFd pidfd;

  void stop() const;
  // The reader's wait status once it has ended; a server that fails to tell it is ended and the reader
  // counts as one that ended abnormally.
  int wait();
};

// Starts a reader for the PDF in `input` answering on `output`: through the thread's server (a new one
// when it is not running or is gone), else directly. False with errno set when none could start, or when
// a server took the request and failed to answer: it may have started a reader on that pipe, so no
// other is started on it.
bool start_reader(const std::filesystem::path& program, int input, int output, uint64_t memory, ReaderRun& run);

}  // namespace kolvanet
