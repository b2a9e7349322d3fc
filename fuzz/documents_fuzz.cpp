// libFuzzer target: document text extraction over arbitrary bytes. The first byte picks the reader
// (Office package, PDF, HTML, plain text, legacy Office); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dedup/document_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kExtensions[] = {"docx", "xlsx", "pptx", "pdf", "html", "txt", "doc"};
  if (size == 0) return 0;
  const std::string_view ext = kExtensions[data[0] % std::size(kExtensions)];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)kolvanet::extract_document_text_from_bytes(bytes, ext, [](kolvanet::DocumentIssue) {});
  return 0;
}
