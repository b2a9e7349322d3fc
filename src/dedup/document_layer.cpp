/*
 * Finds duplicate documents by their text in three steps. Catalogue rows become candidates, pool
 * jobs turn each candidate into a small fingerprint, and one thread then groups the fingerprints.
 * A job first looks in the per-file memos and extracts text only when they hold nothing for the
 * file's present stamp. Cancellation is checked before each job, after its extraction and again
 * before the grouping. Both grouping passes share a list of consumed items, so no document lands
 * in two groups.
 */
#include "dedup/document_layer.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/error_report.h"
#include "base/utf8.h"
#include "dedup/file_memo.h"
#include "dedup/simhash.h"

namespace kolvanet {

namespace {

constexpr size_t kExtractChunk = 100;  // documents extracted per parallel job set

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A group of the items in the given order; the best member is the first with the highest score, the
// search starting from −1 (so the first member when no score exceeds it).
DedupGroup document_group(std::string group_id, const std::vector<DocumentItem>& items,
                          const std::vector<size_t>& order, KeepScorer& keep, double confidence, std::string reason) {
  DedupGroup g;
  g.group_id = std::move(group_id);
  g.layer = DedupLayer::Content;
  g.content_type = ContentType::Document;
  g.match_reason = std::move(reason);
  size_t best = 0;
  double best_score = -1;
  for (size_t k = 0; k < order.size(); ++k) {
    g.files.push_back(scored_member(items[order[k]].file, keep, confidence));
    if (g.files.back().quality_score > best_score) best = k, best_score = g.files.back().quality_score;
    g.total_size_bytes += g.files.back().file_size;
  }
  // Needs a non-empty `order`, since an empty one would leave no element to mark; both callers
  // pass at least two items.
  g.files[best].is_best = true;
  g.best_file_id = g.files[best].file_id;
  return g;
}

std::vector<DocumentCandidate> read_candidates(DedupLayerContext& ctx) {
  std::vector<DocumentCandidate> out;
  auto c = ctx.db.conn();
  // Documents of 10240 bytes or less are left out. The source filter adds the query's only
  // parameters, so binding starts at 1.
  auto st = c->prepare_once(
      "SELECT id, file_path, file_name, file_size, file_type, source FROM files WHERE file_type = 'document' AND "
      "file_size > 10240" +
      source_filter_clause(ctx.sources.size()));
  bind_sources(st, 1, ctx.sources);
  while (st.step()) {
    // SQLite types belong to values, not columns, so a row with a NULL or mistyped field is
    // skipped rather than converted.
    if (!row_has_types(st, {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT}))
      continue;
    out.push_back({st.int64(0), st.text(1), st.text(2), st.int64(3), st.text(4), st.text(5)});
  }
  return out;
}

// The fingerprint of a document read before, without its catalogue fields.
struct KnownDocument {
  bool has_text = false;
  std::array<unsigned char, 32> digest{};
  uint64_t simhash = 0;
  uint64_t text_length = 0;
};

}  // namespace

DocumentItem document_item(DocumentCandidate file, std::string_view text) {
  DocumentItem item;
  item.file = std::move(file);
  // Without text the digest and SimHash stay zero. Grouping must therefore test `has_text` first,
  // or all textless documents would count as identical.
  if (trim_white_space(text).empty()) return item;
  item.has_text = true;
  item.digest = sha256(text);
  item.simhash = simhash64_value(text);
  item.text_length = text.size();
  return item;
}

std::optional<DocumentItem> extract_document_row(const DocumentCandidate& candidate, const DocumentReport& report,
                                                 const DocumentBudget& budget, LikenessMemos* memos) {
  // Catalogue paths of local files are absolute; a phone or cloud path would otherwise be looked up
  // relative to the working folder.
  if (candidate.file_path.empty() || candidate.file_path[0] != '/') return std::nullopt;
  struct stat st {};
  if (::stat(candidate.file_path.c_str(), &st) != 0) return std::nullopt;
  // Taken before the file is read and compared again afterwards, so that a file changed during
  // extraction is not remembered under a stamp that does not match its text.
  const auto stamp = disk_stamp(candidate.file_path);
  if (stamp && memos)
    if (auto known = memos->of<KnownDocument>().find(candidate.file_path, *stamp)) {
      DocumentItem item;
      // The catalogue fields come from the current row, so a changed id or source is never served
      // from the memo.
      item.file = candidate;
      item.has_text = known->has_text;
      item.digest = known->digest;
      item.simhash = known->simhash;
      item.text_length = known->text_length;
      return item;
    }
  const std::string name = std::filesystem::path(candidate.file_path).filename().string();
  // The last dot counts, and a leading dot does not: "a.b.docx" gives "docx", while ".txt" and
  // "notes." give an empty extension, for which no text is extracted.
  const size_t dot = name.rfind('.');
  const std::string extension = (dot == std::string::npos || dot == 0) ? std::string() : name.substr(dot + 1);
  // Failures are kept apart so that a document that failed (over its budget, damaged) is read again
  // by the next analysis instead of being remembered as one without text.
  std::optional<DocumentFailure> failure;
  const DocumentReport note = [&](DocumentIssue issue) {
    // The first failure is the one kept, though every issue is passed on. The kind is read before
    // the issue is moved away.
    if (!failure) failure = issue.kind;
    if (report) report(std::move(issue));
    else report_error(std::move(issue.text));
  };
  const std::string text =
      extract_document_text(candidate.file_path, is_valid_utf8(extension) ? extension : "", note, budget);
  // A stopped extraction returns empty text and tells no failure. Without this check before the
  // memo is written, the file would be remembered as having no text.
  if (budget.stop && budget.stop->load()) return std::nullopt;
  DocumentItem item = document_item(candidate, text);
  item.failure = failure;
  if (stamp && memos && !failure && unchanged_since(candidate.file_path, *stamp))
    memos->of<KnownDocument>().put(candidate.file_path, *stamp,
                                   {item.has_text, item.digest, item.simhash, item.text_length});
  return item;
}

std::vector<DedupGroup> group_documents(const std::vector<DocumentItem>& items, KeepScorer& keep) {
  std::vector<DedupGroup> groups;
  std::vector<char> consumed(items.size(), 0);
  size_t number = 0;

  // Pass 1: identical texts, the digests visited in the order of their first item.
  std::map<std::array<unsigned char, 32>, std::vector<size_t>> by_digest;
  // The map sorts by digest bytes, so this list keeps first-seen order for the group numbers. The
  // pointers stay valid because std::map does not move its nodes on insertion.
  std::vector<const std::vector<size_t>*> digest_order;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].has_text) continue;
    auto [it, fresh] = by_digest.try_emplace(items[i].digest);
    if (fresh) digest_order.push_back(&it->second);
    it->second.push_back(i);
  }
  for (const auto* list : digest_order) {
    if (list->size() < 2) continue;
    // Every member is consumed, so pass 2 does not compare a near version with a document from an
    // identical group.
    for (size_t i : *list) consumed[i] = 1;
    groups.push_back(document_group("doc_sha256_" + std::to_string(++number), items, *list, keep, 1.0,
                                    "跨格式文本完全相同: " + items[list->front()].file.file_name));
  }

  // Pass 2: near texts among the rest, each compared with the leader of its cluster only.
  std::vector<size_t> entries;  // collect_simhashes: items not consumed, with text, in item order
  for (size_t i = 0; i < items.size(); ++i)
    if (!consumed[i] && items[i].has_text) entries.push_back(i);
  for (size_t a = 0; a < entries.size(); ++a) {
    const size_t leader = entries[a];
    if (consumed[leader]) continue;
    std::vector<size_t> cluster{leader};
    for (size_t b = a + 1; b < entries.size(); ++b) {
      const size_t other = entries[b];
      // Nearness does not chain. With SimHash values 0, 7 and 63, the second is 3 bits from the
      // first and joins; the third is 3 bits from the second but 6 from the leader, so it stays
      // free to lead its own cluster.
      if (consumed[other] || simhash_distance(items[leader].simhash, items[other].simhash) > kSimhashMaxDistance)
        continue;
      cluster.push_back(other);
      consumed[other] = 1;
    }
    if (cluster.size() < 2) continue;
    uint64_t longest = 0;
    for (size_t i : cluster) longest = std::max(longest, items[i].text_length);
    std::vector<size_t> kept;
    // Lengths are measured against the longest member, not the leader: 1000, 800 and 600 bytes
    // give 1.0, 0.8 and 0.6, so the third is dropped. The leader itself can be dropped this way.
    // The longest is never 0, as each member has text.
    for (size_t i : cluster)
      if (double(items[i].text_length) / double(longest) >= kDocumentMinLengthRatio) kept.push_back(i);
    if (kept.size() < 2) continue;  // the items that joined stay consumed
    consumed[leader] = 1;
    groups.push_back(document_group("doc_simhash_" + std::to_string(++number), items, kept, keep, 0.6,
                                    kDocumentSimilarReason));
  }
  return groups;
}

