#pragma once
// Failures inside the back end travel as exceptions up to the command boundary, where the dispatcher
// turns them into the reply's error text; no exception crosses into the shell or a thread's top.
#include <stdexcept>
#include <string>

namespace kolvanet {

// A failure whose text is shown to the user unchanged.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure of the database engine: SQLite's result code and message.
struct DbError : std::runtime_error {
  DbError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

}  // namespace kolvanet
