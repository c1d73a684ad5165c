// The "main" window under a real display (Xvfb from ctest): its size, the bridge between the
// stand-in page and the commands, events into the page, and pages that are not ours.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "common/codec.hpp"
#include "common/runtime.hpp"
#include "events/events.hpp"
#include "shell/clipboard.hpp"
#include "shell/window.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::shell {
namespace {

bool g_have_display = false;

// Turns the main loop until `done` holds or the limit passes.
template <class Pred>
bool spin_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The text value of a script expression in the page.
std::string eval(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          r->text = text;
          g_free(text);
          g_object_unref(value);
        } else {
          r->text = std::string("error: ") + (error ? error->message : "");
          g_clear_error(&error);
        }
        r->done = true;
      },
      &result);
  spin_until([&] { return result.done; });
  return result.text;
}

struct WindowTest : ::testing::Test {
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(1, 2);
  state::AppState app;
  std::mutex mutex;
  std::vector<std::pair<std::string, codec::Json>> calls;
  std::vector<commands::CommandCall> held;  // "held" calls, answered by the test itself
  std::vector<std::string> opened;
  std::vector<bool> exit_requests;  // true: a restart
  std::function<bool()> close_request;
  std::unique_ptr<WindowShell> shell;

  void SetUp() override {
    if (!g_have_display) GTEST_SKIP() << "no display";
    app.runtime = runtime;
  }
  void open(std::function<bool(const std::string&)> may_navigate = {}) {
    WindowOptions options;
    options.dispatch = [this](commands::CommandCall call) {
      {
        std::lock_guard lock(mutex);
        calls.emplace_back(call.name, call.args);
      }
      if (call.name == "unknown_thing") return false;
      if (call.name == "held") {
        std::lock_guard lock(mutex);
        held.push_back(std::move(call));
        return true;
      }
      if (call.name == "fail") {
        call.reply({false, codec::Json("it failed")});
      } else if (call.name == "fail_with_error") {
        call.reply({false, Error::not_found("Session not found: s1").to_json()});
      } else {
        call.reply({true, codec::Json{{"online", true}}});
      }
      return true;
    };
    options.open_external = [this](const std::string& uri) { opened.push_back(uri); };
    options.may_navigate = std::move(may_navigate);
    options.on_close_request = close_request;
    options.on_exit_request = [this](bool restart) { exit_requests.push_back(restart); };
    shell = std::make_unique<WindowShell>(app, options);
  }
  size_t call_count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  void TearDown() override {
    shell.reset();
    runtime->shutdown();
  }
};

TEST_F(WindowTest, MainOpensAtItsSizeAndKeepsItsMinimum) {
  open();
  GtkWindow* window = GTK_WINDOW(shell->window());
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(shell->window()); }));
  EXPECT_STREQ(gtk_widget_get_name(shell->window()), "main");
  EXPECT_STREQ(gtk_window_get_title(window), "Vornelith");
  int width = 0, height = 0;
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1200 && height == 800;
  })) << width << "x" << height;
  gtk_window_resize(window, 300, 200);
  spin_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width != 1200;
  }, std::chrono::seconds(5));
  gtk_window_get_size(window, &width, &height);
  EXPECT_GE(width, 800);
  EXPECT_GE(height, 600);
}

TEST_F(WindowTest, TheStandInPageCallsACommandAndReceivesEvents) {
  open();
  ASSERT_TRUE(spin_until([&] { return call_count() > 0; }));
  EXPECT_EQ(calls[0].first, "get_network_status");
  ASSERT_TRUE(spin_until([&] {
    return eval(shell->view(), "document.getElementById('status').textContent") == R"(network: {"online":true})";
  }));
  events::emit_event(*app.events, "test:ping", codec::Json{{"n", 1}});
  ASSERT_TRUE(spin_until([&] {
    return eval(shell->view(), "document.getElementById('events').textContent") == R"(test:ping {"n":1})";
  }));
  // A failing command rejects the page's promise with its rejection value: a text, or the Error's
  // object; a name nobody knows is rejected by the shell.
  eval(shell->view(), "window.__vornelith.invoke('fail', {projectId: 'p'}).catch((e) => { window.failed = e; })");
  ASSERT_TRUE(spin_until([&] { return eval(shell->view(), "String(window.failed)") == "it failed"; }));
  EXPECT_EQ(calls.back().second, (codec::Json{{"projectId", "p"}}));
  eval(shell->view(), "window.__vornelith.invoke('fail_with_error').catch((e) => { window.failed = JSON.stringify(e); })");
  ASSERT_TRUE(spin_until([&] {
    return eval(shell->view(), "String(window.failed)") ==
           R"({"kind":"fault","code":"not_found","message":"Not found: Session not found: s1"})";
  })) << eval(shell->view(), "String(window.failed)");
  eval(shell->view(), "window.__vornelith.invoke('unknown_thing').catch((e) => { window.failed = e; })");
  ASSERT_TRUE(spin_until([&] { return eval(shell->view(), "String(window.failed)") == "Command unknown_thing not found"; }));

  // The page is served under a strict policy, and "main" does not leave our pages.
  webkit_web_view_load_uri(shell->view(), "https://example.invalid/");
  spin_until([&] { return !webkit_web_view_is_loading(shell->view()); }, std::chrono::seconds(5));
  EXPECT_TRUE(is_app_page(webkit_web_view_get_uri(shell->view())));
  EXPECT_TRUE(opened.empty());  // not a link the user followed

  std::filesystem::create_directories(VORNELITH_ARTIFACTS_DIR);
  // The page as WebKit drew it: the window's own pixels hold none of it (the view is composited).
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      shell->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(spin_until([&] { return shot.done; }));
  ASSERT_TRUE(shot.surface);
  EXPECT_EQ(cairo_image_surface_get_width(shot.surface), 1200);
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, VORNELITH_ARTIFACTS_DIR "/main-window.png"), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot.surface);
}

