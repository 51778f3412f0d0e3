// The machine list as it stays true: kept and bannered while the management
// server is down, back when it returns; this machine's own row never
// connectable; names checked in bytes where they are typed; a name of the
// longest size the server keeps fitting a 720 px window. The pictures of the
// main states go to the screenshot folder.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  addMachine,
  apiLogin,
  cleanupAll,
  eventually,
  heartbeat,
  openBrowser,
  openPage,
  screenshot,
  signIn,
  startAgent,
  startConsole,
  startServer,
} from "./lib/harness.js";

after(cleanupAll);

// 42 three-byte characters and two letters: exactly the server's 128 bytes.
const LONG_NAME = "长".repeat(42) + "ab";
const TOO_LONG = "长".repeat(43);

async function rowState(page, id) {
  return page.$eval(`tr[data-id="${id}"]`, (tr) => ({
    badges: [...tr.querySelectorAll(".badge")].map((b) => b.textContent),
    buttons: [...tr.querySelectorAll("button")].map((b) => ({ text: b.textContent, disabled: b.disabled, title: b.title })),
  }));
}

async function chipClass(driver) {
  return driver.page.$eval("#agent-chip", (c) => c.className);
}

describe("a machine list that stays true", () => {
  let server;
  let consoleChild;
  let agent;
  let driver;
  let token;
  let localId;
  const ids = {};

  before(async () => {
    // A port with "401" in it: a failure naming the address is still no
    // expired sign-in.
    for (const port of [34017, 40117, 44017, 54017, 0]) {
      try {
        server = await startServer({ port });
        break;
      } catch {
        // taken: the next one
      }
    }
    consoleChild = await startConsole();
    agent = await startAgent(consoleChild, server.url);
    const context = await openBrowser();
    driver = await openPage(context, consoleChild);
    await signIn(driver, server.url);
    token = await apiLogin(server.url);
    for (const [key, name] of [
      ["alpha", "alpha"],
      ["long", LONG_NAME],
    ]) {
      const m = await addMachine(server.url, token, { name, osInfo: "Windows 11 Pro 23H2 (10.0.22631) x64", agentVersion: "0.6.0" });
      await heartbeat(server.url, m.machineKey, { rdpAvailable: true });
      ids[key] = m.id;
    }
  });

  test("the bind name is counted in bytes as typed; a name too long never reaches the agent", async () => {
    const { page } = driver;
    await eventually(async () => !(await driver.visible("#btn-bind")) === false, { what: "bind offered" });
    const hint = async () => page.$eval("#bind-name-hint", (h) => [h.textContent, h.classList.contains("error"), h.classList.contains("hidden")]);
    await page.fill("#bind-name", TOO_LONG);
    assert.deepEqual(await hint(), ["129/128 字节", true, false]);
    await page.click("#btn-bind");
    assert.equal(await driver.waitForToast("绑定失败:名称过长:最多 128 字节(一个汉字算 3 字节),现在是 129 字节"), "toast error");
    assert.equal(driver.callsTo("AgentService.Bind").length, 0);
    await page.fill("#bind-name", ` ${LONG_NAME} `);
    assert.deepEqual(await hint(), ["128/128 字节", false, false]);
    await page.fill("#bind-name", "");
    assert.deepEqual((await hint())[2], true, "no hint for an empty name");

    // Bound under a plain name; the row is marked as this machine at once.
    const st = await page.evaluate(async () => (await import("/bridge.js")).call("AgentService.Status"));
    await page.fill("#bind-name", "e2e 本机");
    if (!st.rdpAvailable) driver.answerDialogs(true);
    await page.click("#btn-bind");
    await driver.waitForToast("本机绑定成功,已开始心跳");
    localId = (await page.evaluate(async () => (await import("/bridge.js")).call("AgentService.Status"))).machineId;
    await eventually(async () => (await page.$(`tr[data-id="${localId}"]`)) !== null, { what: "own row" });
    const own = await rowState(page, localId);
    assert.ok(own.badges.includes("本机"), JSON.stringify(own));
    assert.deepEqual(own.buttons[0], { text: "连接", disabled: true, title: "本机:无需连接自己" });
    await eventually(
      async () => {
        await page.click("#btn-refresh");
        return (await chipClass(driver)) === "chip on";
      },
      { timeoutMs: 30000, everyMs: 700, what: "green chip" },
    );
    await screenshot(page, "list");
  });

  test("with the server stopped the list stays, greyed under one banner, and comes back with it", async () => {
    const { page } = driver;
    const before = await page.$$eval("#machines-body tr", (trs) => trs.map((tr) => tr.dataset.id));
    assert.equal(before.length, 3);
    const port = server.port;
    const data = server.data;
    await server.stop();
    await page.click("#btn-refresh");
    await page.waitForSelector("#machines-error:not(.hidden)", { timeout: 15000 });

    const banner = await page.$eval("#machines-error", (b) => ({
      text: b.querySelector(".banner-text").textContent,
      detail: b.querySelector(".banner-detail").textContent,
    }));
    assert.match(banner.text, /^连不上管理服务端,每 5 秒自动重试。下面是 \d{2}:\d{2}:\d{2} 时的列表,状态可能已经变化。$/);
    assert.match(banner.detail, /^详情:.*401/);
    assert.equal(await page.$$eval(".banner", (b) => b.filter((x) => !x.classList.contains("hidden")).length), 1);
    assert.deepEqual(await page.$$eval("#machines-body tr", (trs) => trs.map((tr) => tr.dataset.id)), before);
    assert.equal(await page.$eval("#machines", (t) => t.classList.contains("stale")), true);
    assert.equal(await page.$$eval("#machines-body button:not([disabled])", (bs) => bs.length), 0, "no action on a stale list");
    assert.equal(await chipClass(driver), "chip off", "the chip is not green while the server is down");
    assert.match(await page.$eval("#agent-chip", (c) => c.title), /管理服务端连不上/);
    await screenshot(page, "server-unreachable");

    // A later poll fails the same way: still one banner, the list unchanged.
    await page.waitForTimeout(5500);
    assert.equal(await driver.visible("#machines-error"), true);
    assert.deepEqual(await page.$$eval("#machines-body tr", (trs) => trs.map((tr) => tr.dataset.id)), before);

    server = await startServer({ port, data });
    await page.waitForSelector("#machines-error.hidden", { state: "attached", timeout: 15000 });
    assert.equal(await page.$eval("#machines", (t) => t.classList.contains("stale")), false);
    const alpha = await rowState(page, ids.alpha);
    assert.ok(alpha.buttons.slice(1).every((b) => !b.disabled), JSON.stringify(alpha));
    await eventually(async () => (await chipClass(driver)) === "chip on", { what: "green chip again" });
    assert.deepEqual(driver.pageErrors, []);
  });

  test("renaming is confirmed, an empty or too long name refused; this machine's panel follows at once", async () => {
    const { page } = driver;
    const cases = [
      ["   ", "未重命名:名称不能为空", "toast error"],
      [TOO_LONG, "未重命名:名称过长:最多 128 字节(一个汉字算 3 字节),现在是 129 字节", "toast error"],
      ["  本机 新名  ", "已重命名为 本机 新名", "toast ok"],
    ];
    for (const [answer, text, cls] of cases) {
      driver.answerDialogs(answer);
      await page.click(`tr[data-id="${localId}"] .act-rename`);
      assert.equal(await driver.waitForToast(text), cls, answer);
    }
    assert.deepEqual(driver.callsTo("MachinesService.Rename").map((c) => c.args), [[localId, "本机 新名"]]);
    // No agent refresh needed: the panel shows the server's name.
    await eventually(async () => (await driver.text("#agent-info")).startsWith("已绑定:本机 新名 · "), {
      timeoutMs: 3000,
      what: "panel with the new name",
    });
  });

  test("a 128-byte name keeps every action visible at 720 px, cut with an ellipsis and whole in its tooltip", async () => {
    const { page } = driver;
    await page.setViewportSize({ width: 720, height: 560 });
    await page.waitForTimeout(200);
    const layout = await page.$$eval("#machines-body tr", (trs) =>
      trs.map((tr) => {
        const name = tr.querySelector(".name");
        const cell = tr.children[0].getBoundingClientRect();
        return {
          id: Number(tr.dataset.id),
          title: name.title,
          cut: name.scrollWidth > name.clientWidth,
          nameWidth: name.clientWidth,
          badgesInCell: [...tr.querySelectorAll(".name-line .badge")].every((b) => b.getBoundingClientRect().right <= cell.right + 0.5),
          rowHeight: tr.getBoundingClientRect().height,
          buttons: [...tr.querySelectorAll("button")].map((b) => {
            const r = b.getBoundingClientRect();
            return { text: b.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
          }),
        };
      }),
    );
    await screenshot(page, "long-name-720px");
    const width = await page.evaluate(() => document.documentElement.clientWidth);
    const long = layout.find((r) => r.id === ids.long);
    assert.equal(long.title, LONG_NAME);
    assert.equal(long.cut, true, "the long name is cut");
    for (const row of layout) {
      assert.equal(row.buttons.length, 5, JSON.stringify(row));
      assert.ok(!row.cut || row.nameWidth >= 100, `row ${row.id}: a cut name keeps room: ${row.nameWidth} px`);
      assert.ok(row.badgesInCell, `row ${row.id}: badges within the name cell`);
      for (const b of row.buttons) assert.ok(b.left >= 0 && b.right <= width, `${b.text} in view: ${JSON.stringify(b)} of ${width}`);
      // One line each: a row no taller than its buttons and padding.
      assert.ok(row.rowHeight < 48, `row ${row.id} is ${row.rowHeight} px tall`);
    }
    await page.setViewportSize({ width: 940, height: 660 });
  });

  test("with the agent stopped this machine's row still cannot be connected to", async () => {
    const { page } = driver;
    await agent.stop();
    await eventually(
      async () => {
        await page.click("#btn-refresh");
        return (await driver.text("#agent-chip")) === "Agent 未运行";
      },
      { timeoutMs: 20000, everyMs: 700, what: "agent gone" },
    );
    const own = await rowState(page, localId);
    assert.ok(own.badges.includes("本机"), JSON.stringify(own));
    assert.deepEqual(own.buttons[0], { text: "连接", disabled: true, title: "本机:无需连接自己" });
  });

  test("a hidden window asks nothing; showing it again refreshes at once", async () => {
    const { page } = driver;
    const asked = [];
    const count = (req) => {
      if (req.url().endsWith("/bridge/call")) asked.push(JSON.parse(req.postData() || "{}").name);
    };
    page.on("request", count);
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    try {
      await setHidden(true);
      asked.length = 0;
      await new Promise((r) => setTimeout(r, 11000)); // two list ticks
      assert.deepEqual(asked, [], "no call while hidden");
      await setHidden(false);
      await eventually(async () => asked.includes("MachinesService.List") && asked.includes("AgentService.Status"), {
        timeoutMs: 1000,
        what: "a refresh when shown",
      });
    } finally {
      page.off("request", count);
      await setHidden(false);
    }
  });
});
