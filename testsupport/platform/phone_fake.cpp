/*
 * Simulates attached phones as in-memory trees that sessions walk by id. Each phone has one State,
 * shared by the backend and its sessions, so an edit or unplug reaches sessions already open and
 * the counters outlive them. Session calls other than root() and gone() go through step(), which
 * applies unplugging, counts the operation and resolves the id. With a folder, list() must run
 * before open(), because only list() turns sub-folders into phones; open() then loads the tree.
 * Where both locks are needed, the backend's mutex_ is taken before a phone's mutex.
 */
#include "platform/phone_fake.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <thread>

#include "base/utf8.h"

namespace kolvanet {

namespace fs = std::filesystem;

FakePhoneNode fake_storage(std::string name, std::vector<FakePhoneNode> children) {
  FakePhoneNode n;
  n.name = std::move(name);
  n.content = PhoneContent::FunctionalObject;
  n.children = std::move(children);
  return n;
}

FakePhoneNode fake_folder(std::string name, std::vector<FakePhoneNode> children) {
  FakePhoneNode n = fake_storage(std::move(name), std::move(children));
  n.original_name = n.name;
  n.content = PhoneContent::Folder;
  return n;
}

FakePhoneNode fake_file(std::string name, std::string data, std::optional<int64_t> modified) {
  FakePhoneNode n;
  n.original_name = name;
  n.name = std::move(name);
  n.size = data.size();
  n.data = std::move(data);
  n.modified = modified;
  return n;
}

FakePhoneNode fake_folder_of_files(std::string name, size_t count, const std::string& prefix,
                                   const std::string& extension) {
  FakePhoneNode folder = fake_folder(std::move(name));
  folder.children.reserve(count);
  for (size_t i = 1; i <= count; ++i) {
    char digits[24];
    // Pads to four digits without cutting longer numbers: 7 becomes "0007" and 12345 stays
    // "12345".
    std::snprintf(digits, sizeof digits, "%04zu", i);
    folder.children.push_back(fake_file(prefix + digits + extension, "x"));
  }
  return folder;
}

std::vector<FakePhoneNode> fake_nodes_from_folder(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Directory order is unspecified and ids are built from child positions, so sorting gives an
  // unchanged folder the same ids each time.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  std::vector<FakePhoneNode> out;
  for (const auto& e : entries) {
    std::string name = sanitize_utf8(e.path().filename().string());
    if (e.is_directory(ec)) {
      out.push_back(fake_folder(name, fake_nodes_from_folder(e.path())));
    } else if (e.is_regular_file(ec)) {
      FakePhoneNode n = fake_file(name);
      // Replaces the zero that fake_file() took from its empty data; the bytes are read from the
      // file later, at each read.
      n.size = e.file_size(ec);
      auto mtime = e.last_write_time(ec);
      n.modified = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                       .count();
      n.file = e.path();
      out.push_back(std::move(n));
    }
  }
  return out;
}

struct FakePhoneBackend::State {
  std::mutex mutex;
  FakePhone phone;
  bool unplugged = false;
  uint64_t ops = 0;
  uint64_t opens = 0;
  uint64_t listings = 0;
  std::map<std::string, uint64_t> listings_by_path;

