#pragma once
// The Baidu Pan commands: the quota, one page of one directory, and the index run that writes the whole
// drive into the catalogue under "百度网盘" and starts the fetching of its thumbnails.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "cloud/cloud_file.h"
#include "cloud/cloud_state.h"
#include "db/database.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

// The catalogue class of a Baidu mime type: the part before "/" when it is image, video, audio or
// document, else "other".
std::string baidu_file_type(const std::string& mime_type);

std::vector<uint64_t> get_baidu_quota(const AppHandle& app, Database& db, const std::string& cookie);
std::vector<CloudFile> list_baidu_files(const AppHandle& app, Database& db, const std::string& cookie,
                                        const std::optional<std::string>& dir, std::optional<uint32_t> page);
// Answers the number of new or changed files written. The cookie is stored (sealed) once the rows are
// written; a walk that fails at the root changes nothing, and nothing lands once `stop` says the
// user removed the drive's data.
CloudRunOutcome index_baidu_files(const AppHandle& app, Database& db, const ThumbnailManager& thumbnails,
                                  const std::string& cookie, const CloudStopMark& stop);

}  // namespace kolvanet
