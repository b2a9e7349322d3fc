#include "dedup/document_text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error_report.h"
#include "base/utf8.h"
#include "dedup/reader_server.h"
#include "platform/unix_io.h"

namespace kolvanet {

namespace {

// Where the current extraction on this thread tells its failures.
thread_local const DocumentReport* t_report = nullptr;

void tell(DocumentFailure kind, std::string text) {
  if (t_report && *t_report) (*t_report)(DocumentIssue{kind, std::move(text)});
  else report_error(std::move(text));
}

// The deadline and stop flag of the current extraction on this thread, if it has a budget.
struct Limits {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;
  bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }
  bool expired() const { return std::chrono::steady_clock::now() > deadline; }
};
thread_local const Limits* t_limits = nullptr;

bool over_limits() { return t_limits && (t_limits->stopped() || t_limits->expired()); }

// Tells that the document went over its budget, unless the run was stopped.
void tell_over_budget(const char* what) {
  if (t_limits && t_limits->stopped()) return;
  tell(DocumentFailure::OverBudget, std::string("[dedup] document over budget: ") + what);
}

// Points a thread-local slot (the reporter, the limits) at a value for one extraction.
template <typename T>
class SlotScope {
 public:
  SlotScope(const T*& slot, const T& value) : slot_(slot), saved_(slot) { slot_ = &value; }
  ~SlotScope() { slot_ = saved_; }
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;

 private:
  const T*& slot_;
  const T* saved_;
};

struct ReportScope : SlotScope<DocumentReport> {
  explicit ReportScope(const DocumentReport& r) : SlotScope(t_report, r) {}
};

// The extracted text, which stops growing at the limit (cut before the first character that would not
// fit, so it stays valid UTF-8).
class TextBuilder {
 public:
  explicit TextBuilder(size_t limit = kDocumentTextLimit) : limit_(limit) {}
  void append(std::string_view piece) {
    if (full_) return;
    if (out_.size() + piece.size() > limit_) {
      size_t keep = limit_ - out_.size();
      while (keep > 0 && (static_cast<unsigned char>(piece[keep]) & 0xC0) == 0x80) --keep;
      out_.append(piece.substr(0, keep));
      full_ = true;
      return;
    }
    out_.append(piece);
  }
  void append(char c) { append(std::string_view(&c, 1)); }
  bool full() const { return full_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  size_t limit_;
  bool full_ = false;
};

// Checks UTF-8 that arrives in pieces: a sequence may be split between two pieces, so an incomplete
// one at the end of a piece waits for the next.
class Utf8Stream {
 public:
  bool feed(std::string_view bytes) {
    if (!pending_.empty()) {
      const size_t need = sequence_length(static_cast<unsigned char>(pending_[0])) - pending_.size();
      const size_t take = std::min(need, bytes.size());
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (take < need) return true;
      if (!is_valid_utf8(pending_)) return false;
      pending_.clear();
    }
    // The start of the last sequence, at most 3 continuation bytes back.
    size_t k = bytes.size();
    while (k > 0 && bytes.size() - k < 3 && (static_cast<unsigned char>(bytes[k - 1]) & 0xC0) == 0x80) --k;
    size_t end = bytes.size();
    if (k > 0 && (k - 1) + sequence_length(static_cast<unsigned char>(bytes[k - 1])) > bytes.size()) end = k - 1;
    if (!is_valid_utf8(bytes.substr(0, end))) return false;
    pending_.assign(bytes.substr(end));
    return true;
  }
  // True when no sequence is left half-read.
  bool finish() const { return pending_.empty(); }

 private:
  static size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
  }
  std::string pending_;
};

void ignore_xml_error(void*, const char*, ...) {}
void ignore_structured_xml_error(void*, xmlErrorPtr) {}
void ignore_reader_error(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}
xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }
void ignore_poppler_message(const std::string&, void*) {}

// Keeps libxml2's generic error channels of the calling thread quiet (they are per thread).
void quiet_xml_on_this_thread() {
  thread_local bool done = false;
  if (done) return;
  xmlSetGenericErrorFunc(nullptr, ignore_xml_error);
  xmlSetStructuredErrorFunc(nullptr, ignore_structured_xml_error);
  done = true;
}

