// The console's page: sign-in, the machine list with its actions, the local
// agent panel, the password dialog and connection progress. Everything comes
// from the back end through the page bridge that the shell serves as
// ./bridge.js; the page keeps only a few variables of its own.

import { call as bridgeCall, on as bridgeOn } from "./bridge.js";

const MACHINES_EVERY_MS = 5000;
const AGENT_EVERY_MS = 15000;
const TOAST_ERROR_MS = 6000;
const TOAST_MS = 3200;
// The longest machine name the management server keeps, in UTF-8 bytes, as
// the server counts it.
const NAME_MAX_BYTES = 128;

// Id of the machine this computer's agent is bound to; 0 when unbound or
// unreachable. Set only by refreshAgent.
let localMachineId = 0;
// Whether the local agent last reported a usable RDP server. Set only by a
// successful refreshAgent.
let lastRdpAvailable = true;
// Ids this computer's agent was bound as earlier in this page's life: such a
// record is this machine's old one, and nobody serves its tunnel any more.
const pastLocalIds = new Set();
// The agent's last status: undefined before its first answer, null while it
// cannot be reached.
let lastAgent;
// The last list the server gave (null before the first), when it came, and
// whether the server has failed since; a failed refresh keeps the list.
let lastList = null;
let lastListAt = null;
let listStale = false;
// The management server could not be reached at the last refresh.
let serverDown = false;
let machinesTimer = null;
let agentTimer = null;
let toastTimer = null;

const $ = (id) => document.getElementById(id);

// A back-end operation by name; fails with the back end's error text as the
// failure's message.
function call(name, ...args) {
  return bridgeCall(name, ...args);
}

function messageOf(e) {
  return e && e.message ? e.message : String(e);
}

export function fmtErr(e) {
  return messageOf(e).replace(/^Error:\s*/, "");
}

const ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// Every server-supplied text put into markup goes through this.
export function esc(v) {
  return (v === null || v === undefined ? "" : String(v)).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

const utf8 = new TextEncoder();

export function nameBytes(name) {
  return utf8.encode(name).length;
}

// Why the server would refuse this machine name, or "" when it would keep it.
export function nameProblem(name) {
  if (!name) return "名称不能为空";
  const bytes = nameBytes(name);
  if (bytes > NAME_MAX_BYTES) {
    return "名称过长:最多 " + NAME_MAX_BYTES + " 字节(一个汉字算 3 字节),现在是 " + bytes + " 字节";
  }
  return "";
}

export function fmtAgo(ts) {
  if (ts === null || ts === undefined || ts === "") return "-";
  const t = new Date(ts);
  if (Number.isNaN(t.getTime())) return String(ts);
  const s = (Date.now() - t.getTime()) / 1000;
  if (s < 90) return "刚刚";
  if (s < 3600) return Math.floor(s / 60) + " 分钟前";
  if (s < 86400) return Math.floor(s / 3600) + " 小时前";
  return t.toLocaleString();
}

export function toast(text, kind) {
  const el = $("toast");
  el.textContent = text;
  el.className = kind ? "toast " + kind : "toast";
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add("hidden"), kind === "error" ? TOAST_ERROR_MS : TOAST_MS);
}

function showError(el, text) {
  el.textContent = text;
  el.classList.remove("hidden");
}

// view: "login" or "main".
export function show(view) {
  $("view-login").classList.toggle("hidden", view !== "login");
  $("view-main").classList.toggle("hidden", view !== "main");
}

export function stopPolling() {
  clearInterval(machinesTimer);
  clearInterval(agentTimer);
  machinesTimer = null;
  agentTimer = null;
}

export function startPolling() {
  stopPolling();
  refreshMachines();
  refreshAgent();
  machinesTimer = setInterval(whileShown(refreshMachines), MACHINES_EVERY_MS);
  agentTimer = setInterval(whileShown(refreshAgent), AGENT_EVERY_MS);
}

// A hidden window (closed to the tray, minimised) asks nothing: the ticks
// pass by, and showing it again refreshes at once.
function whileShown(refresh) {
  return () => {
    if (!document.hidden) refresh();
  };
}

document.addEventListener("visibilitychange", () => {
  if (document.hidden || machinesTimer === null) return;
  refreshMachines();
  refreshAgent();
});

// ---- Local agent panel ----

