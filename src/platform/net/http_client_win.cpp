// The HTTP client on WinHTTP, used synchronously. Each request opens its own
// session. Redirects are followed by Send rather than by WinHTTP, so that both
// transports behave alike. WinHTTP's time-outs are per phase, so each phase gets what is left
// of the overall time-out, and the body is read against the same deadline.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_handle.hpp"
#include "platform/handle_win.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/http_redirect.hpp"
#include "platform/process/stop_signal.hpp"
#include "platform/winstr.hpp"

namespace corvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct InternetTraits {
  static HINTERNET Invalid() noexcept { return nullptr; }
  static void Close(HINTERNET h) noexcept { WinHttpCloseHandle(h); }
};
// A WinHTTP session, connection or request handle. Destruction closes it,
// which aborts what it carries.
using Internet = UniqueHandle<InternetTraits>;

// Windows' wording of the WinHTTP errors met most, for systems whose winhttp.dll
// carries no message table.
const char* KnownWinHttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "The redirection failed";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred";
    default:
      return nullptr;
  }
}

// The text of a WinHTTP error: WinHTTP's own message table first, then the
// wording above, then the system's.
std::string WinHttpErrorText(DWORD code) {
  if (HMODULE module = GetModuleHandleW(L"winhttp.dll")) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0 && buf != nullptr) {
      std::wstring text(buf, n);
      LocalFree(buf);
      while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' ||
                               text.back() == L' ' || text.back() == L'.')) {
        text.pop_back();
      }
      if (!text.empty()) return Narrow(text);
    }
  }
  if (const char* known = KnownWinHttpText(code)) return known;
  return WinErrorText(code);
}

// A call's cancellation, shared by the thread that runs the call and the
// thread that stops it. Closing the request handle is how a call blocked in
// WinHTTP is ended from another thread; whoever closes it first does so
// under the lock, and nobody after.
class Cancellation {
 public:
  // Hands the request handle of the next hop over; false (and the handle
  // closed) when the call was stopped already.
  bool Arm(HINTERNET request) {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      sent_ = request;
      return true;
    }
    WinHttpCloseHandle(request);
    return false;
  }
  // The hop is over: its handle is closed unless a stop closed it.
  void Disarm() {
    std::lock_guard lock(mu_);
    if (sent_ != nullptr) WinHttpCloseHandle(std::exchange(sent_, nullptr));
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (sent_ != nullptr) WinHttpCloseHandle(std::exchange(sent_, nullptr));
  }
  bool Stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  HINTERNET sent_ = nullptr;
};

// One hop: a request and its answer.
class Call {
 public:
  Call(const HttpRequest& request, const HttpClientOptions& options, Clock::time_point deadline,
       Cancellation& cancel)
      : request_(request), options_(options), deadline_(deadline), cancel_(cancel) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { cancel_.Disarm(); }

  Result<HttpResponse> Run();

 private:
  // A failure once the deadline has passed is the time-out's doing, whatever
  // code the phase that ran out reported.
  Error Failure(DWORD code) const {
    if (cancel_.Stopped()) {
      return Error(TransportErrorPrefix(request_.method, request_.url) + ": cancelled",
                   ErrorKind::Cancelled);
    }
    if (code == WSAETIMEDOUT || Expired()) code = ERROR_WINHTTP_TIMEOUT;
    std::string text =
        TransportErrorPrefix(request_.method, request_.url) + ": " + WinHttpErrorText(code);
    return Error(std::move(text),
                 code == ERROR_WINHTTP_TIMEOUT ? ErrorKind::Timeout : ErrorKind::Generic);
  }
  Error LastFailure() const { return Failure(GetLastError()); }
  Error TimedOut() const { return Failure(ERROR_WINHTTP_TIMEOUT); }

  // What is left of the overall time-out, at least 1 ms (0 would mean none).
  int Left() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
  }
  bool Expired() const { return Clock::now() >= deadline_; }
  // Gives every phase of the next operation what is left of the time-out.
  void ArmTimeouts(HINTERNET h) const {
    int left = Left();
    WinHttpSetTimeouts(h, left, left, left, left);
    DWORD ms = static_cast<DWORD>(left);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
  }

  Status Open();
  Status SendAndReceive();
  Status ReadHead(HttpResponse& response);
  Status ReadBody(HttpResponse& response);

  const HttpRequest& request_;
  const HttpClientOptions& options_;
  const Clock::time_point deadline_;
  Cancellation& cancel_;
  Internet session_, connection_;
  Internet handle_;  // the request while Open prepares it
  // The request once sent, closed through cancel_. Once a stop closed it the
  // value is stale and every call on it fails.
  HINTERNET sent_ = nullptr;
};