// The whole file, or nothing when it cannot be read, is not a regular file (a FIFO or device under a
// document's name) or is longer than the read limit (a file that grows while it is read is cut off at
// the limit and refused too).
std::optional<std::string> read_capped(const std::filesystem::path& path) {
  struct stat st {};
  const UniqueFd f = open_regular_file(path, &st);
  if (!f || uint64_t(st.st_size) > kDocumentReadLimit) return std::nullopt;
  std::string out;
  out.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read_some(f.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (out.size() + size_t(n) > kDocumentReadLimit) return std::nullopt;
    out.append(buf, size_t(n));
  }
  return out;
}

// ---- Office Open XML ----

std::string_view ooxml_part(std::string_view extension) {
  if (extension == "xlsx") return "xl/sharedStrings.xml";
  if (extension == "pptx") return "ppt/slides/slide1.xml";
  return "word/document.xml";
}

// The package entry as the XML reader pulls it: capped, checked as UTF-8, read errors remembered.
struct EntryStream {
  struct archive* a = nullptr;
  uint64_t total = 0;
  bool delivered = false;     // some bytes came through
  bool unopenable = false;    // the first read failed: the entry cannot be opened
  bool failed = false;        // a later read failed, the entry is too long, or it is not UTF-8
  bool over = false;          // the extraction's deadline passed or it was stopped
  Utf8Stream utf8;

  // Reads the next bytes into buf; 0 at the end, -1 on any failure.
  int read(char* buf, int len) {
    if (failed || unopenable || over) return -1;
    if (over_limits()) {
      over = true;
      return -1;
    }
    const la_ssize_t n = archive_read_data(a, buf, size_t(len));
    if (n < 0) {
      (delivered ? failed : unopenable) = true;
      return -1;
    }
    if (n == 0) {
      if (!utf8.finish()) failed = true;
      return failed ? -1 : 0;
    }
    delivered = true;
    total += uint64_t(n);
    if (total > kDocumentReadLimit || !utf8.feed(std::string_view(buf, size_t(n)))) {
      failed = true;
      return -1;
    }
    return int(n);
  }
  // Reads what the XML reader left unread, so that a fault anywhere in the entry is found.
  void drain() {
    char buf[1 << 16];
    while (read(buf, sizeof buf) > 0) {
    }
  }
};

int read_entry(void* context, char* buffer, int len) { return static_cast<EntryStream*>(context)->read(buffer, len); }
int close_entry(void*) { return 0; }

// The text nodes of the XML, each trimmed and followed by one space; a malformed document ends the
// reading with what was gathered so far.
std::string xml_text(EntryStream& stream) {
  quiet_xml_on_this_thread();
  TextBuilder text;
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
  std::unique_ptr<xmlTextReader, void (*)(xmlTextReaderPtr)> reader(
      xmlReaderForIO(read_entry, close_entry, &stream, nullptr, "UTF-8", options), xmlFreeTextReader);
  if (reader) {
    xmlTextReaderSetErrorHandler(reader.get(), ignore_reader_error, nullptr);
    while (!text.full() && xmlTextReaderRead(reader.get()) == 1) {
      const int type = xmlTextReaderNodeType(reader.get());
      if (type != XML_READER_TYPE_TEXT && type != XML_READER_TYPE_CDATA) continue;
      const xmlChar* value = xmlTextReaderConstValue(reader.get());
      if (!value) continue;
      std::string_view raw(reinterpret_cast<const char*>(value));
      std::string clean;
      if (type == XML_READER_TYPE_CDATA && !is_valid_utf8(raw)) raw = clean = sanitize_utf8(raw);
      const std::string_view piece = trim_white_space(raw);
      if (piece.empty()) continue;
      text.append(piece);
      text.append(' ');
    }
  }
  reader.reset();
  stream.drain();
  return text.take();
}

// Reads the chosen part of an opened archive. A first header that cannot be read means the data is no
// ZIP archive.
std::string ooxml_text(struct archive* a, std::string_view part) {
  struct archive_entry* entry = nullptr;
  bool first = true;
  for (;;) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) {
      if (first) {
        const char* e = archive_error_string(a);
        tell(DocumentFailure::Unreadable, std::string("[dedup] OOXML zip FAIL: ") + (e ? e : "not a ZIP archive"));
      }
      // A damaged header later on: the part is not reachable, which is not reported.
      return {};
    }
    first = false;
    const char* name = archive_entry_pathname(entry);
    if (name && part == name) break;
  }
  if (archive_entry_is_data_encrypted(entry) || archive_entry_is_metadata_encrypted(entry)) return {};
  EntryStream stream;
  stream.a = a;
  std::string text = xml_text(stream);
  if (stream.over) {
    tell_over_budget("time");
    return {};
  }
  if (stream.unopenable) return {};
  if (stream.failed) {
    tell(DocumentFailure::Unreadable, "[dedup] OOXML xml read FAIL (target=" + std::string(part) + ")");
    return {};
  }
  return text;
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

