// Runs a fuzz target without libFuzzer, as the test build compiles it (g++): every input file named, and
// every file in the folders named, once; then, until -max_total_time=SECONDS has passed, inputs made
// from them by small random edits (bytes changed, inserted or removed, a cut, a splice of two inputs).
// Inputs are at most -max_len=BYTES (65,536). The edits follow -seed=N (1), so a run can be repeated.
// A crash or a sanitizer's report ends the run with a failure, the input that caused it written to
// ./fuzz-crash-input first. Other -flags of libFuzzer are accepted and ignored.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input being run, written out when the run dies on it.
const std::string* current = nullptr;

void write_current() {
  if (!current) return;
  const int fd = ::open("fuzz-crash-input", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (size_t done = 0; done < current->size();) {
    const ssize_t n = ::write(fd, current->data() + done, current->size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
}

void on_fatal_signal(int sig) {
  write_current();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void run_one(const std::string& input) {
  current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  current = nullptr;
}

std::string read_file(const std::filesystem::path& path, size_t max_len) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > max_len) data.resize(max_len);
  return data;
}

// One input made from `base` (and `other`, for a splice) by a few random edits.
std::string mutate(const std::string& base, const std::string& other, std::mt19937_64& rng, size_t max_len) {
  std::string out = base;
  auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 7) {
      case 0:  // a byte changed
        if (!out.empty()) out[pick(out.size())] = char(rng());
        break;
      case 1:  // a bit flipped
        if (!out.empty()) out[pick(out.size())] ^= char(1u << (rng() % 8));
        break;
      case 2:  // an interesting value written
        if (out.size() >= 4) {
          static const uint32_t kValues[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
          const uint32_t v = kValues[rng() % std::size(kValues)];
          std::memcpy(out.data() + pick(out.size() - 3), &v, 4);
        }
        break;
      case 3:  // bytes inserted
        if (out.size() < max_len) out.insert(pick(out.size() + 1), std::string(1 + pick(16), char(rng())));
        break;
      case 4:  // bytes removed
        if (!out.empty()) {
          const size_t at = pick(out.size());
          out.erase(at, 1 + pick(std::min<size_t>(64, out.size() - at)));
        }
        break;
      case 5:  // cut short
        out.resize(pick(out.size() + 1));
        break;
      default:  // the head of this input and the tail of another
        out = out.substr(0, pick(out.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
    }
  }
  if (out.size() > max_len) out.resize(max_len);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  size_t max_len = 65536;
  uint64_t seed = 1;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0) seconds = std::atof(a.c_str() + 16);
    else if (a.rfind("-max_len=", 0) == 0) max_len = std::strtoull(a.c_str() + 9, nullptr, 10);
    else if (a.rfind("-seed=", 0) == 0) seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    else if (!a.empty() && a[0] == '-') continue;
    else if (std::filesystem::is_directory(a)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());  // the same order on every machine
      for (const auto& f : files) inputs.push_back(read_file(f, max_len));
    } else {
      inputs.push_back(read_file(a, max_len));
    }
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_fatal_signal);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(write_current);
#endif
  if (inputs.empty()) inputs.emplace_back();
  for (const auto& input : inputs) run_one(input);
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t runs = inputs.size();
  while (std::chrono::steady_clock::now() < end) {
    const std::string input = mutate(inputs[rng() % inputs.size()], inputs[rng() % inputs.size()], rng, max_len);
    run_one(input);
    ++runs;
  }
  std::printf("%zu inputs run (%zu given, seed %llu): no crash\n", runs, inputs.size(), (unsigned long long)seed);
  return 0;
}
