// The machine table: how each machine is shown, the row actions with their
// confirmations, server text shown as text, and the time column's wording;
// and the password dialog.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  addMachine,
  apiLogin,
  cleanupAll,
  deleteMachine,
  eventually,
  heartbeat,
  listMachines,
  openBrowser,
  openPage,
  patchMachine,
  signIn,
  startConsole,
  startServer,
} from "./lib/harness.js";

after(cleanupAll);

const HOSTILE = `<img src=x onerror="window.__xss=1"><b>bold</b> & "q" 'a'`;

// Each row of the table as the user reads it.
async function rows(page) {
  return page.$$eval("#machines-body tr", (trs) =>
    trs.map((tr) => {
      const cells = [...tr.children];
      const connect = tr.querySelector(".act-connect");
      return {
        id: tr.dataset.id === undefined ? null : Number(tr.dataset.id),
        cells: cells.map((td) => td.textContent),
        badges: [...tr.querySelectorAll(".badge")].map((b) => ({ text: b.textContent, cls: b.className, title: b.title })),
        connect: connect ? { disabled: connect.disabled, title: connect.getAttribute("title") } : null,
        buttons: [...tr.querySelectorAll("button")].map((b) => b.textContent),
      };
    }),
  );
}

async function rowOf(page, id) {
  return (await rows(page)).find((r) => r.id === id);
}