ArchivePtr new_zip_reader() {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (a) archive_read_support_format_zip_seekable(a.get());
  return a;
}

// libarchive reads a package's whole central directory when it opens it and keeps about three times
// its size: a package whose directory is larger than this (some 200,000 parts; an Office file has a few
// hundred) is refused before it is opened.
constexpr uint64_t kMostZipDirectoryBytes = 16u << 20;

uint64_t le_field(std::string_view b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + size_t(i)]);
  return v;
}

// Whether the central directory of a package of `size` bytes stays within the bound, as its
// end-of-directory record (the last valid one, as libarchive finds it) and the ZIP64 record it points
// to declare it. `read(offset, n)` answers the bytes there, or fewer.
template <typename Read>
bool zip_directory_within_bounds(uint64_t size, Read read) {
  const uint64_t tail_start = size > 65557 + 20 ? size - 65557 - 20 : 0;
  const std::string tail = read(tail_start, size_t(size - tail_start));
  for (size_t at = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; at-- > 0;) {
    if (tail.compare(at, 4, "PK\5\6") != 0) continue;
    const uint64_t directory = le_field(tail, at + 12, 4), offset = le_field(tail, at + 16, 4);
    if ((directory == 0xFFFFFFFF || offset == 0xFFFFFFFF) && at >= 20 && tail.compare(at - 20, 4, "PK\6\7") == 0) {
      const std::string record = read(le_field(tail, at - 20 + 8, 8), 56);
      if (record.size() == 56 && record.compare(0, 4, "PK\6\6") == 0)
        return le_field(record, 40, 8) <= kMostZipDirectoryBytes;
    }
    if (le_field(tail, at + 4, 2) != 0 || le_field(tail, at + 6, 2) != 0 ||
        le_field(tail, at + 8, 2) != le_field(tail, at + 10, 2) || directory + offset > tail_start + at)
      continue;
    return directory <= kMostZipDirectoryBytes;
  }
  return true;  // no directory: libarchive's to refuse
}

void report_zip_directory_too_large() {
  tell(DocumentFailure::OverBudget,
       "[dedup] OOXML zip FAIL: central directory over " + std::to_string(kMostZipDirectoryBytes >> 20) + " MiB");
}

void report_zip_open_failure(struct archive* a) {
  const char* e = a ? archive_error_string(a) : nullptr;
  tell(DocumentFailure::Unreadable, std::string("[dedup] OOXML zip FAIL: ") + (e ? e : "cannot read the archive"));
}

std::string ooxml_file_text(const std::filesystem::path& path, std::string_view extension) {
  struct stat st {};
  const UniqueFd f = open_regular_file(path, &st);
  if (!f) {
    tell(DocumentFailure::Unreadable,
         std::string("[dedup] OOXML open FAIL: ") + (errno == EINVAL ? "not a regular file" : std::strerror(errno)));
    return {};
  }
  const bool within = zip_directory_within_bounds(uint64_t(st.st_size), [&](uint64_t offset, size_t n) {
    std::string out(n, '\0');
    const ssize_t got = pread_full(f.get(), out.data(), n, offset);
    out.resize(got > 0 ? size_t(got) : 0);
    return out;
  });
  if (!within) {
    report_zip_directory_too_large();
    return {};
  }
  ArchivePtr a = new_zip_reader();
  if (!a || archive_read_open_fd(a.get(), f.get(), 1 << 16) != ARCHIVE_OK) {
    report_zip_open_failure(a.get());
    return {};
  }
  return ooxml_text(a.get(), ooxml_part(extension));
}

std::string ooxml_bytes_text(std::string_view bytes, std::string_view extension) {
  if (!zip_directory_within_bounds(bytes.size(), [&](uint64_t offset, size_t n) {
        return offset < bytes.size() ? std::string(bytes.substr(size_t(offset), n)) : std::string();
      })) {
    report_zip_directory_too_large();
    return {};
  }
  ArchivePtr a = new_zip_reader();
  if (!a || archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    report_zip_open_failure(a.get());
    return {};
  }
  return ooxml_text(a.get(), ooxml_part(extension));
}

