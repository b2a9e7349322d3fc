#pragma once
// The WordPiece tokenizer of the text encoder (BERT's rules: text cleaning, Chinese characters and
// punctuation as tokens of their own, no lower-casing, accents kept) and the slot in the engine that
// holds the one tokenizer loaded from "vocab.txt".
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kolvanet {

inline constexpr const char* kTokenizerAlreadyLoaded = "分词器已加载";
inline constexpr const char* kUnknownToken = "[UNK]";
// A word of more characters than this becomes "[UNK]" without being split.
inline constexpr size_t kMaxWordChars = 200;

class Tokenizer {
 public:
  // Reads a vocabulary file: one token a line, id = line number from 0, lines trimmed of white
  // space, reading stops at the first empty line. Throws AiError with the system's text when the file
  // cannot be read, and when the vocabulary has no "[UNK]".
  static Tokenizer from_file(const std::filesystem::path& path);
  // The same from the file's content.
  static Tokenizer from_text(std::string_view content);

  // The tokens of a text: cleaned, split at white space, Chinese characters and punctuation, then
  // each word split into the longest vocabulary pieces from its start ("##" before every later piece).
  std::vector<std::string> tokenize(std::string_view text) const;
  // The ids of tokenize(text).
  std::vector<uint32_t> encode(std::string_view text) const;
  size_t vocabulary_size() const { return ids_.size(); }

 private:
  void wordpiece(const std::string& word, std::vector<std::string>& out) const;
  std::unordered_map<std::string, uint32_t> ids_;
};

// The text model's sequence: 101, the ids, 102, padded with 0 to 52 entries; a longer one is cut to
// 52 entries whose last becomes 102.
inline constexpr size_t kTextSequenceLength = 52;
using TokenSequence = std::array<int64_t, kTextSequenceLength>;
TokenSequence token_sequence(const std::vector<uint32_t>& ids);
// 1 where the sequence's id is not 0, else 0.
TokenSequence attention_mask(const TokenSequence& ids);

// A set-once cell holding the tokenizer behind a lock of its own.
class TokenizerSlot {
 public:
  // Builds the tokenizer from the file and stores it. Throws AiError: "vocab path is not valid
  // UTF-8", the system's text, "分词器已加载" when the slot already holds one (the new one is dropped).
  void load(const std::filesystem::path& vocab);
  // The ids of a text, tokenized under the slot's lock. Throws AiError("分词器未加载") when empty.
  std::vector<uint32_t> encode(std::string_view text) const;
  bool loaded() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<const Tokenizer> tokenizer_;
};


}  // namespace kolvanet