std::vector<DedupGroup> detect_document_duplicates(DedupLayerContext& ctx) {
  const std::vector<DocumentCandidate> rows = read_candidates(ctx);
  const size_t n = rows.size();
  ctx.report_progress("extracting", 0, n, "文档文本提取: 0/" + std::to_string(n));

  init_document_readers();
  DedupPool pool = build_hash_pool();
  const DocumentReport report = [&ctx](DocumentIssue issue) { ctx.issues.note(std::move(issue.text)); };
  DocumentBudget budget;
  // Only the stop flag is set; the time and memory limits keep their defaults. The flag lets a
  // cancellation interrupt an extraction already under way.
  budget.stop = ctx.cancel;
  const std::vector<DocumentItem> items = pool.collect(
      n, kExtractChunk,
      [&](size_t i) -> std::optional<DocumentItem> {
        if (ctx.cancel_requested()) return std::nullopt;
        return extract_document_row(rows[i], report, budget, ctx.memos);
      },
      [&](size_t done) {
        ctx.report_progress("extracting", done, n, "文档文本提取: " + std::to_string(done) + "/" + std::to_string(n));
      });

  // Cancelled jobs yield no item, so the list may be partial; the check stands before the
  // comparison for that reason.
  ctx.stop_if_cancelled();
  // Counted here after the pool is done, not inside the parallel jobs. Failures are not
  // remembered, so a document that still fails is counted again in each run.
  for (const DocumentItem& item : items)
    if (item.failure) ctx.unread.add(document_failure_key(*item.failure));
  ctx.report_progress("comparing", 0, 1, "文档比对中...");
  return group_documents(items, ctx.keep);
}

}  // namespace kolvanet