// ---- PDF ----

// Appends the words of `piece` separated by single spaces.
void append_words(TextBuilder& text, std::string_view piece) {
  bool first = true;
  for_each_white_space_token(piece, [&](std::string_view word) {
    if (!first) text.append(' ');
    text.append(word);
    first = false;
  });
}

// The text of every page in order, each followed by one space. A page's text is the extractor's
// reading-order text with its white space runs made single spaces, so that the same words give the
// same text whatever the page layout.
std::string pdf_text(std::string_view data) {
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), int(data.size())));
  if (!doc) {
    tell(DocumentFailure::Unreadable, "[dedup] PDF parse FAIL: not a readable PDF document");
    return {};
  }
  if (doc->is_locked()) {
    tell(DocumentFailure::Unreadable, "[dedup] PDF parse FAIL: the document is encrypted");
    return {};
  }
  TextBuilder text;
  const int pages = doc->pages();
  for (int i = 0; i < pages && !text.full(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    append_words(text, sanitize_utf8(std::string_view(utf8.data(), utf8.size())));
    text.append(' ');
  }
  return text.take();
}

// The mapped size of this process in bytes (0 when unknown).
[[maybe_unused]] uint64_t mapped_bytes() {  // unused under sanitizers, which set no memory limit
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long pages = 0;
  const int got = std::fscanf(f, "%llu", &pages);
  std::fclose(f);
  return got == 1 ? pages * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
}

// The reader process' end of the pipe, for its out-of-memory handler.
int g_reader_out = -1;

// The PDF library catches failed allocations and goes on with pages left empty; the reader process
// instead ends at the first one, so that a file over its memory is skipped, not read in part.
void reader_out_of_memory() {
  (void)::write(g_reader_out, "M", 1);
  ::_exit(0);
}

// The reader program's work: reads the PDF from `in` (a regular file), sends "T" and the text, or "F"
// and the failure, or "M" when the memory ran out, and ends.
[[noreturn]] void pdf_reader_process(int in, int out, uint64_t memory) {
  g_reader_out = out;
  std::set_new_handler(reader_out_of_memory);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer run-times reserve address space of their own as they go; the time limit still holds there.
  if (const uint64_t mapped = mapped_bytes()) {
    const rlimit limit{mapped + memory, mapped + memory};
    ::setrlimit(RLIMIT_AS, &limit);
  }
#else
  (void)memory;
#endif
  std::string failure;
  const DocumentReport keep = [&failure](DocumentIssue issue) {
    if (failure.empty()) failure = std::move(issue.text);
  };
  ReportScope scope(keep);
  t_limits = nullptr;
  std::string message;
  // The file mapped after the limit was set, so that it counts against the budget.
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kDocumentReadLimit) {
    (void)write_all(out, "F[dedup] PDF read FAIL");
    ::_exit(0);
  }
  const size_t size = size_t(st.st_size);
  void* data = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0) : nullptr;
  if (data == MAP_FAILED) reader_out_of_memory();
  try {
    std::string text = pdf_text(std::string_view(static_cast<const char*>(data), size));
    message = failure.empty() ? "T" + text : "F" + failure;
  } catch (const std::bad_alloc&) {
    message = "M";
  } catch (...) {
    message = "F[dedup] PDF parse FAIL: the reader failed";
  }
  const bool sent = write_all(out, message);
  ::_exit(sent ? 0 : 1);
}

// The reader program: beside this program (a build folder), or in lib/kolvanet beside the bin folder
// it is installed in.
std::optional<std::filesystem::path> pdf_reader_program() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (const auto& candidate : {exe.parent_path() / kPdfReaderProgram,
                                exe.parent_path().parent_path() / "lib" / "kolvanet" / kPdfReaderProgram})
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  return std::nullopt;
}

// ---- Reader servers (the protocol: dedup/reader_server.h) ----

// A page of text in a standard font: reading it sets up what every PDF needs (the library's global
// state, the font configuration), once in the server instead of once in each reader it forks.
constexpr std::string_view kSetUpPdf =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 50] /Contents 4 0 R "
    "/Resources << /Font << /F1 5 0 R >> >> >> endobj\n"
    "4 0 obj << /Length 37 >> stream\nBT /F1 12 Tf 10 20 Td (warm up) Tj ET\nendstream endobj\n"
    "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
    "trailer << /Root 1 0 R >>\n%%EOF\n";

