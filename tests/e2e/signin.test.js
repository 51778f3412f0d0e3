// Signing in and out, the stored sign-in, an expired sign-in, and the console
// program's own contract in browser mode (its one printed line, its token,
// its exit on SIGINT and SIGTERM).

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile, stat, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { spawnSync } from "node:child_process";
import { after, before, describe, test } from "node:test";

import {
  PAGE_URL,
  cleanupAll,
  eventually,
  freshDir,
  openBrowser,
  openPage,
  programs,
  screenshot,
  signIn,
  sleep,
  startConsole,
  startServer,
} from "./lib/harness.js";

after(cleanupAll);

describe("console program in browser mode", () => {
  test("prints exactly its page address with a fresh token, and ends 0 on SIGTERM and SIGINT", async () => {
    const first = await startConsole();
    const second = await startConsole();
    assert.notEqual(first.token, second.token);
    assert.notEqual(first.port, second.port);
    for (const [child, signal] of [
      [first, "SIGTERM"],
      [second, "SIGINT"],
    ]) {
      const end = await child.stop(signal);
      assert.deepEqual({ code: end.code, signal: end.signal }, { code: 0, signal: null }, child.stderr);
      assert.equal(child.stdout, child.pageUrl + "\n");
      assert.match(child.pageUrl, PAGE_URL);
      assert.ok(!child.stderr.includes(child.token), "the token stays out of the log");
    }
  });

  test("opens its address with xdg-open unless told not to; a failing opener is not fatal", async () => {
    const bin = await freshDir("opener");
    const record = join(bin, "opened.txt");
    await writeFile(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s|' "$@" > "${record}"\n`, { mode: 0o755 });
    const opened = await startConsole({ pathDirs: [bin], args: [] });
    const arg = await eventually(async () => (existsSync(record) ? readFile(record, "utf8") : null), { what: "xdg-open" });
    // The opener is given a page of the user's own that leads on to the
    // address: the token never stands on a command line.
    assert.ok(!arg.includes(opened.token), `the opener's argument carries no token: ${arg}`);
    const launch = arg.replace(/\|$/, "");
    assert.match(launch, /\/corvane-open-[^/]+\/open\.html$/);
    assert.ok((await readFile(launch, "utf8")).includes(`url=${opened.pageUrl}"`));
    assert.equal((await stat(launch)).mode & 0o777, 0o600);
    assert.equal((await stat(dirname(launch))).mode & 0o777, 0o700);
    assert.equal((await opened.stop()).code, 0);
    assert.ok(!existsSync(launch), "the launch page goes with the console");

    // Nothing on PATH can open it: the address is still printed and served.
    const empty = await freshDir("nopath");
    const unopened = await startConsole({ args: [], env: { PATH: empty } });
    assert.match(unopened.pageUrl, PAGE_URL);
    const page = await fetch(`http://127.0.0.1:${unopened.port}/`);
    assert.equal(page.status, 200);
    await eventually(async () => /打开浏览器失败/.test(unopened.stderr), { what: "the opener's failure in the log" });
    assert.equal((await unopened.stop()).code, 0);
  });

  test("refuses a listen address other than 127.0.0.1:PORT", async () => {
    for (const listen of ["0.0.0.0:0", "localhost:0", "127.0.0.1", "127.0.0.1:70000"]) {
      const r = spawnSync(programs.console, ["--browser", "--no-open", "--listen", listen], {
        encoding: "utf8",
        timeout: 20000,
      });
      assert.equal(r.status, 2, `${listen}: ${r.stderr}`);
      assert.equal(r.stdout, "");
    }
  });
});

describe("sign-in", () => {
  let server;
  let consoleChild;
  let context;
  let driver;

  before(async () => {
    server = await startServer();
    consoleChild = await startConsole();
    context = await openBrowser();
    driver = await openPage(context, consoleChild);
  });

  test("the page starts with both views hidden and shows sign-in when nobody is signed in", async () => {
    const { page } = driver;
    const served = await page.evaluate(async () => {
      const html = await (await fetch("/")).text();
      const doc = new DOMParser().parseFromString(html, "text/html");
      return ["view-login", "view-main", "modal-pass", "toast"].map((id) => doc.getElementById(id).className);
    });
    assert.deepEqual(served, ["view hidden", "view hidden", "modal hidden", "toast hidden"]);
    assert.equal(await driver.visible("#view-login"), true);
    assert.equal(await driver.visible("#view-main"), false);
    assert.equal(await driver.visible("#btn-unbind"), false);
    assert.deepEqual(driver.pageErrors, []);
  });

  test("empty fields and a blank address are refused before any call", async () => {
    const { page } = driver;
    const cases = [
      ["", "", ""],
      ["   ", "demo", "demo12345"],
      ["///", "demo", "demo12345"],
      [server.url, "   ", "demo12345"],
      [server.url, "demo", ""],
    ];
    for (const [address, user, pass] of cases) {
      await page.fill("#server-url", address);
      await page.fill("#login-user", user);
      await page.fill("#login-pass", pass);
      await page.click("#btn-login");
      assert.equal(await driver.text("#login-error"), "请填写服务端地址、用户名与密码", JSON.stringify([address, user, pass]));
      assert.equal(await driver.visible("#login-error"), true);
    }
    assert.deepEqual(driver.callsTo("LoginService.SetServer"), []);
    assert.deepEqual(driver.callsTo("LoginService.Login"), []);
  });

  test("a rejected or failing sign-in shows the back end's message unchanged", async () => {
    const { page } = driver;
    await page.fill("#server-url", server.url);
    await page.fill("#login-user", "demo");
    await page.fill("#login-pass", "wrong-password");
    await page.click("#btn-login");
    await eventually(async () => /^api 401: /.test(await driver.text("#login-error")), { what: "api 401 text" });
    assert.equal(await driver.visible("#view-login"), true);
    assert.equal(await page.isEnabled("#btn-login"), true);

    await page.fill("#server-url", "http://127.0.0.1:1");
    await page.fill("#login-pass", "demo12345");
    await page.click("#btn-login");
    await eventually(async () => (await driver.text("#login-error")) !== "" && !(await driver.text("#login-error")).startsWith("api 401"), {
      what: "a transport error",
    });
    assert.equal(await driver.visible("#view-login"), true);
  });

  test("the address is stored without blanks and trailing slashes, the user name trimmed", async () => {
    const { page } = driver;
    driver.calls.length = 0;
    await page.fill("#server-url", `  ${server.url}///  `);
    await page.fill("#login-user", "  demo  ");
    await page.fill("#login-pass", "demo12345");
    await page.click("#btn-login");
    await page.waitForSelector("#view-main:not(.hidden)");
    assert.deepEqual(driver.callsTo("LoginService.SetServer"), [{ name: "LoginService.SetServer", args: [server.url] }]);
    assert.deepEqual(driver.callsTo("LoginService.Login"), [{ name: "LoginService.Login", args: ["demo", "demo12345"] }]);
    assert.equal(await driver.text("#whoami"), "demo");
    assert.equal(await driver.visible("#view-login"), false);
    const stored = JSON.parse(await readFile(join(consoleChild.dirs.config, "corvane", "console.json"), "utf8"));
    assert.equal(stored.server, server.url);
    assert.equal(stored.username, "demo");
    // Polling started: the list and the agent were asked at once.
    await eventually(async () => driver.callsTo("MachinesService.List").length > 0 && driver.callsTo("AgentService.Status").length > 0);
  });

  test("plain http to another machine is asked once per address, with a warning, before any password is sent", async () => {
    const fresh = await startConsole();
    const d = await openPage(context, fresh);
    const { page } = d;
    const plain = "http://mgmt.invalid:8080";
    await page.fill("#server-url", plain);
    await page.fill("#login-user", "demo");
    await page.fill("#login-pass", "demo12345");
    d.answerDialogs(false);
    await page.click("#btn-login");
    await eventually(async () => d.dialogs.length === 1);
    assert.equal(d.dialogs[0].type, "confirm");
    assert.match(d.dialogs[0].message, /^服务端 http:\/\/mgmt\.invalid:8080 使用明文 http,登录密码和令牌将不加密地在网络上传输/);
    await sleep(300);
    assert.deepEqual(d.callsTo("LoginService.Login"), [], "declined: no password leaves");

    d.answerDialogs(true);
    await page.click("#btn-login");
    await eventually(async () => d.callsTo("LoginService.Login").length === 1);
    assert.deepEqual(d.callsTo("LoginService.ConfirmInsecure").length, 1);
    await page.waitForSelector("#login-error:not(.hidden)");
    // Accepted once: the same address is not asked again.
    await page.click("#btn-login");
    await eventually(async () => d.callsTo("LoginService.Login").length === 2);
    assert.equal(d.dialogs.length, 2);
    await page.close();
    assert.equal((await fresh.stop()).code, 0);
  });

  test("a reloaded page comes back signed in with the address filled in", async () => {
    const reopened = await openPage(context, consoleChild);
    assert.equal(await reopened.visible("#view-main"), true);
    assert.equal(await reopened.text("#whoami"), "demo");
    assert.equal(await reopened.page.inputValue("#server-url"), server.url);
    await reopened.page.close();
  });

  test("signing out keeps address and user name as typed, empties the password and stops polling", async () => {
    const { page } = driver;
    await page.click("#btn-logout");
    await page.waitForSelector("#view-login:not(.hidden)");
    assert.equal(driver.callsTo("LoginService.Logout").length, 1);
    assert.equal(await page.inputValue("#server-url"), `  ${server.url}///  `);
    assert.equal(await page.inputValue("#login-user"), "  demo  ");
    assert.equal(await page.inputValue("#login-pass"), "");
    const before = driver.callsTo("MachinesService.List").length;
    await sleep(5600);
    assert.equal(driver.callsTo("MachinesService.List").length, before, "no list poll after sign-out");
  });

  test("a 401 from the machine list returns to sign-in with the expiry toast", async () => {
    const { page } = driver;
    await signIn(driver, server.url);
    // A restarted server knows none of the console's tokens: the list fails
    // with 401 and so does the renewal.
    const port = server.port;
    await server.stop();
    server = await startServer({ port });
    await page.waitForSelector("#view-login:not(.hidden)", { timeout: 15000 });
    assert.equal(await driver.waitForToast("登录已过期,请重新登录"), "toast error");
    assert.equal(await driver.text("#machines-body"), "");
    // The stored sign-in is kept: a reload still finds it.
    const stored = JSON.parse(await readFile(join(consoleChild.dirs.config, "corvane", "console.json"), "utf8"));
    assert.ok(stored.token, "token kept");
    // Signing in again works against the new server.
    await signIn(driver, server.url);
    assert.equal(await driver.visible("#view-main"), true);
  });
});

describe("browser-mode bridge module", () => {
  test("takes the token out of the address bar and history, and keeps working after a reload", async () => {
    const consoleChild = await startConsole();
    const context = await openBrowser();
    const driver = await openPage(context, consoleChild);
    const { page } = driver;
    assert.ok(!page.url().includes(consoleChild.token), page.url());
    assert.equal(new URL(page.url()).search, "");
    // The entry before is the new tab's blank page; the page's own entry was
    // replaced, so none keeps the token.
    await page.goBack();
    assert.ok(!page.url().includes(consoleChild.token), page.url());
    await page.goForward();
    assert.ok(!page.url().includes(consoleChild.token), page.url());
    await page.reload();
    await page.waitForSelector("#view-login:not(.hidden), #view-main:not(.hidden)");
    const session = await page.evaluate(async () => (await import("/bridge.js")).call("LoginService.Session"));
    assert.equal(session.loggedIn, false);
  });

  test("keeps events that arrive before anyone listens and passes the back end's errors on", async () => {
    const consoleChild = await startConsole();
    const context = await openBrowser();
    const page = await context.newPage();
    // Any page of the console's origin that carries the token can load the
    // module; the style sheet runs no script of its own.
    await page.goto(`http://127.0.0.1:${consoleChild.port}/style.css?token=${consoleChild.token}`);
    const got = await page.evaluate(async () => {
      const bridge = await import("/bridge.js");
      const failure = async (p) => p.then(() => "no failure", (e) => e.message);
      // Signed out: the connect flow ends at once with an "error" event,
      // which arrives while nothing listens to it.
      const result = await bridge.call("ConnectService.Connect", 9, "机器<9>");
      await new Promise((r) => setTimeout(r, 1500));
      const first = await new Promise((r) => {
        bridge.on("connect:progress", r);
        setTimeout(() => r("nothing kept"), 3000);
      });
      let again = null;
      bridge.on("connect:progress", (p) => (again = p));
      await new Promise((r) => setTimeout(r, 300));
      return {
        result,
        first,
        again,
        login: await failure(bridge.call("LoginService.Login", "demo", "demo12345")),
        unknown: await failure(bridge.call("LoginService.Nope")),
        session: await bridge.call("LoginService.Session"),
      };
    });
    assert.deepEqual(got.result, null);
    assert.deepEqual(got.first, { machineId: 9, name: "机器<9>", stage: "error", detail: "未登录" });
    assert.equal(got.again, null, "a kept event is handed over once");
    assert.equal(got.login, "请先设置服务端地址");
    assert.notEqual(got.unknown, "no failure");
    assert.deepEqual(got.session, { server: "", username: "", loggedIn: false });
  });
});

describe("sign-in card", () => {
  let server;
  let driver;

  before(async () => {
    // A server of its own: failed sign-ins here slow down this address.
    server = await startServer();
    const consoleChild = await startConsole();
    const context = await openBrowser();
    driver = await openPage(context, consoleChild);
  });

  const card = () => driver.page.$eval(".login-card", (c) => JSON.stringify(c.getBoundingClientRect()));

  test("an error line does not move the card; Enter in the password field signs in", async () => {
    const { page } = driver;
    const still = await card();
    await page.fill("#server-url", server.url);
    await page.fill("#login-user", "demo");
    await page.fill("#login-pass", "wrong-password");
    await page.press("#login-pass", "Enter");
    await eventually(async () => /^api 401: /.test(await driver.text("#login-error")), { what: "api 401 text" });
    assert.equal(await card(), still, "the card stays where it was");
    await page.fill("#login-pass", "demo12345");
    await page.press("#login-pass", "Enter");
    await page.waitForSelector("#view-main:not(.hidden)");
    assert.equal(driver.callsTo("LoginService.Login").length, 2);
    await page.click("#btn-logout");
    await page.waitForSelector("#view-login:not(.hidden)");
  });

  test("the wait the server asks for after repeated failures counts down each second", async () => {
    const { page } = driver;
    await page.fill("#login-pass", "wrong-password");
    let text = "";
    for (let i = 0; i < 8 && !text.startsWith("api 429: "); i++) {
      const before = driver.callsTo("LoginService.Login").length;
      await page.click("#btn-login");
      await eventually(async () => driver.callsTo("LoginService.Login").length > before && (await page.isEnabled("#btn-login")));
      text = await driver.text("#login-error");
    }
    const seconds = (t) => Number(/请 (\d+) 秒后再试/.exec(t)[1]);
    assert.match(text, /^api 429: 登录失败次数过多,请 \d+ 秒后再试$/);
    const first = seconds(text);
    await page.waitForTimeout(2300);
    const later = await driver.text("#login-error");
    assert.match(later, /^api 429: 登录失败次数过多,请 \d+ 秒后再试$/);
    assert.ok(first - seconds(later) >= 2 && first - seconds(later) <= 3, `${text} → ${later}`);
    await screenshot(page, "sign-in-wait");
  });
});
