/*
 * Shows the main GTK window with a WebKit view, serves its page from embedded assets and carries
 * calls between page and program. An injected script sends a call as JSON text; the call is judged
 * by the page's address, then goes to the access table for plugin commands or to the dispatcher
 * for the rest, and the answer returns through a high-priority queue on the main thread. Events
 * and zoom changes are posted there as idle work that holds weak pointers. A shared core holds the
 * widgets and a closed flag, which posted work tests before it touches them.
 */
#include "shell/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>

#include <future>
#include <mutex>
#include <vector>

#include "common/codec.hpp"
#include "product/builtin_config.hpp"
#include "commands/command_table.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "events/events.hpp"
#include "shell/access.hpp"
#include "shell/clipboard.hpp"
#include "shell/window_clerk.hpp"
#include "web_remote/assets.hpp"

namespace vornelith::shell {
namespace {

// Injected into pages of our own scheme only, before any of their script runs.
constexpr const char* kBridgeScript = R"js((() => {
  if (window.__vornelith) return;
  const handler = window.webkit.messageHandlers.vornelith;
  const listeners = new Set();
  const bridge = {
    invoke(command, args) {
      const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      const body = binary
        ? { command, bytes: true }
        : { command, args: args === undefined ? {} : args };
      return handler.postMessage(JSON.stringify(body)).then((reply) => {
        const answer = JSON.parse(reply);
        if ('ok' in answer) return answer.ok;
        throw answer.err;
      });
    },
    listen(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    __event(name, payload) {
      for (const fn of listeners) {
        try { fn(name, payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__vornelith', { value: Object.freeze(bridge) });
})();)js";

auto logger() { return log::get("vornelith::shell"); }

std::string text_or_empty(const char* text) { return text ? text : ""; }

// Runs `fn` on the GTK main thread.
void on_main_thread(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
  // The closure moves to the heap because GLib carries just one pointer. It is freed by the
  // source's destroy notify, so it is also released when the source is removed without having run.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Hands work to the main thread in the order it is posted. The first item into an empty queue
// schedules one wake-up of the main loop; items posted before that runs ride along, so a burst of
// finished commands costs one wake-up, not one each.
class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue> {
 public:
  explicit MainThreadQueue(int priority) : priority_(priority) {}

  void post(std::function<void()> fn) {
    {
      // `scheduled_` is true from the first item until drain takes the batch, so at most one
      // wake-up is pending. Setting it under the same lock as the push ensures that no item is
      // left in the queue without a wake-up.
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(fn));
      if (scheduled_) return;
      scheduled_ = true;
    }
    // The wake-up holds the queue by shared_ptr, so queued work still runs when the last outside
    // owner has gone. The queue must itself be made with make_shared or the like.
    on_main_thread([self = shared_from_this()] { self->drain(); }, priority_);
  }

  // Runs `fn` here when called on the main thread with nothing queued ahead of it (a reply made
  // while the page's call is being handled): a turn of the main loop would only delay it.
  // Otherwise posts it.
  void run_or_post(std::function<void()> fn) {
    // True only on the thread that is running the default main context. Before the loop has
    // started, or on a worker thread, the work is posted instead.
    if (g_main_context_is_owner(g_main_context_default())) {
      std::unique_lock lock(mutex_);
      if (!scheduled_) {
        // Unlocked before the call, because `fn` may post to this same queue and the mutex is not
        // recursive.
        lock.unlock();
        fn();
        return;
      }
    }
    post(std::move(fn));
  }

 private:
  void drain() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      // The batch is taken under the lock and run outside it. Work posted while the batch runs
      // finds `scheduled_` false and so asks for a wake-up of its own.
      batch.swap(ready_);
      scheduled_ = false;
    }
    for (auto& fn : batch) fn();
  }

  const int priority_;
  std::mutex mutex_;
  std::vector<std::function<void()>> ready_;
  bool scheduled_ = false;
};

void default_open_external(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    logger()->warn("Could not open {} in the browser: {}", uri, error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

}  // namespace

void open_external_url(const std::string& uri) { default_open_external(uri); }

namespace {

// The match is on exact lower-case prefixes. Other schemes, such as file:, do not count as
// external links and are not handed to the browser.
bool is_external_link(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

}  // namespace

// Returns false without a usable display, where plain gtk_init would end the process. Call it
// before a window is made.
bool open_display() { return gtk_init_check(nullptr, nullptr); }

void post_to_main(std::function<void()> fn) { on_main_thread(std::move(fn)); }

void run_main_loop() {
  auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    // The sources stay installed after a signal, so the g_source_remove calls below still find
    // them, and a second signal during shutdown is handled the same way.
    return G_SOURCE_CONTINUE;
  };
  guint int_source = g_unix_signal_add(SIGINT, quit, nullptr);
  guint term_source = g_unix_signal_add(SIGTERM, quit, nullptr);
  gtk_main();
  g_source_remove(int_source);
  g_source_remove(term_source);
}

void quit_main_loop() {
  // Posted, so it may be called from other threads; the loop ends once it reaches this item.
  on_main_thread([] { gtk_main_quit(); });
}

// The slash after the host is part of the test: without it a longer host that merely begins with
// "app" would pass as our own page.
bool is_app_page(std::string_view uri) { return uri.starts_with("vornelith-app://app/"); }

bool desktop_dispatch(commands::CommandCall call) {
  return commands::dispatch_command_call(commands::command_table(), std::move(call));
}

// Shared because replies and posted work can outlast the window. Such closures hold it weakly and
// test `closed` after locking; code that runs later on must do the same before using `window` or
// `view`.
struct WindowShell::Core : std::enable_shared_from_this<WindowShell::Core>,
                           events::DesktopEmitter,
                           state::DesktopWindows {
  // Built from the program's handle: a default AppState would be a whole new state (its managers
  // made, the sandbox probed) on the way to the first paint, only to be replaced.
  explicit Core(const state::AppState& handle) : app(handle) {}

  state::AppState app;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set on the main thread when the window is destroyed, or just before by the shell's destructor.
  // The widget pointers are not cleared, so this flag is what tells whether they may be used.
  bool closed = false;
  std::vector<WebKitScriptMessageReply*> unanswered;
  // Answers go ahead of the loop's other work: the page is waiting on them.
  std::shared_ptr<MainThreadQueue> replies = std::make_shared<MainThreadQueue>(G_PRIORITY_HIGH);

  ~Core() override {
    // Drops the references that on_message took for calls it chose not to answer.
    for (auto* reply : unanswered) webkit_script_message_reply_unref(reply);
  }

  // From any thread: the event reaches the page's listeners on the main thread.
  void emit(const std::string& name, const codec::Json& payload) override {
    // Invalid UTF-8 in the payload is replaced, where a default dump would throw.
    emit_text(name, payload.dump(-1, ' ', false, codec::Json::error_handler_t::replace));
  }

  void emit_text(const std::string& name, const std::string& payload_json) override {
    // The name is quoted as a JSON string, but the payload is spliced in as it stands, so callers
    // of emit_text must pass valid JSON text. The 64 bytes reserved cover the 52 fixed characters
    // of the script.
    const std::string quoted_name = codec::Json(name).dump();
    std::string script;
    script.reserve(64 + quoted_name.size() + payload_json.size());
    script.append("window.__vornelith && window.__vornelith.__event(").append(quoted_name).append(", ");
    script.append(payload_json).append(")");
    std::weak_ptr<Core> weak = shared_from_this();
    on_main_thread([weak, script = std::move(script)] {
      auto core = weak.lock();
      // The address is checked when the event is delivered, not when it is sent, as the view may
      // have moved to another page in between. The event is then dropped.
      if (!core || core->closed || !is_app_page(text_or_empty(webkit_web_view_get_uri(core->view)))) return;
      webkit_web_view_evaluate_javascript(core->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  bool set_zoom(std::string_view label, double factor) override {
    if (label != vornelith::product::kMainWindow.label) return false;
    // Shared because std::function needs a copyable closure and a promise can only be moved.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    std::weak_ptr<Core> weak = shared_from_this();
    on_main_thread([weak, factor, done] {
      auto core = weak.lock();
      if (!core || core->closed) return done->set_value(false);
      webkit_web_view_set_zoom_level(core->view, factor);
      done->set_value(true);
    });
    // Blocks until the main loop has run the closure. Call it from another thread while the loop
    // is running: on the main thread it would wait for itself.
    return result.get();
  }

  // A call from the page. Plugin commands pass the access table (a page from elsewhere is refused
  // there); our own commands are answered only for a page of our own scheme.
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* uri = webkit_web_view_get_uri(view);
    const bool local = uri && is_app_page(uri);
    codec::Json message;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      // Parsing with exceptions off gives a discarded value for bad text. That is not an object,
      // so it ends up as a malformed call below, as does a message that is not a string.
      message = codec::Json::parse(text, nullptr, false);
      g_free(text);
    }
    const bool well_formed = message.is_object() && message.contains("command") && message["command"].is_string();
    const bool plugin = well_formed && message["command"].get_ref<const std::string&>().starts_with("plugin:");
    // Comes before the malformed check, so a foreign page that sends broken text gets no answer
    // either, not even an error.
    if (!local && !plugin) {
      logger()->warn("Ignored a command call from {}", uri ? uri : "a page without address");
      // No answer: held unanswered until the window goes, so the caller's promise stays pending.
      unanswered.push_back(webkit_script_message_reply_ref(reply));
      return;
    }
    if (!well_formed) {
      webkit_script_message_reply_return_error_message(reply, "malformed command call");
      return;
    }
    // Built with the handle in place: a default-constructed AppState would be a whole new state
    // (its managers made, the sandbox probed and logged) on every call.
    const bool bytes = message.value("bytes", false) == true;
    commands::CommandCall call{.name = std::move(message["command"].get_ref<std::string&>()),
                               .args = codec::Json::object(),
                               .bytes_payload = bytes,
                               .app = app,
                               .reply = nullptr};
    if (!bytes) {
      auto args = message.find("args");
      if (args != message.end()) call.args = std::move(*args);
    }
    // This reference and the one on the script context are released inside the reply closure.
    // Every path from here must therefore call `call.reply` once: without it both leak, and a
    // second call would release them twice.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // The core is held weakly but the queue strongly, so the references are still released on the
    // main thread when the window has gone before the answer.
    call.reply = [weak = std::weak_ptr<Core>(shared_from_this()), queue = replies, reply,
                  context](commands::CommandReply answer) {
      codec::Json envelope = codec::Json::object();
      // Success is told by the key and not by the value: a command that returns nothing gives
      // {"ok":null}, which the bridge resolves with null because it asks whether "ok" is present.
      envelope[answer.ok ? "ok" : "err"] = std::move(answer.value);
      std::string body = envelope.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
      queue->run_or_post([weak, reply, context, body = std::move(body)] {
        auto core = weak.lock();
        if (core && !core->closed) {
          // The reply is JSON text made in the page's own script context; the bridge parses it and
          // resolves or rejects the page's promise.
          JSCValue* text = jsc_value_new_string(context, body.c_str());
          webkit_script_message_reply_return_value(reply, text);
          g_object_unref(text);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    if (plugin) {
      const std::string label(vornelith::product::kMainWindow.label);
      auto access = access::check_command_access(access::access_table(), call.name, label, label,
                                                 access::PageOrigin{local, uri ? uri : ""});
      // Commands that may wait are tried first. A true result means the reply has been sent or
      // handed over, so it must not be used again here.
      if (access.admitted && run_blocking_plugin_command(access, call)) return;
      call.reply(access.admitted ? run_plugin_command(access, call.args)
                                 : commands::CommandReply{false, codec::Json(access.refusal)});
      return;
    }
    // The name and the reply are copied because the call is moved into the dispatcher. A
    // dispatcher that returns false must not have replied, since the "not found" answer is sent in
    // that case.
    std::string name = call.name;
    auto respond = call.reply;
    if (!options.dispatch(std::move(call))) respond({false, codec::Json("Command " + name + " not found")});
  }

  // The sign-in bridge's commands and the page's events for it: they wait on the network and on
  // files, so they run on the blocking pool and their replies are posted like a command's. False:
  // not one of them.
  bool run_blocking_plugin_command(const access::AccessResult& access, commands::CommandCall& call) {
    const bool clerk = is_clerk_plugin(access.plugin);
    const bool event = access.plugin == "event" && access.command == "emit";
    if (!clerk && !event) return false;
    auto bridge = options.clerk_bridge;
    auto runtime = app.runtime.lock();
    if (event) {
      // Just the sign-in events go to the bridge. Any other admitted event is answered with null
      // and goes no further.
      const bool for_bridge = call.args.is_object() && is_clerk_auth_event(call.args.value("event", codec::Json()));
      if (for_bridge && bridge && runtime) {
        boost::asio::post(runtime->blocking(), [bridge, payload = call.args.value("payload", codec::Json())] {
          clerk_handle_event(*bridge, payload);
        });
      }
      // Answered at once, without waiting for the posted handler, so the page cannot tell from
      // this reply how the event was handled.
      call.reply({true, codec::Json(nullptr)});
      return true;
    }
    // Nothing has been moved out of `call` yet, so the caller can go on with it;
    // run_plugin_command then answers that the command was not found.
    if (!bridge || !runtime) return false;
    // The closure owns copies or moved values of what it needs, because `access` and `call` belong
    // to the caller's stack frame.
    boost::asio::post(runtime->blocking(), [bridge, command = access.command, args = std::move(call.args),
                                            reply = std::move(call.reply)] {
      reply(clerk_run(*bridge, command, args));
    });
    return true;
  }

  // An admitted plugin command, on the main thread. Built: the window commands of the interface's
  // title bar and drag regions, the opener's open_url and the HTTP plugin's limits; any other
  // granted command is not there yet.
  commands::CommandReply run_plugin_command(const access::AccessResult& access, const codec::Json& args) {
    auto fail = [](std::string text) { return commands::CommandReply{false, codec::Json(std::move(text))}; };
    auto done = [](codec::Json value = nullptr) { return commands::CommandReply{true, std::move(value)}; };
    auto text_arg = [&](const codec::Json& from, const char* key) -> std::optional<std::string> {
      if (!from.is_object()) return std::nullopt;
      auto it = from.find(key);
      if (it == from.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const std::string& cmd = access.command;
    // After the window has closed these commands fall through to the "not found" answer, since the
    // widget is no longer there to act on.
    if (access.plugin == "window" && !closed) {
      GtkWindow* w = GTK_WINDOW(window);
      if (cmd == "minimize") return gtk_window_iconify(w), done();
      if (cmd == "maximize") return gtk_window_maximize(w), done();
      if (cmd == "unmaximize") return gtk_window_unmaximize(w), done();
      if (cmd == "is_maximized") return done(static_cast<bool>(gtk_window_is_maximized(w)));
      if (cmd == "internal_toggle_maximize") {
        gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
        return done();
      }
      if (cmd == "close") return gtk_window_close(w), done();
      if (cmd == "set_decorations") {
        // An object without "value" turns decorations on, while arguments that are not an object
        // turn them off.
        bool on = args.is_object() && args.value("value", true) == true;
        return gtk_window_set_decorated(w, on), done();
      }
      if (cmd == "start_dragging") {
        GdkDisplay* display = gtk_widget_get_display(window);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        // The page's call brings no GDK event, so the pointer's position is read from the device,
        // in root coordinates as the move drag expects. Button 1 is the one whose release ends the
        // drag.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
        return done();
      }
    }
    if (access.plugin == "process" && (cmd == "exit" || cmd == "restart") && options.on_exit_request) {
      // The exit handling decides; the page learns nothing more than that it was asked.
      options.on_exit_request(cmd == "restart");
      return done();
    }
    if (access.plugin == "opener" && cmd == "open_url") {
      auto url = text_arg(args, "url");
      if (!url) return fail("invalid args `url` for command `open_url`: expected a string");
      // Admission covers only the command itself; the URL is checked separately against the scopes
      // granted with it.
      if (!access::opener_url_allowed(access::scopes_of(access::access_table(), access), *url))
        return fail("Not allowed to open url " + *url);
      options.open_external(*url);
      return done();
    }
    if (access.plugin == "http" && cmd == "fetch") {
      // The URL sits one level down, as in {"clientConfig":{"url":"..."}}. A missing or non-object
      // clientConfig gives the same error as a missing url.
      auto url = text_arg(args.is_object() ? args.value("clientConfig", codec::Json()) : codec::Json(), "url");
      if (!url) return fail("invalid args `clientConfig` for command `fetch`: missing field `url`");
      if (!access::http_url_allowed(access::scopes_of(access::access_table(), access), *url))
        return fail("url not allowed on the configured scope: " + *url);
    }
    return fail("Command " + cmd + " not found");
  }
};

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  // Leading slashes are dropped to get the asset's key: "/assets/a.js" becomes "assets/a.js", and
  // "/" becomes "index.html".
  std::string path = text_or_empty(webkit_uri_scheme_request_get_path(request));
  while (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const auto* asset = web_remote::embedded_assets().get(path);
  if (asset == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the asset's bytes in place, with no copy and no free function, so they must
  // stay valid until WebKit has finished reading.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->content.data(),
                                                             static_cast<gssize>(asset->content.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->content.size()));
  const std::string content_type(web_remote::content_type_for(path));
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The headers replace the whole set, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, which is why they are not released below like the
  // response and the stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Decides where the view may go. Returning TRUE tells WebKit that the decision has been made here;
// FALSE leaves it to the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* core = static_cast<WindowShell::Core*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: show it
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  std::string uri = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // Requests for a new window do not pass this test whatever their address, so the program's page
  // stays in its one view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && core->options.may_navigate(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Only a link the user followed goes to the browser; a script's own navigation goes nowhere.
  if (is_external_link(uri) && webkit_navigation_action_is_user_gesture(action)) core->options.open_external(uri);
  return TRUE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<WindowShell::Core*>(data)->on_message(value, reply);
  // Tells WebKit that the message is taken. The answer may still come later, because on_message
  // keeps its own reference to the reply.
  return TRUE;
}

}  // namespace

WindowShell::WindowShell(state::AppState& app, WindowOptions options) : core_(std::make_shared<Core>(app)) {
  core_->options = std::move(options);
  // Empty options get defaults here, so later code can call these three without testing them. The
  // close and exit callbacks have no default and are tested where they are used.
  if (!core_->options.open_external) core_->options.open_external = default_open_external;
  if (!core_->options.dispatch) core_->options.dispatch = desktop_dispatch;
  if (!core_->options.may_navigate) core_->options.may_navigate = [](const std::string& uri) { return is_app_page(uri); };
  // The signal handlers below get this raw pointer. It stays valid for them because the destructor
  // destroys the window while `core_` still holds the core.
  Core* core = core_.get();

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), serve_asset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge is limited to our own address and to the top frame, so neither a foreign page nor
  // an embedded frame gets it.
  const char* allow[] = {"vornelith-app://app/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // detail after "::" must equal the registered name and the one the bridge script uses.
  g_signal_connect(content, "script-message-with-reply-received::vornelith", G_CALLBACK(on_message), core);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vornelith", nullptr);

  // The context and the content manager can only be set while the view is constructed, hence
  // g_object_new with properties. The view takes its own references, so ours are dropped right
  // after.
  core->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(core->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(core->view, "decide-policy", G_CALLBACK(on_decide_policy), core);

  const auto& config = vornelith::product::kMainWindow;
  core->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(core->window, std::string(config.label).c_str());
  gtk_window_set_title(GTK_WINDOW(core->window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(core->window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(core->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(core->window), config.resizable);
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
  // Runs both when the user closes the window and when code destroys it. The flag is set before
  // the callback, so whatever the callback does already sees the window as closed.
  g_signal_connect(core->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* c = static_cast<Core*>(data);
                     c->closed = true;
                     if (c->options.on_closed) c->options.on_closed();
                   }),
                   core);

  g_signal_connect(core->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* c = static_cast<Core*>(data);
                     // TRUE from the callback keeps the window open, for instance to hide it
                     // instead. FALSE, or no callback, lets GTK destroy it.
                     return c->options.on_close_request && c->options.on_close_request() ? TRUE : FALSE;
                   }),
                   core);

  // From here on other parts of the program can reach the window for events, zoom and the
  // clipboard. The destructor undoes these three steps.
  app.events->set_desktop(core_);
  {
    std::lock_guard lock(app.windows->mutex);
    app.windows->windows = core_;
  }
  {
    std::lock_guard lock(app.clipboard->mutex);
    app.clipboard->open = [] { return open_gtk_clipboard(); };
  }
  // Loaded last, so the scheme, the bridge and the message handler are in place before the first
  // page runs.
  webkit_web_view_load_uri(core->view, std::string(kStartUrl).c_str());
  gtk_widget_show_all(core->window);
}

WindowShell::~WindowShell() {
  // The program's links to this window are cut before the widgets go, so no new event or zoom call
  // is directed at it. Work already posted is stopped by the `closed` test.
  core_->app.events->set_desktop(nullptr);
  {
    std::lock_guard lock(core_->app.windows->mutex);
    core_->app.windows->windows.reset();
  }
  {
    std::lock_guard lock(core_->app.clipboard->mutex);
    core_->app.clipboard->open = nullptr;
  }
  if (!core_->closed) {
    core_->closed = true;
    // Cleared so that taking down the shell is not reported as a window closing. If the window was
    // closed earlier, the callback has already had its turn.
    core_->options.on_closed = nullptr;
    gtk_widget_destroy(core_->window);
  }
}

// Both pointers keep their old value after the window is destroyed, so callers may use them only
// while it is open.
GtkWidget* WindowShell::window() const { return core_->window; }
WebKitWebView* WindowShell::view() const { return core_->view; }

void WindowShell::set_decorated(bool on) {
  if (!core_->closed) gtk_window_set_decorated(GTK_WINDOW(core_->window), on);
}

void WindowShell::hide() {
  // The widgets and the page stay alive while hidden, and present brings the same window back.
  if (!core_->closed) gtk_widget_hide(core_->window);
}

void show_confirm_dialog(const std::string& title, const std::string& message, const std::string& confirm_label,
                         const std::string& cancel_label, std::function<void()> on_confirm) {
  // Returns at once and runs no loop of its own; the answer comes through the callback. The
  // message goes through "%s" so that a percent sign in it is shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  // Owned by the signal connection, whose destroy notify deletes it once the dialog and its
  // handler are gone.
  auto* heap = new std::function<void()>(std::move(on_confirm));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* confirm = static_cast<std::function<void()>*>(data);
        const bool confirmed = response == GTK_RESPONSE_ACCEPT;
        // Copied out first, because destroying the dialog drops the handler that owns the
        // original. The action then runs with the dialog already gone. Cancel, Escape and the
        // close button give other responses and just close it.
        std::function<void()> run = confirmed ? *confirm : nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (run) run();
      }),
      heap, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
}

void WindowShell::present() {
  if (core_->closed) return;
  // The window may be minimised, hidden or both, so it is restored and shown before it is raised
  // and asks for focus.
  gtk_window_deiconify(GTK_WINDOW(core_->window));
  gtk_widget_show(core_->window);
  gtk_window_present(GTK_WINDOW(core_->window));
}

}  // namespace vornelith::shell
