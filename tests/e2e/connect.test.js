// A remote desktop connection from the page: every stage's toast from the
// ticket to "ended", through the fake frp client (as visitor, carrying the
// tunnel to a stand-in RDP server) and the fake remote desktop client; and a
// flow that fails; a machine in session, and a port another program holds.

import assert from "node:assert/strict";
import { mkdir, readdir, readFile } from "node:fs/promises";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
  addMachine,
  apiLogin,
  buildDir,
  cleanupAll,
  deleteMachine,
  eventually,
  freshDir,
  heartbeat,
  openBrowser,
  openPage,
  programLinks,
  programs,
  requirePrograms,
  signIn,
  sleep,
  startConsole,
  startServer,
} from "./lib/harness.js";

after(cleanupAll);

// An RDP server as far as the console's probe can tell: every request gets an
// X.224 Connection Confirm in a TPKT of version 3. `reached` counts the
// connections that sent it something.
async function startRdpStandIn(port = 0) {
  const confirm = Buffer.from([0x03, 0x00, 0x00, 0x13, 0x0e, 0xd0, 0x00, 0x00, 0x12, 0x34, 0x00, 0x02, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00]);
  const server = createServer((sock) => {
    sock.on("error", () => {});
    sock.once("data", () => {
      server.reached += 1;
      sock.write(confirm);
    });
  });
  server.reached = 0;
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  return server;
}

// The console in browser mode with the stand-in frpc and remote desktop
// client on its PATH, the visitor carrying to the stand-in RDP server `rdp`.
async function consoleWithStandIns(rdp, env) {
  const bin = await programLinks({ frpc: programs.fakeFrpc, xfreerdp: programs.fakeRdpClient });
  return startConsole({ pathDirs: [bin], env: { FAKE_FRPC_VISITOR_TARGET: `127.0.0.1:${rdp.address().port}`, ...env } });
}

describe("connecting from the page", () => {
  let server;
  let consoleChild;
  let driver;
  let token;
  let logs;
  let rdp;

  before(async () => {
    requirePrograms("fakeFrpc", "fakeRdpClient");
    rdp = await startRdpStandIn();
    const logDir = await freshDir("logs");
    logs = { frpc: join(logDir, "frpc.log"), rdp: join(logDir, "rdp.log") };
    server = await startServer();
    consoleChild = await consoleWithStandIns(rdp, { FAKE_FRPC_LOG: logs.frpc, FAKE_RDP_LOG: logs.rdp, FAKE_RDP_EXIT_MS: "1500" });
    const context = await openBrowser();
    driver = await openPage(context, consoleChild);
    await signIn(driver, server.url);
    token = await apiLogin(server.url);
  });

  after(() => rdp && rdp.close());

  async function targetRow(name) {
    const m = await addMachine(server.url, token, { name, osInfo: "Windows 11 Pro" });
    await heartbeat(server.url, m.machineKey, { rdpAvailable: true });
    await driver.page.click("#btn-refresh");
    await driver.page.waitForSelector(`tr[data-id="${m.id}"] .act-connect:not([disabled])`);
    return m.id;
  }

  test("every stage shows its toast, through the end of the session", async () => {
    const id = await targetRow("目标机");
    await driver.page.click(`tr[data-id="${id}"] .act-connect`);
    assert.equal(await driver.waitForToast("目标机 会话已回收", 30000), "toast ok");
    assert.deepEqual(driver.callsTo("ConnectService.Connect").map((c) => c.args), [[id, "目标机"]]);

    const stages = [
      { text: "连接 目标机:申请一次性票据…", className: "toast" },
      { text: "连接 目标机:兑换连接凭据…", className: "toast" },
      { text: "连接 目标机:启动 stcp 加密隧道…", className: "toast" },
      { text: "已连接 目标机:FreeRDP 已拉起,退出后自动回收", className: "toast ok" },
      { text: "目标机 会话已回收", className: "toast ok" },
    ];
    const seen = await driver.toasts();
    // The call's own toast comes when Connect returns, which may be after the
    // first stage's; the stages keep their order.
    assert.deepEqual(seen.filter((t) => t.text !== "正在连接 目标机…"), stages);
    assert.deepEqual(seen.filter((t) => t.text === "正在连接 目标机…"), [{ text: "正在连接 目标机…", className: "toast" }]);

    // The remote desktop client was pointed at the tunnel's loopback port,
    // its window titled with the machine's name, and the session's folder is
    // gone.
    const rdpLog = await readFile(logs.rdp, "utf8");
    assert.match(rdpLog, /\t\/v:127\.0\.0\.1:\d+\t\/title:目标机\n$/);
    const left = (await readdir(consoleChild.dirs.tmp)).filter((n) => n.startsWith("rdp-visitor-"));
    assert.deepEqual(left, []);
    assert.match(await readFile(logs.frpc, "utf8"), /\t-c\t.*visitor\.toml\n/);
  });

  test("right after a key rotation the row waits for the agent's next heartbeat, and a connect says so", async () => {
    const m = await addMachine(server.url, token, { name: "轮换机", osInfo: "Windows 11 Pro" });
    await heartbeat(server.url, m.machineKey, { rdpAvailable: true });
    const row = `tr[data-id="${m.id}"]`;
    await driver.page.click("#btn-refresh");
    await driver.page.waitForSelector(`${row} .act-connect:not([disabled])`);

    driver.answerDialogs(true);
    await driver.page.click(`${row} .act-rotate`);
    await driver.page.waitForSelector(`${row} .badge.waiting`);
    assert.equal(await driver.text(`${row} .badge.waiting`), "等待 Agent 更新密钥");
    const connects = driver.callsTo("ConnectService.Connect").length;
    await driver.page.click(`${row} .act-connect`);
    const waiting = "轮换机 密钥刚轮换,目标机的 Agent 要到下一次心跳才换上新密钥,请稍后再连接";
    assert.equal(await driver.waitForToast(waiting), "toast error");
    assert.equal(driver.callsTo("ConnectService.Connect").length, connects, "nothing asked of the server");

    // The agent's next heartbeat fetches the new key.
    await sleep(1100);
    await heartbeat(server.url, m.machineKey, { rdpAvailable: true });
    await driver.page.click("#btn-refresh");
    await driver.page.waitForSelector(`${row} .act-connect:not(.waiting):not([disabled])`);
    assert.equal(await driver.page.locator(`${row} .badge.waiting`).count(), 0);
  });

  test("a failing flow shows its reason as an error toast", async () => {
    const id = await targetRow("gone");
    // Deleted on the server while the page still lists it: no ticket.
    await deleteMachine(server.url, token, id);
    await driver.page.click(`tr[data-id="${id}"] .act-connect`);
    await eventually(async () => (await driver.toasts()).some((t) => t.text.startsWith("gone 连接失败:出票失败: api 404: ")), {
      what: "error toast",
    });
    const t = (await driver.toasts()).find((x) => x.text.startsWith("gone 连接失败:"));
    assert.equal(t.className, "toast error");
    assert.ok((await driver.toasts()).some((x) => x.text === "连接 gone:申请一次性票据…"));
  });
});

