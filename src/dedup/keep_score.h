#pragma once
// The keep priority score: how strongly one catalogued copy is preferred as the one to keep, from
// four signs of a primary copy: a clean file name, a good folder, a good source and a large size.
// score = (0.25 × size term + (name term + folder term)) + source term; higher is better; minus
// infinity for an empty file. The folder words written with a backslash on Windows ("\temp\") are
// matched with "/" here.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/drive_table.h"

namespace kolvanet {

// True when the name looks like a copy ("报告 - 副本.docx", "IMG_1234.jpg", "photo (2).jpg").
bool is_copy_like_name(std::string_view file_name);
// The name term: 0.09 for a copy-like name, else 0.3.
double keep_name_term(std::string_view file_name);
// The folder term, from the path's depth and its folder words.
double keep_folder_term(std::string_view file_path);
// The size term for a file type, from the natural logarithm of the size (minus infinity for 0).
double keep_size_term(int64_t file_size, std::string_view file_type);
// The source term; asks `kind_of` for the kind of a drive source such as "D盘".
double keep_source_term(std::string_view source, const std::function<DriveKind(char)>& kind_of);

// The score of one file, asking the drive table for a drive source's kind now.
double keep_priority_score(std::string_view file_name, std::string_view file_path, int64_t file_size,
                           std::string_view source, std::string_view file_type);

// The score for one analysis run: a drive source's kind is asked once per source per run, however
// many of its files are scored. Safe to call from several threads.
class KeepScorer {
 public:
  explicit KeepScorer(std::function<DriveKind(char)> kind_of = drive_kind) : kind_of_(std::move(kind_of)) {}
  double operator()(std::string_view file_name, std::string_view file_path, int64_t file_size,
                    std::string_view source, std::string_view file_type);

 private:
  std::function<DriveKind(char)> kind_of_;
  std::mutex mutex_;
  std::unordered_map<std::string, double> source_terms_;
};

}  // namespace kolvanet
