#pragma once
// A phone backend for tests: phones built in code or from a folder, with switches for the faults
// that real phones show (locked with no storages, a listing that breaks off, unplugging mid-way,
// short and slow reads, a phone held by another program) and counters of the operations done.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/phone_backend.h"

namespace kolvanet {

struct FakePhoneNode {
  std::string name;
  std::optional<std::string> original_name;
  PhoneContent content = PhoneContent::Other;
  std::optional<uint64_t> size;      // none: unreadable size
  std::optional<int64_t> modified;   // none: unreadable date
  std::string data;                  // the content, unless `file` names it
  std::filesystem::path file;
  std::vector<FakePhoneNode> children;
  // The listing of this node's children stops after this many entries; 0: it cannot start.
  std::optional<size_t> fail_listing_after;
};

FakePhoneNode fake_storage(std::string name, std::vector<FakePhoneNode> children = {});
FakePhoneNode fake_folder(std::string name, std::vector<FakePhoneNode> children = {});
// A file whose size is that of its data.
FakePhoneNode fake_file(std::string name, std::string data = {}, std::optional<int64_t> modified = 1700000000);
// A folder of `count` files named `prefix`0001… with `extension`.
FakePhoneNode fake_folder_of_files(std::string name, size_t count, const std::string& prefix,
                                   const std::string& extension);
// The tree of a folder on disk: sub-folders become folders, files become files read from disk.
std::vector<FakePhoneNode> fake_nodes_from_folder(const std::filesystem::path& dir);

struct FakePhoneFaults {
  bool locked = false;                      // the root shows no storage
  std::optional<uint64_t> unplug_after;     // the phone goes away after this many operations
  std::optional<uint32_t> max_read;         // one read request delivers at most this many bytes
  std::chrono::milliseconds read_delay{0};  // each read request takes this long
  std::function<void()> before_read;        // runs before each read request answers (a test's gate)
  std::optional<std::string> busy;          // opening fails: held by another program (the cause)
};

struct FakePhone {
  PhoneDevice device;
  std::vector<FakePhoneNode> storages;
  FakePhoneFaults faults;
};

class FakePhoneBackend : public PhoneBackend {
 public:
  FakePhoneBackend() = default;
  // Phones from a folder, read afresh on every listing: each sub-folder is a phone named after it
  // (device id "fake:" + name), whose sub-folders are its storages.
  explicit FakePhoneBackend(std::filesystem::path folder) : folder_(std::move(folder)) {}

  void add(FakePhone phone);
  void unplug(const std::string& device_id);
  // Edits a phone's tree or faults in place (for example to add a file between two scans).
  void edit(const std::string& device_id, const std::function<void(FakePhone&)>& change);
  // Makes every listing fail with this cause; none restores it.
  void fail_listing(std::optional<std::string> cause);

  std::vector<PhoneDevice> list() override;
  std::unique_ptr<PhoneSession> open(const PhoneDevice& device) override;

  // Operations done on a phone's sessions: every call counts one.
  uint64_t operations(const std::string& device_id) const;
  // Child listings started on a phone, in total or of one object (by its phone path, "" for the root).
  uint64_t listings(const std::string& device_id) const;
  uint64_t listings(const std::string& device_id, const std::string& path) const;
  uint64_t opens(const std::string& device_id) const;

  struct State;  // one phone's tree, faults and counters, shared with its sessions

 private:
  std::shared_ptr<State> find(const std::string& device_id) const;
  void sync_folder();

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
  std::optional<std::string> list_failure_;
  std::vector<std::shared_ptr<State>> phones_;
};

}  // namespace kolvanet
