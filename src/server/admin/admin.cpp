#include "server/admin/admin.hpp"

#include <chrono>
#include <ostream>

#include "base/log.hpp"
#include "common/json/time.hpp"
#include "server/accounts/password.hpp"

namespace corvane::server {
namespace {

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TimeText(std::int64_t unixMillis) {
  json::Time t;
  t.unixSeconds = unixMillis / 1000;
  Result<std::string> text = json::FormatRFC3339(t);
  return text ? *text : std::to_string(unixMillis);
}

// Names as users typed them, their control characters made visible, so a
// listing never moves the administrator's terminal.
std::string Shown(std::string_view name) {
  std::string out;
  log::AppendEscaped(out, name);
  return out;
}

std::size_t Utf8Chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A new password, checked for length; its hash.
Result<std::string> NewPasswordHash(PasswordHasher& passwords, const PasswordSource& source,
                                    const std::string& name) {
  Result<std::string> pw = source("用户 " + name + " 的新密码: ");
  if (!pw) return Fail(Error::Wrap("读取密码失败", pw.error()));
  if (Utf8Chars(*pw) < kMinPasswordChars) {
    return Fail("密码至少需要 " + std::to_string(kMinPasswordChars) + " 个字符");
  }
  return passwords.Hash(*pw);
}

Status Missing(const std::string& name) { return Fail("用户 " + name + " 不存在"); }

Status ListUsers(Store& store, std::ostream& out) {
  Result<std::vector<UserRow>> users = store.ListUsers();
  if (!users) return std::unexpected(users.error());
  for (const UserRow& u : *users) {
    out << Shown(u.name) << "\t" << (u.disabled ? "停用" : "启用") << "\t" << TimeText(u.createdAt)
        << "\n";
  }
  return {};
}

}  // namespace

Status UserCommand(Store& store, PasswordHasher& passwords, const PasswordSource& password,
                   const std::vector<std::string>& args, std::ostream& out) {
  const std::string usage =
      "用法: server user add|passwd|disable|enable|delete [-data DIR] NAME,或 server user list "
      "[-data DIR]";
  if (args.empty()) return Fail(usage);
  const std::string& verb = args[0];
  if (verb == "list" && args.size() == 1) return ListUsers(store, out);
  if (args.size() != 2 || args[1].empty()) return Fail(usage);
  const std::string& name = args[1];

  if (verb == "add") {
    if (name.size() > 64) return Fail("用户名过长(最多 64 字节)");
    Result<std::string> hash = NewPasswordHash(passwords, password, name);
    if (!hash) return std::unexpected(hash.error());
    Result<std::int64_t> id = store.AddUser(name, *hash, NowMillis());
    if (!id) {
      if (id.error().Is(ErrorKind::Conflict)) return Fail("用户 " + name + " 已存在");
      return std::unexpected(id.error());
    }
    out << "用户 " << name << " 已创建\n";
    return {};
  }
  if (verb == "passwd") {
    Result<std::optional<UserRow>> user = store.FindUser(name);
    if (!user) return std::unexpected(user.error());
    if (!*user) return Missing(name);
    Result<std::string> hash = NewPasswordHash(passwords, password, name);
    if (!hash) return std::unexpected(hash.error());
    Result<bool> set = store.SetPassword((*user)->id, *hash);
    if (!set) return std::unexpected(set.error());
    if (!*set) return Missing(name);
    out << "用户 " << name << " 的密码已更改,其所有登录已失效\n";
    return {};
  }
  if (verb == "disable" || verb == "enable") {
    Result<bool> set = store.SetDisabled(name, verb == "disable");
    if (!set) return std::unexpected(set.error());
    if (!*set) return Missing(name);
    out << "用户 " << name << (verb == "disable" ? " 已停用,其所有登录已失效\n" : " 已启用\n");
    return {};
  }
  if (verb == "delete") {
    Result<bool> gone = store.DeleteUser(name);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return Missing(name);
    out << "用户 " << name << " 及其机器已删除\n";
    return {};
  }
  return Fail(usage);
}

Status ListSessions(Store& store, bool activeOnly, std::ostream& out) {
  Result<std::vector<SessionRow>> sessions = store.ListSessions(activeOnly);
  if (!sessions) return std::unexpected(sessions.error());
  out << "id\tuser\tmachine\tclient\tstarted\tended\n";
  for (const SessionRow& s : *sessions) {
    out << s.id << "\t" << Shown(s.userName) << "\t" << Shown(s.machineName) << " (" << s.machineId
        << ")\t" << s.clientAddr << "\t" << TimeText(s.startedAt) << "\t"
        << (s.endedAt ? TimeText(*s.endedAt) : std::string("-")) << "\n";
  }
  return {};
}

}  // namespace corvane::server