TEST_F(WindowTest, RepliesReadyTogetherReachThePageInTheOrderTheyWereMade) {
  testing::LogCapture logs;
  open();
  ASSERT_TRUE(spin_until([&] { return call_count() > 0; }));  // the stand-in page's own call
  eval(shell->view(), "window.order = []; for (let n = 0; n < 8; n++)"
                      " window.__vornelith.invoke('held', {n}).then((r) => window.order.push(r)); undefined");
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard lock(mutex);
    return held.size() == 8;
  }));
  // All answered from another thread, the last call first, before the main loop turns again.
  std::thread([&] {
    for (auto it = held.rbegin(); it != held.rend(); ++it) it->reply({true, it->args["n"]});
  }).join();
  ASSERT_TRUE(spin_until([&] { return eval(shell->view(), "window.order.join(',')") == "7,6,5,4,3,2,1,0"; }))
      << eval(shell->view(), "window.order.join(',')");
  // The window and each call carried the program's own state, not a new one made for them (which
  // probed the sandbox and logged it each time).
  for (const auto& call : held) EXPECT_EQ(call.app.events, app.events);
  EXPECT_FALSE(logs.contains("Sandbox capability")) << ::testing::PrintToString(logs.lines());
}

TEST_F(WindowTest, PluginCallsPassTheAccessTable) {
  open();
  ASSERT_TRUE(spin_until([&] { return call_count() > 0; }));
  // Each call leaves its outcome in window.out[i]: "ok <result>" or "err <value>".
  auto run = [&](int i, const std::string& command, const std::string& args) {
    eval(shell->view(), "window.out = window.out || {}; window.__vornelith.invoke('" + command + "', " + args +
                            ").then((r) => { window.out[" + std::to_string(i) + "] = 'ok ' + JSON.stringify(r); }, "
                            "(e) => { window.out[" + std::to_string(i) + "] = 'err ' + e; })");
    std::string out;
    spin_until([&] {
      out = eval(shell->view(), "String(window.out[" + std::to_string(i) + "])");
      return out != "undefined";
    });
    return out;
  };
  EXPECT_EQ(run(1, "plugin:window|is_maximized", "{}"), "ok false");
  EXPECT_EQ(run(2, "plugin:window|set_title", "{title: 'x'}"), "err Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(run(3, "plugin:store|get", "{}"), "err Command plugin:store|get not allowed by ACL");
  EXPECT_EQ(run(4, "plugin:opener|open_url", "{url: 'mailto:a@example.com'}"), "ok null");
  EXPECT_EQ(run(5, "plugin:opener|open_url", "{url: 'file:///etc/passwd'}"), "err Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(run(6, "plugin:http|fetch", "{clientConfig: {url: 'http://example.com/'}}"),
            "err url not allowed on the configured scope: http://example.com/");
  EXPECT_EQ(run(7, "plugin:dialog|open", "{}"), "err Command open not found");
  EXPECT_EQ(opened, (std::vector<std::string>{"mailto:a@example.com"}));
  EXPECT_EQ(run(8, "plugin:window|maximize", "{}"), "ok null");
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(shell->window())), std::string("Vornelith"));
  // The page's exit and restart go to the exit handling, which decides.
  EXPECT_EQ(run(9, "plugin:process|restart", "{}"), "ok null");
  EXPECT_EQ(run(10, "plugin:process|exit", "{code: 0}"), "ok null");
  EXPECT_EQ(exit_requests, (std::vector<bool>{true, false}));
  std::lock_guard lock(mutex);
  for (const auto& call : calls) EXPECT_FALSE(call.first.starts_with("plugin:")) << call.first;  // never the table's
}

