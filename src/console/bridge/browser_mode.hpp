#pragma once
// Browser mode: the console's back end behind a loopback web server that
// serves the page to the user's own browser, for machines without a desktop
// web view and for browser tests.
//
//   console --browser [--listen 127.0.0.1:PORT] [--no-open]
//
// The one line on standard output is the page's address with a fresh token,
// http://127.0.0.1:<port>/?token=<48 hex>. Routes:
//   GET  /, /app.js, /style.css   the page; /bridge.js its bridge module,
//        /bridge-common.js        and what that module imports
//   POST /bridge/call             X-Bridge-Token and {"name", "args": [...]}:
//                                 200 {"result"}, 422 {"error"} when the
//                                 operation fails, 404 unknown name, 400 bad
//                                 body, 401 missing or wrong token
//   GET  /bridge/events?token=    server-sent events, one per back-end event
// Any other path is 404. A request whose Host is not 127.0.0.1:<port> or
// localhost:<port>, or whose Origin is not the page's own, is 403: a page of
// another site (directly or through DNS rebinding) can neither read the page
// nor call the bridge.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "console/bridge/bridge.hpp"
#include "console/services/event_sink.hpp"

namespace corvane::console {

// One event in server-sent event form: "event: <name>", one "data: " line per
// line of the payload, and a blank line.
std::string SseMessage(std::string_view name, std::string_view payload);

// Fans the back end's events out to every open event stream. Emit may be
// called from any thread; an event reaches the streams open at that moment.
class EventHub final : public EventSink {
 public:
  class Subscription {
   public:
    // The next message, waiting at most `wait`; nothing on time-out or once
    // the hub is closed (see Closed).
    std::optional<std::string> Next(std::chrono::milliseconds wait);
    bool Closed();

   private:
    friend class EventHub;
    void Push(std::string message);
    void Close();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  void Emit(const std::string& name, const std::string& payloadJson) override;
  // A stream's subscription; it receives events until the stream drops it or
  // the hub closes.
  std::shared_ptr<Subscription> Subscribe();
  // Ends every subscription now and refuses later ones.
  void Close();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Subscription>> subscribers_;
  bool closed_ = false;
};

struct BrowserServerOptions {
  std::uint16_t port = 0;  // on 127.0.0.1; 0: the system picks one
  std::string token;       // the page's token; required
};

class BrowserServer {
 public:
  // Listening and serving when it returns. `bridge` and `hub` must outlive
  // the server.
  static Result<std::unique_ptr<BrowserServer>> Start(Bridge& bridge, EventHub& hub,
                                                      BrowserServerOptions options);
  // Stops and waits for requests still being served.
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  std::uint16_t Port() const;
  // http://127.0.0.1:<port>/?token=<token>
  std::string PageUrl() const;
  // Closes the listener and every connection; open event streams end.
  void Stop();

  struct Impl;

 private:
  explicit BrowserServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whole browser mode from the command line (after the program name): runs
// until SIGINT/SIGTERM (Ctrl+C on Windows), then runs the services' shutdown
// and returns 0. A start-up failure is written as a dated line to standard
// error and gives 1; a bad command line gives 2.
int RunBrowserMode(const std::vector<std::string>& args);

}  // namespace corvane::console
