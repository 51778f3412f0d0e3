// A stand-in for the Microsoft Edge WebView2 Runtime's embedded browser
// library (EmbeddedBrowserWebView.dll), for tests under wine where no runtime
// exists. It exports the runtime's entry point and acts out what the console's
// window shell relies on, recording each step as one line in the file named by
// FAKE_WEBVIEW2_LOG:
//
//   environment <user data folder>      the entry point was called
//   controller                          a controller was created for a window
//   navigate <uri> | navigate-cancelled <uri>
//   resource <uri> <status> <content type> <bytes> | resource <uri> unfiltered
//   posted <json>                       PostWebMessageAsJson
//   visible <0|1>, bounds <width> <height>, closed
//   newwindow-handled <uri> | newwindow-opened <uri>
//
// After the first navigation it requests the page's files (and one missing
// file) through the web-resource handlers, as a browser loading the page
// would, then plays the lines of the file named by FAKE_WEBVIEW2_SCRIPT:
//
//   message<TAB><source uri><TAB><text>   a web message posted by a document
//   navigate<TAB><uri>                    the page navigating elsewhere
//   newwindow<TAB><uri>                   the page opening a window
//
// With FAKE_WEBVIEW2_ENVIRONMENT=foreign the environment delivered answers
// QueryInterface for IUnknown only, as an object of another interface would.
//
// Completions and events are delivered from the calling thread's message
// loop, as the real runtime does.

#include <objidl.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console/shell/webview2_win.hpp"

namespace wv2 = corvane::console::wv2;

namespace {

// The length -1 makes the API count the terminator too, so "ab" gives n = 3 and a string of two
// characters. Empty text gives n = 1 and needs no second call. Null text and a failed conversion
// both come back as an empty string.
std::string Utf8(const wchar_t* text) {
  if (text == nullptr) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

// A string handed out through COM belongs to the caller, who frees it with CoTaskMemFree, so it
// has to come from the matching allocator. The copy includes the terminator; without memory the
// result is null.
LPWSTR TaskString(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

std::string EnvVar(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD n = GetEnvironmentVariableW(name, value, 4096);
  // When the buffer is too small the API returns the size it needs, which is more than 4096 here.
  // Such a value is treated like an unset or empty one.
  return n > 0 && n < 4096 ? Utf8(value) : std::string();
}

void Record(const std::string& line) {
  const std::string path = EnvVar(L"FAKE_WEBVIEW2_LOG");
  if (path.empty()) return;
  // The file is opened and closed for each line, so a line has left this process's buffers when
  // Record returns and a waiting test can read it while the program runs on.
  std::ofstream out(std::filesystem::path(Wide(path)), std::ios::app | std::ios::binary);
  out << line << "\n";
}

// ---- Work for the message loop ----

std::map<UINT_PTR, std::function<void()>>& Jobs() {
  // Pending work by timer id, shared by Later and RunJob. There is no lock, so both have to run on
  // the same thread.
  static std::map<UINT_PTR, std::function<void()>> jobs;
  return jobs;
}

void CALLBACK RunJob(HWND, UINT, UINT_PTR id, DWORD) {
  // A Windows timer repeats until it is killed, and each job is meant to run once.
  KillTimer(nullptr, id);
  auto it = Jobs().find(id);
  if (it == Jobs().end()) return;
  // The job leaves the map before it runs, because it may call Later itself and so change the map,
  // or even be given the same timer id again.
  std::function<void()> job = std::move(it->second);
  Jobs().erase(it);
  job();
}

void Later(std::function<void()> job) {
  // A timer without a window calls RunJob when the thread's message loop dispatches its message.
  // The job therefore cannot start before it is stored on the next line, nor before the caller
  // returns to its loop.
  const UINT_PTR id = SetTimer(nullptr, 0, 0, RunJob);
  if (id != 0) Jobs()[id] = std::move(job);
}

// ---- COM plumbing ----

template <class I>
using Com = wv2::ComObject<I>;

// Stub for an interface method that is not acted out; the caller gets a plain failure code. Commas
// in the signature sit inside its own parentheses, so they do not split the macro argument.
#define FAKE_NOTIMPL(signature) \
  HRESULT STDMETHODCALLTYPE signature override { return E_NOTIMPL; }

std::string StreamText(IStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  LARGE_INTEGER zero{};
  // Whoever filled the stream may have left its position at the end, where a read would find
  // nothing. The position is at the end again after this function.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  char buffer[4096];
  ULONG got = 0;
  // A read may succeed with fewer bytes than asked for, so only zero bytes or an error ends the
  // loop.
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) {
    out.append(buffer, got);
  }
  return out;
}

// The value of one "Name: value" line of a CRLF-separated header block.
std::string Header(const std::string& block, const std::string& name) {
  std::size_t at = 0;
  while (at < block.size()) {
    std::size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(at, end - at);
    // The match is case-sensitive and the colon must follow the name directly. For "Content-Type:
    // text/css" the name has 12 characters, the colon is at index 12, and the value starts at 14
    // after the space. A line with nothing after the colon is passed over.
    if (line.size() > name.size() + 1 && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      std::size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    at = end + 2;
  }
  return "";
}

// What a resource handler answers with. Environment creates it, the handler stores it in
// ResourceArgs, and Fetch reads status, headers and content back for the log.
class Response : public Com<wv2::ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::string headers)
      : content_(content), status_(status), headers_(std::move(headers)) {
    // The response keeps its own reference, as the handler may release the stream once the
    // response is made. Null stands for a response without a body.
    if (content_ != nullptr) content_->AddRef();
  }
  ~Response() override {
    if (content_ != nullptr) content_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    *content = content_;
    // The caller receives a reference of its own and has to release it.
    if (content_ != nullptr) content_->AddRef();
    return S_OK;
  }
  FAKE_NOTIMPL(put_Content(IStream*))
  FAKE_NOTIMPL(get_Headers(void**))
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    *status = status_;
    return S_OK;
  }
  FAKE_NOTIMPL(put_StatusCode(int))
  FAKE_NOTIMPL(get_ReasonPhrase(LPWSTR*))
  FAKE_NOTIMPL(put_ReasonPhrase(LPCWSTR))