TEST_F(WindowTest, ACloseRequestTheExitHandlingCancelsKeepsTheWindow) {
  int requests = 0;
  bool closed = false;
  close_request = [&] {
    ++requests;
    return requests == 1;  // the first is cancelled, the second lets it close
  };
  open();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(shell->window()); }));
  g_signal_connect(shell->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     *static_cast<bool*>(data) = true;
                   }),
                   &closed);
  gtk_window_close(GTK_WINDOW(shell->window()));
  ASSERT_TRUE(spin_until([&] { return requests == 1; }));
  EXPECT_FALSE(closed);
  shell->hide();
  EXPECT_FALSE(gtk_widget_get_visible(shell->window()));
  shell->present();
  EXPECT_TRUE(gtk_widget_get_visible(shell->window()));
  gtk_window_close(GTK_WINDOW(shell->window()));
  ASSERT_TRUE(spin_until([&] { return closed; }));
  EXPECT_EQ(requests, 2);
}

GtkMessageDialog* find_message_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_MESSAGE_DIALOG(it->data);
  }
  g_list_free(all);
  return found;
}

TEST_F(WindowTest, TheConfirmDialogRunsItsActionOnlyForTheConfirmingButton) {
  int confirmed = 0;
  const std::string message = "The following sessions have work in progress:\n\n  \u2022 0a1b2c3d (working)";
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT, GTK_RESPONSE_ACCEPT}) {
    show_confirm_dialog("Active Sessions", message, "Exit", "Cancel", [&] { ++confirmed; });
    GtkMessageDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Active Sessions");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
    gchar* text = nullptr;
    GtkMessageType type{};
    g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
    EXPECT_EQ(std::string(text), message);
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    g_free(text);
    auto label = [&](int id) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), id);
      return button ? std::string(gtk_button_get_label(GTK_BUTTON(button))) : std::string();
    };
    EXPECT_EQ(label(GTK_RESPONSE_ACCEPT), "Exit");
    EXPECT_EQ(label(GTK_RESPONSE_CANCEL), "Cancel");
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    ASSERT_TRUE(spin_until([&] { return find_message_dialog() == nullptr; }));
    EXPECT_EQ(confirmed, response == GTK_RESPONSE_ACCEPT ? 1 : 0);
  }
}

TEST_F(WindowTest, APageFromElsewhereGetsNoAnswer) {
  testing::LoopbackHttpServer server([](const testing::HttpExchange&) {
    return testing::HttpReply{200,
                              {{"Content-Type", "text/html"}},
                              "<script>window.webkit.messageHandlers.vornelith.postMessage("
                                      "JSON.stringify({command: 'evil', args: {}})).then(() => { window.settled = 1; },"
                                      " () => { window.settled = 2; });"
                              "window.webkit.messageHandlers.vornelith.postMessage(JSON.stringify({command: "
                              "'plugin:dialog|open', args: {}})).then((r) => { window.plugin = r; });</script>"};
  });
  // This test alone lets "main" go there, to see that the bridge refuses such a page.
  const std::string page = server.url("/evil.html");
  open([page](const std::string& uri) { return is_app_page(uri) || uri == page; });
  ASSERT_TRUE(spin_until([&] { return call_count() > 0; }));  // the stand-in page's own call
  testing::LogCapture logs;
  webkit_web_view_load_uri(shell->view(), page.c_str());
  ASSERT_TRUE(spin_until([&] { return logs.contains("Ignored a command call from " + page); }));
  EXPECT_EQ(eval(shell->view(), "typeof window.__vornelith"), "undefined");
  // A plugin command from such a page is refused by the access table.
  ASSERT_TRUE(spin_until([&] {
    return eval(shell->view(), "String(window.plugin)") == R"({"err":"Command plugin:dialog|open not allowed by ACL"})";
  }));
  EXPECT_EQ(eval(shell->view(), "String(window.settled)"), "undefined");
  std::lock_guard lock(mutex);
  for (const auto& call : calls) EXPECT_NE(call.first, "evil");
}

TEST_F(WindowTest, TheClipboardIsReadOnTheMainThreadForAnyCaller) {
  EXPECT_FALSE(app.clipboard->open);
  open();
  ASSERT_TRUE(app.clipboard->open);
  auto clipboard = app.clipboard->open();
  // A read waits for the main loop; from another thread, as commands read it.
  auto read = [&](auto fn) {
    auto result = std::async(std::launch::async, fn);
    spin_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
  };
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(board, "copied text", -1);
  EXPECT_EQ(read([&] { return clipboard->read_text(); }), "copied text");
  EXPECT_EQ(read([&] { return clipboard->read_image(); }), std::nullopt);

  // Two pixels without alpha come back opaque, in RGBA order.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 1);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const guchar colours[] = {255, 0, 0, 0, 0, 255};
  std::copy(std::begin(colours), std::end(colours), pixels);
  gtk_clipboard_set_image(board, pixbuf);
  g_object_unref(pixbuf);
  auto image = read([&] { return clipboard->read_image(); });
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 1u);
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));

  shell.reset();
  EXPECT_FALSE(app.clipboard->open);
}

}  // namespace
}  // namespace vornelith::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // WebKit's caches and data go into a home of the test's own.
  vornelith::testing::HermeticHome home;
  vornelith::shell::g_have_display = vornelith::shell::open_display();
  return RUN_ALL_TESTS();
}
