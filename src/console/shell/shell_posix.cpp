// The console's window shell on Linux. Threads: the GTK main loop owns every
// widget; page calls run on worker threads owned by CallRunner; the
// single-instance listener has its own thread. Everything that reaches a
// widget from another thread goes through the main loop (g_idle_add).

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "common/meta/meta.hpp"
#include "console/bridge/backend.hpp"
#include "console/bridge/call_runner.hpp"
#include "console/bridge/native_bridge.hpp"
#include "console/shell/app_icon.hpp"
#include "console/shell/instance_message.hpp"
#include "console/shell/shell.hpp"
#include "platform/session/instance_channel.hpp"

// After our own headers: X11's headers define macros (Status, Bool, None)
// that would clash with names used there.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// clang-format off
#include <gdk/gdkx.h>
// clang-format on
#undef Status
#undef Bool
#undef None

namespace corvane::console {
namespace {

constexpr const char* kAppName = "Corvane";
constexpr const char* kTitle = "Corvane 控制台";
constexpr const char* kScheme = "corvane";
constexpr const char* kPageUrl = "corvane://app/";
constexpr const char* kTrayId = "corvane-console";
constexpr const char* kTrayIconName = "corvane-console";
constexpr int kWidth = 940;
constexpr int kHeight = 660;
constexpr int kMinWidth = 780;
constexpr int kMinHeight = 540;
constexpr int kTrayIconSize = 64;

// Runs a callable once on the main loop; the callable is freed with the source.
void OnMainLoop(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Scripts into the page, from any thread: answers to calls and the back end's
// events. The view is touched only on the main loop; once closed, scripts
// still queued do nothing.
class PageChannel final : public EventSink, public std::enable_shared_from_this<PageChannel> {
 public:
  void Emit(const std::string& name, const std::string& payloadJson) override {
    Post(EventScript(name, payloadJson));
  }

  void Post(std::string script) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    OnMainLoop([self = shared_from_this(), script = std::move(script)] {
      if (self->view_ == nullptr) return;
      webkit_web_view_evaluate_javascript(self->view_, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  // Main loop only.
  void Attach(WebKitWebView* view) { view_ = view; }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    view_ = nullptr;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  WebKitWebView* view_ = nullptr;
};

// A private folder holding the tray image, removed with everything in it.
class IconFolder {
 public:
  IconFolder() = default;
  IconFolder(const IconFolder&) = delete;
  IconFolder& operator=(const IconFolder&) = delete;
  ~IconFolder() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  Status Create(std::string_view png) {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("corvane-console-XXXXXX", &error);
    if (dir == nullptr) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return Fail("tray icon folder: " + text);
    }
    // Canonical, as the indicator compares it with the icon theme's folders.
    gchar* real = realpath(dir, nullptr);
    dir_ = real != nullptr ? real : dir;
    free(real);
    g_free(dir);
    std::string file = dir_ + "/" + kTrayIconName + ".png";
    if (!g_file_set_contents(file.c_str(), png.data(), static_cast<gssize>(png.size()), &error)) {
      std::string text = error->message;
      g_clear_error(&error);
      return Fail("tray icon: " + text);
    }
    file_ = file;
    return {};
  }

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string file_;
};

GdkPixbuf* PixbufFromPng(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

// Everything the main loop owns. Lives on RunNativeShell's stack.
struct Shell {
  Backend* backend = nullptr;
  std::shared_ptr<PageChannel> page;
  CallRunner calls;
  GtkWidget* window = nullptr;  // empty until created; callbacks test it
  WebKitWebView* view = nullptr;
  GtkWidget* menu = nullptr;
  AppIndicator* tray = nullptr;
  // Whether a notification-area host can show the tray icon: the
  // StatusNotifier watcher is on the session bus. Without one (stock GNOME)
  // the icon shows nowhere, and the window closes and minimises as any
  // other. Followed on the main loop.
  bool trayHost = false;
  guint trayHostWatch = 0;
  IconFolder iconFolder;
  std::vector<IconImage> icons;
  std::atomic<bool> quitting{false};
  std::vector<guint> signalSources;  // SIGINT, SIGTERM; removed before the shell goes
};

// The one way out, whoever asks (the tray's quit, SIGINT, SIGTERM): the
// window and the tray icon go at once, then the main loop ends and the
// services shut down behind it.
void QuitShell(Shell& shell) {
  if (shell.quitting.exchange(true)) return;
  if (shell.window != nullptr) gtk_widget_hide(shell.window);
  if (shell.tray != nullptr) app_indicator_set_status(shell.tray, APP_INDICATOR_STATUS_PASSIVE);
  gtk_main_quit();
}

// SIGINT and SIGTERM (a terminal's Ctrl+C, a session that ends) quit like the
// tray's quit, on the main loop.
void QuitOnSignals(Shell& shell) {
  for (int sig : {SIGINT, SIGTERM}) {
    shell.signalSources.push_back(g_unix_signal_add(
        sig,
        +[](gpointer data) -> gboolean {
          QuitShell(*static_cast<Shell*>(data));
          return G_SOURCE_CONTINUE;
        },
        &shell));
  }
}

// ---- Page files and calls ----

void ServePageFile(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedFile> file = ShellPageFile(path != nullptr ? path : "");
  static constexpr std::string_view kNotFound = "404 page not found\n";
  const std::string_view bytes = file ? file->bytes : kNotFound;
  const std::string type(file ? file->mimeType : "text/plain");
  // The embedded bytes live as long as the program: no copy, nothing to free.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, file ? 200 : 404, file ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A page call: parsed and dispatched on a worker, answered through the main loop.
void OnPageMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Only the embedded page may call the back end.
  const char* uri = shell->view != nullptr ? webkit_web_view_get_uri(shell->view) : nullptr;
  if (uri == nullptr || !g_str_has_prefix(uri, kPageUrl)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  shell->calls.Start([backend = shell->backend, page = shell->page, message = std::move(message)] {
    Result<PageCall> call = ParsePageCall(message);
    if (!call) return;  // no id: nothing to answer
    Result<std::string> answer = backend->bridge().Call(call->name, call->args);
    page->Post(AnswerScript(call->id, answer));
  });
}

// The window shows the embedded page and nothing else: navigation elsewhere
// and new windows are refused.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !g_str_has_prefix(uri, kPageUrl)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// ---- Window ----

// The name a StatusNotifier host's watcher owns on the session bus.
constexpr const char* kTrayWatcherName = "org.kde.StatusNotifierWatcher";

void WatchTrayHost(Shell& shell) {
  shell.trayHostWatch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kTrayWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Shell*>(data)->trayHost = true;
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Shell*>(data)->trayHost = false;
      },
      &shell, nullptr);
}

gboolean OnDelete(GtkWidget* window, GdkEvent*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (!shell.trayHost) {
    // No tray to come back from: closing quits, as closing a window does.
    QuitShell(shell);
    return TRUE;
  }
  gtk_widget_hide(window);
  return TRUE;  // cancel the close: the console keeps running in the tray
}

gboolean OnWindowState(GtkWidget* window, GdkEventWindowState* event, gpointer data) {
  // Without a tray a minimised window stays in the taskbar as any other.
  if (!static_cast<Shell*>(data)->trayHost) return FALSE;
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    gtk_widget_hide(window);
    // Shown again later as a normal window, not as a minimised one.
    gtk_window_deiconify(GTK_WINDOW(window));
  }
  return FALSE;
}

void ShowWindow(Shell& shell) {
  if (shell.window != nullptr) gtk_widget_show(shell.window);
}

// Show, restore, focus: what a second launch does.
void BringBack(Shell& shell) {
  if (shell.window == nullptr) return;
  GtkWindow* w = GTK_WINDOW(shell.window);
  gtk_widget_show(shell.window);
  gtk_window_deiconify(w);
  gtk_window_unmaximize(w);
  guint32 stamp = GDK_CURRENT_TIME;
  GdkWindow* gdk = gtk_widget_get_window(shell.window);
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) stamp = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(w, stamp);
}

Status CreateWindow(Shell& shell) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // One page, embedded in the program: no cache of pages or resources to
  // keep, which spares the web process's memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, ServePageFile, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string signal = "script-message-received::" + std::string(kNativeBridgeHandler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(OnPageMessage), &shell);
  const std::string handler(kNativeBridgeHandler);
  if (!webkit_user_content_manager_register_script_message_handler(content, handler.c_str())) {
    g_object_unref(content);
    g_object_unref(context);
    return Fail("the page bridge's message handler could not be registered");
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  shell.view = WEBKIT_WEB_VIEW(view);
  // A page of forms and a table draws well without the GPU: no accelerated
  // compositing keeps OpenGL (with a software renderer, LLVM) out of the web
  // process, about a third of its memory.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(shell.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, kTitle);
  gtk_window_set_default_size(w, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(w, TRUE);
  GList* icons = nullptr;
  for (const IconImage& image : shell.icons) {
    if (GdkPixbuf* pixbuf = PixbufFromPng(image.png)) icons = g_list_append(icons, pixbuf);
  }
  gtk_window_set_icon_list(w, icons);
  g_list_free_full(icons, g_object_unref);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), &shell);
  g_signal_connect(window, "window-state-event", G_CALLBACK(OnWindowState), &shell);

  shell.window = window;
  shell.page->Attach(shell.view);
  webkit_web_view_load_uri(shell.view, kPageUrl);
  gtk_widget_show_all(window);
  return {};
}

// ---- Tray ----

Status CreateTray(Shell& shell) {
  const IconImage* best = nullptr;
  for (const IconImage& image : shell.icons) {
    if (image.width == kTrayIconSize) best = &image;
  }
  if (best == nullptr)
    return Fail("the application icon has no " + std::to_string(kTrayIconSize) + " pixel image");
  if (Status st = shell.iconFolder.Create(best->png); !st) return st;
  // Known to GTK's icon theme before the indicator sees it: the indicator's
  // fallback icon (used when no notification-area host is on the bus) looks
  // the folder up in the theme's search path and reads past the list's end
  // when the folder is not there.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), shell.iconFolder.Dir().c_str());

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("显示主窗口");
  g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     ShowWindow(*static_cast<Shell*>(data));
                   }),
                   &shell);
  GtkWidget* quit = gtk_menu_item_new_with_label("退出 Corvane");
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     QuitShell(*static_cast<Shell*>(data));
                   }),
                   &shell);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  shell.menu = GTK_WIDGET(g_object_ref_sink(menu));

  AppIndicator* tray =
      app_indicator_new_with_path(kTrayId, kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  shell.iconFolder.Dir().c_str());
  app_indicator_set_icon_full(tray, kTrayIconName, kTitle);
  // The item's title is what notification-area hosts show as its tooltip.
  app_indicator_set_title(tray, kTitle);
  app_indicator_set_menu(tray, GTK_MENU(shell.menu));
  // A middle click (the host's secondary activation) shows the window.
  app_indicator_set_secondary_activate_target(tray, show);
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  shell.tray = tray;
  return {};
}