  const std::string& headers() const { return headers_; }
  // Borrowed: unlike get_Content it adds no reference, so the pointer is good only while the
  // response lives.
  IStream* content() const { return content_; }

 private:
  IStream* content_;
  int status_;
  std::string headers_;
};

class Request : public Com<wv2::ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = TaskString(uri_);
    return S_OK;
  }

 private:
  std::wstring uri_;
};

// Carries one request to the handlers and their answer back. Handlers read the address through
// get_Request and answer through put_Response; Fetch then looks at the result.
class ResourceArgs : public Com<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(const std::wstring& uri) : request_(new Request(uri)) {}
  ~ResourceArgs() override {
    request_->Release();
    if (response_ != nullptr) response_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** request) override {
    *request = request_;
    request_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  get_Response(wv2::ICoreWebView2WebResourceResponse** response) override {
    *response = response_;
    if (response_ != nullptr) response_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(wv2::ICoreWebView2WebResourceResponse* response) override {
    // The new response gains its reference before the old one loses its own. If a handler sets the
    // same object twice, the other order could destroy it in between.
    if (response != nullptr) response->AddRef();
    if (response_ != nullptr) response_->Release();
    response_ = response;
    return S_OK;
  }
  // The cast relies on handlers making their answers with Environment::CreateWebResourceResponse,
  // which returns this class. The pointer is borrowed from these arguments.
  Response* response() const { return static_cast<Response*>(response_); }

 private:
  Request* request_;
  // Stays null until a handler answers, which Fetch reports as "no-response". With several
  // handlers the last answer stands.
  wv2::ICoreWebView2WebResourceResponse* response_ = nullptr;
};

// A message as the host sees it: the address of the posting document and its text. The text is
// offered as a string only, since the JSON form is not implemented.
class MessageArgs : public Com<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text)
      : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = TaskString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = TaskString(text_);
    return S_OK;
  }

 private:
  std::wstring source_;
  std::wstring text_;
};

// One object goes to all the handlers of a navigation, so they share the cancel flag and the last
// put_Cancel decides. Navigate reads it after they have returned.
class NavigationArgs : public Com<wv2::ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = TaskString(uri_);
    return S_OK;
  }
  FAKE_NOTIMPL(get_IsUserInitiated(BOOL*))
  FAKE_NOTIMPL(get_IsRedirected(BOOL*))
  FAKE_NOTIMPL(get_RequestHeaders(void**))
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  std::wstring uri_;
  BOOL cancel_ = FALSE;
};