Status Call::Open() {
  std::wstring url = Widen(request_.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return Fail(LastFailure());
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Fail(TransportErrorPrefix(request_.method, request_.url) +
                ": unsupported protocol scheme");
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  path = path.substr(0, path.find(L'#'));  // a fragment is never sent
  if (path.empty()) path = L"/";

  if (!options_.useProxy || IsLoopbackHost(Narrow(host))) {
    session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  } else {
    session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    // Before Windows 8.1 the automatic kind does not exist.
    if (!session_) {
      session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    }
  }
  if (!session_) return Fail(LastFailure());
  ArmTimeouts(session_.get());

  connection_.reset(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
  if (!connection_) return Fail(LastFailure());
  std::wstring method = Widen(request_.method);
  handle_.reset(
      WinHttpOpenRequest(connection_.get(), method.c_str(), path.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!handle_) return Fail(LastFailure());

  // Send follows redirects itself, the same way on every system.
  DWORD feature = WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(handle_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature)) {
    return Fail(LastFailure());
  }
  return {};
}

Status Call::SendAndReceive() {
  std::vector<std::string> seen;
  for (const auto& [name, value] : request_.headers.Fields()) {
    // The first field of a name replaces WinHTTP's own; later ones add to it.
    bool first = std::none_of(seen.begin(), seen.end(),
                              [&](const std::string& s) { return EqualFoldAscii(s, name); });
    seen.push_back(name);
    std::wstring line = Widen(name + ": " + value);
    DWORD flags = WINHTTP_ADDREQ_FLAG_ADD | (first ? WINHTTP_ADDREQ_FLAG_REPLACE : 0);
    if (!WinHttpAddRequestHeaders(sent_, line.c_str(), static_cast<DWORD>(-1L), flags)) {
      return Fail(LastFailure());
    }
  }
  const std::string& m = request_.method;
  if (!request_.body && (m == "PUT" || m == "PATCH") && !request_.headers.Has("Content-Length")) {
    // These methods announce an empty body, as POST does by itself.
    WinHttpAddRequestHeaders(sent_, L"Content-Length: 0", static_cast<DWORD>(-1L),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  }

  void* data = WINHTTP_NO_REQUEST_DATA;
  DWORD size = 0;
  if (request_.body) {
    data = const_cast<char*>(request_.body->data());
    size = static_cast<DWORD>(request_.body->size());
  }
  ArmTimeouts(sent_);
  if (!WinHttpSendRequest(sent_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size, 0)) {
    return Fail(LastFailure());
  }
  if (Expired()) return Fail(TimedOut());
  ArmTimeouts(sent_);
  if (!WinHttpReceiveResponse(sent_, nullptr)) return Fail(LastFailure());
  if (Expired()) return Fail(TimedOut());
  return {};
}

std::wstring QueryText(HINTERNET h, DWORD what) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(h, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  if (bytes == 0) return {};
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(h, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(bytes / sizeof(wchar_t));
  return text;
}

Status Call::ReadHead(HttpResponse& response) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(sent_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Fail(LastFailure());
  }
  response.status = static_cast<int>(status);
  response.statusText =
      StatusText(response.status, Narrow(QueryText(sent_, WINHTTP_QUERY_STATUS_TEXT)));
  // The raw header block: the status line, then one field per line.
  std::string raw = Narrow(QueryText(sent_, WINHTTP_QUERY_RAW_HEADERS_CRLF));
  std::string_view rest = raw;
  bool statusLine = true;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (statusLine) {
      statusLine = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    response.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return {};
}

// Reads up to the cap straight into the body, never asking for more than is
// already waiting, so each read returns at once and the deadline is checked
// between them. The body is sized once from Content-Length when the answer
// gives one. At the cap it only learns whether more is waiting, which marks
// the answer cut without reading any of it (the handle's closing then drops
// the connection).
Status Call::ReadBody(HttpResponse& response) {
  const std::size_t cap = request_.maxBody > 0 ? request_.maxBody : options_.maxBody;
  DWORD length = 0;
  DWORD size = sizeof length;
  if (WinHttpQueryHeaders(sent_, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX)) {
    response.body.reserve(std::min<std::size_t>(length, cap));
  }
  for (;;) {
    if (Expired()) return Fail(TimedOut());
    ArmTimeouts(sent_);
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(sent_, &available)) return Fail(LastFailure());
    if (available == 0) return {};
    const std::size_t room = cap - response.body.size();
    if (room == 0) {
      response.truncated = true;
      return {};
    }
    const std::size_t at = response.body.size();
    const std::size_t want = std::min<std::size_t>(room, available);
    response.body.resize(at + want);
    DWORD read = 0;
    if (!WinHttpReadData(sent_, response.body.data() + at, static_cast<DWORD>(want), &read)) {
      return Fail(LastFailure());
    }
    response.body.resize(at + read);
    if (read == 0) return {};
  }
}

Result<HttpResponse> Call::Run() {
  if (auto s = Open(); !s) return Fail(s.error());
  sent_ = handle_.release();
  // From here a stop closes the request handle under the blocked call.
  if (!cancel_.Arm(sent_)) return Fail(Failure(ERROR_WINHTTP_OPERATION_CANCELLED));
  if (auto s = SendAndReceive(); !s) return Fail(s.error());
  HttpResponse response;
  if (auto s = ReadHead(response); !s) return Fail(s.error());
  if (auto s = ReadBody(response); !s) return Fail(s.error());
  return response;
}

// The request and its redirects, on the calling thread.
Result<HttpResponse> SendNow(const HttpRequest& request, const HttpClientOptions& options,
                             Cancellation& cancel) {
  const auto deadline = Clock::now() + options.timeout;
  HttpRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    auto response = Call(hop, options, deadline, cancel).Run();
    if (!response) return response;
    const std::string* location = response->headers.Get("Location");
    if (options.maxRedirects <= 0 || !IsRedirectStatus(response->status) || !location) {
      return response;
    }
    std::string next = ResolveLocation(hop.url, *location);
    if (redirects >= options.maxRedirects) {
      return Fail(TransportErrorPrefix(hop.method, next) + ": stopped after " +
                  std::to_string(options.maxRedirects) + " redirects");
    }
    Result<HttpRequest> following = RedirectRequest(hop, response->status, next);
    if (!following)
      return Fail(TransportErrorPrefix(hop.method, next) + ": " + following.error().Text());
    hop = std::move(*following);
  }
}

// A call the caller may stop waiting for. It runs on a thread of its own,
// which owns its copy of the request; on a stop the caller closes the request
// handle, which ends the call at once on Windows (wine lets it run to its
// time-out), and returns without waiting for that thread. No stop callback
// runs anything here: the caller waits for the call's end and the stop as
// two events.
struct Detached {
  HttpRequest request;
  HttpClientOptions options;
  Cancellation cancel;
  std::optional<Result<HttpResponse>> result;
  WinHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

}  // namespace

Result<HttpResponse> HttpClient::Send(const HttpRequest& request) const {
  if (!options_.stop.stop_possible()) {
    Cancellation never;
    return SendNow(request, options_, never);
  }
  auto cancelled = [&] {
    return Fail(TransportErrorPrefix(request.method, request.url) + ": cancelled",
                ErrorKind::Cancelled);
  };
  if (options_.stop.stop_requested()) return cancelled();
  auto call = std::make_shared<Detached>();
  call->request = request;
  call->options = options_;
  const StopSignal stopped(options_.stop);
  if (!call->done || stopped.Get() == nullptr) {
    // No events to wait on: the call runs here, to its end or its time-out.
    return SendNow(request, options_, call->cancel);
  }
  std::thread([call] {
    call->result = SendNow(call->request, call->options, call->cancel);
    SetEvent(call->done.get());
  }).detach();
  HANDLE handles[2] = {call->done.get(), stopped.Get()};
  if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
    call->cancel.Stop();
    return cancelled();
  }
  return std::move(*call->result);
}

}  // namespace corvane::platform