// The processes whose command line mentions the text (the visitors of a
// console's temporary folder).
async function processesMentioning(text) {
  const found = [];
  for (const pid of await readdir("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmdline = await readFile(`/proc/${pid}/cmdline`, "utf8");
      if (cmdline.includes(text)) found.push(Number(pid));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

describe("a console killed during a session", () => {
  test("leaves no visitor running, and its next start deletes the session's folder", async () => {
    requirePrograms("fakeFrpc", "fakeRdpClient");
    const rdp = await startRdpStandIn();
    try {
      const bin = await programLinks({ frpc: programs.fakeFrpc, xfreerdp: programs.fakeRdpClient });
      const server = await startServer();
      const env = {
        FAKE_FRPC_VISITOR_TARGET: `127.0.0.1:${rdp.address().port}`,
        FAKE_RDP_EXIT_MS: "15000", // the session is still up at the kill
      };
      const first = await startConsole({ pathDirs: [bin], env });
      const driver = await openPage(await openBrowser(), first);
      await signIn(driver, server.url);
      const token = await apiLogin(server.url);
      const m = await addMachine(server.url, token, { name: "killed", osInfo: "Windows 11 Pro" });
      await heartbeat(server.url, m.machineKey, { rdpAvailable: true });
      await driver.page.click("#btn-refresh");
      await driver.page.waitForSelector(`tr[data-id="${m.id}"] .act-connect:not([disabled])`);
      await driver.page.click(`tr[data-id="${m.id}"] .act-connect`);
      assert.equal(await driver.waitForToast("已连接 killed:FreeRDP 已拉起,退出后自动回收", 30000), "toast ok");
      const sessions = (await readdir(first.dirs.tmp)).filter((n) => n.startsWith("rdp-visitor-"));
      assert.equal(sessions.length, 1);
      const visitors = await processesMentioning(join(first.dirs.tmp, sessions[0]));
      assert.equal(visitors.length, 1, "one visitor runs the session's tunnel");

      await first.stop("SIGKILL");
      const killedAt = Date.now();
      await eventually(async () => (await processesMentioning(join(first.dirs.tmp, sessions[0]))).length === 0, {
        what: "the visitor's end",
        timeoutMs: 2000,
      });
      assert.ok(Date.now() - killedAt <= 2000);
      // The killed console could not delete its folder, which holds the
      // tunnel's secret; the next start does.
      assert.ok((await readdir(first.dirs.tmp)).includes(sessions[0]));

      const started = Date.now();
      await startConsole({ pathDirs: [bin], env, reuse: first.dirs });
      await eventually(async () => !(await readdir(first.dirs.tmp)).includes(sessions[0]), {
        what: "the stale session folder's removal",
        timeoutMs: 5000,
      });
      assert.ok(Date.now() - started <= 5000);
    } finally {
      rdp.close();
    }
  });
});

// A free loopback port, for the server to hand out as every session's.
async function freePort() {
  const probe = createServer();
  await new Promise((r) => probe.listen(0, "127.0.0.1", r));
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return port;
}

describe("a machine's one session", () => {
  let server;
  let driver;
  let token;
  let rdp;
  let port;

  before(async () => {
    requirePrograms("fakeFrpc", "fakeRdpClient");
    rdp = await startRdpStandIn();
    port = await freePort();
    server = await startServer({ visitorPorts: `${port}-${port}` });
    const consoleChild = await consoleWithStandIns(rdp, { FAKE_RDP_EXIT_MS: "120000" });
    driver = await openPage(await openBrowser(), consoleChild);
    await signIn(driver, server.url);
    token = await apiLogin(server.url);
  });

  after(async () => {
    rdp && rdp.close();
    if (server) await server.stop();
  });

  async function targetRow(name) {
    const m = await addMachine(server.url, token, { name, osInfo: "Windows 11 Pro" });
    await heartbeat(server.url, m.machineKey, { rdpAvailable: true });
    await driver.page.click("#btn-refresh");
    await driver.page.waitForSelector(`tr[data-id="${m.id}"] .act-connect:not([disabled])`);
    return m.id;
  }

  test("a local port another program holds fails the connect with what to do, unprobed", async () => {
    const squatter = await startRdpStandIn(port);
    try {
      const id = await targetRow("占用");
      await driver.page.click(`tr[data-id="${id}"] .act-connect`);
      const text =
        `占用 连接失败:本地端口 ${port} 已被其他程序占用,隧道无法建立。` +
        `请关闭占用该端口的程序(例如仍在运行的另一个隧道)后重试(127.0.0.1:${port} 上已有其他程序在监听)`;
      assert.equal(await driver.waitForToast(text), "toast error");
      await driver.page.waitForSelector(`tr[data-id="${id}"] .act-connect:not([disabled])`);
      assert.equal(squatter.reached, 0, "nothing was sent to the program that holds the port");
    } finally {
      await new Promise((r) => squatter.close(r));
    }
  });

  test("in session: the row says so, a second connect is refused, and ending it reclaims it", async () => {
    const id = await targetRow("会话机");
    const row = `tr[data-id="${id}"]`;
    await driver.page.click(`${row} .act-connect`);
    assert.equal(await driver.waitForToast("已连接 会话机:FreeRDP 已拉起,退出后自动回收", 30000), "toast ok");
    await driver.page.waitForSelector(`${row} .act-end-session`);
    assert.equal(await driver.text(`${row} .badge.session`), "会话中");
    assert.equal(await driver.page.locator(`${row} .act-connect`).count(), 0);
    // For people to compare the next change of the page with.
    await mkdir(join(buildDir, "e2e-screenshots"), { recursive: true });
    await driver.page.screenshot({ path: join(buildDir, "e2e-screenshots", "connect-in-session.png") });

    // A second connect, as another window of the page would send it.
    const refused = await driver.page.evaluate(async (machineId) => {
      const bridge = await import("/bridge.js");
      try {
        await bridge.call("ConnectService.Connect", machineId, "会话机");
        return "accepted";
      } catch (e) {
        return e.message;
      }
    }, id);
    assert.equal(refused, "该机器已在会话中:请使用已打开的远程桌面窗口,或先结束会话再连接");

    await driver.page.click(`${row} .act-end-session`);
    assert.equal(await driver.waitForToast("会话机 会话已回收"), "toast ok");
    await driver.page.waitForSelector(`${row} .act-connect:not([disabled])`);
    assert.equal(await driver.page.locator(`${row} .badge.session`).count(), 0);
  });
});