describe("machine table", () => {
  let server;
  let token;
  let driver;
  const ids = {};

  before(async () => {
    server = await startServer();
    const consoleChild = await startConsole();
    const context = await openBrowser();
    driver = await openPage(context, consoleChild);
    token = await apiLogin(server.url);
  });

  test("an account without machines shows the hint row", async () => {
    await signIn(driver, server.url);
    await eventually(async () => (await driver.text("#machines-body")).includes("还没有机器"));
    const r = await rows(driver.page);
    assert.deepEqual(r.map((x) => x.cells), [["还没有机器——在目标机安装本客户端并点「允许控制本机」"]]);
    assert.equal(await driver.page.$eval("#machines-body td", (td) => [td.colSpan, td.className].join()), "6,muted");
  });

  test("rows follow the status, RDP and connect rules", async () => {
    const add = async (key, name, opts, beat) => {
      const m = await addMachine(server.url, token, { name, ...opts });
      ids[key] = m.id;
      if (beat) await heartbeat(server.url, m.machineKey, beat);
      return m;
    };
    await add("rdpOk", "alpha", { osInfo: "Windows 11 Pro", agentVersion: "0.6.0" }, { rdpAvailable: true });
    await add("rdpOff", "beta", { osInfo: "Windows 10 Pro" }, { rdpAvailable: false, agentVersion: "0.5.9" });
    await add("rdpUnknown", "gamma", {}, { agentVersion: "0.4.0" });
    await add("offline", "delta", {}, null);
    await add("revoked", "epsilon", {}, { rdpAvailable: true });
    await patchMachine(server.url, token, ids.revoked, { status: "revoked" });
    await add("hostile", HOSTILE, {}, null);

    await driver.page.click("#btn-refresh");
    await eventually(async () => (await rows(driver.page)).length === 6, { what: "six rows" });
    const all = await rows(driver.page);
    const r = Object.fromEntries(Object.entries(ids).map(([k, id]) => [k, all.find((row) => row.id === id)]));

    const actions = ["连接", "重命名", "轮换密钥", "停用", "删除"];
    // alpha: online, RDP reported usable.
    assert.deepEqual(r.rdpOk.cells.slice(0, 5), ["alpha RDP ✓", "Windows 11 Pro", "● 在线", "0.6.0", "刚刚"]);
    assert.deepEqual(r.rdpOk.badges, [
      { text: "RDP ✓", cls: "badge on-dim", title: "该机器 RDP 服务端可用" },
      { text: "● 在线", cls: "badge online", title: "" },
    ]);
    assert.deepEqual(r.rdpOk.connect, { disabled: false, title: null });
    assert.deepEqual(r.rdpOk.buttons, actions);
    // beta: online, RDP reported unusable: blocked with its reason.
    assert.deepEqual(r.rdpOff.cells.slice(0, 5), ["beta RDP ✗", "Windows 10 Pro", "● 在线", "0.5.9", "刚刚"]);
    assert.deepEqual(r.rdpOff.badges[0], { text: "RDP ✗", cls: "badge revoked", title: "该机器 RDP 服务端不可用(由其 Agent 心跳上报)" });
    assert.deepEqual(r.rdpOff.connect, { disabled: true, title: "目标机 RDP 服务端不可用,连接无法建立" });
    // gamma: an agent that does not report RDP: no badge, nothing blocked.
    assert.deepEqual(r.rdpUnknown.cells.slice(0, 5), ["gamma", "-", "● 在线", "0.4.0", "刚刚"]);
    assert.deepEqual(r.rdpUnknown.badges.map((b) => b.text), ["● 在线"]);
    assert.deepEqual(r.rdpUnknown.connect, { disabled: false, title: null });
    // delta: never seen.
    assert.deepEqual(r.offline.cells.slice(0, 5), ["delta", "-", "○ 离线", "-", "从未"]);
    assert.deepEqual(r.offline.badges, [{ text: "○ 离线", cls: "badge offline", title: "" }]);
    assert.deepEqual(r.offline.connect, { disabled: true, title: null });
    // epsilon: revoked wins over online, and what its agent said of RDP no
    // longer counts; the toggle offers to enable.
    assert.deepEqual(r.revoked.cells.slice(2, 3), ["已停用"]);
    assert.deepEqual(r.revoked.badges.map((b) => [b.text, b.cls]), [["已停用", "badge revoked"]]);
    assert.deepEqual(r.revoked.connect, { disabled: true, title: null });
    assert.deepEqual(r.revoked.buttons, ["连接", "重命名", "轮换密钥", "启用", "删除"]);
    // Server order is kept.
    assert.deepEqual((await rows(driver.page)).map((x) => x.id), Object.values(ids).sort((a, b) => a - b));
    // The rotate button explains itself.
    assert.equal(await driver.page.$eval(`tr[data-id="${ids.rdpOk}"] .act-rotate`, (b) => b.title), "轮换密钥并踢掉在用会话");
  });

  test("a machine name holding HTML is shown as text", async () => {
    const row = await rowOf(driver.page, ids.hostile);
    assert.equal(row.cells[0], HOSTILE);
    const markup = await driver.page.$eval(`tr[data-id="${ids.hostile}"]`, (tr) => ({
      elements: tr.querySelectorAll("td:first-child img, td:first-child b").length,
      name: tr.dataset.name,
    }));
    assert.deepEqual(markup, { elements: 0, name: HOSTILE });
    assert.equal(await driver.page.evaluate(() => window.__xss), undefined);
    // Nothing the page does trips its content security policy.
    assert.deepEqual(driver.policyViolations, []);
    assert.deepEqual(driver.pageErrors, []);
  });

  test("the toggle sends active to a disabled machine and revoked to an active one", async () => {
    const { page } = driver;
    await page.click(`tr[data-id="${ids.revoked}"] .act-toggle`);
    await eventually(async () => (await rowOf(page, ids.revoked)).cells[2] === "● 在线", { what: "epsilon enabled" });
    assert.equal((await rowOf(page, ids.revoked)).buttons[3], "停用");
    await page.click(`tr[data-id="${ids.rdpOk}"] .act-toggle`);
    await eventually(async () => (await rowOf(page, ids.rdpOk)).cells[2] === "已停用", { what: "alpha disabled" });
    assert.deepEqual(driver.callsTo("MachinesService.SetStatus").map((c) => c.args), [
      [ids.revoked, "active"],
      [ids.rdpOk, "revoked"],
    ]);
    const onServer = Object.fromEntries((await listMachines(server.url, token)).map((m) => [m.id, m.status]));
    assert.equal(onServer[ids.revoked], "active");
    assert.equal(onServer[ids.rdpOk], "revoked");
    // Back to active for the next steps; a disabled button does nothing.
    await page.click(`tr[data-id="${ids.rdpOk}"] .act-toggle`);
    await eventually(async () => (await rowOf(page, ids.rdpOk)).cells[2] === "● 在线");
    const before = driver.calls.length;
    await page.click(`tr[data-id="${ids.offline}"] .act-connect`, { force: true });
    await page.waitForTimeout(300);
    assert.equal(driver.calls.slice(before).filter((c) => c.name === "ConnectService.Connect").length, 0);
  });

  test("rename asks for the new name with the current one and trims it", async () => {
    const { page } = driver;
    driver.answerDialogs(false);
    await page.click(`tr[data-id="${ids.rdpUnknown}"] .act-rename`);
    await eventually(async () => driver.dialogs.length === 1);
    driver.answerDialogs("   ");
    await page.click(`tr[data-id="${ids.rdpUnknown}"] .act-rename`);
    await eventually(async () => driver.dialogs.length === 2);
    driver.answerDialogs("  gamma 二号  ");
    await page.click(`tr[data-id="${ids.rdpUnknown}"] .act-rename`);
    await eventually(async () => (await rowOf(page, ids.rdpUnknown)).cells[0] === "gamma 二号", { what: "renamed row" });
    assert.deepEqual(
      driver.dialogs.map((d) => [d.type, d.message, d.defaultValue]),
      [
        ["prompt", "新名称:", "gamma"],
        ["prompt", "新名称:", "gamma"],
        ["prompt", "新名称:", "gamma"],
      ],
    );
    assert.deepEqual(driver.callsTo("MachinesService.Rename").map((c) => c.args), [[ids.rdpUnknown, "gamma 二号"]]);
    driver.dialogs.length = 0;
  });

  test("rotating a key needs confirmation and says when it takes effect", async () => {
    const { page } = driver;
    const version = async () => (await listMachines(server.url, token)).find((m) => m.id === ids.rdpOk).configVersion;
    const v0 = await version();
    driver.answerDialogs(false);
    await page.click(`tr[data-id="${ids.rdpOk}"] .act-rotate`);
    await eventually(async () => driver.dialogs.length === 1);
    assert.equal(driver.callsTo("MachinesService.RotateKey").length, 0);
    driver.answerDialogs(true);
    await page.click(`tr[data-id="${ids.rdpOk}"] .act-rotate`);
    assert.equal(await driver.waitForToast("密钥已轮换,目标机将在下一次心跳生效"), "toast ok");
    assert.deepEqual(
      driver.dialogs.map((d) => [d.type, d.message]),
      [
        ["confirm", "轮换 alpha 的隧道密钥?在用会话将立即断开。"],
        ["confirm", "轮换 alpha 的隧道密钥?在用会话将立即断开。"],
      ],
    );
    assert.deepEqual(driver.callsTo("MachinesService.RotateKey").map((c) => c.args), [[ids.rdpOk]]);
    assert.equal(await version(), v0 + 1);
    driver.dialogs.length = 0;
  });

  test("deleting needs confirmation; a failing action only toasts its error", async () => {
    const { page } = driver;
    driver.answerDialogs(false);
    await page.click(`tr[data-id="${ids.offline}"] .act-delete`);
    await eventually(async () => driver.dialogs.length === 1);
    assert.equal(driver.callsTo("MachinesService.Delete").length, 0);
    driver.answerDialogs(true);
    await page.click(`tr[data-id="${ids.offline}"] .act-delete`);
    await eventually(async () => (await rowOf(page, ids.offline)) === undefined, { what: "delta gone" });
    assert.deepEqual(driver.dialogs.map((d) => d.message), ["删除机器 delta?", "删除机器 delta?"]);
    assert.ok(!(await listMachines(server.url, token)).some((m) => m.id === ids.offline));

    // Deleted elsewhere meanwhile: the server's 404 comes back as a toast,
    // without "Error:" and without leaving the main view.
    await deleteMachine(server.url, token, ids.rdpOff);
    driver.answerDialogs(true);
    await page.click(`tr[data-id="${ids.rdpOff}"] .act-delete`);
    await eventually(async () => (await driver.toasts()).some((t) => t.text.startsWith("api 404: ")), { what: "404 toast" });
    const t = (await driver.toasts()).find((x) => x.text.startsWith("api 404: "));
    assert.equal(t.className, "toast error");
    assert.equal(await driver.visible("#view-main"), true);
    driver.dialogs.length = 0;
  });

  test("fmtAgo words the time since a heartbeat", async () => {
    const got = await driver.page.evaluate(async () => {
      const { fmtAgo } = await import("/app.js");
      const ago = (s) => fmtAgo(new Date(Date.now() - s * 1000).toISOString());
      const day = new Date(Date.now() - 86400 * 1000);
      return {
        s0: ago(0),
        s89: ago(89),
        s90: ago(90),
        s3599: ago(3599),
        s3600: ago(3600),
        s7300: ago(7300),
        s86399: ago(86399),
        s86400: fmtAgo(day.toISOString()),
        s86400want: day.toLocaleString(),
        future: ago(-600),
        empty: fmtAgo(""),
        none: fmtAgo(null),
        garbage: fmtAgo("not a time"),
      };
    });
    assert.deepEqual(got, {
      s0: "刚刚",
      s89: "刚刚",
      s90: "1 分钟前",
      s3599: "59 分钟前",
      s3600: "1 小时前",
      s7300: "2 小时前",
      s86399: "23 小时前",
      s86400: got.s86400want,
      s86400want: got.s86400want,
      future: "刚刚",
      empty: "-",
      none: "-",
      garbage: "not a time",
    });
    assert.notEqual(got.s86400, "23 小时前");
  });
});

