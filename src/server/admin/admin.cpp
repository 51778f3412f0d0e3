/*
 * Runs the administrator's commands against the store and prints tab-separated listings or
 * one-line confirmations. Each command checks its words first, then calls the store, and tells a
 * store error apart from an unknown user or machine. Account changes are audited in a second step
 * through Done, while machine changes hand their audit entry to the store along with the change.
 * The listings fetch all their rows before printing, so a failed query leaves no half table.
 */
#include "server/admin/admin.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <ostream>

#include "base/log.hpp"
#include "common/json/time.hpp"
#include "platform/files/ownership.hpp"
#include "platform/session/env.hpp"
#include "server/accounts/password.hpp"
#include "server/accounts/secret.hpp"

namespace corvane::server {
namespace {

// Milliseconds are cut to whole seconds, so 1700000000123 is shown as the time of 1700000000; a
// time that cannot be formatted is printed as the raw number.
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

// Counts the bytes that start a character: continuation bytes have the top bits 10, which the mask
// 0xC0 isolates. "密码" is 6 bytes but counts as 2.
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
  // Checked before hashing, so a password that is too short does not cost a slow hash.
  if (Utf8Chars(*pw) < kMinPasswordChars) {
    return Fail("密码至少需要 " + std::to_string(kMinPasswordChars) + " 个字符");
  }
  return passwords.Hash(*pw);
}

Status Missing(const std::string& name) { return Fail("用户 " + name + " 不存在"); }

Status MissingMachine(std::int64_t id) { return Fail("机器 " + std::to_string(id) + " 不存在"); }

// A machine's number as typed: a positive decimal that fits.
std::optional<std::int64_t> MachineNumber(const std::string& text) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be used up: "12x" stops early and is refused, as are "+5", "0", "-3" and a
  // number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

// Prints the confirmation of a change that succeeded, then records it.
Status Done(Store& store, const AuditEntry& entry, std::ostream& out,
            const std::string& confirmation) {
  // The change is already in the store here, so it is confirmed even if the audit write then
  // fails; the error returned in that case says that the work was done but not recorded.
  out << confirmation;
  Result<std::int64_t> recorded = store.AddAudit(entry);
  if (!recorded) return Fail(Error::Wrap("已完成,但未能写入审计记录", recorded.error()));
  return {};
}

Status ListUsers(Store& store, std::ostream& out) {
  Result<std::vector<UserRow>> users = store.ListUsers();
  if (!users) return std::unexpected(users.error());
  for (const UserRow& u : *users) {
    out << Shown(u.name) << "\t" << (u.disabled ? "停用" : "启用") << "\t" << TimeText(u.createdAt)
        << "\n";
  }
  return {};
}

void PrintMachine(const MachineRow& m, const std::string& owner, std::int64_t now,
                  std::ostream& out) {
  // Three states: "-" when the machine has no value for it, otherwise available or not.
  const char* rdp = !m.rdpAvailable ? "-" : *m.rdpAvailable ? "可用" : "不可用";
  out << m.id << "\t" << Shown(owner) << "\t" << Shown(m.name) << "\t"
      << (IsOnline(m, now) ? "在线" : "离线") << "\t"
      << (m.lastSeenAt ? TimeText(*m.lastSeenAt) : std::string("-")) << "\t"
      << Shown(m.agentVersion) << "\t" << rdp << "\t" << (m.status == "active" ? "启用" : "停用")
      << "\n";
}

}  // namespace

Operator ThisOperator() {
  Operator op;
  op.name = platform::UserName().value_or("uid " + platform::CurrentAccount());
  // An empty SUDO_USER counts as not set.
  if (std::optional<std::string> sudo = platform::GetEnv("SUDO_USER"); sudo && !sudo->empty()) {
    op.name += " (sudo: " + *sudo + ")";
  }
  // The system clock, not a steady one, because these times are stored and later shown as dates.
  op.now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return op;
}