// Tells the handlers which address a new window was asked for and brings back whether the host
// took care of it. Nothing is opened in either case; PlayScript only logs the outcome.
class NewWindowArgs : public Com<wv2::ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = TaskString(uri_);
    return S_OK;
  }
  FAKE_NOTIMPL(put_NewWindow(wv2::ICoreWebView2*))
  FAKE_NOTIMPL(get_NewWindow(wv2::ICoreWebView2**))
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  bool handled() const { return handled_ != FALSE; }

 private:
  std::wstring uri_;
  BOOL handled_ = FALSE;
};

// Keeps no values. The two setters acted out just leave a line such as "setting web-messages 1",
// and the other accessors fail with E_NOTIMPL.
class Settings : public Com<wv2::ICoreWebView2Settings> {
 public:
  FAKE_NOTIMPL(get_IsScriptEnabled(BOOL*))
  FAKE_NOTIMPL(put_IsScriptEnabled(BOOL))
  FAKE_NOTIMPL(get_IsWebMessageEnabled(BOOL*))
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override {
    Record(std::string("setting web-messages ") + (value ? "1" : "0"));
    return S_OK;
  }
  FAKE_NOTIMPL(get_AreDefaultScriptDialogsEnabled(BOOL*))
  FAKE_NOTIMPL(put_AreDefaultScriptDialogsEnabled(BOOL))
  FAKE_NOTIMPL(get_IsStatusBarEnabled(BOOL*))
  FAKE_NOTIMPL(put_IsStatusBarEnabled(BOOL))
  FAKE_NOTIMPL(get_AreDevToolsEnabled(BOOL*))
  FAKE_NOTIMPL(put_AreDevToolsEnabled(BOOL))
  FAKE_NOTIMPL(get_AreDefaultContextMenusEnabled(BOOL*))
  FAKE_NOTIMPL(put_AreDefaultContextMenusEnabled(BOOL))
  FAKE_NOTIMPL(get_AreHostObjectsAllowed(BOOL*))
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override {
    Record(std::string("setting host-objects ") + (value ? "1" : "0"));
    return S_OK;
  }
};

// Handlers registered for one event, released with the web view.
template <class H>
class HandlerList {
 public:
  ~HandlerList() {
    for (auto& [token, h] : handlers_) h->Release();
  }
  HRESULT Add(H* handler, wv2::EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    handler->AddRef();
    // Tokens count up from 1 and are not reused, so an old token cannot remove a later handler.
    token->value = ++next_;
    handlers_[token->value] = handler;
    return S_OK;
  }
  HRESULT Remove(wv2::EventRegistrationToken token) {
    // An unknown or already removed token changes nothing and still succeeds.
    auto it = handlers_.find(token.value);
    if (it != handlers_.end()) {
      it->second->Release();
      handlers_.erase(it);
    }
    return S_OK;
  }
  template <class Args>
  void Raise(wv2::ICoreWebView2* sender, Args* args) {
    // The pointers are copied first because a running handler may call Add or Remove, and the map
    // must not be walked while it changes. Handlers run in the order of registration; one added
    // during the event waits for the next.
    std::vector<H*> now;
    for (auto& [token, h] : handlers_) now.push_back(h);
    for (H* h : now) h->Invoke(sender, args);
  }
  bool Empty() const { return handlers_.empty(); }

 private:
  std::int64_t next_ = 0;
  std::map<std::int64_t, H*> handlers_;
};