describe("password dialog", () => {
  let server;
  let driver;

  before(async () => {
    server = await startServer({ password: "old-pass-1" });
    const consoleChild = await startConsole();
    const context = await openBrowser();
    driver = await openPage(context, consoleChild);
    await signIn(driver, server.url, "demo", "old-pass-1");
  });

  async function fill(old, pw, pw2) {
    await driver.page.fill("#pass-old", old);
    await driver.page.fill("#pass-new", pw);
    await driver.page.fill("#pass-new2", pw2);
  }

  test("opens from the user name, emptied, with focus on the current password", async () => {
    const { page } = driver;
    await page.click("#whoami");
    await fill("x", "y", "z");
    await page.click("#btn-pass-cancel");
    assert.equal(await driver.visible("#modal-pass"), false);
    await page.click("#whoami");
    assert.equal(await driver.visible("#modal-pass"), true);
    assert.deepEqual(
      await page.evaluate(() => [
        document.getElementById("pass-old").value,
        document.getElementById("pass-new").value,
        document.getElementById("pass-new2").value,
        document.activeElement.id,
      ]),
      ["", "", "", "pass-old"],
    );
    // A click on the card keeps it open; one on the backdrop closes it.
    await page.click(".modal-card h3");
    assert.equal(await driver.visible("#modal-pass"), true);
    await page.mouse.click(5, 5);
    assert.equal(await driver.visible("#modal-pass"), false);
  });

  test("checks run in order before any call", async () => {
    const { page } = driver;
    await page.click("#whoami");
    const cases = [
      [["", "", ""], "请填写全部三项"],
      [["old-pass-1", "abcdefgh", ""], "请填写全部三项"],
      [["old-pass-1", "1234567", "1234567"], "新密码至少 8 位"],
      [["old-pass-1", "1234567", "different"], "新密码至少 8 位"],
      [["old-pass-1", "12345678", "12345679"], "两次输入的新密码不一致"],
      [["old-pass-1", "12345678 ", "12345678"], "两次输入的新密码不一致"],
    ];
    for (const [[o, n, n2], want] of cases) {
      await fill(o, n, n2);
      await page.click("#btn-pass-ok");
      assert.equal(await driver.text("#pass-error"), want, JSON.stringify([o, n, n2]));
      assert.equal(await driver.visible("#pass-error"), true);
    }
    assert.deepEqual(driver.callsTo("LoginService.ChangePassword"), []);
  });

  test("a wrong current password shows the server's reason in the dialog", async () => {
    const { page } = driver;
    await fill("not-the-password", "new-pass-8", "new-pass-8");
    await page.click("#btn-pass-ok");
    await eventually(async () => (await driver.text("#pass-error")).startsWith("api 400: "), { what: "api 400" });
    assert.equal(await driver.visible("#modal-pass"), true);
    assert.equal(await page.isEnabled("#btn-pass-ok"), true);
  });

  test("eight characters are enough, untrimmed, and Enter confirms", async () => {
    const { page } = driver;
    await fill("old-pass-1", " 234567 ", " 234567 ");
    await page.press("#pass-new2", "Enter");
    assert.equal(await driver.waitForToast("密码已修改,下次登录请使用新密码"), "toast ok");
    assert.equal(await driver.visible("#modal-pass"), false);
    assert.deepEqual(driver.callsTo("LoginService.ChangePassword").at(-1).args, ["old-pass-1", " 234567 "]);
    // The server took the new password as sent.
    await apiLogin(server.url, "demo", " 234567 ");
    await assert.rejects(apiLogin(server.url, "demo", "old-pass-1"));
    // Still signed in with the tokens the change returned.
    await page.click("#btn-refresh");
    await eventually(async () => (await driver.text("#machines-body")).includes("还没有机器"));
    assert.equal(await driver.visible("#view-main"), true);
  });
});
