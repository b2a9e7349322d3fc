/*
 * Runs the GTK window whose WebKit view loads the embedded page through the application's own
 * scheme, and links that page to the router and the event hub. A call goes from the page's window
 * message to the relay script, to on_message, to the router, and back through the main loop as a
 * reply envelope. Events travel the other way, as scripts evaluated in the page. create must
 * succeed before run; the destroy signal clears the window and view pointers that later jobs test.
 * With a snapshot path set, a timed probe also takes pictures and finally closes the window.
 */
#include "shell/web_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>

#include "base/json_writer.h"
#include "shell/assets.h"
#include "shell/main_loop.h"

namespace kolvanet {

namespace {

constexpr const char* kBridgeWorld = "kolvanet-bridge";
// The same name is spelled out in the relay script (messageHandlers.kolvanet) and in the detail of
// the signal connected in create; all three must change together.
constexpr const char* kMessageHandler = "kolvanet";

// Runs in a script world of its own, in the top frame only: the one place that can reach the message
// handler. It relays calls that the page posts on its own window and posts the replies back.
constexpr const char* kBridgeWorldScript = R"js((() => {
  const handler = window.webkit.messageHandlers.kolvanet;
  window.addEventListener('message', (ev) => {
    if (ev.source !== window) return;
    const d = ev.data;
    if (!d || typeof d !== 'object' || d.kolvanet !== 'call') return;
    const id = d.id;
    const answer = (reply) => window.postMessage({ kolvanet: 'reply', id, reply }, '*');
    handler.postMessage(String(d.message)).then(answer, (err) =>
      answer(JSON.stringify({ ok: false, value: String((err && err.message) || err) })));
  });
})();)js";

// Cuts the parameters off: "text/plain; charset=utf-8" gives "text/plain". Without a semicolon
// find returns npos and the whole text is kept.
std::string mime_of(std::string_view content_type) {
  return std::string(content_type.substr(0, content_type.find(';')));
}

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                 std::string_view content_type) {
  // g_bytes_new copies the body, so the stream stays valid after this function returns and body is
  // gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime_of(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  // The response takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The default window icon: a 16 × 16 RGBA picture drawn here (a disc in the page's primary colour).
GdkPixbuf* default_icon() {
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  guchar* px = gdk_pixbuf_get_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Rows may be padded, so the offset uses the row stride instead of 16 * 4.
      guchar* p = px + y * stride + x * 4;
      const double dx = x - 7.5, dy = y - 7.5;
      // Distances run from the centre at 7.5, 7.5. The corner pixel gives 56.25 + 56.25 = 112.5,
      // more than 56.25, and is transparent; pixel 7, 7 gives 0.5 and is opaque.
      const bool inside = dx * dx + dy * dy <= 7.5 * 7.5;
      p[0] = 0x7c;
      p[1] = 0x8a;
      p[2] = 0xff;
      p[3] = inside ? 0xff : 0x00;
    }
  }
  return icon;
}

}  // namespace

bool is_app_url(std::string_view url) {
  constexpr std::string_view origin = "kolvanet://app";
  // After the 14 characters of the origin the address must end or go on with a slash. A longer
  // host such as "application" has an l there and is refused, which a plain prefix test would let
  // through.
  return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
}

// GTK and WebKit callbacks hold this object's raw address as their data. It sits behind a
// unique_ptr, so the address stays the same, and it must outlive the callbacks.
struct WebWindow::Impl {
  BridgeRouter& router;
  EventHub& events;
  const AppContext& context;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowTestHooks hooks;
  bool probing = false;
  int waited_ms = 0;
  std::string shot;  // the name of the snapshot being taken for a "shot:" answer

