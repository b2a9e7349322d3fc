/*
 * Serves the embedded page, its calls and its events over HTTP on loopback. start draws the token,
 * registers the routes, hooks into the event hub, binds a port, starts the server thread and then
 * writes address and token to a file. A call blocks its request on a future until the main loop
 * has set the router's answer. An event goes from the hub through the main loop into one queue per
 * client, which that client's stream drains. Calls are therefore answered only while a main loop
 * runs, such as the one in run_headless.
 */
#include "shell/test_bridge.h"

#if KOLVANET_TEST_BRIDGE
#include <glib.h>
#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>

#include "base/background.h"
#include "base/json_writer.h"
#include "shell/main_loop.h"

namespace kolvanet {

namespace {

// The page's policy, except that the page may talk to this server.
constexpr const char* kTestPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'";

struct EventClient {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
};

}  // namespace

struct TestBridge::Impl {
  BridgeRouter& router;
  EventHub& events;
  const AssetTable& assets;
  httplib::Server server;
  std::string token;
  std::mutex clients_mutex;
  std::vector<std::shared_ptr<EventClient>> clients;

  Impl(BridgeRouter& r, EventHub& e, const AssetTable& a) : router(r), events(e), assets(a) {}

  bool token_ok(const std::string& given) const {
    // The sizes are compared first because sodium_memcmp reads token.size() bytes from both sides;
    // its running time does not depend on where they differ.
    return given.size() == token.size() && sodium_memcmp(given.data(), token.data(), token.size()) == 0;
  }

  void broadcast(const std::string& message) {
    // The list lock is taken before a client's own lock. The stream code takes one or the other,
    // never both, so the two cannot deadlock.
    std::lock_guard lock(clients_mutex);
    for (const auto& c : clients) {
      {
        std::lock_guard l(c->mutex);
        c->queue.push_back(message);
      }
      c->cv.notify_one();
    }
  }

  void serve_events(const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req.get_param_value("token"))) {
      res.status = 403;
      return;
    }
    auto client = std::make_shared<EventClient>();
    {
      std::lock_guard lock(clients_mutex);
      clients.push_back(client);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [client, opened = false](size_t, httplib::DataSink& sink) mutable {
          // The first call sends a server-sent events comment, which the browser ignores, so the
          // stream has bytes at once even when no event is due.
          if (!opened) {
            opened = true;
            static const std::string hello = ": open\n\n";
            return sink.write(hello.data(), hello.size());
          }
          if (!sink.is_writable()) return false;
          std::deque<std::string> batch;
          {
            std::unique_lock lock(client->mutex);
            // The wait ends after 500 ms even without events. The batch is then empty, true is
            // returned, and the next call tests is_writable again, so a departed client is
            // noticed.
            client->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return !client->queue.empty(); });
            batch.swap(client->queue);
          }
          for (const auto& m : batch) {
            std::string frame = "data: " + m + "\n\n";
            if (!sink.write(frame.data(), frame.size())) return false;
          }
          return true;
        },
        [this, client](bool) {
          std::lock_guard lock(clients_mutex);
          std::erase(clients, client);
        });
  }

  void serve_invoke(const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req.get_header_value("X-Kolvanet-Token"))) {
      res.status = 403;
      return;
    }
    // Shared, because the router's reply may arrive after the wait below has given up and this
    // function has returned.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    router.call_message(CallOrigin{"main", true}, req.body, [answer](bool ok, std::string json) {
      post_to_main_loop([answer, envelope = reply_envelope(ok, json)] { answer->set_value(envelope); });
    });
    if (future.wait_for(std::chrono::minutes(10)) != std::future_status::ready) {
      res.status = 504;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(future.get(), "application/json");
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    const EmbeddedAsset* asset = resolve_asset_request(assets, req.path);
    // An unknown path and an asset that does not decode both leave this empty and end in the same
    // 404.
    auto plain = asset ? decode_asset(*asset) : std::nullopt;
    res.set_header("Content-Security-Policy", kTestPolicy);
    if (!plain) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_content(std::move(*plain), std::string(content_type_for(asset->path)));
  }
};

TestBridge::TestBridge(BridgeRouter& router, EventHub& events, const AssetTable& assets)
    : impl_(std::make_unique<Impl>(router, events, assets)) {}

TestBridge::~TestBridge() { impl_->server.stop(); }

bool TestBridge::start(const std::string& file) {
  Impl& m = *impl_;
  if (sodium_init() < 0) return false;
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  // 24 random bytes give 48 hex digits, plus one byte for the terminating zero.
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  m.token = hex;

  // Nothing is compressed: httplib would compress every reply the browser accepts brotli for at the
  // highest quality, which takes seconds a megabyte (an 8.8 MB picture took 25 s); on loopback the
  // bytes cost nothing.
  m.server.set_pre_routing_handler([](const httplib::Request& q, httplib::Response&) {
    const_cast<httplib::Request&>(q).headers.erase("Accept-Encoding");  // the server's own request object
    return httplib::Server::HandlerResponse::Unhandled;
  });
  m.server.Get("/__bridge/events", [&m](const httplib::Request& q, httplib::Response& r) { m.serve_events(q, r); });
  m.server.Post("/__bridge/invoke", [&m](const httplib::Request& q, httplib::Response& r) { m.serve_invoke(q, r); });
  // Matches every path, so it stays after the events route: httplib tries GET patterns in the
  // order they were registered.
  m.server.Get(R"(/.*)", [&m](const httplib::Request& q, httplib::Response& r) { m.serve_asset(q, r); });

  m.events.add([&m](std::string_view name, const std::string& payload) {
    JsonWriter w;
    w.begin_object();
    w.key("event");
    w.string(name);
    w.key("payload");
    std::string flat = payload;
    for (char& c : flat)
      if (c == '\n' || c == '\r') c = ' ';  // only whitespace between tokens of JSON can be a raw line break
    w.raw(flat);
    w.end_object();
    post_to_main_loop([&m, message = w.take()] { m.broadcast(message); });
  });

  // Binding comes before the thread starts, so the port is known here and a failure can still be
  // returned.
  int port = m.server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  start_service_thread("bridge", "test bridge", [&m] { m.server.listen_after_bind(); });

  // The text goes to a side file that is closed before the rename, so a reader waiting for the
  // final name does not meet a half-written one.
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp);
    out << "http://127.0.0.1:" << port << "\n" << m.token << "\n";
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), file.c_str()) == 0;
}

void TestBridge::run_headless(std::function<void()> setup) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  impl_->router.set_facility("plugin:window|close", [loop](const nlohmann::json&, ReplyFn reply) {
    reply(true, "null");
    g_main_loop_quit(loop);
  });
  if (setup) post_to_main_loop(std::move(setup));
  g_main_loop_run(loop);
}

}  // namespace kolvanet
#endif
