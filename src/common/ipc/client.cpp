/*
 * Reads the agent's endpoint file, then sends requests carrying its token to the port it names.
 * Dial copies port and token once into the client, so after an agent restart a new Dial is needed
 * to pick up the fresh values. Status, Bind and Unbind go through doRequest, which turns transport
 * failures and statuses from 400 up into errors.
 */
#include "base/short_text.hpp"
#include "common/ipc/ipc.hpp"
#include "common/json/record.hpp"
#include "common/types/codec.hpp"
#include "platform/files/fs.hpp"
#include "platform/net/http_client.hpp"

namespace corvane::ipc {

Result<Info> LoadInfo(const std::string& dataDir) {
  std::string path = infoPath(dataDir);
  Result<std::string> text = platform::ReadFile(path);
  if (!text) {
    return Fail(Error::WithCause(
        "读取 " + path + " 失败(Agent 未安装或未运行?): " + text.error().Text(), text.error()));
  }
  Info info;
  if (Status st = json::Decode(*text, info); !st) return std::unexpected(st.error());
  return info;
}

Result<Client> Client::Dial(const std::string& dataDir, std::stop_token stop) {
  Result<Info> info = LoadInfo(dataDir);
  if (!info) return std::unexpected(info.error());
  Client c;
  c.info_ = *info;
  c.base_ = "http://127.0.0.1:" + std::to_string(info->Port);
  platform::HttpClientOptions opts;
  opts.timeout = kClientTimeout;
  opts.maxBody = 1 << 20;
  opts.useProxy = false;
  opts.stop = std::move(stop);
  c.http_ = std::make_shared<const platform::HttpClient>(opts);
  return c;
}

Status Client::doRequest(const std::string& method, const std::string& path,
                         const std::optional<std::string>& body, std::string* answer) {
  platform::HttpRequest req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
  req.headers.Add(kTokenHeader, info_.Token);
  if (body) req.headers.Add("Content-Type", "application/json");
  Result<platform::HttpResponse> resp = http_->Send(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status >= 400) {
    types::ErrorBody eb;
    // The error member is used only when the body decodes and the member is not empty. Otherwise
    // the raw body is shown, so a 400 with the body oops reads "ipc 400 Bad Request: oops".
    const bool record = json::Decode(resp->body, eb) && !eb.error.empty();
    return Fail("ipc " + ShortText(resp->statusText) + ": " +
                ShortText(record ? eb.error : resp->body));
  }
  if (answer != nullptr) *answer = std::move(resp->body);
  return {};
}

Result<types::IPCStatus> Client::Status() {
  std::string body;
  if (corvane::Status st = doRequest("GET", "/status", std::nullopt, &body); !st) {
    return std::unexpected(st.error());
  }
  types::IPCStatus out;
  // An empty body on success leaves the record at its defaults instead of failing to decode.
  if (!body.empty()) {
    if (corvane::Status st = json::Decode(body, out); !st) return std::unexpected(st.error());
  }
  return out;
}

Result<types::IPCStatus> Client::Bind(const std::string& jwt, const std::string& name,
                                      const std::string& osInfo) {
  Result<std::string> req = json::Encode(types::IPCBindRequest{jwt, name, osInfo});
  if (!req) return std::unexpected(req.error());
  std::string body;
  if (corvane::Status st = doRequest("POST", "/bind", *req, &body); !st) {
    return std::unexpected(st.error());
  }
  types::IPCStatus out;
  if (!body.empty()) {
    if (corvane::Status st = json::Decode(body, out); !st) return std::unexpected(st.error());
  }
  return out;
}

Status Client::Unbind() { return doRequest("POST", "/unbind", std::nullopt, nullptr); }

}  // namespace corvane::ipc