// `kolvanet-pdf-reader --serve`: the PDF library set up once, then a reader forked for each request.
[[noreturn]] void serve_pdf_readers(int sock) {
  {
    const DocumentReport ignore = [](DocumentIssue) {};
    ReportScope quiet(ignore);
    (void)pdf_text(kSetUpPdf);
  }
  serve_readers(sock, pdf_reader_process);
}

// Reads a PDF's text in a reader process of its own under the budget: the text, or the empty text with
// the failure told (nothing told when stopped). The bytes go to it in a memory file as its standard
// input, its answer comes back on a pipe as its standard output.
std::string pdf_text_isolated(const std::string& data, const Limits& limits, uint64_t memory) {
  // The reader could not be run: missing, or no means to start it (out of descriptors or memory).
  const auto fail = [](const std::string& why) {
    tell(DocumentFailure::NoReader, "[dedup] PDF parse FAIL: " + why);
    return std::string();
  };
  static const std::optional<std::filesystem::path> program = pdf_reader_program();
  if (!program) return fail(std::string("the reader program ") + kPdfReaderProgram + " is missing");
  const UniqueFd input(::memfd_create("kolvanet-pdf", MFD_CLOEXEC));
  if (!input || !write_all(input.get(), data)) return fail(std::strerror(errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  UniqueFd in(fds[0]), out(fds[1]);
  ReaderRun run;
  const bool started = start_reader(*program, input.get(), out.get(), memory, run);
  const int start_error = errno;
  out.reset();  // the reader's end of the pipe is the only one left: its end is the answer's end
  if (!started) return fail(std::string("cannot start the reader: ") + std::strerror(start_error));
  std::string message;
  bool ended = false, over = false;
  char buf[1 << 16];
  while (!ended) {
    if (limits.stopped() || limits.expired()) {
      over = true;
      break;
    }
    // Wakes every 50 ms to look at the stop flag and the deadline.
    pollfd p{in.get(), POLLIN, 0};
    const int ready = poll_retry(&p, 1, 50);
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = read_some(in.get(), buf, sizeof buf);
    if (n <= 0) ended = true;
    else if (message.size() + size_t(n) > kDocumentTextLimit + 1) over = true, ended = true;
    else message.append(buf, size_t(n));
  }
  if (over || !ended) run.stop();
  const int status = run.wait();
  if (over) {
    tell_over_budget(limits.stopped() ? "stopped" : "time");
    return {};
  }
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !message.empty();
  if (clean ? message[0] == 'M' : WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) {
    // Out of memory under the limit ends the reader by an exception or, inside the PDF library, an abort.
    tell_over_budget("memory");
    return {};
  }
  if (!clean) {
    // A crash of the reader on a damaged file ends only that process.
    tell(DocumentFailure::ReaderCrashed, "[dedup] PDF parse FAIL: the reader ended abnormally");
    return {};
  }
  if (message[0] == 'F') {
    tell(DocumentFailure::Unreadable, message.substr(1));
    return {};
  }
  return message.substr(1);
}

// ---- HTML, plain text, legacy Office ----

std::string html_text(std::string_view html) {
  if (!is_valid_utf8(html)) return {};
  std::string stripped;
  stripped.reserve(html.size());
  bool in_markup = false;
  for (char c : html) {
    if (c == '<') in_markup = true;
    else if (c == '>') in_markup = false;
    else if (!in_markup) stripped.push_back(c);
  }
  TextBuilder text;
  append_words(text, stripped);
  return text.take();
}

std::string plain_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return {};
  TextBuilder text;
  text.append(bytes);
  return text.take();
}

// Runs of printable bytes longer than 3 bytes; Latin-1 letters from 0xC0 to 0xFD are written as UTF-8.
std::string legacy_office_text(std::string_view bytes) {
  TextBuilder text;
  std::string run;
  for (unsigned char b : bytes) {
    if ((b >= 32 && b <= 126) || b == 9 || b == 10 || b == 13) {
      run.push_back(char(b));
    } else if (b >= 0xC0 && b <= 0xFD) {
      run.push_back('\xC3');
      run.push_back(char(b & 0xBF));
    } else {
      if (run.size() > 3) {
        text.append(run);
        text.append(' ');
        if (text.full()) break;
      }
      run.clear();
    }
  }
  if (run.size() > 3) text.append(run);
  return text.take();
}

enum class Method { None, Ooxml, Pdf, Html, Plain, Legacy };

Method method_for(std::string_view ext) {
  if (ext == "docx" || ext == "xlsx" || ext == "pptx") return Method::Ooxml;
  if (ext == "pdf") return Method::Pdf;
  if (ext == "htm" || ext == "html") return Method::Html;
  if (ext == "txt" || ext == "csv" || ext == "md") return Method::Plain;
  if (ext == "doc" || ext == "xls" || ext == "ppt") return Method::Legacy;
  return Method::None;
}

std::string text_of_bytes(Method method, std::string_view bytes) {
  switch (method) {
    case Method::Pdf: return pdf_text(bytes);
    case Method::Html: return html_text(bytes);
    case Method::Plain: return plain_text(bytes);
    case Method::Legacy: return legacy_office_text(bytes);
    default: return {};
  }
}

}  // namespace

