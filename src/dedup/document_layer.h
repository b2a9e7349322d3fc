#pragma once
// The document likeness layer (key "document"): documents with the same text whatever their format
// (a docx and its PDF, a copy with other metadata), then documents whose texts are nearly the same
// (versions of one document: SimHash values at most 3 bits apart and text lengths within 70 %).
//
// Each document's text is extracted on the layer's pool and reduced at once to what the comparison
// needs (SHA-256 digest, SimHash, length); the text itself is not kept. A text of white space only
// counts as no text: a scanned PDF gives one space per page, and such files are no copies of one
// another.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dedup/dedup_run.h"
#include "dedup/document_text.h"

namespace kolvanet {

struct DocumentCandidate {
  int64_t file_id = 0;
  std::string file_path;
  std::string file_name;
  int64_t file_size = 0;
  std::string file_type;
  std::string source;
};

// One examined document and the fingerprint of its text.
struct DocumentItem {
  DocumentCandidate file;
  std::optional<DocumentFailure> failure;  // why it could not be read (then it has no text)
  bool has_text = false;
  std::array<unsigned char, 32> digest{};  // SHA-256 of the text's UTF-8 bytes
  uint64_t simhash = 0;
  uint64_t text_length = 0;  // bytes
};

// The pool job of one candidate: none when the file cannot be examined (gone, or a path that is not a
// local absolute path, such as a phone or cloud file); otherwise its item, also without text.
// The file is read under `budget`; a failure (over the budget, damaged, no reader) is noted through
// `report`, named in the item's `failure`, and the item counts as without text. A file read before with these `memos`
// and not changed since (file_memo.h) is not read again; failures are not remembered. None, too, when the budget's stop
// flag was set during the work.
std::optional<DocumentItem> extract_document_row(const DocumentCandidate& candidate, const DocumentReport& report = {},
                                                 const DocumentBudget& budget = {}, LikenessMemos* memos = nullptr);

// The item of a text (for the layer's job and for tests).
DocumentItem document_item(DocumentCandidate file, std::string_view text);

// Both passes over the items, in item order: identical texts first ("doc_sha256_{n}"), then near
// texts ("doc_simhash_{n}"), one running number.
std::vector<DedupGroup> group_documents(const std::vector<DocumentItem>& items, KeepScorer& keep);

// The layer function of the run's table. The documents it could not read are counted in ctx.unread by
// the key of their failure (document_failure_key).
std::vector<DedupGroup> detect_document_duplicates(DedupLayerContext& ctx);

inline constexpr int kSimhashMaxDistance = 3;
inline constexpr double kDocumentMinLengthRatio = 0.7;
inline constexpr const char* kDocumentSimilarReason = "文档内容相似，可能是不同版本";

}  // namespace kolvanet