// The server's record holds the current name: the agent keeps the one it was
// bound with, so after a rename only the list knows the new one.
function localName(st) {
  const listed = lastList && lastList.find((m) => m.id === st.machineId);
  return (listed && listed.name) || st.name || "machine-" + st.machineId;
}

function agentInfoText(st) {
  const parts = [];
  parts.push(st.bound ? "已绑定:" + localName(st) : "未绑定本机");
  parts.push(st.frpcRunning ? "frpc 运行中" : "frpc 未运行");
  parts.push(st.rdpAvailable ? "RDP 服务端可用" : "RDP 不可用(" + (st.rdpDetail || "未知原因") + ")");
  if (st.lastError) parts.push("⚠ " + st.lastError);
  return parts.join(" · ");
}

// The header's chip: green only while the agent is bound with its tunnel
// running and the management server answers; nobody can reach this machine
// through a server that is down.
function paintChip() {
  const chip = $("agent-chip");
  if (lastAgent === undefined) return;
  if (lastAgent === null) {
    chip.textContent = "Agent 未运行";
    chip.className = "chip off";
  } else {
    chip.textContent = lastAgent.bound ? "本机已受控" : "本机未受控";
    chip.className = lastAgent.bound && lastAgent.frpcRunning && !serverDown ? "chip on" : "chip off";
  }
  chip.title = serverDown ? "本机 Agent 状态:管理服务端连不上,其他机器暂时无法连入本机" : "本机 Agent 状态";
}

function paintAgent() {
  const info = $("agent-info");
  paintChip();
  if (lastAgent === undefined) return;
  const st = lastAgent;
  if (st === null) {
    info.textContent = "本机未检测到 Agent(被控端);连接其他机器不受影响。";
    info.classList.add("muted");
    $("btn-bind").classList.add("hidden");
    $("btn-unbind").classList.add("hidden");
    return;
  }
  info.textContent = agentInfoText(st);
  info.classList.toggle("muted", !(st.bound && st.rdpAvailable));
  $("btn-bind").classList.toggle("hidden", !!st.bound);
  $("btn-unbind").classList.toggle("hidden", !st.bound);
}

export async function refreshAgent() {
  let st;
  try {
    st = (await call("AgentService.Status")) || {};
  } catch (e) {
    // This machine stays what it was last known as: an agent that stopped
    // does not make its own row connectable.
    lastAgent = null;
    paintAgent();
    return;
  }
  const before = localMachineId;
  localMachineId = st.bound ? st.machineId : 0;
  if (before && before !== localMachineId) pastLocalIds.add(before);
  lastRdpAvailable = st.rdpAvailable === true;
  lastAgent = st;
  paintAgent();
  if (before !== localMachineId) renderList();
}

// The bind name's size as the server counts it, shown while it is typed.
function paintNameHint() {
  const hint = $("bind-name-hint");
  const name = $("bind-name").value.trim();
  const bytes = nameBytes(name);
  hint.classList.toggle("hidden", bytes === 0);
  hint.classList.toggle("error", bytes > NAME_MAX_BYTES);
  hint.classList.toggle("muted", bytes <= NAME_MAX_BYTES);
  hint.textContent = bytes + "/" + NAME_MAX_BYTES + " 字节";
  hint.title = bytes > NAME_MAX_BYTES ? nameProblem(name) : "名称按 UTF-8 字节计,一个汉字算 3 字节";
}

async function onBind() {
  const name = $("bind-name").value.trim();
  // Empty is fine here: the agent then uses the host name.
  const problem = name ? nameProblem(name) : "";
  if (problem) {
    toast("绑定失败:" + problem, "error");
    $("bind-name").focus();
    return;
  }
  if (
    !lastRdpAvailable &&
    !confirm("本机 RDP 服务端不可用,绑定后其他机器将无法连入本机(仍可作为控制端)。仍要绑定?")
  ) {
    return;
  }
  try {
    await call("AgentService.Bind", name);
  } catch (e) {
    toast("绑定失败:" + fmtErr(e), "error");
    return;
  }
  toast("本机绑定成功,已开始心跳", "ok");
  // The agent first, so the new row is marked as this machine when it shows.
  await refreshAgent();
  refreshMachines();
}

