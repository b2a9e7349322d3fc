#pragma once
// Loopback stand-ins for the three cloud drives' web APIs (cpp-httplib), serving one scripted tree of
// folders and files each, with request counters and switches for failures. The tests drive them
// directly; `kolvanet-dev fake-cloud` serves them to the developer and the browser tests.
//
// Only what the catalogue's clients use is served, in the providers' reply forms. Aliyun Drive and
// Weiyun page by a smaller size than the client asks for (50 of 200, 100 of 500), as a service may;
// Baidu Pan does on demand (page_size), since a short page is its only end mark. Entries can be
// patched with members of the wrong kind, out-of-bounds values and bytes JSON cannot carry.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <tuple>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/image_codec.h"

namespace kolvanet::test {

// A drive's folders and files, keyed by "/"-separated paths from "/" (the root). Every node has a
// stable id, handed out in creation order.
class FakeTree {
 public:
  struct Node {
    std::string path, name, id;
    bool is_dir = false;
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds since 1970 UTC
    std::vector<std::string> children;  // paths, in creation order
  };

  FakeTree() { nodes_["/"] = Node{"/", "", "root", true, 0, 0, {}}; }

  static std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
  }

  void add_dir(const std::string& path) {
    if (nodes_.count(path)) return;
    add_dir(parent_of(path));
    Node n;
    n.path = path;
    n.name = path.substr(path.rfind('/') + 1);
    n.id = "id" + std::to_string(++counter_);
    n.is_dir = true;
    n.mtime = 1600000000;
    nodes_[parent_of(path)].children.push_back(path);
    nodes_[path] = n;
  }
  void add_file(const std::string& path, uint64_t size = 2048, int64_t mtime = 1700000000) {
    add_dir(parent_of(path));
    if (auto it = nodes_.find(path); it != nodes_.end()) {
      it->second.size = size;
      it->second.mtime = mtime;
      return;
    }
    Node n;
    n.path = path;
    n.name = path.substr(path.rfind('/') + 1);
    n.id = "id" + std::to_string(++counter_);
    n.size = size;
    n.mtime = mtime;
    nodes_[parent_of(path)].children.push_back(path);
    nodes_[path] = n;
  }
  void remove(const std::string& path) {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return;
    for (auto child : std::vector<std::string>(it->second.children)) remove(child);
    auto& siblings = nodes_[parent_of(path)].children;
    std::erase(siblings, path);
    nodes_.erase(path);
  }
  void touch(const std::string& path, int64_t mtime) { nodes_.at(path).mtime = mtime; }

  const Node* find(const std::string& path) const {
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  const Node* by_id(const std::string& id) const {
    for (const auto& [_, n] : nodes_)
      if (n.id == id) return &n;
    return nullptr;
  }
  std::vector<const Node*> children(const std::string& path) const {
    std::vector<const Node*> out;
    if (auto n = find(path))
      for (const auto& c : n->children) out.push_back(&nodes_.at(c));
    return out;
  }
  std::vector<const Node*> files() const {
    std::vector<const Node*> out;
    for (const auto& [_, n] : nodes_)
      if (!n.is_dir) out.push_back(&n);
    return out;
  }

  // Three levels of folders holding `count` files: pictures (some with upper-case extensions),
  // videos and documents, spread over /相册/<year>/<month>, /文档/<topic> and the root.
  static FakeTree three_levels(int count) {
    FakeTree t;
    const char* exts[] = {"jpg", "JPG", "png", "mp4", "pdf", "txt", "jpeg", "MOV"};
    for (int i = 0; i < count; ++i) {
      std::string dir;
      switch (i % 4) {
        case 0: dir = "/相册/" + std::to_string(2020 + i % 3) + "/" + std::to_string(1 + i % 12); break;
        case 1: dir = "/相册/" + std::to_string(2020 + i % 3); break;
        case 2: dir = "/文档/topic" + std::to_string(i % 5); break;
        default: dir = i % 8 == 3 ? "" : "/相册"; break;
      }
      char name[64];
      std::snprintf(name, sizeof name, "/file_%05d.%s", i, exts[i % 8]);
      t.add_file(dir + name, 1000 + static_cast<uint64_t>(i), 1700000000 + i);
    }
    return t;
  }

 private:
  std::map<std::string, Node> nodes_;
  int counter_ = 0;
};

// A small real JPEG (well over 100 bytes), the thumbnail every fake serves.
inline const std::string& fake_thumbnail_jpeg() {
  static const std::string bytes = [] {
    Image img(32, 24, 3);
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) {
        uint8_t* p = img.row(y) + x * 3;
        p[0] = static_cast<uint8_t>(x * 8);
        p[1] = static_cast<uint8_t>(y * 10);
        p[2] = 128;
      }
    return encode_jpeg(img, 80).value_or(std::string(200, 'x'));
  }();
  return bytes;
}

