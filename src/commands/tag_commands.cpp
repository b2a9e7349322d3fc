// Tags: listing, creating, editing and deleting tags, and tagging files. The queries are in
// queries/tags.h.
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "db/database.h"
#include "queries/tags.h"

namespace kolvanet {

// Binds each tag command directly to its query function, so the descriptors must match that
// function's parameters in order and type.
void register_tag_commands(CommandTable& t) {
  t.add("get_tags", list_tags, State<Database>{"db"});
  t.add("create_tag", insert_tag, State<Database>{"db"}, Arg<std::string>{"name"}, Arg<std::string>{"icon"},
        Arg<std::string>{"color"});
  // Each field may be left out and then arrives as nullopt, which is distinct from an empty
  // string.
  t.add("update_tag", update_tag_fields, State<Database>{"db"}, Arg<int64_t>{"id"},
        Arg<std::optional<std::string>>{"name"}, Arg<std::optional<std::string>>{"icon"},
        Arg<std::optional<std::string>>{"color"});
  t.add("delete_tag", delete_tag_row, State<Database>{"db"}, Arg<int64_t>{"id"});
  t.add("add_tag_to_file", tag_file, State<Database>{"db"}, Arg<std::string>{"filePath"}, Arg<int64_t>{"tagId"});
  t.add("remove_tag_from_file", untag_file, State<Database>{"db"}, Arg<std::string>{"filePath"},
        Arg<int64_t>{"tagId"});
  // Takes the file's id, whereas the two tagging commands above name the file by its path.
  t.add("get_file_tags", tags_of_file, State<Database>{"db"}, Arg<int64_t>{"fileId"});
  t.add("get_files_by_tag", files_with_tag, State<Database>{"db"}, Arg<int64_t>{"tagId"});
}

}  // namespace kolvanet