async function onUnbind() {
  if (!confirm("解绑本机?服务端记录需在机器列表中另行删除。")) return;
  try {
    await call("AgentService.Unbind");
  } catch (e) {
    toast("解绑失败:" + fmtErr(e), "error");
    return;
  }
  refreshAgent();
  refreshMachines();
}

// ---- Machine table ----

function messageRow(text) {
  return '<tr><td class="muted" colspan="6">' + esc(text) + "</td></tr>";
}

// What a machine's agent last said of its RDP server holds only while it
// beats: an offline or disabled machine shows none.
function rdpBadge(m, isLocal) {
  if (m.online !== true || m.status === "revoked") return "";
  if (m.rdpAvailable === false) {
    return ' <span class="badge revoked" title="该机器 RDP 服务端不可用(由其 Agent 心跳上报)">RDP ✗</span>';
  }
  if (m.rdpAvailable === true && !isLocal) {
    return ' <span class="badge on-dim" title="该机器 RDP 服务端可用">RDP ✓</span>';
  }
  return "";
}

function statusBadge(m) {
  if (m.status === "revoked") return '<span class="badge revoked">已停用</span>';
  if (m.online) return '<span class="badge online">● 在线</span>';
  return '<span class="badge offline">○ 离线</span>';
}

// Machines with a remote session of this console: "connecting" from the
// click until the tunnel stands, then "session" until it is reclaimed. The
// back end refuses a second session to a machine; the row shows why.
const sessions = new Map();

// Machines whose key this page rotated, with the last-seen stamp the server
// gave right after: until the agent's next heartbeat (a newer stamp) fetches
// the new key, its tunnel still runs on the old one and no connect gets
// through.
const rotated = new Map();

function waitingForAgent(m) {
  if (!rotated.has(m.id)) return false;
  if (m.lastSeenAt !== rotated.get(m.id)) rotated.delete(m.id);
  return rotated.has(m.id);
}

const WAITING_TEXT = "密钥刚轮换,目标机的 Agent 要到下一次心跳才换上新密钥,请稍后再连接";

function connectButton(m, isLocal) {
  const session = sessions.get(m.id);
  if (session === "session") {
    return (
      '<span class="badge session">会话中</span>' +
      '<button class="danger small act-end-session" title="关闭远程桌面窗口并回收隧道">结束会话</button>'
    );
  }
  if (session === "connecting") {
    return '<button class="primary small act-connect" disabled title="正在建立连接">连接中…</button>';
  }
  const rdpBlocked = m.rdpAvailable === false && !isLocal;
  const formerLocal = !isLocal && pastLocalIds.has(m.id);
  const enabled =
    m.status !== "revoked" && m.online === true && !isLocal && !rdpBlocked && !formerLocal && !listStale;
  let title = "";
  if (isLocal) title = "本机:无需连接自己";
  else if (formerLocal) title = "本机解绑前的记录,已无人应答,无法连接";
  else if (rdpBlocked) title = "目标机 RDP 服务端不可用,连接无法建立";
  const waiting = !isLocal && waitingForAgent(m);
  if (waiting && !title) title = WAITING_TEXT;
  return (
    (waiting ? '<span class="badge waiting" title="' + esc(WAITING_TEXT) + '">等待 Agent 更新密钥</span>' : "") +
    '<button class="primary small act-connect' + (waiting ? " waiting" : "") + '"' +
    (enabled ? "" : " disabled") +
    (title ? ' title="' + esc(title) + '"' : "") +
    ">连接</button>"
  );
}

// While the list is stale every action waits for the server to answer again.
function actionButton(classes, text, title) {
  return (
    '<button class="' + classes + '"' + (title ? ' title="' + esc(title) + '"' : "") + (listStale ? " disabled" : "") +
    ">" + esc(text) + "</button>"
  );
}