Status UserCommand(Store& store, PasswordHasher& passwords, const PasswordSource& password,
                   const Operator& op, const std::vector<std::string>& args, std::ostream& out) {
  const std::string usage =
      "用法: server user add|passwd|disable|enable|delete [-data DIR] NAME,或 server user list "
      "[-data DIR]";
  if (args.empty()) return Fail(usage);
  const std::string& verb = args[0];
  // `list` with a further word does not match here; it passes the next check as a verb with a name
  // and ends at the usage error at the bottom.
  if (verb == "list" && args.size() == 1) return ListUsers(store, out);
  if (args.size() != 2 || args[1].empty()) return Fail(usage);
  const std::string& name = args[1];
  const std::string action = "user " + verb + " " + name;

  if (verb == "add") {
    // This limit is in bytes, unlike the password minimum: at three bytes per Chinese character,
    // 21 of them fit.
    if (name.size() > 64) return Fail("用户名过长(最多 64 字节)");
    Result<std::string> hash = NewPasswordHash(passwords, password, name);
    if (!hash) return std::unexpected(hash.error());
    // Read once, so the account's creation and its audit entry carry the same time.
    const std::int64_t now = op.now();
    Result<std::int64_t> id = store.AddUser(name, *hash, now);
    if (!id) {
      // A taken name shows up only as the store's conflict, after the password has been asked for
      // and hashed.
      if (id.error().Is(ErrorKind::Conflict)) return Fail("用户 " + name + " 已存在");
      return std::unexpected(id.error());
    }
    return Done(store, {op.name, action, now}, out, "用户 " + name + " 已创建\n");
  }
  if (verb == "passwd") {
    // Looked up before the prompt, so a mistyped name fails before a password is asked for; the
    // update also needs the id.
    Result<std::optional<UserRow>> user = store.FindUser(name);
    if (!user) return std::unexpected(user.error());
    if (!*user) return Missing(name);
    Result<std::string> hash = NewPasswordHash(passwords, password, name);
    if (!hash) return std::unexpected(hash.error());
    Result<bool> set = store.SetPassword((*user)->id, *hash);
    if (!set) return std::unexpected(set.error());
    // The account may have been deleted while the password was being typed.
    if (!*set) return Missing(name);
    return Done(store, {op.name, action, op.now()}, out,
                "用户 " + name + " 的密码已更改,其所有登录已失效\n");
  }
  if (verb == "disable" || verb == "enable") {
    Result<bool> set = store.SetDisabled(name, verb == "disable");
    if (!set) return std::unexpected(set.error());
    if (!*set) return Missing(name);
    return Done(store, {op.name, action, op.now()}, out,
                "用户 " + name + (verb == "disable" ? " 已停用,其所有登录已失效\n" : " 已启用\n"));
  }
  if (verb == "delete") {
    Result<bool> gone = store.DeleteUser(name);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return Missing(name);
    return Done(store, {op.name, action, op.now()}, out, "用户 " + name + " 及其机器已删除\n");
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

Status MachineCommand(Store& store, const Operator& op, const std::vector<std::string>& args,
                      std::ostream& out) {
  const std::string usage =
      "用法: server machine disable|enable|delete|rotate-key [-data DIR] [-db URI] NUMBER";
  if (args.size() != 2) return Fail(usage);
  const std::string& verb = args[0];
  // Checked up front because the code below treats whatever is not `delete` or `rotate-key` as a
  // switch, and whatever is not `disable` as enabling.
  if (verb != "disable" && verb != "enable" && verb != "delete" && verb != "rotate-key") {
    return Fail(usage);
  }
  const std::optional<std::int64_t> id = MachineNumber(args[1]);
  if (!id) return Fail("机器编号 " + Shown(args[1]) + " 无效(应为正整数)");
  // Built before the change because the store takes both together; this is why the command does
  // not end in Done.
  const AuditEntry audit{op.name, "machine " + verb + " " + std::to_string(*id), op.now()};
  const std::string machine = "机器 " + std::to_string(*id);

  if (verb == "delete") {
    Result<bool> gone = store.AdminDeleteMachine(*id, audit);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return MissingMachine(*id);
    out << machine << " 已删除\n";
    return {};
  }
  // Both calls answer alike: an error, nothing for an unknown number, or the machine's row, whose
  // configVersion is printed below. NewSecret runs only for `rotate-key`, and its result goes to
  // the store without being printed.
  Result<std::optional<MachineRow>> changed =
      verb == "rotate-key" ? store.AdminRotateSecret(*id, NewSecret(kStcpSecretBytes), audit)
                           : store.AdminSetMachineDisabled(*id, verb == "disable", audit);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return MissingMachine(*id);
  if (verb == "rotate-key") {
    out << machine << " 的密钥已更换(配置版本 " << (*changed)->configVersion
        << "),其代理在下次心跳时取得新配置\n";
  } else {
    out << machine << (verb == "disable" ? " 已停用,中继不再接受其连接\n" : " 已启用\n");
  }
  return {};
}

Status ListMachines(Store& store, const std::string& userName, std::int64_t now,
                    std::ostream& out) {
  // Both branches fill this one list, so the printing below does not care where the rows came
  // from.
  std::vector<OwnedMachine> machines;
  if (userName.empty()) {
    Result<std::vector<OwnedMachine>> all = store.ListAllMachines();
    if (!all) return std::unexpected(all.error());
    machines = std::move(*all);
  } else {
    Result<std::optional<UserRow>> user = store.FindUser(userName);
    if (!user) return std::unexpected(user.error());
    // An unknown name is an error, so it cannot be mistaken for an account without machines.
    if (!*user) return Missing(userName);
    Result<std::vector<MachineRow>> own = store.ListMachines((*user)->id);
    if (!own) return std::unexpected(own.error());
    // The store's rows for one account come without an owner, so the name asked for is added to
    // each.
    for (MachineRow& m : *own) machines.push_back({std::move(m), userName});
  }
  out << "id\towner\tname\tonline\tlast_seen\tagent\trdp\tstatus\n";
  // One `now` for all rows, so every machine's online state is judged at the same moment.
  for (const OwnedMachine& m : machines) PrintMachine(m.machine, m.owner, now, out);
  return {};
}

Status ListAudit(Store& store, std::ostream& out) {
  Result<std::vector<AuditRow>> rows = store.ListAudit();
  if (!rows) return std::unexpected(rows.error());
  out << "id\ttime\toperator\taction\n";
  // The action holds names as they were typed, so it is escaped here just as names are in the
  // other listings.
  for (const AuditRow& r : *rows) {
    out << r.id << "\t" << TimeText(r.entry.at) << "\t" << Shown(r.entry.actor) << "\t"
        << Shown(r.entry.action) << "\n";
  }
  return {};
}

}  // namespace corvane::server