  Impl(BridgeRouter& r, EventHub& e, const AppContext& c) : router(r), events(e), context(c) {}

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path is served as the root. An unknown path answers 404, while a known asset that
    // fails to decode answers 500, so the two cases can be told apart.
    const EmbeddedAsset* asset = resolve_asset_request(*self->context.assets, path ? path : "/");
    if (!asset) {
      finish_with(request, 404, "Not Found", "not found", "text/plain; charset=utf-8");
      return;
    }
    auto plain = decode_asset(*asset);
    if (!plain) {
      finish_with(request, 500, "Internal Server Error", "asset does not decode", "text/plain; charset=utf-8");
      return;
    }
    finish_with(request, 200, "OK", std::move(*plain), content_type_for(asset->path));
  }

  // Returning TRUE tells WebKit that the decision was made here. Requests for new windows are
  // dropped, navigation goes ahead only to the application's own addresses, and other decision
  // types return FALSE and get WebKit's default treatment.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_app_url(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // Returning null means that no new view is made, even if a request gets as far as the create
  // signal.
  static GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The address is checked at each call, since the view may be gone or show something else by
    // then. A refused call is still answered with an error, so the page's promise is settled.
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    if (!uri || !is_app_url(uri) || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "bridge: call refused");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    // The answer usually comes after this handler has returned, so the reply and the script
    // context are kept alive by references of their own. The posted job drops both, so the router
    // has to answer exactly once: no answer would leak them, and a second would release them too
    // often.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    self->router.call_message(CallOrigin{self->context.window.label, true}, message,
                              [reply, js](bool ok, std::string json) {
                                // The envelope is built on whichever thread answers, but the
                                // script value is created and handed over on the main loop, where
                                // the web view lives.
                                post_to_main_loop([reply, js, envelope = reply_envelope(ok, json)] {
                                  JSCValue* v = jsc_value_new_string(js, envelope.c_str());
                                  webkit_script_message_reply_return_value(reply, v);
                                  g_object_unref(v);
                                  webkit_script_message_reply_unref(reply);
                                  g_object_unref(js);
                                });
                              });
    return TRUE;
  }

  void push_event(const std::string& script) {
    // An event job can still be queued when the window is destroyed; view is null by then and the
    // script is dropped.
    if (view) webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                  nullptr, nullptr, nullptr, nullptr);
  }

  void add_window_facilities() {
    // Wraps a window command so that the window is tested at each call and not at registration.
    // After the destroy signal these commands answer with an error instead of passing a null
    // widget to GTK.
    auto on_window = [this](auto fn) {
      return [this, fn](const nlohmann::json& args, ReplyFn reply) {
        if (!window) {
          reply(false, to_json("the window is closed"));
          return;
        }
        fn(args, reply);
      };
    };
    router.set_facility("plugin:window|close", on_window([this](const nlohmann::json&, ReplyFn reply) {
                          // The answer is given before the close request, so it is queued ahead of
                          // the teardown of the page.
                          reply(true, "null");
                          gtk_window_close(GTK_WINDOW(window));
                        }));
    router.set_facility("plugin:window|hide", on_window([this](const nlohmann::json&, ReplyFn reply) {
                          gtk_widget_hide(window);
                          reply(true, "null");
                        }));
    router.set_facility("plugin:window|show", on_window([this](const nlohmann::json&, ReplyFn reply) {
                          gtk_widget_show(window);
                          reply(true, "null");
                        }));
    router.set_facility("plugin:window|set_fullscreen", on_window([this](const nlohmann::json& a, ReplyFn reply) {
                          // Arguments that are not an object, or that lack "value", count as false
                          // and leave fullscreen.
                          bool on = a.is_object() && a.value("value", false);
                          if (on) gtk_window_fullscreen(GTK_WINDOW(window));
                          else gtk_window_unfullscreen(GTK_WINDOW(window));
                          reply(true, "null");
                        }));
    router.set_facility("plugin:window|set_size", on_window([this](const nlohmann::json& a, ReplyFn reply) {
                          // Missing sizes become 0 and so fail the same test as zero or negative
                          // ones; GTK accepts only positive sizes.
                          int w = a.is_object() ? a.value("width", 0) : 0;
                          int h = a.is_object() ? a.value("height", 0) : 0;
                          if (w <= 0 || h <= 0) {
                            reply(false, to_json("set_size needs a positive width and height"));
                            return;
                          }
                          gtk_window_resize(GTK_WINDOW(window), w, h);
                          reply(true, "null");
                        }));
    router.set_facility("plugin:window|title", on_window([this](const nlohmann::json&, ReplyFn reply) {
                          const char* t = gtk_window_get_title(GTK_WINDOW(window));
                          reply(true, to_json(std::string(t ? t : "")));
                        }));
    router.set_facility("plugin:window|inner_size", on_window([this](const nlohmann::json&, ReplyFn reply) {
                          int w = 0, h = 0;
                          gtk_window_get_size(GTK_WINDOW(window), &w, &h);
                          // Two integers need no escaping, so the JSON is put together by hand:
                          // 800 by 600 gives {"width":800,"height":600}.
                          reply(true, "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}");
                        }));
    router.set_facility("plugin:window|is_visible", on_window([this](const nlohmann::json&, ReplyFn reply) {
                          reply(true, gtk_widget_get_visible(window) ? "true" : "false");
                        }));
  }

  // Test builds: wait for the probe's answer, then snapshot and close.
  static gboolean probe_tick(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The window may have been closed while the timer was pending; the probing then simply ends.
    if (!self->view) return G_SOURCE_REMOVE;
    // Counts 200 ms per tick, without the time the script itself takes. Tick 300 reaches 60,000
    // and still probes; tick 301 gives up and closes the window.
    self->waited_ms += 200;
    if (self->waited_ms > 60'000) {
      std::printf("kolvanet-test: the page never answered the probe\n");
      std::fflush(stdout);
      gtk_window_close(GTK_WINDOW(self->window));
      return G_SOURCE_REMOVE;
    }
    webkit_web_view_evaluate_javascript(self->view, self->hooks.probe_script.c_str(), -1, nullptr, nullptr, nullptr,
                                        probe_answered, self);
    // The timer fires once only. probe_answered or snapshot_taken sets the next one, so two probes
    // never overlap.
    return G_SOURCE_REMOVE;
  }

  static void probe_answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A script that throws gives a null value here, which ends up as empty text just like a result
    // that is not a string.
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    std::string text;
    if (v && jsc_value_is_string(v)) {
      char* s = jsc_value_to_string(v);
      text = s ? s : "";
      g_free(s);
    }
    if (v) g_object_unref(v);
    // Empty text means that the page is not ready yet, so the probe is repeated after 200 ms.
    if (text.empty()) {
      g_timeout_add(200, probe_tick, self);
      return;
    }
    // Each answer restarts the time limit, so a series of shots may take longer than a minute in
    // all.
    self->waited_ms = 0;
    // An answer "shot:menu" asks for an intermediate picture named menu, after which probing goes
    // on. Any other text is the final answer: it is printed, and the last snapshot follows.
    if (text.starts_with("shot:")) {
      self->shot = text.substr(5);
    } else {
      self->shot.clear();
      std::printf("kolvanet-test: page-text %s\n", text.c_str());
      std::fflush(stdout);
    }
    webkit_web_view_get_snapshot(self->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshot_taken, self);
  }

  static void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* err = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
    // A named shot is put beside the final snapshot: with snapshot_path "out/end.png", the shot
    // menu goes to "out/menu.png".
    const std::string path = self->shot.empty()
                                 ? self->hooks.snapshot_path
                                 : (std::filesystem::path(self->hooks.snapshot_path).parent_path() / (self->shot + ".png")).string();
    if (surface) {
      cairo_status_t st = cairo_surface_write_to_png(surface, path.c_str());
      if (self->shot.empty()) std::printf("kolvanet-test: snapshot %s\n", st == CAIRO_STATUS_SUCCESS ? "written" : "failed");
      else std::printf("kolvanet-test: shot %s %s\n", self->shot.c_str(), st == CAIRO_STATUS_SUCCESS ? "written" : "failed");
      cairo_surface_destroy(surface);
    } else {
      std::printf("kolvanet-test: snapshot failed: %s\n", err ? err->message : "?");
      if (err) g_error_free(err);
    }
    std::fflush(stdout);
    // After a named shot the probing goes on, even if the picture failed. After the final one the
    // window closes, which ends the main loop.
    if (!self->shot.empty()) {
      g_timeout_add(200, probe_tick, self);
      return;
    }
    gtk_window_close(GTK_WINDOW(self->window));
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only the first finished load starts the probe, so a reload does not start a second chain of
    // timers. Without a snapshot path nothing is probed.
    if (event != WEBKIT_LOAD_FINISHED || self->hooks.snapshot_path.empty() || self->probing) return;
    self->probing = true;
    g_timeout_add(200, probe_tick, self);
  }
};