function machineRow(m) {
  const isLocal = m.id === localMachineId;
  const revoked = m.status === "revoked";
  const lastSeen = m.lastSeenAt === null || m.lastSeenAt === undefined ? "从未" : fmtAgo(m.lastSeenAt);
  const os = m.osInfo || "-";
  return (
    '<tr data-id="' + esc(m.id) + '" data-name="' + esc(m.name) + '">' +
    '<td class="cell-name"><div class="name-line"><span class="name" title="' + esc(m.name) + '">' + esc(m.name) + "</span>" +
    (isLocal ? ' <span class="badge local">本机</span>' : "") + rdpBadge(m, isLocal) + "</div></td>" +
    '<td class="muted cell-os" title="' + esc(os) + '">' + esc(os) + "</td>" +
    '<td class="cell-fit">' + statusBadge(m) + "</td>" +
    '<td class="muted cell-fit cell-version">' + esc(m.agentVersion || "-") + "</td>" +
    '<td class="muted cell-fit">' + esc(lastSeen) + "</td>" +
    '<td class="right cell-fit"><div class="actions">' +
    connectButton(m, isLocal) +
    actionButton("ghost small act-rename", "重命名") +
    actionButton("ghost small act-rotate", "轮换密钥", "轮换密钥并踢掉在用会话") +
    actionButton("ghost small act-toggle", revoked ? "启用" : "停用") +
    actionButton("danger small act-delete", "删除") +
    "</div></td></tr>"
  );
}

function renderList() {
  const body = $("machines-body");
  $("machines").classList.toggle("stale", listStale);
  if (lastList === null) {
    if (listStale) body.innerHTML = "";
    return;
  }
  if (lastList.length === 0) {
    body.innerHTML = messageRow("还没有机器——在目标机安装本客户端并点「允许控制本机」");
    return;
  }
  body.innerHTML = lastList.map(machineRow).join("");
}

// What a failed refresh means to the user. API errors ("api 503: …") are the
// server's own answers; anything else never reached it.
function listTrouble(message) {
  if (message.startsWith("控制台后端")) return { down: false, text: "控制台后台没有响应" };
  const answered = /^api \d{3}:/.test(message) && !/^api 50[234]:/.test(message);
  if (!answered && message !== "未登录") return { down: true, text: "连不上管理服务端" };
  return { down: false, text: "机器列表暂时无法刷新" };
}