  // The caller holds mutex. With unplug_after 3, three operations go through and the next finds
  // the phone gone; 0 means gone from the start.
  bool gone() const { return unplugged || (phone.faults.unplug_after && ops >= *phone.faults.unplug_after); }
};

namespace {

// Node ids: "DEVICE" for the root, "n:" and the child indices from the root joined with "/".
struct Found {
  FakePhoneNode* node = nullptr;  // null for the root
  std::string path;
};

// Walks one index per level and builds the path beside it: "n:0/2" is the third child of the first
// storage, with a path such as "Internal/DCIM". The result points into the tree, so the phone's
// mutex must stay held while it is used. An unknown index or malformed id gives nullopt.
std::optional<Found> find_node(FakePhone& phone, const std::string& id) {
  if (id == kPhoneRootId) return Found{};
  if (id.rfind("n:", 0) != 0) return std::nullopt;
  std::vector<FakePhoneNode>* level = &phone.storages;
  Found f;
  size_t pos = 2;
  // The <= lets an empty last index in, as in "n:" or "n:0/", where from_chars fails and the id is
  // rejected.
  while (pos <= id.size()) {
    size_t end = id.find('/', pos);
    if (end == std::string::npos) end = id.size();
    size_t index = 0;
    auto [p, ec] = std::from_chars(id.data() + pos, id.data() + end, index);
    if (ec != std::errc() || p != id.data() + end || index >= level->size()) return std::nullopt;
    f.node = &(*level)[index];
    f.path += (f.path.empty() ? "" : "/") + (f.node->original_name ? *f.node->original_name : f.node->name);
    level = &f.node->children;
    pos = end + 1;
  }
  return f;
}

PhoneObjectInfo info_of(const FakePhoneNode& n, std::string id) {
  PhoneObjectInfo i;
  i.id = std::move(id);
  i.name = n.name;
  i.original_name = n.original_name;
  i.content = n.content;
  i.size = n.size;
  i.modified = n.modified;
  return i;
}

std::optional<std::string> node_data(const FakePhoneNode& n) {
  if (n.file.empty()) return n.data;
  std::ifstream in(n.file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool node_is_container(const FakePhoneNode& n) {
  return n.content == PhoneContent::Folder || n.content == PhoneContent::FunctionalObject;
}

class FakeSession : public PhoneSession {
 public:
  explicit FakeSession(std::shared_ptr<FakePhoneBackend::State> s) : s_(std::move(s)) {}

  // Skips step(), so it costs no operation and answers even when the phone is gone.
  PhoneObjectInfo root() override {
    std::lock_guard lock(s_->mutex);
    PhoneObjectInfo i;
    i.id = kPhoneRootId;
    i.name = s_->phone.device.name;
    i.content = PhoneContent::FunctionalObject;
    return i;
  }

  PhoneListing children(const std::string& id) override {
    std::lock_guard lock(s_->mutex);
    auto f = step(id);
    ++s_->listings;
    ++s_->listings_by_path[f.path];
    PhoneListing out;
    // Only the root is affected; a storage whose id is already known can still be listed.
    if (!f.node && s_->phone.faults.locked) return out;
    const auto& kids = f.node ? f.node->children : s_->phone.storages;
    size_t limit = kids.size();
    if (f.node && f.node->fail_listing_after) {
      if (*f.node->fail_listing_after == 0) throw PhoneError("the device refused to list the folder");
      if (*f.node->fail_listing_after < limit) {
        limit = *f.node->fail_listing_after;
        out.complete = false;
        out.error = "the device stopped listing the folder";
      }
    }
    // Ids extend the parent's: child 1 of the root is "n:1", and its child 0 is "n:1/0".
    for (size_t i = 0; i < limit; ++i)
      out.objects.push_back(info_of(kids[i], (id == kPhoneRootId ? "n:" : id + "/") + std::to_string(i)));
    return out;
  }

  std::optional<PhoneObjectInfo> object(const std::string& id) override {
    std::lock_guard lock(s_->mutex);
    try {
      auto f = step(id);
      if (!f.node) return std::nullopt;
      return info_of(*f.node, id);
    } catch (const PhoneError&) {
      return std::nullopt;
    }
  }

  std::optional<std::string> read_part(const std::string& id, uint64_t offset, uint32_t max) override {
    auto data = read(id);
    if (!data) return std::nullopt;
    // Reading at or past the end gives an empty string, so the caller can tell it from a failure,
    // which gives nullopt.
    if (offset >= data->size()) return std::string();
    // For 10 bytes of data, offset 4 and max 8 leave 6; a max_read of 3 then cuts that to 3.
    uint64_t n = std::min<uint64_t>(max, data->size() - offset);
    if (s_->phone.faults.max_read) n = std::min<uint64_t>(n, *s_->phone.faults.max_read);
    return data->substr(offset, n);
  }

  std::optional<std::string> read_whole(const std::string& id, uint64_t cap) override {
    auto data = read(id);
    if (!data || data->size() > cap) return std::nullopt;
    return data;
  }

  bool remove(const std::string& id) override {
    std::lock_guard lock(s_->mutex);
    try {
      auto f = step(id);
      if (!f.node) return false;
      // Removing shifts the ids of later siblings; tests remove only last children or re-walk.
      auto parent_id = id.substr(0, id.rfind('/') == std::string::npos ? 2 : id.rfind('/'));
      // The parent of "n:0/2" is "n:0"; a storage such as "n:1" has no slash, so its parent is
      // "n:", the storage list.
      auto& siblings = parent_id == "n:" ? s_->phone.storages : find_node(s_->phone, parent_id)->node->children;
      // Removes the node from memory only: a file on disk stays, and the next open() of a
      // folder-backed phone brings it back.
      siblings.erase(siblings.begin() + (f.node - siblings.data()));
      return true;
    } catch (const PhoneError&) {
      return false;
    }
  }

  bool gone() const override {
    std::lock_guard lock(s_->mutex);
    return s_->gone();
  }

 private:
  // Counts one operation and finds the node; throws when the phone is gone or the id unknown.
  Found step(const std::string& id) {
    // An operation with an unknown id is still counted; one on a phone that is gone is not.
    if (s_->gone()) throw PhoneError("the device has gone away");
    ++s_->ops;
    auto f = find_node(s_->phone, id);
    if (!f) throw PhoneError("no object " + id);
    return *f;
  }

  // Takes the data under the lock, then waits and runs the gate without it, so the gate can call
  // unplug() or edit() without deadlock. The data was already taken, so such a change shows from
  // the next read on.
  std::optional<std::string> read(const std::string& id) {
    std::optional<std::string> data;
    std::chrono::milliseconds delay;
    std::function<void()> gate;
    {
      std::lock_guard lock(s_->mutex);
      try {
        auto f = step(id);
        if (!f.node || node_is_container(*f.node)) return std::nullopt;
        data = node_data(*f.node);
      } catch (const PhoneError&) {
        return std::nullopt;
      }
      delay = s_->phone.faults.read_delay;
      gate = s_->phone.faults.before_read;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (gate) gate();
    return data;
  }

  std::shared_ptr<FakePhoneBackend::State> s_;
};

}  // namespace

void FakePhoneBackend::add(FakePhone phone) {
  auto s = std::make_shared<State>();
  s->phone = std::move(phone);
  std::lock_guard lock(mutex_);
  phones_.push_back(std::move(s));
}

void FakePhoneBackend::unplug(const std::string& device_id) {
  if (auto s = find(device_id)) {
    std::lock_guard lock(s->mutex);
    s->unplugged = true;
  }
}

// change runs under the phone's mutex, so it must not call the backend or a session of this phone.
// An unknown id is ignored.
void FakePhoneBackend::edit(const std::string& device_id, const std::function<void(FakePhone&)>& change) {
  if (auto s = find(device_id)) {
    std::lock_guard lock(s->mutex);
    change(s->phone);
  }
}

void FakePhoneBackend::fail_listing(std::optional<std::string> cause) {
  std::lock_guard lock(mutex_);
  list_failure_ = std::move(cause);
}

void FakePhoneBackend::sync_folder() {
  // Called with mutex_ held. Phones whose folder is gone are unplugged; new folders are plugged in.
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(*folder_, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) names.push_back(sanitize_utf8(it->path().filename().string()));
  std::sort(names.begin(), names.end());
  std::vector<std::shared_ptr<State>> kept;
  for (const auto& name : names) {
    std::string id = "fake:" + name;
    // A phone marked unplugged does not match, so if its folder is still there it comes back with
    // a fresh State and zero counters, while old sessions stay on the unplugged one.
    auto it = std::find_if(phones_.begin(), phones_.end(), [&](const auto& s) {
      std::lock_guard lock(s->mutex);
      return s->phone.device.device_id == id && !s->unplugged;
    });
    if (it != phones_.end()) {
      kept.push_back(*it);
      continue;
    }
    auto s = std::make_shared<State>();
    s->phone.device = {id, name};
    kept.push_back(std::move(s));
  }
  // Phones not kept include those put in with add() whose id matches no folder. Sessions still
  // hold the State, so the flag makes their calls fail.
  for (auto& s : phones_) {
    if (std::find(kept.begin(), kept.end(), s) != kept.end()) continue;
    std::lock_guard lock(s->mutex);
    s->unplugged = true;
  }
  phones_ = std::move(kept);
}

std::vector<PhoneDevice> FakePhoneBackend::list() {
  std::lock_guard lock(mutex_);
  if (list_failure_) throw PhoneError(*list_failure_);
  if (folder_) sync_folder();
  std::vector<PhoneDevice> out;
  for (const auto& s : phones_) {
    std::lock_guard l(s->mutex);
    if (!s->gone()) out.push_back(s->phone.device);
  }
  return out;
}

std::unique_ptr<PhoneSession> FakePhoneBackend::open(const PhoneDevice& device) {
  auto s = find(device.device_id);
  if (!s) throw PhoneOpenError(PhoneOpenStage::Open, "the device is not attached");
  std::lock_guard lock(s->mutex);
  if (s->gone()) throw PhoneOpenError(PhoneOpenStage::Open, "the device is not attached");
  if (s->phone.faults.busy) throw PhoneOpenError(PhoneOpenStage::Open, *s->phone.faults.busy);
  ++s->opens;
  // Rebuilds the tree on each open, so earlier edits to it are lost and ids held by other sessions
  // may name different nodes.
  if (folder_) s->phone.storages = fake_nodes_from_folder(*folder_ / s->phone.device.name);
  return std::make_unique<FakeSession>(s);
}

// Searches from the newest, so a phone added again under the same id hides the earlier one. Both
// locks are released on return; callers then lock the State alone.
std::shared_ptr<FakePhoneBackend::State> FakePhoneBackend::find(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  for (auto it = phones_.rbegin(); it != phones_.rend(); ++it) {
    std::lock_guard l((*it)->mutex);
    if ((*it)->phone.device.device_id == device_id) return *it;
  }
  return nullptr;
}

uint64_t FakePhoneBackend::operations(const std::string& device_id) const {
  auto s = find(device_id);
  if (!s) return 0;
  std::lock_guard lock(s->mutex);
  return s->ops;
}

uint64_t FakePhoneBackend::listings(const std::string& device_id) const {
  auto s = find(device_id);
  if (!s) return 0;
  std::lock_guard lock(s->mutex);
  return s->listings;
}

uint64_t FakePhoneBackend::listings(const std::string& device_id, const std::string& path) const {
  auto s = find(device_id);
  if (!s) return 0;
  std::lock_guard lock(s->mutex);
  auto it = s->listings_by_path.find(path);
  return it == s->listings_by_path.end() ? 0 : it->second;
}

uint64_t FakePhoneBackend::opens(const std::string& device_id) const {
  auto s = find(device_id);
  if (!s) return 0;
  std::lock_guard lock(s->mutex);
  return s->opens;
}

}  // namespace kolvanet
