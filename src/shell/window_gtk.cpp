// The window's Linux side: GTK 3 with a WebKitGTK view whose page is served
// from the embedded files through the brevanto:// scheme. GTK calls back into
// the Window through the user data of each signal, never through a global.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <memory>

#include "app/app_dirs.hpp"
#include "shell/assets.hpp"
#include "shell/icon.hpp"
#include "shell/window.hpp"

namespace shell {
namespace {

using base::Json;
constexpr const char* kScheme = "brevanto";
constexpr const char* kStartPage = "brevanto://app/index.html";

// Serves every request on the scheme from the embedded files. A request with no path is looked up
// as "/", and a path with no embedded file finishes with a not-found error rather than an empty
// body.
void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = find_page_file(path != nullptr ? path : "/");
  if (file == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not part of the page.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string_view body = body_of(*file);
  // The stream gets no free function, so it reads the file's bytes in place instead of owning a
  // copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  // Copied into a std::string because the finish call needs a terminated C string.
  const std::string mime(mime_type(file->path));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), mime.c_str());
  g_object_unref(stream);
}

// Turns each object in options["filters"] into one named filter built from its "extensions".
// Non-object filters and non-string extensions are skipped, and without "filters" no filter is
// added.
void add_filters(GtkFileChooser* chooser, const Json& options) {
  for (const auto& f : options.value("filters", Json::array())) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", "").c_str());
    for (const auto& ext : f.value("extensions", Json::array())) {
      if (!ext.is_string()) continue;
      // Case-insensitive pattern: "pdf" -> "*.[pP][dD][fF]".
      std::string pattern = "*.";
      // Letters become bracket pairs and anything else is kept. For example "tar.gz" gives
      // "*.[tT][aA][rR].[gG][zZ]". The unsigned char casts keep bytes above 127 from being
      // negative arguments to the ctype functions.
      for (char c : ext.get<std::string>()) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
          pattern += '[';
          pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Returns as soon as the dialog is shown. The answer is called later, from the response handler,
// with null, one path or an array of paths.
void run_dialog(GtkWindow* parent, bool save, const Json& options, Answer answer) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(save ? "Save" : "Open", parent,
                                  save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  add_filters(chooser, options);
  // Multiple selection applies only to opening; a save dialog always yields at most one path.
  const bool multiple = !save && options.value("multiple", false);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // options["defaultPath"] becomes the suggested file name; without it the name field starts
    // empty.
    gtk_file_chooser_set_current_name(chooser, options.value("defaultPath", "").c_str());
  }
  // Carries the answer and the multiple flag through the C callback's user data.
  struct Pending {
    Answer answer;
    bool multiple;
  };
  auto* pending = new Pending{std::move(answer), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     // Takes ownership, so the heap Pending from above is freed when this response
                     // handler returns.
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     // Stays null on cancel or when no file came back.
                     Json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json paths = Json::array();
                       for (GSList* f = files; f != nullptr; f = f->next) {
                         // The path is copied into the Json array before its GLib string is freed
                         // on the next line.
                         paths.push_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       // With multiple set the whole array is returned; otherwise only the first
                       // path, as a plain string.
                       if (!paths.empty()) result = p->multiple ? paths : paths[0];
                     }
                     p->answer(result);
                     // Releases the dialog created by gtk_file_chooser_native_new, after the
                     // answer has been delivered.
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The text always goes to stderr. The modal dialog is added only when a display is open, so a
// start without a display just prints and returns.
void show_fatal(const std::string& text) {
  std::cerr << text << "\n";
  if (gdk_display_get_default() == nullptr) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "Brevanto could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Brevanto");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

// Holds the GTK handles. Each signal handler is static and gets the Window as user data, reaching
// this struct through platform_.
struct Window::Platform {
  GtkWidget* window = nullptr;  // null before create_impl and once destroyed
  WebKitWebView* view = nullptr;
  // Set by close_impl when there is no window yet, so run_impl never enters a loop that nothing
  // would end.
  bool quit = false;  // closed before the loop ran

  // The page's calls. The answer is made in the page's own script context,
  // kept until the reply.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    // A value that cannot be converted gives a null string, which becomes an empty message.
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    // The reply and the context are kept alive past this handler, because on_page_message may
    // answer later. The answer callback releases both, so it must run exactly once.
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    static_cast<Window*>(data)->on_page_message(message, [reply, ctx](std::string answer) {
      JSCValue* result = jsc_value_new_string(ctx, answer.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      g_object_unref(ctx);
      webkit_script_message_reply_unref(reply);
    });
    // TRUE tells WebKit that this handler took the reply and will answer it.
    return TRUE;
  }

  // Links the page opens go to the browser, never into this window.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // Only navigation and new-window decisions are handled here; the rest, such as response
    // decisions, keep WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Scheme pages and requests without a URI load normally. Any other URI, for example an https
    // link, goes to open_link and is ignored in the view.
    if (uri == nullptr || g_str_has_prefix(uri, "brevanto://")) return FALSE;
    static_cast<Window*>(data)->open_link(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Clears both handles before the loop ends, so emit_impl, close_impl and open_dialog_impl see
  // the window as gone.
  static void on_destroy(GtkWidget*, gpointer data) {
    Platform& p = *static_cast<Window*>(data)->platform_;
    p.view = nullptr;
    p.window = nullptr;
    gtk_main_quit();
  }

  // Ctrl+Q takes the same close path as every other close.
  static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    static_cast<Window*>(data)->close_impl();
    return TRUE;
  }
};

Window::Window() : platform_(std::make_unique<Platform>()) {}
Window::~Window() = default;

// Returns false when GTK cannot open a display. GTK may strip its own options from argc and argv.
bool Window::init_impl(int& argc, char**& argv) {
  // WM_CLASS ("legal.brevanto.app", "Brevanto") and the Wayland application
  // id, whatever the executable is called: desktops match them to the
  // installed desktop entry (StartupWMClass). GTK derives the class from the
  // program name while it starts, so the class is set after that.
  g_set_prgname(app::kAppIdentifier);
  const bool has_display = gtk_init_check(&argc, &argv);
  gdk_set_program_class("Brevanto");
  return has_display;
}

void Window::show_fatal_impl(const std::string& text) { show_fatal(text); }

// The scheme and its security flags go on the default context, and the script and message handler
// go on the content manager, before the view is built with that manager and before the start page
// is loaded.
void Window::create_impl() {
  Platform& p = *platform_;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure and CORS-enabled, so pages served from the scheme count as a secure origin that
  // may use fetch.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The "::brevanto" detail matches the handler name registered below. The Window is the user
  // data, so it must outlive the content manager.
  g_signal_connect(content, "script-message-with-reply-received::brevanto", G_CALLBACK(Platform::on_script_message),
                   this);
  // A null world name registers the handler in the page's default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "brevanto", nullptr);

  // The content manager is a construct-only property, so the view is made with g_object_new rather
  // than webkit_web_view_new.
  p.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(p.view);
  // The inspector is off, and scripts cannot open windows without a user action.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(p.view, "decide-policy", G_CALLBACK(Platform::on_decide_policy), this);

  p.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(p.window), "Brevanto");
  // Opens at 1180×760 and cannot be shrunk below 900×600 by the hints set below.
  gtk_window_set_default_size(GTK_WINDOW(p.window), 1180, 760);
  GdkGeometry limits{};
  limits.min_width = 900;
  limits.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(p.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  set_window_icon(GTK_WINDOW(p.window));
  gtk_container_add(GTK_CONTAINER(p.window), GTK_WIDGET(p.view));
  g_signal_connect(p.window, "destroy", G_CALLBACK(Platform::on_destroy), this);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_accel_group_connect(accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new(G_CALLBACK(Platform::on_quit_key), this, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(p.window), accel);

  webkit_web_view_load_uri(p.view, kStartPage);
  gtk_widget_show_all(p.window);
}

// The loop ends through on_destroy; if close came first, it is skipped.
void Window::run_impl() {
  if (!platform_->quit) gtk_main();
}

// The function is moved to the heap and run once on the default main context, then deleted by the
// destroy notify. Called from the thread that owns that context, it may run before this returns.
void Window::dispatch_impl(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Closing ends the program the same way from every path: the window goes,
// then the loop; run() then stops the engine we started.
void Window::close_impl() {
  // Destroying the window fires on_destroy, which quits the loop. Before create_impl there is
  // nothing to destroy, so the flag makes run_impl skip the loop.
  if (platform_->window != nullptr) {
    gtk_widget_destroy(platform_->window);
  } else {
    platform_->quit = true;
  }
}

// Delivers an event to the page as a JSON text argument of a fixed function.
void Window::emit_impl(const std::string& text) {
  // Events arriving before the view exists or after the window is destroyed are dropped.
  if (platform_->view == nullptr) return;
  // The text is bound as the argument named "text" rather than pasted into script source, so
  // quotes and backslashes in the JSON need no escaping. The "?." makes the call a no-op until the
  // page defines the handler.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "text", "s", text.c_str());
  // A length of -1 means the script is a terminated string. No callback is given, so the call's
  // result and errors are ignored.
  webkit_web_view_call_async_javascript_function(platform_->view, "window.__brevanto_event?.(text)", -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// The parent is null once the window is gone, so the chooser then opens unparented.
void Window::open_dialog_impl(bool save, const base::Json& options, Answer answer) {
  run_dialog(GTK_WINDOW(platform_->window), save, options, std::move(answer));
}

}  // namespace shell