// The browser side of the conversation. The host registers handlers and filters and then
// navigates; the first navigation let through queues the page load and the script, which raise the
// remaining events. The handlers must be registered before that queued job runs, or its events
// miss them.
class WebView : public Com<wv2::ICoreWebView2> {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  FAKE_NOTIMPL(get_Source(LPWSTR*))
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (uri == nullptr) return E_INVALIDARG;
    auto* args = new NavigationArgs(uri);
    // The handlers run inside this call, so their verdict is known before anything is logged or
    // loaded.
    navigationStarting_.Raise(this, args);
    // The flag is read before Release, which may destroy the arguments.
    const bool cancelled = args->cancelled();
    args->Release();
    if (cancelled) {
      Record("navigate-cancelled " + Utf8(uri));
      return S_OK;
    }
    Record("navigate " + Utf8(uri));
    // Only the first navigation that is not cancelled loads the page. The script's own "navigate"
    // lines come back through this method and would otherwise start load and script again. A
    // cancelled navigation leaves the flag alone, so a later one can still load.
    if (!loaded_) {
      loaded_ = true;
      // The queued job uses this object, so it holds a reference until it has finished, even if
      // the host lets go of the view meanwhile.
      AddRef();
      // The address is copied, as the caller's pointer need not outlive this call.
      Later([this, page = std::wstring(uri)] {
        // The load comes first, so its "resource" lines stand in the log before anything the
        // script causes.
        LoadPage(page);
        PlayScript();
        Release();
      });
    }
    return S_OK;
  }
  FAKE_NOTIMPL(NavigateToString(LPCWSTR))
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(wv2::ICoreWebView2NavigationStartingEventHandler* handler,
                         wv2::EventRegistrationToken* token) override {
    return navigationStarting_.Add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(wv2::EventRegistrationToken token) override {
    return navigationStarting_.Remove(token);
  }
  FAKE_NOTIMPL(add_ContentLoading(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_ContentLoading(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_SourceChanged(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_SourceChanged(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_HistoryChanged(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_HistoryChanged(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_NavigationCompleted(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_NavigationCompleted(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_FrameNavigationStarting(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_FrameNavigationStarting(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_FrameNavigationCompleted(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_FrameNavigationCompleted(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_ScriptDialogOpening(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_ScriptDialogOpening(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_PermissionRequested(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_PermissionRequested(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_ProcessFailed(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_ProcessFailed(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(AddScriptToExecuteOnDocumentCreated(LPCWSTR, void*))
  FAKE_NOTIMPL(RemoveScriptToExecuteOnDocumentCreated(LPCWSTR))
  FAKE_NOTIMPL(ExecuteScript(LPCWSTR, void*))
  FAKE_NOTIMPL(CapturePreview(int, IStream*, void*))
  FAKE_NOTIMPL(Reload())
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    // There is no page to receive the message, so the log line is its only effect.
    Record("posted " + Utf8(json));
    return S_OK;
  }
  FAKE_NOTIMPL(PostWebMessageAsString(LPCWSTR))
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* handler,
                         wv2::EventRegistrationToken* token) override {
    return messages_.Add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(wv2::EventRegistrationToken token) override {
    return messages_.Remove(token);
  }
  FAKE_NOTIMPL(CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, void*))
  FAKE_NOTIMPL(get_BrowserProcessId(UINT32*))
  FAKE_NOTIMPL(get_CanGoBack(BOOL*))
  FAKE_NOTIMPL(get_CanGoForward(BOOL*))
  FAKE_NOTIMPL(GoBack())
  FAKE_NOTIMPL(GoForward())
  FAKE_NOTIMPL(GetDevToolsProtocolEventReceiver(LPCWSTR, void**))
  FAKE_NOTIMPL(Stop())
  HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(wv2::ICoreWebView2NewWindowRequestedEventHandler* handler,
                         wv2::EventRegistrationToken* token) override {
    return newWindow_.Add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(wv2::EventRegistrationToken token) override {
    return newWindow_.Remove(token);
  }
  FAKE_NOTIMPL(add_DocumentTitleChanged(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_DocumentTitleChanged(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(get_DocumentTitle(LPWSTR*))
  FAKE_NOTIMPL(AddHostObjectToScript(LPCWSTR, void*))
  FAKE_NOTIMPL(RemoveHostObjectFromScript(LPCWSTR))
  FAKE_NOTIMPL(OpenDevToolsWindow())
  FAKE_NOTIMPL(add_ContainsFullScreenElementChanged(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_ContainsFullScreenElementChanged(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(get_ContainsFullScreenElement(BOOL*))
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(wv2::ICoreWebView2WebResourceRequestedEventHandler* handler,
                           wv2::EventRegistrationToken* token) override {
    return resources_.Add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE
  remove_WebResourceRequested(wv2::EventRegistrationToken token) override {
    return resources_.Remove(token);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          wv2::WebResourceContext) override {
    if (uri == nullptr) return E_INVALIDARG;
    // The pattern is copied and the resource context ignored: a filter applies to requests of
    // every kind.
    filters_.push_back(uri);
    return S_OK;
  }

 private:
  // A filter "X*" catches every address starting with X.
  bool Filtered(const std::wstring& uri) const {
    for (const std::wstring& f : filters_) {
      const std::wstring prefix = !f.empty() && f.back() == L'*' ? f.substr(0, f.size() - 1) : f;
      if (f.back() == L'*' ? uri.compare(0, prefix.size(), prefix) == 0 : uri == f) return true;
    }
    return false;
  }

  void Fetch(const std::wstring& uri) {
    // The event needs both a matching filter and a handler. Without either the request is only
    // logged, and nothing goes to the network.
    if (!Filtered(uri) || resources_.Empty()) {
      Record("resource " + Utf8(uri.c_str()) + " unfiltered");
      return;
    }
    auto* args = new ResourceArgs(uri);
    // A handler has to set its response before it returns, because the result is read directly
    // after this call.
    resources_.Raise(this, args);
    if (Response* r = args->response()) {
      int status = 0;
      r->get_StatusCode(&status);
      // The size is counted by reading the whole stream, not taken from a header. If the headers
      // name no content type, that field is empty and two spaces stand between status and size.
      Record("resource " + Utf8(uri.c_str()) + " " + std::to_string(status) + " " +
             Header(r->headers(), "Content-Type") + " " +
             std::to_string(StreamText(r->content()).size()));
    } else {
      // A handler was asked and gave no answer, which is a different case from "unfiltered", where
      // none was asked.
      Record("resource " + Utf8(uri.c_str()) + " no-response");
    }
    args->Release();
  }

  void LoadPage(const std::wstring& page) {
    // The origin: scheme and host, up to the first "/" after "://".
    const std::size_t host = page.find(L"://");
    const std::size_t slash = host == std::wstring::npos ? page.size() : page.find(L'/', host + 3);
    const std::wstring origin = page.substr(0, slash);
    Fetch(page);
    // The list is fixed and the page's markup is not read, so a file newly used by the page is
    // requested only once it is named here. The last name shows how the handler answers for a file
    // it does not have.
    for (const wchar_t* path :
         {L"/app.js", L"/style.css", L"/bridge.js", L"/bridge-common.js", L"/missing.txt"}) {
      Fetch(origin + path);
    }
  }

  void PlayScript() {
    const std::string path = EnvVar(L"FAKE_WEBVIEW2_SCRIPT");
    if (path.empty()) return;
    std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      // The file is read in binary mode, so a script with Windows line ends keeps its CR, which
      // would become part of the last field.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t tab = line.find('\t');
      // Blank lines and lines without a tab are skipped, and so are verbs not known below.
      if (tab == std::string::npos) continue;
      const std::string verb = line.substr(0, tab);
      const std::string rest = line.substr(tab + 1);
      if (verb == "message") {
        const std::size_t tab2 = rest.find('\t');
        if (tab2 == std::string::npos) continue;
        // Only the first two tabs separate fields; later ones belong to the text. The source is
        // whatever the script says, so a line can play a document from any address.
        auto* args = new MessageArgs(Wide(rest.substr(0, tab2)), Wide(rest.substr(tab2 + 1)));
        messages_.Raise(this, args);
        args->Release();
      } else if (verb == "navigate") {
        // Goes through the public method, so the host's handlers can cancel it and the log tells
        // which way it went.
        Navigate(Wide(rest).c_str());
      } else if (verb == "newwindow") {
        auto* args = new NewWindowArgs(Wide(rest));
        newWindow_.Raise(this, args);
        // The flag is read once all handlers have run and before the arguments are released.
        Record((args->handled() ? "newwindow-handled " : "newwindow-opened ") + rest);
        args->Release();
      }
    }
  }

  // Set by the first navigation let through and not cleared again, so one view plays the script at
  // most once.
  bool loaded_ = false;
  std::vector<std::wstring> filters_;
  HandlerList<wv2::ICoreWebView2NavigationStartingEventHandler> navigationStarting_;
  HandlerList<wv2::ICoreWebView2WebMessageReceivedEventHandler> messages_;
  HandlerList<wv2::ICoreWebView2WebResourceRequestedEventHandler> resources_;
  HandlerList<wv2::ICoreWebView2NewWindowRequestedEventHandler> newWindow_;
};

// Ties one view to the host's window. It logs visibility and size instead of showing anything, and
// holds a reference to its view for as long as it lives.
class Controller : public Com<wv2::ICoreWebView2Controller> {
 public:
  // Drops the controller's reference only; a host that took its own through get_CoreWebView2 keeps
  // the view alive.
  ~Controller() override { view_->Release(); }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    *visible = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    visible_ = visible;
    Record(std::string("visible ") + (visible ? "1" : "0"));
    return S_OK;
  }
  FAKE_NOTIMPL(get_Bounds(RECT*))
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    // Only the size is logged: left 10 and right 810 give a width of 800, wherever the rectangle
    // lies.
    Record("bounds " + std::to_string(bounds.right - bounds.left) + " " +
           std::to_string(bounds.bottom - bounds.top));
    return S_OK;
  }
  FAKE_NOTIMPL(get_ZoomFactor(double*))
  FAKE_NOTIMPL(put_ZoomFactor(double))
  FAKE_NOTIMPL(add_ZoomFactorChanged(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_ZoomFactorChanged(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(SetBoundsAndZoomFactor(RECT, double))
  HRESULT STDMETHODCALLTYPE MoveFocus(wv2::MoveFocusReason) override { return S_OK; }
  FAKE_NOTIMPL(add_MoveFocusRequested(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_MoveFocusRequested(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_GotFocus(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_GotFocus(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_LostFocus(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_LostFocus(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(add_AcceleratorKeyPressed(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_AcceleratorKeyPressed(wv2::EventRegistrationToken))
  FAKE_NOTIMPL(get_ParentWindow(HWND*))
  FAKE_NOTIMPL(put_ParentWindow(HWND))
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  // Leaves a log line and nothing more. The view and its handlers stay until the last references
  // are released.
  HRESULT STDMETHODCALLTYPE Close() override {
    Record("closed");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** view) override {
    *view = view_;
    view_->AddRef();
    return S_OK;
  }

 private:
  WebView* view_ = new WebView();
  BOOL visible_ = TRUE;
};

// The object the entry point delivers. The host uses it to create the controller, and later,
// inside its resource handler, to make the responses that Fetch reads.
class Environment : public Com<wv2::ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent,
      wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Checked before logging, so a refused call leaves no "controller" line.
    if (parent == nullptr || handler == nullptr) return E_INVALIDARG;
    Record("controller");
    // The caller may release its handler as soon as this call returns, so the queued job needs a
    // reference of its own.
    handler->AddRef();
    Later([handler] {
      auto* controller = new Controller();
      handler->Invoke(S_OK, controller);
      // Gives up the reference from creation. A host that wants to keep the controller must add
      // its own during Invoke; otherwise controller and view end here.
      controller->Release();
      handler->Release();
    });
    return S_OK;
  }
  // The reason phrase is ignored. The headers are stored as UTF-8 text, the form in which Header
  // searches them.
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                            wv2::ICoreWebView2WebResourceResponse** response) override {
    *response = new Response(content, status, Utf8(headers));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    *version = TaskString(L"fake-webview2");
    return S_OK;
  }
  FAKE_NOTIMPL(add_NewBrowserVersionAvailable(void*, wv2::EventRegistrationToken*))
  FAKE_NOTIMPL(remove_NewBrowserVersionAvailable(wv2::EventRegistrationToken))
};

// An environment that does not own up to being one.
class ForeignEnvironment : public Environment {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // IUnknown still works, as COM expects of any object. Every other interface is refused, even
    // the environment's own, with the out pointer cleared. The methods inherited from Environment
    // remain, so only a host that asks through QueryInterface notices the difference.
    if (IsEqualIID(riid, IID_IUnknown)) return Environment::QueryInterface(riid, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
};

}  // namespace

// The way in for the host: it checks the arguments, logs the call and queues the delivery of an
// environment. The C linkage keeps C++ mangling off the exported name, by which a loader looks it
// up.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int runtimeType, LPCWSTR userDataFolder, IUnknown*,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (handler == nullptr) return E_POINTER;
  // Only the installed kind of runtime is played. A request for another kind fails at once,
  // without a log line or a call to the handler.
  if (runtimeType != wv2::kInstalledRuntime) return E_INVALIDARG;
  Record("environment " + Utf8(userDataFolder));
  handler->AddRef();
  Later([handler] {
    // The variable is read when the job runs, not when the entry point is called, so it must still
    // be set by then. Any value but "foreign" gives the ordinary environment.
    Environment* environment = EnvVar(L"FAKE_WEBVIEW2_ENVIRONMENT") == "foreign"
                                   ? new ForeignEnvironment()
                                   : new Environment();
    handler->Invoke(S_OK, environment);
    // As with the controller, the handler must have added a reference if the host wants to keep
    // the environment.
    environment->Release();
    handler->Release();
  });
  // Success here means only that the request was accepted; the environment itself arrives through
  // the handler.
  return S_OK;
}