void Teardown(Shell& shell) {
  if (shell.trayHostWatch != 0) {
    g_bus_unwatch_name(shell.trayHostWatch);
    shell.trayHostWatch = 0;
  }
  if (shell.tray != nullptr) {
    app_indicator_set_status(shell.tray, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(shell.tray);
    shell.tray = nullptr;
  }
  if (shell.menu != nullptr) {
    gtk_widget_destroy(shell.menu);
    g_object_unref(shell.menu);
    shell.menu = nullptr;
  }
  if (shell.window != nullptr) {
    gtk_widget_destroy(shell.window);
    shell.window = nullptr;
    shell.view = nullptr;
  }
}

// Runs what is still queued on the main loop, after the shell stopped taking
// new work, so nothing is left to run after the shell is gone.
void DrainMainLoop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::string WorkingDir() {
  std::string dir(4096, '\0');
  if (::getcwd(dir.data(), dir.size()) == nullptr) return "";
  dir.resize(std::char_traits<char>::length(dir.c_str()));
  return dir;
}

// The second launch: hand over and end; a failure changes nothing.
void HandOver(const std::string& name, const std::vector<std::string>& args) {
  Result<std::string> sealed = SealLaunch(BuildInstanceKey(), LaunchMessage{args, WorkingDir()});
  if (sealed) (void)platform::SendToInstance(name, *sealed);
}

int Failed(const std::string& text) {
  log::Line(text);
  return 1;
}

}  // namespace

