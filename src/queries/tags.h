#pragma once
// Tags and the files they are given to: the tag list with each tag's file count, creating, editing
// and deleting tags, tagging and untagging a catalogued file, a file's tags and a tag's files.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "queries/records.h"

namespace kolvanet {

// Every tag by name, with the number of files it is given to.
std::vector<TagItem> list_tags(Database& db);
// Throws DbError when the name is taken or the write fails.
TagItem insert_tag(Database& db, const std::string& name, const std::string& icon, const std::string& color);
// Changes the fields given; an unknown id changes nothing.
void update_tag_fields(Database& db, int64_t id, const std::optional<std::string>& name,
                       const std::optional<std::string>& icon, const std::optional<std::string>& color);
void delete_tag_row(Database& db, int64_t id);

// Tagging a file named by its catalogue path; throws DbError when the path is not catalogued.
// Tagging twice keeps one tag; untagging an untagged file changes nothing.
void tag_file(Database& db, const std::string& path, int64_t tag_id);
void untag_file(Database& db, const std::string& path, int64_t tag_id);

// A file's tags by name (their counts 0), and a tag's files newest first.
std::vector<TagItem> tags_of_file(Database& db, int64_t file_id);
std::vector<FileItem> files_with_tag(Database& db, int64_t tag_id);

}  // namespace kolvanet
