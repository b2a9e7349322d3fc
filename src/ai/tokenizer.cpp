/*
 * Turns text into the fixed-length id rows that the text model reads. A vocabulary is parsed once
 * into a map from token to id; encoding then cleans and splits a text, breaks its words into
 * vocabulary pieces and looks up their ids. token_sequence frames and pads those ids, and
 * attention_mask is derived from its result. TokenizerSlot shares one tokenizer between threads: a
 * load must succeed before encode works, and each encode holds the lock from start to finish.
 */
#include "ai/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "ai/ai_engine.h"
#include "base/utf8.h"

namespace kolvanet {
namespace {

// The next code point of UTF-8 text at byte i (advanced past it); an invalid sequence reads U+FFFD.
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, int32_t(s.size()), c);
  // ICU reports an ill-formed sequence as a negative value but still advances i, so loops over
  // broken text come to an end.
  return c < 0 ? 0xFFFD : c;
}

// Removed by cleaning: NUL, U+FFFD and the control characters other than tab, line feed and carriage return.
bool removed_by_cleaning(UChar32 c) {
  if (c == 0 || c == 0xFFFD) return true;
  if (c == '\t' || c == '\n' || c == '\r') return false;
  // U+0085 falls in this range although Unicode calls it white space; tokenize tests removal
  // first, so it vanishes without separating words.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_white_space(UChar32 c) { return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(c); }

// Covers the CJK ideograph blocks only. Japanese kana and Korean hangul are outside them and stay
// joined in words like Latin letters.
bool is_chinese(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The ASCII symbol ranges count as punctuation too, beside the Unicode punctuation categories.
bool is_punctuation(UChar32 c) {
  // Unicode classes characters such as $, + and ~ as symbols, which u_ispunct does not report;
  // with this test "a+b" splits into three words.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return u_ispunct(c);
}

void append_code_point(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  if (!error) out.append(buf, size_t(n));
}

// Trims leading and trailing Unicode white space.
std::string_view trim(std::string_view s) {
  int32_t begin = 0;
  while (begin < int32_t(s.size())) {
    // Advances a copy, so the first character that is not white space stays inside the result.
    int32_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  int32_t end = int32_t(s.size());
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    // Passing begin as the lower limit keeps the backward step out of the part already trimmed at
    // the front.
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), begin, prev, c);
    if (c < 0 || !is_white_space(c)) break;
    end = prev;
  }
  return s.substr(size_t(begin), size_t(end - begin));
}

size_t code_point_count(std::string_view s) {
  size_t n = 0;
  for (int32_t i = 0; i < int32_t(s.size()); ++n) next_code_point(s, i);
  return n;
}

}  // namespace

Tokenizer Tokenizer::from_text(std::string_view content) {
  Tokenizer t;
  uint32_t id = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    // Trimming also drops the carriage return of files with CRLF line ends, which would otherwise
    // become part of each token.
    const std::string_view token = trim(content.substr(pos, end - pos));
    if (token.empty()) break;
    // A repeated token keeps its last line number and the count still advances, so later ids match
    // their lines: lines a, b, a give a = 2 and b = 1.
    t.ids_.insert_or_assign(std::string(token), id++);
    pos = end + 1;
  }
  if (!t.ids_.count(kUnknownToken)) throw AiError("vocabulary has no [UNK] token");
  return t;
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw AiError(std::generic_category().message(errno));
  std::string content;
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) content.append(buf, n);
  const bool failed = std::ferror(f);
  // Saved before fclose, which may overwrite errno.
  const int error = errno;
  std::fclose(f);
  if (failed) throw AiError(std::generic_category().message(error));
  return from_text(content);
}

