// The yardstick of the shell benchmark: the least a GTK 3 + WebKitGTK program needs to do what the
// window shell does, and nothing more. One window with one web view showing a page from a custom
// scheme; a script bridge of the same shape as ours (JSON text through a script message handler
// with reply, events evaluated into the page); command replies made on the main thread, with no
// command table, no worker pool and no event bus. Like any program answering such calls it reads
// the call's JSON text and writes its reply as JSON, with the same JSON library as the shell. It
// reports to its parent, like the shell's own child run in shell_bench.cpp:
//   first_call                     when the page's first call arrives
//   roundtrips <microseconds>      10,000 sequential calls, each answered with {"ok":true}
//   events <microseconds>          10,000 "pty:data:" events of 4 KiB, each evaluated into the page
// Run it through vornelith_shell_bench (under a display: xvfb-run).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "shell_bench_common.hpp"

namespace {

using Clock = std::chrono::steady_clock;

WebKitWebView* g_view = nullptr;

constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>echo</title></head>
<body><p id="status"></p><script>
window.__echo.invoke('get_network_status', {}).then((r) => {
  document.getElementById('status').textContent = JSON.stringify(r);
});
</script></body></html>)html";

constexpr const char* kBridge = R"js((() => {
  const handler = window.webkit.messageHandlers.echo;
  const listeners = new Set();
  window.__echo = Object.freeze({
    invoke(command, args) {
      return handler.postMessage(JSON.stringify({ command, args })).then((reply) => {
        const answer = JSON.parse(reply);
        if ('ok' in answer) return answer.ok;
        throw answer.err;
      });
    },
    listen(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    __event(name, payload) { for (const fn of listeners) fn(name, payload); },
  });
})();)js";

struct State {
  WebKitWebView* view = nullptr;
  bool first_call_seen = false;
  std::atomic<bool> done{false};
  Clock::time_point done_at;
};

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<State*>(data);
  char* text = jsc_value_to_string(value);
  const auto call = nlohmann::ordered_json::parse(text, nullptr, false);
  g_free(text);
  const bool done = call.is_object() && call.value("command", "") == "bench_done";
  if (!state->first_call_seen) {
    state->first_call_seen = true;
    std::printf("first_call\n");
    std::fflush(stdout);
  }
  if (done) {
    state->done_at = Clock::now();
    state->done = true;
  }
  const std::string body = nlohmann::ordered_json{{"ok", true}}.dump();
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), body.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void run_until_done(State& state) {
  while (!state.done) g_main_context_iteration(nullptr, TRUE);
  state.done = false;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  State state;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "echo", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_message), &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  state.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_view = state.view;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state.view));
  webkit_web_view_load_uri(state.view, "echo://app/index.html");
  gtk_widget_show_all(window);

  while (!state.first_call_seen) g_main_context_iteration(nullptr, TRUE);
  // Let the page's own first call settle before timing.
  while (webkit_web_view_is_loading(state.view)) g_main_context_iteration(nullptr, TRUE);

  // Round trips.
  auto start = Clock::now();
  std::string script = shell_bench::round_trip_script("window.__echo");
  webkit_web_view_evaluate_javascript(state.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  run_until_done(state);
  std::printf("roundtrips %lld\n", static_cast<long long>(
                                        std::chrono::duration_cast<std::chrono::microseconds>(state.done_at - start).count()));
  std::fflush(stdout);

  // Events: a reader thread hands each chunk's script to the main thread, which evaluates it.
  script = shell_bench::event_listener_script("window.__echo");
  webkit_web_view_evaluate_javascript(state.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  start = Clock::now();
  std::thread reader([] {
    const std::string chunk = shell_bench::pty_chunk();
    for (int i = 0; i < shell_bench::kEvents; ++i) {
      std::string text = "window.__echo && window.__echo.__event(\"pty:data:bench\", [";
      text.reserve(text.size() + chunk.size() * 4 + 2);
      for (size_t j = 0; j < chunk.size(); ++j) {
        const auto c = static_cast<unsigned char>(chunk[j]);
        if (j) text += ',';
        if (c >= 100) text += static_cast<char>('0' + c / 100);
        if (c >= 10) text += static_cast<char>('0' + c / 10 % 10);
        text += static_cast<char>('0' + c % 10);
      }
      text += "])";
      auto* heap = new std::string(std::move(text));
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* s = static_cast<std::string*>(data);
            webkit_web_view_evaluate_javascript(g_view, s->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            return G_SOURCE_REMOVE;
          },
          heap, [](gpointer data) { delete static_cast<std::string*>(data); });
    }
  });
  run_until_done(state);
  reader.join();
  std::printf("events %lld\n", static_cast<long long>(
                                    std::chrono::duration_cast<std::chrono::microseconds>(state.done_at - start).count()));
  std::fflush(stdout);
  gtk_widget_destroy(window);
  return 0;
}
