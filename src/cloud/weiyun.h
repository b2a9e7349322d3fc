#pragma once
// The Weiyun commands: checking a pasted cookie, and the index run that writes every file of the
// account into the catalogue under "腾讯微云" (no thumbnails).
#include <cstdint>
#include <string>

#include "base/app_handle.h"
#include "cloud/cloud_file.h"
#include "cloud/cloud_state.h"
#include "db/database.h"

namespace kolvanet {

// Returns when the provider accepts the cookie; throws its refusal's text. Stores nothing.
void verify_weiyun_cookie(const AppHandle& app, Database& db, const std::string& cookie);

// Answers the number of new or changed files written. A failed walk or an account without files
// changes nothing; the cookie is stored (sealed) with the scan time after the rows are written, and
// nothing lands once `stop` says the user removed the drive's data.
CloudRunOutcome index_weiyun_files(const AppHandle& app, Database& db, const std::string& cookie,
                                   const CloudStopMark& stop);

// The catalogue class of a Weiyun MIME-like type ("application" → "software").
std::string weiyun_file_type(const std::string& mime_type);

}  // namespace kolvanet
