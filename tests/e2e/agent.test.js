// The local agent panel against the real agent: no agent, an unbound agent,
// binding and unbinding through it, and the local machine's row.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  cleanupAll,
  eventually,
  listMachines,
  apiLogin,
  openBrowser,
  openPage,
  signIn,
  startAgent,
  startConsole,
  startServer,
} from "./lib/harness.js";

after(cleanupAll);

async function panel(driver) {
  return driver.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      chip: el("agent-chip").textContent,
      chipClass: el("agent-chip").className,
      info: el("agent-info").textContent,
      infoMuted: el("agent-info").classList.contains("muted"),
      bindShown: !el("btn-bind").classList.contains("hidden"),
      unbindShown: !el("btn-unbind").classList.contains("hidden"),
    };
  });
}

// The agent's own record, as the page gets it.
async function agentStatus(driver) {
  return driver.page.evaluate(async () => (await import("/bridge.js")).call("AgentService.Status"));
}

async function refreshUntil(driver, pred, what) {
  return eventually(
    async () => {
      await driver.page.click("#btn-refresh");
      await driver.page.waitForTimeout(300);
      const p = await panel(driver);
      return pred(p) ? p : null;
    },
    { timeoutMs: 30000, everyMs: 700, what },
  );
}

describe("local agent panel", () => {
  let server;
  let consoleChild;
  let driver;
  let agent;

  before(async () => {
    server = await startServer();
    consoleChild = await startConsole();
    const context = await openBrowser();
    driver = await openPage(context, consoleChild);
    await signIn(driver, server.url);
  });

  test("without a reachable agent the panel says so and offers no buttons", async () => {
    // No agent runs and none lies beside this console to be started.
    const p = await eventually(async () => {
      const x = await panel(driver);
      return x.chip !== "检测中…" ? x : null;
    });
    assert.deepEqual(p, {
      chip: "Agent 未运行",
      chipClass: "chip off",
      info: "本机未检测到 Agent(被控端);连接其他机器不受影响。",
      infoMuted: true,
      bindShown: false,
      unbindShown: false,
    });
  });

  test("an unbound agent shows its state and offers binding", async () => {
    agent = await startAgent(consoleChild, server.url);
    const p = await refreshUntil(driver, (x) => x.chip === "本机未受控", "unbound agent");
    const st = await agentStatus(driver);
    assert.equal(st.bound, false);
    const rdp = st.rdpAvailable ? "RDP 服务端可用" : `RDP 不可用(${st.rdpDetail || "未知原因"})`;
    assert.deepEqual(p, {
      chip: "本机未受控",
      chipClass: "chip off",
      info: `未绑定本机 · frpc 未运行 · ${rdp}`,
      infoMuted: true,
      bindShown: true,
      unbindShown: false,
    });
  });

  test("binding goes through the agent; the local row is marked and cannot be connected to", async () => {
    const { page } = driver;
    const st0 = await agentStatus(driver);
    await page.fill("#bind-name", "  e2e 本机  ");
    if (!st0.rdpAvailable) {
      // Without a usable RDP server the user is asked first; declining stops.
      driver.answerDialogs(false);
      await page.click("#btn-bind");
      await eventually(async () => driver.dialogs.length === 1);
      assert.deepEqual(driver.dialogs[0], {
        type: "confirm",
        message: "本机 RDP 服务端不可用,绑定后其他机器将无法连入本机(仍可作为控制端)。仍要绑定?",
        defaultValue: "",
      });
      assert.equal(driver.callsTo("AgentService.Bind").length, 0);
      driver.answerDialogs(true);
    }
    await page.click("#btn-bind");
    assert.equal(await driver.waitForToast("本机绑定成功,已开始心跳"), "toast ok");
    assert.deepEqual(driver.callsTo("AgentService.Bind").map((c) => c.args), [["e2e 本机"]]);

    const p = await refreshUntil(driver, (x) => x.chipClass === "chip on", "bound agent with frpc");
    const st = await agentStatus(driver);
    assert.equal(st.bound, true);
    const rdp = st.rdpAvailable ? "RDP 服务端可用" : `RDP 不可用(${st.rdpDetail || "未知原因"})`;
    assert.deepEqual(p, {
      chip: "本机已受控",
      chipClass: "chip on",
      info: `已绑定:e2e 本机 · frpc 运行中 · ${rdp}` + (st.lastError ? ` · ⚠ ${st.lastError}` : ""),
      infoMuted: !st.rdpAvailable,
      bindShown: false,
      unbindShown: true,
    });

    // The server knows the machine under that name; its row carries the
    // local badge and a disabled connect button.
    const token = await apiLogin(server.url);
    const onServer = (await listMachines(server.url, token)).find((m) => m.id === st.machineId);
    assert.equal(onServer.name, "e2e 本机");
    const row = await eventually(async () => {
      const r = await page.$(`tr[data-id="${st.machineId}"]`);
      if (!r) return null;
      const badges = await r.$$eval(".badge", (bs) => bs.map((b) => b.textContent));
      return badges.includes("本机") ? { r, badges } : null;
    }, { what: "local row" });
    const rdpBadge = onServer.rdpAvailable === false ? ["RDP ✗"] : [];
    assert.deepEqual(row.badges, ["本机", ...rdpBadge, "● 在线"]);
    assert.deepEqual(
      await row.r.$eval(".act-connect", (b) => [b.disabled, b.title]),
      [true, "本机:无需连接自己"],
    );
    assert.equal(await row.r.$eval(".badge.local", (b) => b.className), "badge local");
  });

  test("unbinding asks first, then the agent forgets the binding; the server record stays", async () => {
    const { page } = driver;
    const st = await agentStatus(driver);
    driver.dialogs.length = 0;
    driver.answerDialogs(false);
    await page.click("#btn-unbind");
    await eventually(async () => driver.dialogs.length === 1);
    assert.equal(driver.callsTo("AgentService.Unbind").length, 0);
    driver.answerDialogs(true);
    await page.click("#btn-unbind");
    await eventually(async () => (await panel(driver)).chip === "本机未受控", { what: "unbound" });
    assert.deepEqual(driver.dialogs.map((d) => [d.type, d.message]), [
      ["confirm", "解绑本机?服务端记录需在机器列表中另行删除。"],
      ["confirm", "解绑本机?服务端记录需在机器列表中另行删除。"],
    ]);
    const p = await panel(driver);
    assert.equal(p.bindShown, true);
    assert.equal(p.unbindShown, false);
    assert.ok(p.info.startsWith("未绑定本机 · "), p.info);
    // The row stays, now without the local badge.
    const badges = await eventually(async () => {
      const b = await page.$$eval(`tr[data-id="${st.machineId}"] .badge`, (bs) => bs.map((x) => x.textContent));
      return b.length > 0 && !b.includes("本机") ? b : null;
    }, { what: "row without local badge" });
    assert.ok(!badges.includes("本机"));
    // Still online on the server for a while, but nobody serves that record's
    // tunnel any more: it cannot be connected to.
    assert.deepEqual(
      await page.$eval(`tr[data-id="${st.machineId}"] .act-connect`, (b) => [b.disabled, b.title]),
      [true, "本机解绑前的记录,已无人应答,无法连接"],
    );
  });

  test("a bind that cannot reach the agent toasts why", async () => {
    const { page } = driver;
    await agent.stop();
    // The panel still offers binding until its next refresh.
    driver.answerDialogs(true, true);
    await page.click("#btn-bind");
    await eventually(async () => (await driver.toasts()).some((t) => t.text.startsWith("绑定失败:Agent 未运行: ")), {
      what: "bind failure toast",
    });
    const t = (await driver.toasts()).find((x) => x.text.startsWith("绑定失败:"));
    assert.equal(t.className, "toast error");
  });
});