bool NativeShellWanted(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--browser" || a == "-browser") return false;
  }
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int RunNativeShell(const std::vector<std::string>& args) {
  if (Status st = CheckInstanceKey(BuildInstanceKey()); !st) return Failed(st.error().Text());
  auto page = std::make_shared<PageChannel>();
  Backend backend(page);
  Shell shell;
  shell.backend = &backend;
  shell.page = page;

  // One console per user and configuration directory.
  const std::string name = ConsoleInstanceName(
      kConsoleUniqueId, static_cast<std::uint32_t>(::getuid()), meta::DefaultConfigDir());
  auto listener = platform::InstanceListener::Listen(name, [&shell](std::string message) {
    if (!UnsealLaunch(BuildInstanceKey(), message)) return;  // not from this build: dropped
    OnMainLoop([&shell] {
      if (!shell.quitting.load()) BringBack(shell);
    });
  });
  if (!listener) {
    if (listener.error().Is(ErrorKind::Busy)) {
      HandOver(name, args);
      return 0;
    }
    return Failed(listener.error().Text());
  }

  g_set_prgname(kTrayId);
  g_set_application_name(kAppName);
  if (!gtk_init_check(nullptr, nullptr)) return Failed("cannot open the display for the window");
  Result<std::vector<IconImage>> icons = IconImages(AppIconFile());
  if (!icons) return Failed(icons.error().Text());
  shell.icons = std::move(*icons);

  WatchTrayHost(shell);
  Status st = CreateWindow(shell);
  if (st) st = CreateTray(shell);
  QuitOnSignals(shell);
  if (st) gtk_main();

  // Quitting: no more scripts into the page or second launches, the services'
  // shutdown, then the calls still running end before the widgets go.
  shell.quitting.store(true);
  page->Close();
  backend.Shutdown();
  shell.calls.JoinAll();
  listener->reset();
  DrainMainLoop();
  Teardown(shell);
  DrainMainLoop();
  for (guint source : shell.signalSources) g_source_remove(source);
  if (!st) return Failed(st.error().Text());
  return 0;
}

}  // namespace corvane::console