// Greedy and all or nothing: with "play" and "##ing" in the vocabulary, "playing" gives those two
// pieces. If some remainder matches no piece at all, the whole word becomes a single "[UNK]".
void Tokenizer::wordpiece(const std::string& word, std::vector<std::string>& out) const {
  if (code_point_count(word) > kMaxWordChars) {
    out.emplace_back(kUnknownToken);
    return;
  }
  // Character boundaries of the word, so that pieces never split a character.
  std::vector<size_t> bounds{0};
  // Holds byte offsets including both ends, so n characters give n + 1 entries: "中a" gives 0, 3,
  // 4.
  for (int32_t i = 0; i < int32_t(word.size());) {
    next_code_point(word, i);
    bounds.push_back(size_t(i));
  }
  // Collected apart from out, so a failure late in the word leaves none of its earlier pieces
  // behind.
  std::vector<std::string> pieces;
  size_t start = 0;  // index into bounds
  while (start + 1 < bounds.size()) {
    bool found = false;
    // Tries the longest remainder first and gives up one character at a time; the first hit is
    // therefore the longest piece.
    for (size_t end = bounds.size() - 1; end > start; --end) {
      std::string piece = word.substr(bounds[start], bounds[end] - bounds[start]);
      if (start > 0) piece.insert(0, "##");
      if (ids_.count(piece)) {
        pieces.push_back(std::move(piece));
        start = end;
        found = true;
        break;
      }
    }
    if (!found) {
      out.emplace_back(kUnknownToken);
      return;
    }
  }
  for (auto& p : pieces) out.push_back(std::move(p));
}

std::vector<std::string> Tokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> tokens;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) wordpiece(word, tokens);
    word.clear();
  };
  for (int32_t i = 0; i < int32_t(text.size());) {
    const UChar32 c = next_code_point(text, i);
    // A removed character does not end the word, so "a", NUL, "b" reads as "ab".
    if (removed_by_cleaning(c)) continue;
    if (is_white_space(c)) {
      flush();
    } else if (is_chinese(c) || is_punctuation(c)) {
      // The first flush ends the pending word and the second makes this character a word of its
      // own: "我爱cat!" splits into 我, 爱, cat and !.
      flush();
      append_code_point(word, c);
      flush();
    } else {
      append_code_point(word, c);
    }
  }
  // The last word has no separator after it to trigger a flush.
  flush();
  return tokens;
}

std::vector<uint32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<uint32_t> ids;
  // from_text refuses a vocabulary without this token, so at() finds it in any tokenizer built
  // there.
  const uint32_t unknown = ids_.at(kUnknownToken);
  for (const auto& token : tokenize(text)) {
    auto it = ids_.find(token);
    ids.push_back(it == ids_.end() ? unknown : it->second);
  }
  return ids;
}

// Ids 7 and 8 give 101, 7, 8, 102 and then zeros. Fifty ids fill the row exactly; with 51 the last
// one is overwritten by 102.
TokenSequence token_sequence(const std::vector<uint32_t>& ids) {
  TokenSequence seq{};  // zeros: the padding
  seq[0] = 101;
  size_t n = 1;
  for (uint32_t id : ids) {
    if (n == kTextSequenceLength) break;
    seq[n++] = int64_t(id);
  }
  if (n < kTextSequenceLength) {
    seq[n] = 102;
  } else {
    seq[kTextSequenceLength - 1] = 102;  // cut: the end mark replaces the last token kept
  }
  return seq;
}

TokenSequence attention_mask(const TokenSequence& ids) {
  TokenSequence mask{};
  // Padding is recognised by value alone, so id 0, the vocabulary's first line, is masked out as
  // well.
  for (size_t i = 0; i < ids.size(); ++i) mask[i] = ids[i] != 0 ? 1 : 0;
  return mask;
}

void TokenizerSlot::load(const std::filesystem::path& vocab) {
  if (!is_valid_utf8(vocab.native())) throw AiError("vocab path is not valid UTF-8");
  // Parsed before the lock is taken, so reading the file never holds up other users of the slot.
  auto tokenizer = std::make_unique<const Tokenizer>(Tokenizer::from_file(vocab));
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the store, so of two loads running at once only one can
  // succeed.
  if (tokenizer_) throw AiError(kTokenizerAlreadyLoaded);
  tokenizer_ = std::move(tokenizer);
}

std::vector<uint32_t> TokenizerSlot::encode(std::string_view text) const {
  std::lock_guard lock(mutex_);
  if (!tokenizer_) throw AiError(kTokenizerNotLoaded);
  return tokenizer_->encode(text);
}

// Once true it stays true, since nothing here empties the slot.
bool TokenizerSlot::loaded() const {
  std::lock_guard lock(mutex_);
  return bool(tokenizer_);
}

}  // namespace kolvanet