inline bool fake_is_picture_or_video(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : {"jpg", "jpeg", "png", "gif", "heic", "webp", "mp4", "mov", "mkv"})
    if (ext == e) return true;
  return false;
}

// One loopback HTTP server; the fakes register their routes on it.
class FakeHttpServer {
 public:
  FakeHttpServer() = default;
  ~FakeHttpServer() { stop(); }
  // Binds to 127.0.0.1 (`port` 0: a free port) and serves on a thread of its own.
  void start(int port = 0) {
    port_ = port ? (server_.bind_to_port("127.0.0.1", port) ? port : -1) : server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the fake cloud server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  httplib::Server& server() { return server_; }
  // Routes whose requests meet the fault first (see intercept).
  void get(const std::string& pattern, httplib::Server::Handler h) { server_.Get(pattern, guarded(std::move(h))); }
  void post(const std::string& pattern, httplib::Server::Handler h) { server_.Post(pattern, guarded(std::move(h))); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A fault: called with every request of a guarded route before the route; answering true means it
  // wrote the reply itself. Empty: none.
  using Interceptor = std::function<bool(const httplib::Request&, httplib::Response&)>;
  void intercept(Interceptor f) {
    std::lock_guard lock(intercept_mutex_);
    interceptor_ = std::move(f);
  }

 private:
  httplib::Server::Handler guarded(httplib::Server::Handler h) {
    return [this, h = std::move(h)](const httplib::Request& q, httplib::Response& r) {
      if (!intercepted(q, r)) h(q, r);
    };
  }
  bool intercepted(const httplib::Request& q, httplib::Response& r) {
    Interceptor f;
    {
      std::lock_guard lock(intercept_mutex_);
      f = interceptor_;
    }
    return f && f(q, r);
  }
  std::mutex intercept_mutex_;
  Interceptor interceptor_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Replies that real services can give and the fakes give on demand.
// A JSON array nested `depth` levels deep ("[[[…]]]").
inline std::string fake_nested_json(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Throttles the first `n` requests matching a path prefix (429 with Retry-After: 2 and a provider's
// throttling body), then lets them through; counts what it refused.
class FakeThrottle {
 public:
  FakeThrottle(std::string path_prefix, int n) : prefix_(std::move(path_prefix)), left_(n) {}
  FakeHttpServer::Interceptor interceptor() {
    return [this](const httplib::Request& q, httplib::Response& r) {
      if (q.path.rfind(prefix_, 0) != 0 || left_.load() <= 0) return false;
      --left_;
      ++refused_;
      r.status = 429;
      r.set_header("Retry-After", "2");
      r.set_content(R"({"code":"TooManyRequests","errno":31034,"ret":-1})", "application/json");
      return true;
    };
  }
  int refused() const { return refused_.load(); }

 private:
  std::string prefix_;
  std::atomic<int> left_;
  std::atomic<int> refused_{0};
};

// An entry's members replaced by a patch's; a member patched with "<drop>" is removed.
inline void fake_patch(nlohmann::json& item, const nlohmann::json& patch) {
  for (const auto& [k, v] : patch.items()) {
    if (v.is_string() && v == "<drop>") item.erase(k);
    else item[k] = v;
  }
}
inline void fake_replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// What a fake changes in its replies: at most `page_size` entries a page (a service paging by its own
// size, whatever the request asked for), members of one entry replaced or removed, and texts of the
// reply replaced (to put in bytes JSON cannot carry, such as invalid UTF-8). `clear` goes back to the
// fake's own page size and untouched replies.
class FakeReplyPatches {
 public:
  explicit FakeReplyPatches(uint64_t page_size) : default_size_(page_size), page_size_(page_size) {}
  void page_size(uint64_t n) {
    std::lock_guard lock(mutex_);
    page_size_ = n;
  }
  uint64_t page_size() const {
    std::lock_guard lock(mutex_);
    return page_size_;
  }
  // The members of the entry of `key` (a path) replaced by the patch's; "<drop>" removes one.
  void patch(const std::string& key, nlohmann::json patch) {
    std::lock_guard lock(mutex_);
    patches_[key] = std::move(patch);
  }
  void replace(std::string from, std::string to) {
    std::lock_guard lock(mutex_);
    replacements_.emplace_back(std::move(from), std::move(to));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    patches_.clear();
    replacements_.clear();
    page_size_ = default_size_;
  }
  void apply(const std::string& key, nlohmann::json& entry) const {
    std::lock_guard lock(mutex_);
    if (auto p = patches_.find(key); p != patches_.end()) fake_patch(entry, p->second);
  }
  // The reply's text with the replacements made.
  std::string text(const nlohmann::json& reply) const {
    std::string body = reply.dump();
    std::lock_guard lock(mutex_);
    for (const auto& [from, to] : replacements_) fake_replace_all(body, from, to);
    return body;
  }

 private:
  mutable std::mutex mutex_;
  const uint64_t default_size_;
  uint64_t page_size_;
  std::map<std::string, nlohmann::json> patches_;
  std::vector<std::pair<std::string, std::string>> replacements_;
};

// What a fake answers instead of a page: an HTTP status, or a provider error in a 200 reply.
struct FakeFault {
  int status = 200;
  int64_t provider_error = 0;  // Baidu: errno
};

// Baidu Pan: /api/list, /api/quota and thumbnails under /thumb/<id>.
class FakeBaidu {
 public:
  // Any page of a folder.
  static constexpr uint32_t kAnyPage = UINT32_MAX;

  // Serves `tree` to requests carrying exactly `cookie`, on `port` (0: a free one).
  FakeBaidu(FakeTree tree, std::string cookie, int port = 0) : tree_(std::move(tree)), cookie_(std::move(cookie)) {
    http_.get("/api/list", [this](const httplib::Request& q, httplib::Response& r) { list(q, r); });
    http_.get("/api/quota", [this](const httplib::Request& q, httplib::Response& r) { quota(q, r); });
    http_.get(R"(/thumb/([^/]+))", [this](const httplib::Request& q, httplib::Response& r) { thumb(q, r); });
    http_.start(port);
  }
  ~FakeBaidu() { http_.stop(); }

  // Changes the tree (between runs).
  void edit(const std::function<void(FakeTree&)>& f) {
    std::lock_guard lock(mutex_);
    f(tree_);
  }
  void fault(const std::string& dir, uint32_t page, FakeFault f) {
    std::lock_guard lock(mutex_);
    faults_[{dir, page}] = f;
  }
  void clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
  }
  void thumb_status(const std::string& id, int status) {
    std::lock_guard lock(mutex_);
    thumb_status_[id] = status;
  }
  // The start offsets asked for a folder, in order.
  std::vector<uint64_t> starts(const std::string& dir) const {
    std::lock_guard lock(mutex_);
    auto it = starts_.find(dir);
    return it == starts_.end() ? std::vector<uint64_t>{} : it->second;
  }
  size_t list_requests() const { return list_requests_; }
  void forget_starts() {
    std::lock_guard lock(mutex_);
    starts_.clear();
  }
  void intercept(FakeHttpServer::Interceptor f) { http_.intercept(std::move(f)); }
  size_t thumb_requests() const { return thumb_requests_; }
  std::string last_user_agent() const {
    std::lock_guard lock(mutex_);
    return user_agent_;
  }
  std::string base() const { return http_.base(); }
  const FakeTree& tree() const { return tree_; }

  // Pages of 500 unless a test asks for fewer: a short page is Baidu Pan's only end mark.
  FakeReplyPatches patches{500};

 private:
  static void json(httplib::Response& r, const nlohmann::json& v, int status = 200) {
    r.status = status;
    r.set_content(v.dump(), "application/json");
  }

  void list(const httplib::Request& q, httplib::Response& r) {
    ++list_requests_;
    std::lock_guard lock(mutex_);
    user_agent_ = q.get_header_value("User-Agent");
    std::string dir = q.get_param_value("dir");
    uint64_t start = std::stoull(q.has_param("start") ? q.get_param_value("start") : "0");
    uint64_t limit = std::stoull(q.has_param("limit") ? q.get_param_value("limit") : "500");
    starts_[dir].push_back(start);
    if (q.get_header_value("Cookie") != cookie_) return json(r, {{"errno", -6}, {"guid_info", "not logged in"}});
    for (uint32_t page : {static_cast<uint32_t>(start / 500), kAnyPage}) {
      if (auto it = faults_.find({dir, page}); it != faults_.end()) {
        if (it->second.status != 200) return json(r, {{"errno", 0}, {"list", nlohmann::json::array()}}, it->second.status);
        return json(r, {{"errno", it->second.provider_error}, {"guid_info", "refused"}});
      }
    }
    const auto* node = tree_.find(dir);
    if (!node || !node->is_dir) return json(r, {{"errno", -9}, {"guid_info", ""}});
    const auto& kids = node->children;
    nlohmann::json list = nlohmann::json::array();
    for (uint64_t i = start; i < kids.size() && i < start + std::min(limit, patches.page_size()); ++i) {
      const auto* k = tree_.find(kids[i]);
      nlohmann::json item = {{"server_filename", k->name}, {"path", k->path},    {"size", k->size},
                             {"isdir", k->is_dir ? 1 : 0}, {"server_mtime", k->mtime}, {"category", 1},
                             {"fs_id", 1000000 + i}};
      if (!k->is_dir && fake_is_picture_or_video(k->name))
        item["thumbs"] = {{"url1", http_.base() + "/thumb/" + k->id + "?size=c140_u90&quality=100"},
                          {"url2", nullptr}};
      patches.apply(k->path, item);
      list.push_back(item);
    }
    r.set_content(patches.text({{"errno", 0}, {"list", list}, {"guid_info", ""}}), "application/json");
  }

  void quota(const httplib::Request& q, httplib::Response& r) {
    if (q.get_header_value("Cookie") != cookie_) return json(r, {{"errno", -6}});
    json(r, {{"errno", 0}, {"total", 2199023255552ULL}, {"used", 1099511627776ULL}});
  }

  void thumb(const httplib::Request& q, httplib::Response& r) {
    ++thumb_requests_;
    std::lock_guard lock(mutex_);
    std::string id = q.matches[1];
    if (auto it = thumb_status_.find(id); it != thumb_status_.end()) {
      r.status = it->second;
      return;
    }
    r.set_content(fake_thumbnail_jpeg(), "image/jpeg");
  }

  FakeHttpServer http_;
  mutable std::mutex mutex_;
  FakeTree tree_;
  std::string cookie_;
  std::map<std::pair<std::string, uint32_t>, FakeFault> faults_;
  std::map<std::string, int> thumb_status_;
  std::map<std::string, std::vector<uint64_t>> starts_;
  std::string user_agent_;
  std::atomic<size_t> list_requests_{0};
  std::atomic<size_t> thumb_requests_{0};
};

// An item of an Aliyun Drive reply made from a tree node.
inline std::string fake_ali_category(const std::string& name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : {"jpg", "jpeg", "png", "gif", "heic", "webp"})
    if (ext == e) return "image";
  for (const char* e : {"mp4", "mov", "mkv"})
    if (ext == e) return "video";
  for (const char* e : {"pdf", "txt", "doc", "docx", "md"})
    if (ext == e) return "doc";
  return "others";
}

inline std::string fake_iso_time(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// Aliyun Drive: token, user info, file list (pages of at most `limit` with a marker), album list,
// search and thumbnails (which need the web origin's Referer). Every drive is a tree of its own; a
// file id is "<drive>:<node id>", and a folder is listed only in its own drive (elsewhere: 404).
class FakeAliyun {
 public:
  struct Fault {
    int status = 200;
    std::string code;      // an error code in a 200 reply
    bool not_a_list = false;  // {"items": null}
  };

  template <typename F>
  auto with_lock(F&& f) const {
    std::lock_guard lock(mutex_);
    return f();
  }

  FakeAliyun(std::map<std::string, FakeTree> drives, std::string refresh_token, int port = 0)
      : drives_(std::move(drives)), refresh_(std::move(refresh_token)) {
    info_ = {{"user_id", "u1"}, {"default_drive_id", drives_.begin()->first}};
    auto post = [this](const char* path, void (FakeAliyun::*fn)(const nlohmann::json&, httplib::Response&)) {
      http_.post(path, [this, fn, path](const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lock(mutex_);
        ++requests_[path];
        if (std::string(path) != "/v2/account/token" && !authorised(q)) {
          r.status = 401;
          r.set_content(R"({"code":"AccessTokenInvalid","message":"expired"})", "application/json");
          return;
        }
        auto body = nlohmann::json::parse(q.body.empty() ? "{}" : q.body, nullptr, false);
        (this->*fn)(body, r);
      });
    };
    post("/v2/account/token", &FakeAliyun::token);
    post("/v2/user/get", &FakeAliyun::user);
    post("/adrive/v2/file/list", &FakeAliyun::list);
    post("/adrive/v1/album/list", &FakeAliyun::album_list);
    post("/adrive/v2/file/search", &FakeAliyun::search);
    http_.get(R"(/thumb/(.+))", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      ++requests_["/thumb"];
      referers_.insert(q.get_header_value("Referer"));
      if (q.get_header_value("Referer") != http_.base() + "/") {
        r.status = 403;
        return;
      }
      r.set_content(fake_thumbnail_jpeg(), "image/jpeg");
    });
    http_.start(port);
  }
  ~FakeAliyun() { http_.stop(); }

  std::string base() const { return http_.base(); }
  void intercept(FakeHttpServer::Interceptor f) { http_.intercept(std::move(f)); }

  // The user info reply (drive members).
  void user_info(nlohmann::json info) { with_lock([&] { info_ = std::move(info); }); }
  // Seconds an access token lives; each refresh retires the refresh token it was given.
  void expires_in(int64_t s) { with_lock([&] { expires_in_ = s; }); }
  void rotate(bool on) { with_lock([&] { rotate_ = on; }); }
  void set_refresh_token(std::string t) {
    with_lock([&] { refresh_ = std::move(t); });
  }
  // Called (under the fake's lock) with every refresh token presented.
  void on_refresh(std::function<void(const std::string&)> f) { with_lock([&] { on_refresh_ = std::move(f); }); }
  // Items answered for a look-up of a folder by one of the album-like names.
  void named_folder(const std::string& drive, const std::string& name, std::vector<std::string> paths) {
    with_lock([&] { named_[{drive, name}] = std::move(paths); });
  }
  // An album of a drive holding the files at these paths.
  void album(const std::string& drive, const std::string& album_id, std::vector<std::string> paths) {
    with_lock([&] { albums_[drive].emplace_back(album_id, std::move(paths)); });
  }
  // A fault for one folder ("root" or a path) of a drive; page is the page index (kAnyPage: all).
  static constexpr int kAnyPage = -1;
  void fault(const std::string& drive, const std::string& folder, int page, Fault f) {
    with_lock([&] { faults_[{drive, folder, page}] = f; });
  }
  void clear_faults() { with_lock([&] { faults_.clear(); }); }
  void edit(const std::string& drive, const std::function<void(FakeTree&)>& f) { with_lock([&] { f(drives_.at(drive)); }); }
  // Pages of 50 where the client asks for 200; entries patched by "<drive>|<path>" (item_key).
  FakeReplyPatches patches{50};
  static std::string item_key(const std::string& drive, const std::string& path) { return drive + "|" + path; }
  // Every access token handed out so far stops being accepted (as one does after its two hours).
  void expire_access_tokens() {
    with_lock([&] { access_.clear(); });
  }

  std::string refresh_token() const { return with_lock([&] { return refresh_; }); }
  size_t requests(const std::string& path) const {
    return with_lock([&] {
      auto it = requests_.find(path);
      return it == requests_.end() ? size_t(0) : it->second;
    });
  }
  // How often a folder (a path of a drive) was listed.
  size_t listed(const std::string& drive, const std::string& folder) const {
    return with_lock([&] {
      auto it = listed_.find(drive + "|" + folder);
      return it == listed_.end() ? size_t(0) : it->second;
    });
  }
  std::set<std::string> referers() const { return with_lock([&] { return referers_; }); }
  // The file id of a path of a drive.
  std::string id_of(const std::string& drive, const std::string& path) const {
    return with_lock([&] { return drive + ":" + drives_.at(drive).find(path)->id; });
  }

 private:
  void reply(httplib::Response& r, const nlohmann::json& v, int status = 200) const {
    r.status = status;
    r.set_content(patches.text(v), "application/json");
  }
  bool authorised(const httplib::Request& q) const {
    auto h = q.get_header_value("Authorization");
    return h.rfind("Bearer ", 0) == 0 && access_.count(h.substr(7));
  }
  nlohmann::json item(const std::string& drive, const FakeTree::Node& n) const {
    nlohmann::json v = {{"drive_id", drive},
                        {"file_id", drive + ":" + n.id},
                        {"name", n.name},
                        {"type", n.is_dir ? "folder" : "file"},
                        {"updated_at", fake_iso_time(n.mtime)}};
    if (!n.is_dir) {
      v["size"] = n.size;
      v["category"] = fake_ali_category(n.name);
      v["mime_type"] = fake_ali_category(n.name) == "image" ? "image/jpeg" : "application/octet-stream";
      if (fake_is_picture_or_video(n.name)) v["thumbnail"] = http_.base() + "/thumb/" + drive + ":" + n.id + "?x-oss-process=image/resize";
    }
    patches.apply(item_key(drive, n.path), v);
    return v;
  }

  void token(const nlohmann::json& body, httplib::Response& r) {
    std::string presented = body.value("refresh_token", "");
    if (on_refresh_) on_refresh_(presented);
    if (presented != refresh_)
      return reply(r, {{"code", "InvalidParameter.RefreshToken"}, {"message", "refresh token is not valid"}}, 400);
    if (rotate_) refresh_ = "rt-" + std::to_string(++counter_);
    std::string access = "at-" + std::to_string(++counter_);
    access_.insert(access);
    reply(r, {{"access_token", access}, {"refresh_token", refresh_}, {"expires_in", expires_in_}, {"token_type", "Bearer"}});
  }
  void user(const nlohmann::json&, httplib::Response& r) { reply(r, info_); }

  const Fault* find_fault(const std::string& drive, const std::string& folder, int page) const {
    for (int p : {page, kAnyPage})
      if (auto it = faults_.find({drive, folder, p}); it != faults_.end()) return &it->second;
    return nullptr;
  }

  void list(const nlohmann::json& body, httplib::Response& r) {
    std::string drive = body.value("drive_id", "");
    std::string parent = body.value("parent_file_id", "");
    int limit = body.value("limit", 100);
    size_t start = body.contains("marker") ? std::stoul(body.value("marker", "0")) : 0;
    auto d = drives_.find(drive);
    if (d == drives_.end()) return reply(r, {{"code", "NotFound.Drive"}, {"message", "no drive"}}, 404);
    // An album's contents.
    for (const auto& [id, paths] : albums_[drive])
      if (id == parent) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& p : paths) {
          auto v = item(drive, *d->second.find(p));
          v.erase("thumbnail");
          items.push_back(v);
        }
        return reply(r, {{"items", items}, {"next_marker", ""}});
      }
    // A look-up by name.
    if (auto it = named_.find({drive, parent}); it != named_.end()) {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& p : it->second) items.push_back(item(drive, *d->second.find(p)));
      return reply(r, {{"items", items}, {"next_marker", ""}});
    }
    std::string folder;
    if (parent == "root") {
      folder = "/";
    } else if (parent.rfind(drive + ":", 0) == 0) {
      if (auto n = d->second.by_id(parent.substr(drive.size() + 1)); n && n->is_dir) folder = n->path;
    }
    if (folder.empty()) return reply(r, {{"code", "NotFound.File"}, {"message", "not found"}}, 404);
    ++listed_[drive + "|" + folder];
    if (auto f = find_fault(drive, parent == "root" ? "root" : folder,
                            static_cast<int>(start /
                                             std::min<uint64_t>(static_cast<uint64_t>(limit), patches.page_size())))) {
      if (f->status != 200) return reply(r, {{"code", "TooManyRequests"}, {"message", "slow down"}}, f->status);
      if (!f->code.empty()) return reply(r, {{"code", f->code}, {"message", "refused"}});
      if (f->not_a_list) return reply(r, {{"items", nullptr}, {"next_marker", ""}});
    }
    auto kids = d->second.children(folder);
    nlohmann::json items = nlohmann::json::array();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(limit), patches.page_size()));
    for (size_t i = start; i < kids.size() && i < start + n; ++i) items.push_back(item(drive, *kids[i]));
    std::string next = start + n < kids.size() ? std::to_string(start + n) : "";
    reply(r, {{"items", items}, {"next_marker", next}});
  }

  void album_list(const nlohmann::json& body, httplib::Response& r) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [id, _] : albums_[body.value("drive_id", "")]) items.push_back({{"album_id", id}, {"name", id}});
    reply(r, {{"items", items}});
  }

  void search(const nlohmann::json& body, httplib::Response& r) {
    std::string drive = body.value("drive_id", "");
    std::string type = body.value("query", "").substr(5);  // "type:image"
    auto d = drives_.find(drive);
    nlohmann::json items = nlohmann::json::array();
    if (d != drives_.end())
      for (const auto* n : d->second.files())
        if (fake_ali_category(n->name) == type && items.size() < 200) items.push_back(item(drive, *n));
    reply(r, {{"items", items}, {"next_marker", ""}});
  }

  FakeHttpServer http_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeTree> drives_;
  std::string refresh_;
  nlohmann::json info_;
  int64_t expires_in_ = 7200;
  bool rotate_ = true;
  int counter_ = 0;
  std::set<std::string> access_;
  std::function<void(const std::string&)> on_refresh_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> named_;
  std::map<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>> albums_;
  std::map<std::tuple<std::string, std::string, int>, Fault> faults_;
  std::map<std::string, size_t> requests_;
  std::map<std::string, size_t> listed_;
  std::set<std::string> referers_;
};