WebWindow::WebWindow(BridgeRouter& router, EventHub& events, const AppContext& context)
    : impl_(std::make_unique<Impl>(router, events, context)) {}

WebWindow::~WebWindow() = default;

bool WebWindow::create(WindowTestHooks hooks) {
  Impl& m = *impl_;
  m.hooks = std::move(hooks);
  // Fails when no display can be opened; nothing has been created by then and run must not be
  // called.
  if (!gtk_init_check(nullptr, nullptr)) return false;

  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, kAppScheme, Impl::serve, &m, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler exists only in the named script world, so the page's own scripts cannot reach it
  // directly and have to go through the relay script.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::kolvanet", G_CALLBACK(Impl::on_message), &m);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kBridgeWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The context and the content manager can be set only while the view is constructed, hence
  // g_object_new. The view keeps its own references, so the local ones are released right after.
  m.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web);
  WebKitSettings* settings = webkit_web_view_get_settings(m.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // This dark colour shows until the page paints its own background.
  GdkRGBA background{0.11, 0.11, 0.118, 1.0};
  webkit_web_view_set_background_color(m.view, &background);
  g_signal_connect(m.view, "decide-policy", G_CALLBACK(Impl::decide_policy), &m);
  g_signal_connect(m.view, "create", G_CALLBACK(Impl::refuse_new_view), &m);
  g_signal_connect(m.view, "load-changed", G_CALLBACK(Impl::load_changed), &m);

  const WindowConfig& wc = m.context.window;
  GdkPixbuf* icon = default_icon();
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m.window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(m.window), wc.width, wc.height);
  gtk_window_set_position(GTK_WINDOW(m.window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(m.window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(m.window), wc.decorations);
  // The window takes over the view, so destroying the window also destroys the view and both
  // pointers become invalid together.
  gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
  g_signal_connect(m.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     // Cleared before the loop is told to quit, so jobs and timers that still run
                     // find null instead of a destroyed widget.
                     self->view = nullptr;
                     self->window = nullptr;
                     gtk_main_quit();
                   }),
                   &m);

  m.add_window_facilities();
  m.events.add([&m](std::string_view name, const std::string& payload) {
    // The script text is built on the delivering thread and owned by the job, since name and
    // payload are only lent for the call; the view is touched on the main loop alone.
    post_to_main_loop([&m, script = event_delivery_script(name, payload)] { m.push_event(script); });
  });

  // Loading comes after the scheme, the relay script and the signals are in place, so they already
  // apply to the first document.
  webkit_web_view_load_uri(m.view, kAppStartUrl);
  gtk_widget_show_all(m.window);
  return true;
}

void WebWindow::run(std::function<void()> setup) {
  // Queued before the loop starts, so setup runs inside the running loop, after the window has
  // been created. gtk_main returns once the destroy handler quits it.
  if (setup) post_to_main_loop(std::move(setup));
  gtk_main();
}

}  // namespace kolvanet
