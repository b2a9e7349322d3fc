#pragma once
// The text of one document, for comparing documents by content: Office Open XML packages (one XML
// part), PDF (every page), HTML (markup removed), plain text, and printable runs of the legacy binary
// Office formats. Every read is capped while it streams; failures give the empty text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kolvanet {

// A file, or a package entry, longer than this is not read: its text is empty.
inline constexpr uint64_t kDocumentReadLimit = 64ull << 20;
// The extracted text stops growing here (cut at a character boundary).
inline constexpr size_t kDocumentTextLimit = 64ull << 20;

// The work one document may take. A PDF is read in a process of its own (the reader program), which is ended when it runs
// past the time, asks for more memory than `memory` bytes beyond what this process already maps, or
// when `stop` is set: a hostile file (a few megabytes that inflate to gigabytes) cannot hold a
// worker or the machine's memory. The other formats stream under fixed caps and also stop at the
// deadline and the stop flag. A document over its budget gives the empty text and is reported as a
// failure ("[dedup] document over budget: …"); one stopped by the flag is not reported.
struct DocumentBudget {
  std::chrono::milliseconds time{15'000};
  uint64_t memory = 768ull << 20;
  const std::atomic<bool>* stop = nullptr;
};

// The PDF reader program, installed beside the program (lib/kolvanet when installed), and its body:
// `kolvanet-pdf-reader --memory BYTES` reads a PDF from its standard input (a regular file) under that
// memory limit and answers on its standard output.
inline constexpr const char* kPdfReaderProgram = "kolvanet-pdf-reader";
[[noreturn]] void run_pdf_reader(int argc, char** argv);

// Why a document could not be read (its text is then empty).
enum class DocumentFailure {
  Unreadable,     // the file cannot be read, or it is damaged, encrypted or not what its name says
  NoReader,       // the PDF reader program is missing or could not be started
  OverBudget,     // over its time or memory budget
  ReaderCrashed,  // the PDF reader ended abnormally on it
};
// The reason's key in the analysis' summary: "unreadable", "no_reader", "over_budget", "reader_crashed".
std::string_view document_failure_key(DocumentFailure failure);

// A failure as it is told: its kind and the text of its error report ("[dedup] …").
struct DocumentIssue {
  DocumentFailure kind = DocumentFailure::Unreadable;
  std::string text;
};

// The text of the file at `path`, read by the method its extension names, compared exactly (letter
// case included): docx, xlsx, pptx, pdf, htm, html, txt, csv, md, doc, xls, ppt; any other extension
// gives the empty text. Never throws; failures to open or unzip a package, to read its XML part and to
// read or parse a PDF, and the PDF reader's own failures (missing, over its budget, crashed), are told
// to `report` (report_error when none is given) with texts that carry the area tag "[dedup]"; every
// other failure is silent.
using DocumentReport = std::function<void(DocumentIssue)>;
std::string extract_document_text(const std::filesystem::path& path, std::string_view extension,
                                  const DocumentReport& report = {}, const DocumentBudget& budget = {});

// The same for the file's bytes in memory (the package read from memory instead of the file), read in
// this process without a budget beyond the fixed caps.
std::string extract_document_text_from_bytes(std::string_view bytes, std::string_view extension,
                                             const DocumentReport& report = {});

// Prepares the shared state of the XML and PDF libraries (their messages kept off the console, external
// entities refused). Called by the extraction itself; calling it once on the thread that starts a pool
// of extractions keeps the libraries' own set-up off the workers.
void init_document_readers();

}  // namespace kolvanet
