// Commands of the cloud drives: credentials, Baidu Pan, Aliyun Drive, Weiyun and the generic provider
// registry. Bodies in src/cloud/.
#include "cloud/aliyun_drive.h"
#include "cloud/baidu_pan.h"
#include "cloud/cloud_index.h"
#include "cloud/cloud_manager.h"
#include "cloud/credentials.h"
#include "commands/dispatcher.h"
#include "cloud/weiyun.h"
#include "commands/registry.h"
#include "base/errors.h"
#include "base/vocabulary.h"

namespace kolvanet {

namespace {

// Registers the reading command of one stored credential and, when save_name is given, the writing
// one. The lambdas and the Arg descriptor keep the bare pointers key and arg long after this call
// returns, so both must point to text that lives as long as the command table.
void add_credential_commands(CommandTable& t, const char* get_name, const char* save_name, const char* arg,
                             const char* key) {
  t.add(get_name, [key](Database& db) { return read_credential(db, key); }, State<Database>{"db"});
  // A null save_name registers only the getter, which leaves the caller free to add a save command
  // with a different body.
  if (save_name)
    t.add(save_name, [key](Database& db, const std::string& value) { save_credential(db, key, value); },
          State<Database>{"db"}, Arg<std::string>{arg});
}

}  // namespace

void register_cloud_commands(CommandTable& t) {
  add_credential_commands(t, "get_ali_token", nullptr, "token", kAliTokenKey);
  // Saving this token takes the application handle as well as the database, which the shared
  // helper's save body does not pass, so it is registered by hand.
  t.add("save_ali_token",
        [](const AppHandle& app, Database& db, const std::string& token) { save_ali_token(app, db, token); }, App{},
        State<Database>{"db"}, Arg<std::string>{"token"});
  add_credential_commands(t, "get_baidu_cookie", "save_baidu_cookie", "cookie", kBaiduCookieKey);
  add_credential_commands(t, "get_weiyun_cookie", "save_weiyun_cookie", "cookie", kWeiyunCookieKey);
  // What the user cleared stays cleared: a run of the drive under way writes nothing more.
  t.add(
      "clear_ali_data",
      [](const AppHandle& app, Database& db) {
        // The stop has to come before the clear: in the other order, a run still working could
        // store rows again after they were removed.
        stop_cloud_work(app, std::string(kAliSource));
        return clear_ali_data(db);
      },
      App{}, State<Database>{"db"});

  t.add("get_baidu_quota",
        [](const AppHandle& app, Database& db, const std::string& cookie) { return get_baidu_quota(app, db, cookie); },
        App{}, State<Database>{"db"}, Arg<std::string>{"cookie"});
  // An absent or null dir or page arrives as an empty optional and is passed on as such; no
  // default is chosen here.
  t.add("list_baidu_files",
        [](const AppHandle& app, Database& db, const std::string& cookie, const std::optional<std::string>& dir,
           std::optional<uint32_t> page) { return list_baidu_files(app, db, cookie, dir, page); },
        App{}, State<Database>{"db"}, Arg<std::string>{"cookie"}, Arg<std::optional<std::string>>{"dir"},
        Arg<std::optional<uint32_t>>{"page"});
  // The index runs go on in the background; the command answers null at once and the run ends with
  // "cloud-index:done".
  t.add(
      "index_baidu_files",
      [](const AppHandle& app, const std::string& cookie) {
        // The run outlives this call, so the handle and the cookie are captured by value; a
        // captured reference to the cookie would dangle once the command has answered.
        start_cloud_run(app, std::string(kBaiduSource), [app, cookie](const CloudStopMark& stop) {
          // The state objects are looked up when the run executes, and both must be registered by
          // then because the results are dereferenced directly.
          return index_baidu_files(app, *app.state<Database>(), *app.state<ThumbnailManager>(), cookie, stop);
        });
      },
      App{}, Arg<std::string>{"cookie"});

  t.add("verify_ali_token",
        [](const AppHandle& app, Database& db, const std::string& token) { verify_ali_token(app, db, token); },
        App{}, State<Database>{"db"}, Arg<std::string>{"token"});
  t.add("index_ali_files",
        [](const AppHandle& app, Database& db) {
          // Checked before the run starts, so a missing token fails this command itself with its
          // text instead of surfacing later from the background. The value read is only tested;
          // the run is not given it.
          if (!read_credential(db, kAliTokenKey)) throw CommandError(kNoAliTokenText);
          // The source name is the same one clear_ali_data passes to stop_cloud_work, which is how
          // that command reaches this run.
          start_cloud_run(app, std::string(kAliSource), [app](const CloudStopMark& stop) {
            return index_ali_files(app, *app.state<Database>(), *app.state<ThumbnailManager>(), stop);
          });
        },
        App{}, State<Database>{"db"});

  t.add("verify_weiyun_cookie",
        [](const AppHandle& app, Database& db, const std::string& cookie) { verify_weiyun_cookie(app, db, cookie); },
        App{}, State<Database>{"db"}, Arg<std::string>{"cookie"});
  t.add(
      "index_weiyun_files",
      [](const AppHandle& app, const std::string& cookie) {
        start_cloud_run(app, std::string(kWeiyunSource), [app, cookie](const CloudStopMark& stop) {
          return index_weiyun_files(app, *app.state<Database>(), cookie, stop);
        });
      },
      App{}, Arg<std::string>{"cookie"});

  // The provider commands go through add, not add_async, so they share the single command thread
  // and later synchronous commands wait until the manager returns.
  t.add("authorize_cloud", [](CloudManager& m, const std::string& id) { return m.authorize(id); },
        State<CloudManager>{"manager"}, Arg<std::string>{"providerId"});
  t.add("cloud_callback",
        [](CloudManager& m, const std::string& id, const std::string& code) { return m.callback(id, code); },
        State<CloudManager>{"manager"}, Arg<std::string>{"providerId"}, Arg<std::string>{"code"});
  t.add("list_cloud_files",
        [](CloudManager& m, const std::string& id, const std::optional<std::string>& path) {
          return m.list_files(id, path);
        },
        State<CloudManager>{"manager"}, Arg<std::string>{"providerId"}, Arg<std::optional<std::string>>{"path"});
  t.add("is_cloud_connected", [](CloudManager& m, const std::string& id) { return m.is_connected(id); },
        State<CloudManager>{"manager"}, Arg<std::string>{"providerId"});
}

}  // namespace kolvanet