// 24-hour local time, "14:03:09".
function clock(t) {
  return [t.getHours(), t.getMinutes(), t.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

// One banner over the kept list: what is wrong, that it is being retried,
// and how old the list is; the technical detail below it.
function showListTrouble(e) {
  const detail = fmtErr(e);
  const trouble = listTrouble(detail);
  serverDown = trouble.down;
  listStale = true;
  let text = trouble.text + ",每 " + MACHINES_EVERY_MS / 1000 + " 秒自动重试。";
  if (lastListAt) text += "下面是 " + clock(lastListAt) + " 时的列表,状态可能已经变化。";
  const banner = $("machines-error");
  banner.querySelector(".banner-text").textContent = text;
  banner.querySelector(".banner-detail").textContent = "详情:" + detail;
  banner.classList.remove("hidden");
  renderList();
  paintChip();
}

export async function refreshMachines() {
  let list;
  try {
    list = await call("MachinesService.List");
  } catch (e) {
    // An expired sign-in is the server's 401 ("api 401: …"); a 401 inside an
    // address ("127.0.0.1:34017") is not one.
    if (/\bapi 401\b/.test(messageOf(e))) {
      forgetList();
      $("machines-body").innerHTML = "";
      stopPolling();
      show("login");
      toast("登录已过期,请重新登录", "error");
      return;
    }
    showListTrouble(e);
    return;
  }
  lastList = list || [];
  lastListAt = new Date();
  listStale = false;
  serverDown = false;
  $("machines-error").classList.add("hidden");
  renderList();
  paintAgent();
}

// Another sign-in sees nothing of this one's list.
function forgetList() {
  lastList = null;
  lastListAt = null;
  listStale = false;
  serverDown = false;
  $("machines-error").classList.add("hidden");
  $("machines").classList.remove("stale");
}

async function onRowClick(ev) {
  const btn = ev.target.closest("button");
  if (!btn || btn.disabled) return;
  const row = btn.closest("tr");
  if (!row || row.dataset.id === undefined) return;
  const id = Number(row.dataset.id);
  const name = row.dataset.name || "machine-" + id;
  const cls = btn.classList;
  try {
    if (cls.contains("act-connect") && cls.contains("waiting")) {
      toast(name + " " + WAITING_TEXT, "error");
    } else if (cls.contains("act-connect")) {
      await connect(id, name);
    } else if (cls.contains("act-end-session")) {
      await call("ConnectService.EndSession", id);
      toast("正在结束 " + name + " 的会话…");
    } else if (cls.contains("act-rename")) {
      const answer = prompt("新名称:", name);
      if (answer === null) return;
      const newName = answer.trim();
      const problem = nameProblem(newName);
      if (problem) {
        toast("未重命名:" + problem, "error");
        return;
      }
      await call("MachinesService.Rename", id, newName);
      toast("已重命名为 " + newName, "ok");
      // The list carries the name the agent panel shows for this machine.
      refreshMachines();
    } else if (cls.contains("act-rotate")) {
      if (!confirm("轮换 " + name + " 的隧道密钥?在用会话将立即断开。")) return;
      await call("MachinesService.RotateKey", id);
      toast("密钥已轮换,目标机将在下一次心跳生效", "ok");
      await markRotated(id);
    } else if (cls.contains("act-toggle")) {
      const status = btn.textContent === "停用" ? "revoked" : "active";
      await call("MachinesService.SetStatus", id, status);
      refreshMachines();
    } else if (cls.contains("act-delete")) {
      if (!confirm("删除机器 " + name + "?")) return;
      await call("MachinesService.Delete", id);
      refreshMachines();
    }
  } catch (e) {
    toast(fmtErr(e), "error");
  }
}

// ---- Sign-in, sign-out, password ----

let loginCountdown = null;

function hideLoginError() {
  clearInterval(loginCountdown);
  loginCountdown = null;
  $("login-error").classList.add("hidden");
}

// The failure's text as it came; when the server asks to wait ("api 429: …请
// 60 秒后再试"), its seconds count down in place until signing in may go on.
function showLoginError(text) {
  hideLoginError();
  const errLine = $("login-error");
  showError(errLine, text);
  const m = /^api 429:.*?(\d+)(?=\s*秒)/.exec(text);
  if (!m) return;
  const at = m.index + m[0].length - m[1].length;
  const before = text.slice(0, at);
  const after = text.slice(at + m[1].length);
  const end = Date.now() + Number(m[1]) * 1000;
  loginCountdown = setInterval(() => {
    const left = Math.ceil((end - Date.now()) / 1000);
    if (left > 0) {
      errLine.textContent = before + left + after;
      return;
    }
    clearInterval(loginCountdown);
    loginCountdown = null;
    errLine.textContent = "等待已结束,可以重新登录";
  }, 1000);
}

async function onLogin() {
  const server = $("server-url").value.trim().replace(/\/+$/, "");
  const user = $("login-user").value.trim();
  const pass = $("login-pass").value;
  hideLoginError();
  if (!server || !user || !pass) {
    showLoginError("请填写服务端地址、用户名与密码");
    return;
  }
  const btn = $("btn-login");
  btn.disabled = true;
  try {
    await call("LoginService.SetServer", server);
    // Plain http to another machine: the password and the tokens would cross
    // the network in the clear. Asked once per address.
    if (await call("LoginService.InsecureUnconfirmed")) {
      const warning =
        "服务端 " + server + " 使用明文 http,登录密码和令牌将不加密地在网络上传输,可能被他人截获。" +
        "\n建议改用 https。仍要以明文 http 连接此地址?";
      if (!confirm(warning)) return;
      await call("LoginService.ConfirmInsecure");
    }
    await call("LoginService.Login", user, pass);
    $("whoami").textContent = user;
    forgetList();
    show("main");
    startPolling();
  } catch (e) {
    showLoginError(messageOf(e));
  } finally {
    btn.disabled = false;
  }
}

async function onLogout() {
  stopPolling();
  try {
    await call("LoginService.Logout");
  } catch (e) {
    toast(fmtErr(e), "error");
  }
  $("login-pass").value = "";
  forgetList();
  show("login");
}

export function openPassModal() {
  for (const id of ["pass-old", "pass-new", "pass-new2"]) $(id).value = "";
  $("pass-error").classList.add("hidden");
  $("modal-pass").classList.remove("hidden");
  $("pass-old").focus();
}

export function closePassModal() {
  $("modal-pass").classList.add("hidden");
}

// The first failing check's text, or "" when all pass. Passwords are not
// trimmed; length counts UTF-16 code units.
function passProblem(oldPass, newPass, newPass2) {
  if (!oldPass || !newPass || !newPass2) return "请填写全部三项";
  if (newPass.length < 8) return "新密码至少 8 位";
  if (newPass !== newPass2) return "两次输入的新密码不一致";
  return "";
}

async function onPassOk() {
  const errLine = $("pass-error");
  errLine.classList.add("hidden");
  const oldPass = $("pass-old").value;
  const newPass = $("pass-new").value;
  const problem = passProblem(oldPass, newPass, $("pass-new2").value);
  if (problem) {
    showError(errLine, problem);
    return;
  }
  const btn = $("btn-pass-ok");
  btn.disabled = true;
  try {
    await call("LoginService.ChangePassword", oldPass, newPass);
    closePassModal();
    toast("密码已修改,下次登录请使用新密码", "ok");
  } catch (e) {
    showError(errLine, fmtErr(e));
  } finally {
    btn.disabled = false;
  }
}

// ---- Connection progress ----

// Remembers the machine's last-seen stamp as the server gives it after the
// rotation; a later heartbeat changes it. Without an answer nothing is
// remembered: the list's own refresh tells what is wrong.
async function markRotated(id) {
  let list;
  try {
    list = await call("MachinesService.List");
  } catch {
    return;
  }
  const m = (list || []).find((x) => x.id === id);
  rotated.set(id, m ? m.lastSeenAt : null);
  refreshMachines();
}

// The row shows the connect under way from the click; a progress event may
// come before the call returns, even the flow's last one.
async function connect(id, name) {
  sessions.set(id, "connecting");
  refreshMachines();
  try {
    await call("ConnectService.Connect", id, name);
  } catch (e) {
    sessions.delete(id);
    refreshMachines();
    throw e;
  }
  if (sessions.has(id)) toast("正在连接 " + name + "…");
}

function onProgress(ev) {
  const p = ev && typeof ev === "object" && ev.data !== undefined ? ev.data : ev;
  if (!p || typeof p !== "object" || !p.stage) return;
  const name = p.name || "machine-" + p.machineId;
  switch (p.stage) {
    case "ticket":
    case "redeem":
    case "visitor":
      toast("连接 " + name + ":" + p.detail);
      break;
    case "connected":
      // The client the back end started: mstsc on Windows, FreeRDP on Linux.
      sessions.set(p.machineId, "session");
      toast("已连接 " + name + ":" + (p.client || "mstsc") + " 已拉起,退出后自动回收", "ok");
      refreshMachines();
      break;
    case "ended":
      sessions.delete(p.machineId);
      toast(name + " 会话已回收", "ok");
      refreshMachines();
      break;
    case "error":
      sessions.delete(p.machineId);
      toast(name + " 连接失败:" + p.detail, "error");
      refreshMachines();
      break;
    default:
      break;
  }
}

// ---- Start-up ----

function wire() {
  $("btn-login").addEventListener("click", onLogin);
  // Enter in any field of the sign-in card signs in, but not while an input
  // method is still composing.
  for (const id of ["server-url", "login-user", "login-pass"]) {
    $(id).addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" && !ev.isComposing) $("btn-login").click();
    });
  }
  $("bind-name").addEventListener("input", paintNameHint);
  $("btn-logout").addEventListener("click", onLogout);
  $("btn-bind").addEventListener("click", onBind);
  $("btn-unbind").addEventListener("click", onUnbind);
  $("btn-refresh").addEventListener("click", () => {
    refreshMachines();
    refreshAgent();
  });
  $("machines-body").addEventListener("click", onRowClick);
  $("whoami").addEventListener("click", openPassModal);
  $("btn-pass-cancel").addEventListener("click", closePassModal);
  $("btn-pass-ok").addEventListener("click", onPassOk);
  $("modal-pass").addEventListener("click", (ev) => {
    if (ev.target === ev.currentTarget) closePassModal();
  });
  $("pass-new2").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") $("btn-pass-ok").click();
  });
  bridgeOn("connect:progress", onProgress);
}

export async function init() {
  let s;
  try {
    s = await call("LoginService.Session");
  } catch (e) {
    show("login");
    showError($("login-error"), fmtErr(e));
    return;
  }
  if (s.server) $("server-url").value = s.server;
  if (s.loggedIn) {
    $("whoami").textContent = s.username;
    show("main");
    startPolling();
  } else {
    show("login");
  }
}

wire();
init();
