/*
 * Ties the Weiyun client to the catalogue: an index run reads the stored rows, walks the account
 * into a listing, writes the differences and then stores the cookie.
 */
#include "cloud/weiyun.h"

#include "base/errors.h"
#include "base/vocabulary.h"
#include "cloud/cloud_http.h"
#include "cloud/cloud_index.h"
#include "cloud/credentials.h"
#include "cloud/weiyun_client.h"

namespace kolvanet {

namespace {

WeiyunClient client_for(const AppHandle& app, Database& db) {
  auto e = load_cloud_endpoints(db);
  WeiyunClient c;
  c.http = cloud_http_client(app);
  c.host = e.weiyun_host;
  c.origin = e.weiyun_origin;
  return c;
}

}  // namespace

std::string weiyun_file_type(const std::string& mime_type) {
  // Without a slash, find gives npos and the whole text is taken; "application/zip" gives
  // "application" and so "software".
  std::string top = mime_type.substr(0, mime_type.find('/'));
  if (top == "image" || top == "video" || top == "audio" || top == "document") return top;
  if (top == "application") return "software";
  return "other";
}

void verify_weiyun_cookie(const AppHandle& app, Database& db, const std::string& cookie) {
  weiyun_check_cookie(client_for(app, db), cookie);
}

CloudRunOutcome index_weiyun_files(const AppHandle& app, Database& db, const std::string& cookie,
                                   const CloudStopMark& stop) {
  const std::string source(kWeiyunSource);
  emit_cloud_progress(app, 0, 0, "正在遍历微云目录...");
  WeiyunClient client = client_for(app, db);
  // The mark is captured by value, so the callback does not depend on the caller's reference.
  client.pace->stop_when([stop] { return stop.stopped(); });
  const StoredRows stored = read_cloud_rows(db, source);
  CloudListing listing;
  weiyun_list_all(client, cookie, listing);
  bool has_file = false;
  for (const auto& e : listing.entries) has_file = has_file || !e.is_dir;
  // Folders do not count as files. With failed parts an empty result proves nothing, so the run
  // goes on and reports them.
  if (!has_file && !listing.failed()) throw CommandError("未找到任何文件，请检查微云是否有数据");

  CloudIndexSpec spec;
  spec.source = source;
  spec.mark = kWeiyunKeyMark;
  spec.file_type = [](const CloudFile& f) { return weiyun_file_type(f.mime_type); };
  auto changes = write_cloud_listing(db, app, spec, listing, stored, stop);
  // Comes last: an exception from the walk or from writing the rows leaves the stored cookie as it
  // was.
  write_final_keys(db, source, kWeiyunCookieKey, cookie, stop);
  return {changes.size(), listing.failed_parts, listing.skipped_entries};
}

}  // namespace kolvanet