std::string_view document_failure_key(DocumentFailure failure) {
  switch (failure) {
    case DocumentFailure::NoReader: return "no_reader";
    case DocumentFailure::OverBudget: return "over_budget";
    case DocumentFailure::ReaderCrashed: return "reader_crashed";
    case DocumentFailure::Unreadable: break;
  }
  return "unreadable";
}

void init_document_readers() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuse_external_entity);
    poppler::set_debug_error_function(ignore_poppler_message, nullptr);
    // The PDF library sets up its process-wide state (settings, font tables) on first use. Done once
    // here on a built-in page, every PDF reader process starts with it instead of building it again.
    static constexpr char kWarmUp[] =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
        "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources<</Font<</F1 4 0 R>>>>/Contents 5 0 R>>"
        "endobj\n4 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n5 0 obj<</Length 35>>stream\n"
        "BT /F1 12 Tf 20 100 Td (warm) Tj ET\nendstream\nendobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    const DocumentReport ignore = [](DocumentIssue) {};
    ReportScope scope(ignore);
    (void)pdf_text(std::string_view(kWarmUp, sizeof kWarmUp - 1));
  });
  quiet_xml_on_this_thread();
}

std::string extract_document_text(const std::filesystem::path& path, std::string_view extension,
                                  const DocumentReport& report, const DocumentBudget& budget) {
  const Method method = method_for(extension);
  if (method == Method::None) return {};
  init_document_readers();
  ReportScope scope(report);
  const Limits limits{std::chrono::steady_clock::now() + budget.time, budget.stop};
  SlotScope<Limits> limits_scope(t_limits, limits);
  if (limits.stopped()) return {};
  if (method == Method::Ooxml) return ooxml_file_text(path, extension);
  std::optional<std::string> bytes = read_capped(path);
  if (!bytes) {
    if (method == Method::Pdf) tell(DocumentFailure::Unreadable, "[dedup] PDF read FAIL");
    return {};
  }
  if (method == Method::Pdf) return pdf_text_isolated(*bytes, limits, budget.memory);
  return text_of_bytes(method, *bytes);
}

void run_pdf_reader(int argc, char** argv) {
  uint64_t memory = DocumentBudget{}.memory;
  if (argc == 3 && std::string_view(argv[1]) == "--memory") memory = std::strtoull(argv[2], nullptr, 10);
  // One PDF per process: the library's own set-up happens on it, no warm-up first (a server's readers
  // are forked before it).
  poppler::set_debug_error_function(ignore_poppler_message, nullptr);
  if (argc == 2 && std::string_view(argv[1]) == "--serve") serve_pdf_readers(STDIN_FILENO);
  pdf_reader_process(STDIN_FILENO, STDOUT_FILENO, memory);
}

std::string extract_document_text_from_bytes(std::string_view bytes, std::string_view extension,
                                             const DocumentReport& report) {
  const Method method = method_for(extension);
  if (method == Method::None) return {};
  init_document_readers();
  ReportScope scope(report);
  if (method == Method::Ooxml) return ooxml_bytes_text(bytes, extension);
  if (bytes.size() > kDocumentReadLimit) {
    if (method == Method::Pdf) tell(DocumentFailure::Unreadable, "[dedup] PDF read FAIL");
    return {};
  }
  return text_of_bytes(method, bytes);
}

}  // namespace kolvanet
