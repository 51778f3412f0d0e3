/*
 * Turns a name and a JSON value from the page into a typed call on one of four services, and the
 * outcome into JSON text. Call looks the name up in a constant table of function pointers, each an
 * Adapt instantiated for one member function. Adapt takes the parameter types from that function's
 * signature and runs the operation only when argument count and types fit. Errors from either
 * stage go back through Call, which shortens them. The dispatcher holds only references, so the
 * services must outlive it.
 */
#include "console/bridge/bridge.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/short_text.hpp"
#include "common/json/fields.hpp"
#include "common/json/record.hpp"
#include "common/types/codec.hpp"
#include "console/services/event_sink.hpp"

namespace corvane::console {
namespace {

using Args = std::span<const json::Value>;

struct Services {
  LoginService& login;
  MachinesService& machines;
  AgentService& agent;
  ConnectService& connect;
};

// Picks the service by type at compile time. The static_assert in the last branch makes an
// operation of another class fail to build instead of reaching the wrong service.
template <class S>
S& Of(const Services& s) {
  if constexpr (std::is_same_v<S, LoginService>) {
    return s.login;
  } else if constexpr (std::is_same_v<S, MachinesService>) {
    return s.machines;
  } else if constexpr (std::is_same_v<S, AgentService>) {
    return s.agent;
  } else {
    static_assert(std::is_same_v<S, ConnectService>);
    return s.connect;
  }
}

template <class M>
struct Method;
// Matches non-const member functions without noexcept; an operation declared otherwise does not
// compile in the table. References and const are stripped from the parameter types, so a const
// std::string& parameter becomes a std::string that the tuple owns while the call runs.
template <class S, class R, class... P>
struct Method<R (S::*)(P...)> {
  using Service = S;
  using Params = std::tuple<std::remove_cvref_t<P>...>;
};

// index counts from zero, the message from one: 1.5 at index 0 where an id belongs gives "argument
// 1 must be an integer, got number 1.5".
std::unexpected<Error> ArgError(std::string_view name, std::size_t index, std::string_view want,
                                const json::Value& got) {
  std::string text(name);
  text += ": argument " + std::to_string(index + 1) + " must be " + std::string(want) + ", got " +
          json::detail::DescribeValue(got);
  return Fail(std::move(text));
}

// Text parameters take JSON strings only.
Status ReadArg(std::string_view name, std::size_t index, const json::Value& v, std::string& out) {
  if (v.kind != json::Value::Kind::String) return ArgError(name, index, "a string", v);
  out = v.text;
  return {};
}

// Machine ids take JSON numbers without fraction or exponent that fit 64 bits.
Status ReadArg(std::string_view name, std::size_t index, const json::Value& v, std::int64_t& out) {
  if (v.kind != json::Value::Kind::Number || !json::ReadAny(v, out)) {
    return ArgError(name, index, "an integer", v);
  }
  return {};
}

// The fold runs left to right and read does nothing once st holds an error, so the leftmost bad
// argument is the one reported.
template <class Tuple, std::size_t... I>
Status ReadArgs([[maybe_unused]] std::string_view name, [[maybe_unused]] Args args, Tuple& params,
                std::index_sequence<I...>) {
  Status st;
  [[maybe_unused]] auto read = [&](std::size_t index, auto& param) {
    if (st) st = ReadArg(name, index, args[index], param);
  };
  (read(I, std::get<I>(params)), ...);
  return st;
}

// A result value as the page receives it.
Result<std::string> ToJson(const std::string& s) { return json::Quote(s); }
Result<std::string> ToJson(bool b) { return std::string(b ? "true" : "false"); }
// The string and bool overloads above win on an exact match; other types come here and must be
// ones json::Encode accepts.
template <class T>
Result<std::string> ToJson(const T& record) {
  return json::Encode(record);
}
// An empty optional gives null, which the page can tell from an empty list or an empty string.
template <class T>
Result<std::string> ToJson(const std::optional<T>& v) {
  if (!v) return std::string("null");
  return ToJson(*v);
}

Result<std::string> Render(const Status& st) {
  if (!st) return std::unexpected(st.error());
  return std::string("null");
}
template <class T>
Result<std::string> Render(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return ToJson(*r);
}
template <class T>
Result<std::string> Render(const T& value) {
  return ToJson(value);
}

// Converts the arguments to the operation's parameters, calls it and renders
// its result; operations without one give null.
template <auto Op>
Result<std::string> Adapt(const Services& services, std::string_view name, Args args) {
  using M = Method<decltype(Op)>;
  typename M::Params params;
  constexpr std::size_t kCount = std::tuple_size_v<typename M::Params>;
  // Must come before ReadArgs, which indexes args by parameter position without a bounds check.
  if (args.size() != kCount) {
    return Fail(std::string(name) + ": expected " + std::to_string(kCount) +
                (kCount == 1 ? " argument, got " : " arguments, got ") +
                std::to_string(args.size()));
  }
  if (Status st = ReadArgs(name, args, params, std::make_index_sequence<kCount>{}); !st) {
    return std::unexpected(st.error());
  }
  auto& service = Of<typename M::Service>(services);
  auto call = [&](auto&... p) { return (service.*Op)(p...); };
  // A void result cannot be passed to Render, so it needs its own branch. decltype does not
  // evaluate the apply, so the operation still runs once.
  if constexpr (std::is_void_v<decltype(std::apply(call, params))>) {
    std::apply(call, params);
    return std::string("null");
  } else {
    return Render(std::apply(call, params));
  }
}

using Adapter = Result<std::string> (*)(const Services&, std::string_view, Args);

struct Entry {
  std::string_view name;
  Adapter call;
};

// Every operation the page may call. Operations the shell calls itself (the
// connect service's shutdown) are deliberately absent.
constexpr Entry kTable[] = {
    {"LoginService.Session", &Adapt<&LoginService::Session>},
    {"LoginService.SetServer", &Adapt<&LoginService::SetServer>},
    {"LoginService.Login", &Adapt<&LoginService::Login>},
    {"LoginService.Logout", &Adapt<&LoginService::Logout>},
    {"LoginService.InsecureUnconfirmed", &Adapt<&LoginService::InsecureUnconfirmed>},
    {"LoginService.ConfirmInsecure", &Adapt<&LoginService::ConfirmInsecure>},
    {"LoginService.ChangePassword", &Adapt<&LoginService::ChangePassword>},
    {"MachinesService.List", &Adapt<&MachinesService::List>},
    {"MachinesService.Rename", &Adapt<&MachinesService::Rename>},
    {"MachinesService.SetStatus", &Adapt<&MachinesService::SetStatus>},
    {"MachinesService.Delete", &Adapt<&MachinesService::Delete>},
    {"MachinesService.RotateKey", &Adapt<&MachinesService::RotateKey>},
    {"AgentService.Status", &Adapt<&AgentService::Status>},
    {"AgentService.Bind", &Adapt<&AgentService::Bind>},
    {"AgentService.Unbind", &Adapt<&AgentService::Unbind>},
    {"ConnectService.Connect", &Adapt<&ConnectService::Connect>},
    {"ConnectService.EndSession", &Adapt<&ConnectService::EndSession>},
};

// Exact, case-sensitive match. The pointer stays valid because kTable has static storage.
const Entry* Find(std::string_view name) {
  for (const Entry& e : kTable) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

Bridge::Bridge(LoginService& login, MachinesService& machines, AgentService& agent,
               ConnectService& connect)
    : login_(login), machines_(machines), agent_(agent), connect_(connect) {}

Result<std::string> Bridge::Call(std::string_view name, const json::Value& args) {
  const Entry* entry = Find(name);
  if (entry == nullptr) {
    return Fail("bridge: unknown method " + json::Quote(name), ErrorKind::NotFound);
  }
  Args list;  // no arguments at all (null) is an empty list
  if (args.kind == json::Value::Kind::Array) {
    // A view into the caller's items, not a copy; args outlives the call that reads it.
    list = args.items;
  } else if (args.kind != json::Value::Kind::Null) {
    return Fail(std::string(name) + ": arguments must be an array, got " +
                json::detail::DescribeValue(args));
  }
  Result<std::string> result =
      entry->call(Services{login_, machines_, agent_, connect_}, name, list);
  if (!result) {
    // The page shows an error as it comes: its text carries servers' and
    // programs' words, kept to a line a person can read.
    std::string shown = ShortText(result.error().Text(), kShownErrorBytes);
    // shown is built in its own statement because this line moves the error into the cause;
    // reading the text in the same argument list could find it already moved from.
    return Fail(Error::WithCause(std::move(shown), std::move(result.error())));
  }
  return result;
}

bool Bridge::Has(std::string_view name) const { return Find(name) != nullptr; }

std::vector<std::string> Bridge::Names() const {
  std::vector<std::string> names;
  for (const Entry& e : kTable) names.emplace_back(e.name);
  return names;
}

}  // namespace corvane::console
