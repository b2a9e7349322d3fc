#pragma once
// The Aliyun Drive commands: checking a pasted refresh token, and the index run that writes the whole
// drive into the catalogue under "阿里云盘" and starts the fetching of its thumbnails.
#include <cstdint>
#include <string>

#include "base/app_handle.h"
#include "cloud/cloud_file.h"
#include "cloud/cloud_state.h"
#include "db/database.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {

// Refreshes with the token once and answers nothing. Throws the refresh's text.
// The provider answers a refresh with a new refresh token and the presented one stops working, so a
// check must not leave a used-up token behind: when the presented token is the stored one, the new
// one replaces it; otherwise the new one is remembered for save_ali_token of the presented token.
void verify_ali_token(const AppHandle& app, Database& db, const std::string& token);

// save_ali_token: stores the token, or the token a check of it was rotated to.
void save_ali_token(const AppHandle& app, Database& db, const std::string& token);

inline constexpr const char* kNoAliTokenText = "未找到阿里云盘 token，请先连接";

// Answers the number of new or changed files written and the parts that could not be read. The newest
// refresh token is stored sealed as soon as the provider hands it out, and once more with the scan time
// at the end; nothing lands once `stop` says the user removed the drive's data.
CloudRunOutcome index_ali_files(const AppHandle& app, Database& db, const ThumbnailManager& thumbnails,
                                const CloudStopMark& stop);

}  // namespace kolvanet