// Weiyun: the web JSON interface (DiskUserInfoGet, DiskDirList) and the disk page. A request whose
// Cookie is not exactly the accepted one is redirected to the login page, as the provider does. Folder
// keys are the tree's node ids ("root" for the root); pages list folders first, then files.
class FakeWeiyun {
 public:
  struct Seen {
    std::string path, query, cookie, referer, origin, body;
  };

  FakeWeiyun(FakeTree tree, std::string cookie, int port = 0) : tree_(std::move(tree)), cookie_(std::move(cookie)) {
    http_.post(R"(/webapp/json/([^/]+)/([^/]+))", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      std::string query;
      for (const auto& [k, v] : q.params) query += (query.empty() ? "" : "&") + k + "=" + v;
      seen_.push_back({q.path, query, q.get_header_value("Cookie"), q.get_header_value("Referer"),
                       q.get_header_value("Origin"), q.body});
      if (q.get_header_value("Cookie") != cookie_ || expired_) {
        r.status = 302;
        r.set_header("Location", "https://login.example/?from=weiyun");
        return;
      }
      if (status_ != 200) {
        r.status = status_;
        return;
      }
      auto envelope = nlohmann::json::parse(q.body);
      auto body = nlohmann::json::parse(envelope.at("req_body").get<std::string>());
      if (q.matches[2] == "DiskUserInfoGet") return info(r);
      dir_list(body.at("ReqMsg_body").at(".weiyun.DiskDirListMsgReq_body"), r);
    });
    http_.get("/disk", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      if (q.get_header_value("Cookie") != cookie_ || expired_) {
        r.status = 302;
        r.set_header("Location", "https://login.example/");
        return;
      }
      r.set_content("<html>disk</html>", "text/html");
    });
    http_.start(port);
  }
  ~FakeWeiyun() { http_.stop(); }

  std::string base() const { return http_.base(); }
  void intercept(FakeHttpServer::Interceptor f) { http_.intercept(std::move(f)); }
  void edit(const std::function<void(FakeTree&)>& f) {
    std::lock_guard lock(mutex_);
    f(tree_);
  }
  void expire(bool on) {
    std::lock_guard lock(mutex_);
    expired_ = on;
  }
  void answer_status(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  // Pages of 100 where the client asks for 500; file entries patched by path.
  FakeReplyPatches patches{100};
  // Pages that are not a folder's last leave finish_flag out, as a JSON form of protobuf may.
  void omit_false_flags(bool on) {
    std::lock_guard lock(mutex_);
    omit_false_ = on;
  }
  void forget_starts() {
    std::lock_guard lock(mutex_);
    starts_.clear();
  }
  // A provider refusal (ret ≠ 0) for one folder key.
  void refuse_folder(const std::string& key) {
    std::lock_guard lock(mutex_);
    refused_.insert(key);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The start offsets asked for a folder key, in order.
  std::vector<uint64_t> starts(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = starts_.find(key);
    return it == starts_.end() ? std::vector<uint64_t>{} : it->second;
  }
  std::string key_of(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return tree_.find(path)->id;
  }

 private:
  void reply(httplib::Response& r, const nlohmann::json& v) const {
    r.set_content(patches.text(v), "application/json");
  }
  static nlohmann::json wrap(const char* name, nlohmann::json body) {
    return {{"ret", 0}, {"msg", ""}, {"data", {{"rsp_body", {{"RspMsg_body", {{name, std::move(body)}}}}}}}};
  }
  void info(httplib::Response& r) {
    reply(r, wrap(".weiyun.DiskUserInfoGetMsgRsp_body", {{"main_dir_key", "root"}, {"user_id", 1}}));
  }
  void dir_list(const nlohmann::json& req, httplib::Response& r) {
    std::string key = req.at("dir_key");
    uint64_t start = req.at("start");
    uint64_t count = std::min(req.at("count").get<uint64_t>(), patches.page_size());
    starts_[key].push_back(start);
    if (refused_.count(key)) return reply(r, {{"ret", 1000}, {"msg", "refused"}});
    const FakeTree::Node* dir = key == "root" ? tree_.find("/") : tree_.by_id(key);
    if (!dir) return reply(r, {{"ret", 1019}, {"msg", "no such folder"}});
    std::vector<const FakeTree::Node*> kids;
    for (const auto* k : tree_.children(dir->path))
      if (k->is_dir) kids.push_back(k);
    for (const auto* k : tree_.children(dir->path))
      if (!k->is_dir) kids.push_back(k);
    nlohmann::json dirs = nlohmann::json::array(), files = nlohmann::json::array();
    for (uint64_t i = start; i < kids.size() && i < start + count; ++i) {
      const auto* k = kids[i];
      if (k->is_dir) dirs.push_back({{"dir_key", k->id}, {"dir_name", k->name}});
      else {
        nlohmann::json f = {{"file_id", k->id},
                            {"filename", k->name},
                            {"file_size", k->size},
                            {"file_mtime", k->mtime * 1000},
                            {"file_ctime", k->mtime * 1000}};
        patches.apply(k->path, f);
        files.push_back(f);
      }
    }
    nlohmann::json page = {{"dir_list", dirs}, {"file_list", files}};
    const bool finished = start + count >= kids.size();
    if (finished || !omit_false_) page["finish_flag"] = finished;
    reply(r, wrap(".weiyun.DiskDirListMsgRsp_body", page));
  }

  FakeHttpServer http_;
  mutable std::mutex mutex_;
  FakeTree tree_;
  std::string cookie_;
  bool expired_ = false;
  int status_ = 200;
  bool omit_false_ = false;
  std::set<std::string> refused_;
  std::vector<Seen> seen_;
  std::map<std::string, std::vector<uint64_t>> starts_;
};

// All the fakes at once, serving copies of one tree (for kolvanet-dev fake-cloud).
class FakeCloud {
 public:
  static constexpr const char* kBaiduCookie = "BDUSS=fake-baidu-session";
  static constexpr const char* kAliRefreshToken = "rt-fake-start";
  static constexpr const char* kWeiyunCookie = "wyctoken=12345; p_skey=fake-weiyun-key; uin=o100";

  explicit FakeCloud(const FakeTree& tree)
      : baidu(tree, kBaiduCookie), ali({{"drive-1", tree}}, kAliRefreshToken), weiyun(tree, kWeiyunCookie) {}

  // The provider address settings (keys as in src/cloud/cloud_http.h) that point at the fakes.
  std::vector<std::pair<std::string, std::string>> settings() const {
    return {{"cloud_baidu_host", baidu.base()},     {"cloud_ali_auth_host", ali.base()},
            {"cloud_ali_user_host", ali.base()},    {"cloud_ali_api_host", ali.base()},
            {"cloud_ali_web_origin", ali.base()},   {"cloud_weiyun_host", weiyun.base()},
            {"cloud_weiyun_origin", weiyun.base()}};
  }
  nlohmann::json description() const {
    return {{"baidu", {{"base", baidu.base()}, {"cookie", kBaiduCookie}}},
            {"aliyun", {{"base", ali.base()}, {"refresh_token", kAliRefreshToken}}},
            {"weiyun", {{"base", weiyun.base()}, {"cookie", kWeiyunCookie}}}};
  }

  FakeBaidu baidu;
  FakeAliyun ali;
  FakeWeiyun weiyun;
};

}  // namespace kolvanet::test
