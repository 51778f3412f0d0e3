// What the browser tests run against: the real console in browser mode, the
// real management server, the real agent, and Debian's chromium driven
// by playwright-core. Every process gets fresh directories and is ended by
// the test that started it.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, mkdir, rm, symlink } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..", "..", "..");

// The build whose programs are tested; scripts/test passes its own.
export const buildDir = resolve(process.env.CORVANE_BUILD_DIR || join(repo, "build", "linux"));

export const programs = {
  console: join(buildDir, "src", "console", "console"),
  agent: join(buildDir, "src", "agent", "agent"),
  server: join(buildDir, "src", "server", "server"),
  fakeFrpc: join(buildDir, "tests", "support", "fake_frpc"),
  fakeRdpClient: join(buildDir, "tests", "support", "fake_rdp_client"),
};

export const chromiumPath = process.env.CORVANE_CHROMIUM || "/usr/bin/chromium";

export function requirePrograms(...names) {
  for (const name of names) {
    if (!existsSync(programs[name])) {
      throw new Error(`missing ${programs[name]}: build it first (CORVANE_BUILD_DIR=${buildDir})`);
    }
  }
}

const cleanups = [];

// Runs every registered clean-up, newest first; for the test files' after().
export async function cleanupAll() {
  while (cleanups.length > 0) {
    const fn = cleanups.pop();
    try {
      await fn();
    } catch (e) {
      console.error("clean-up failed:", e);
    }
  }
}

export async function freshDir(prefix) {
  const dir = await mkdtemp(join(tmpdir(), `corvane-e2e-${prefix}-`));
  cleanups.unshift(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// A started program: its output so far, its first line, its end.
class Child {
  constructor(name, file, args, env) {
    this.name = name;
    this.stdout = "";
    this.stderr = "";
    this.proc = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolveExit) => {
      this.proc.on("exit", (code, signal) => resolveExit({ code, signal }));
      this.proc.on("error", (err) => resolveExit({ code: null, signal: null, error: err }));
    });
    this.proc.stdout.setEncoding("utf8");
    this.proc.stderr.setEncoding("utf8");
    this.proc.stdout.on("data", (d) => (this.stdout += d));
    this.proc.stderr.on("data", (d) => (this.stderr += d));
    this.done = false;
    this.exited.then(() => (this.done = true));
  }

  // The first line of standard output, once it is complete.
  async firstLine(timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    while (!this.stdout.includes("\n")) {
      if (this.done) throw new Error(`${this.name} ended before printing a line: ${this.stderr}`);
      if (Date.now() > deadline) throw new Error(`${this.name} printed no line: ${this.stderr}`);
      await sleep(20);
    }
    return this.stdout.slice(0, this.stdout.indexOf("\n"));
  }

  // The first match of the pattern in standard output or error, once there.
  async waitForOutput(pattern, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const m = pattern.exec(this.stdout + this.stderr);
      if (m) return m;
      if (this.done) throw new Error(`${this.name} ended: ${this.stderr}`);
      if (Date.now() > deadline) throw new Error(`${this.name} never printed ${pattern}: ${this.stderr}`);
      await sleep(20);
    }
  }

  // Sends the signal and waits for the end (SIGKILL after the time).
  async stop(signal = "SIGTERM", timeoutMs = 15000) {
    if (!this.done) this.proc.kill(signal);
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), timeoutMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

function track(child) {
  cleanups.push(() => child.stop());
  return child;
}

// Runs a program to its end with `input` on its standard input; fails with
// what it printed unless it exits 0.
function runWithInput(file, args, input) {
  return new Promise((resolveRun, rejectRun) => {
    const proc = spawn(file, args, { env: process.env, stdio: ["pipe", "pipe", "pipe"] });
    let output = "";
    proc.stdout.on("data", (d) => (output += d));
    proc.stderr.on("data", (d) => (output += d));
    proc.on("error", rejectRun);
    proc.on("exit", (code) => (code === 0 ? resolveRun(output) : rejectRun(new Error(`${file} ${args.join(" ")}: ${code} ${output}`))));
    proc.stdin.end(input);
  });
}

// The management server on a database of its own with one account, made as
// an administrator makes it (the password on standard input). `port` 0 picks
// a free one. A server started again gets a new database: it knows none of
// the earlier one's sign-ins; unless `data` names the earlier one's folder
// (its `data`), as when a stopped server comes back. `visitorPorts`
// ("FIRST-LAST") narrows the loopback ports it hands the consoles' visitors.
export async function startServer({ user = "demo", password = "demo12345", port = 0, data = null, visitorPorts = null } = {}) {
  requirePrograms("server");
  const reused = data !== null;
  if (!reused) data = join(await freshDir("server"), "data");
  if (!reused) await runWithInput(programs.server, ["user", "add", "-data", data, user], `${password}\n`);
  const args = ["run", "-data", data, "-listen", `127.0.0.1:${port}`, "-relay-addr", "127.0.0.1", "-relay", "external"];
  if (visitorPorts) args.push("-visitor-ports", visitorPorts);
  const child = track(new Child("server", programs.server, args, process.env));
  const m = await child.waitForOutput(/listening on (http:\/\/127\.0\.0\.1:(\d+))/);
  child.url = m[1];
  child.port = Number(m[2]);
  child.data = data;
  return child;
}

export const PAGE_URL = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{48})$/;

// The console in browser mode with its own configuration and data folders.
// `pathDirs` go in front of PATH (where the console finds frpc, the remote
// desktop client and xdg-open); `env` adds variables; `args` follow
// "--browser --listen 127.0.0.1:0". `reuse`: the folders of an earlier
// console, as when the same user starts the console again.
export async function startConsole({ env = {}, pathDirs = [], args = ["--no-open"], reuse = null } = {}) {
  requirePrograms("console");
  const root = reuse ? reuse.root : await freshDir("console");
  const dirs = {
    root,
    config: join(root, "config"),
    programData: join(root, "programdata"),
    tmp: join(root, "tmp"),
  };
  dirs.data = join(dirs.programData, "corvane");
  for (const d of [dirs.config, dirs.programData, dirs.tmp]) await mkdir(d, { recursive: true });
  const childEnv = {
    ...process.env,
    XDG_CONFIG_HOME: dirs.config,
    ProgramData: dirs.programData,
    TMPDIR: dirs.tmp,
    PATH: [...pathDirs, process.env.PATH || "/usr/bin:/bin"].join(":"),
    ...env,
  };
  const child = track(
    new Child("console", programs.console, ["--browser", "--listen", "127.0.0.1:0", ...args], childEnv),
  );
  const line = await child.firstLine();
  const m = PAGE_URL.exec(line);
  if (!m) throw new Error(`unexpected console line: ${JSON.stringify(line)}`);
  child.pageUrl = line;
  child.port = Number(m[1]);
  child.token = m[2];
  child.dirs = dirs;
  child.env = childEnv;
  return child;
}

// The real agent on the console's data folder, with the fake frp client.
export async function startAgent(consoleChild, serverUrl, { heartbeat = "1s" } = {}) {
  requirePrograms("agent", "fakeFrpc");
  const data = consoleChild.dirs.data;
  const child = track(
    new Child(
      "agent",
      programs.agent,
      ["run", "-server", serverUrl, "-data", data, "-frpc", programs.fakeFrpc, "-heartbeat", heartbeat],
      { ...consoleChild.env, FAKE_FRPC_MODE: "run" },
    ),
  );
  const deadline = Date.now() + 20000;
  while (!existsSync(join(data, "ipc.json"))) {
    if (child.done) throw new Error(`agent ended: ${child.stderr}`);
    if (Date.now() > deadline) throw new Error(`agent wrote no ipc.json: ${child.stderr}`);
    await sleep(50);
  }
  return child;
}

// A folder of links that stand in for outside programs found on PATH.
export async function programLinks(links) {
  const dir = await freshDir("bin");
  for (const [name, target] of Object.entries(links)) await symlink(target, join(dir, name));
  return dir;
}

// ---- Browser ----

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

// Records what the page shows and sends: every toast, every bridge call, and
// every dialog (answered from a queue; a dialog with no queued answer is
// dismissed).
export class PageDriver {
  constructor(page) {
    this.page = page;
    this.calls = [];
    this.dialogs = [];
    this.answers = [];
    this.pageErrors = [];
    this.policyViolations = [];
    page.on("pageerror", (e) => this.pageErrors.push(String(e)));
    page.on("console", (m) => {
      if (m.type() === "error" && /Content Security Policy/i.test(m.text())) this.policyViolations.push(m.text());
    });
    page.on("request", (req) => {
      if (req.url().endsWith("/bridge/call") && req.method() === "POST") {
        this.calls.push(JSON.parse(req.postData()));
      }
    });
    page.on("dialog", async (dialog) => {
      this.dialogs.push({ type: dialog.type(), message: dialog.message(), defaultValue: dialog.defaultValue() });
      const answer = this.answers.shift();
      if (answer === undefined || answer === false) await dialog.dismiss();
      else if (answer === true) await dialog.accept();
      else await dialog.accept(String(answer));
    });
  }

  // Answers for the next dialogs: true accepts, false dismisses, a text
  // accepts a prompt with it.
  answerDialogs(...answers) {
    this.answers.push(...answers);
  }

  callsTo(name) {
    return this.calls.filter((c) => c.name === name);
  }

  async toasts() {
    return this.page.evaluate(() => window.__toasts.slice());
  }

  // Waits until the page has shown a toast with this text; returns its classes.
  async waitForToast(text, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = (await this.toasts()).find((t) => t.text === text);
      if (found) return found.className;
      if (Date.now() > deadline) {
        throw new Error(`no toast ${JSON.stringify(text)}; seen: ${JSON.stringify(await this.toasts())}`);
      }
      await sleep(50);
    }
  }

  async visible(selector) {
    return this.page.locator(selector).isVisible();
  }

  async text(selector) {
    return this.page.locator(selector).textContent();
  }
}

// Every toast the page puts up, in order, as {text, className}: kept by an
// observer that is in place before the page's own script runs. It reads the
// mutation records, so toasts replaced within one task are seen too.
function recordToasts() {
  window.__toasts = [];
  const install = () => {
    const el = document.getElementById("toast");
    new MutationObserver((records) => {
      const classChanges = records.filter((r) => r.type === "attributes");
      // A class change's new value is the next change's old value.
      const newClass = (change) => {
        const i = classChanges.indexOf(change);
        return i + 1 < classChanges.length ? classChanges[i + 1].oldValue : el.className;
      };
      records.forEach((r, i) => {
        if (r.type !== "childList" || r.addedNodes.length === 0) return;
        const text = [...r.addedNodes].map((n) => n.textContent).join("");
        const change = records.slice(i + 1).find((x) => x.type === "attributes");
        window.__toasts.push({ text, className: change ? newClass(change) : el.className });
      });
    }).observe(el, { childList: true, attributes: true, attributeFilter: ["class"], attributeOldValue: true });
  };
  // "interactive" comes after parsing and before the page's module runs.
  document.addEventListener("readystatechange", () => {
    if (document.readyState === "interactive") install();
  });
}

export async function openBrowser() {
  const profile = await freshDir("chromium");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 940, height: 660 },
  });
  cleanups.push(() => context.close());
  await context.addInitScript(recordToasts);
  return context;
}

// Opens the console's page in a new tab and waits until one view shows.
export async function openPage(context, consoleChild) {
  const page = await context.newPage();
  const driver = new PageDriver(page);
  await page.goto(consoleChild.pageUrl);
  await page.waitForSelector("#view-login:not(.hidden), #view-main:not(.hidden)");
  return driver;
}

// Where the tests leave pictures of the page for people to look at: beside
// the build, kept after the run.
export const screenshotDir = join(buildDir, "e2e-screenshots");

export async function screenshot(page, name) {
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

export async function signIn(driver, serverUrl, user = "demo", password = "demo12345") {
  const { page } = driver;
  await page.fill("#server-url", serverUrl);
  await page.fill("#login-user", user);
  await page.fill("#login-pass", password);
  await page.click("#btn-login");
  await page.waitForSelector("#view-main:not(.hidden)");
}

// Polls a condition (an async function) until it holds.
export async function eventually(fn, { timeoutMs = 15000, everyMs = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${last}`);
    await sleep(everyMs);
  }
}

// ---- The management server's API, as an agent or another client uses it ----

async function api(base, method, path, { token, machineKey, body } = {}) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (machineKey) headers["X-Machine-Key"] = machineKey;
  const res = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export async function apiLogin(base, user = "demo", password = "demo12345") {
  return (await api(base, "POST", "/api/auth/login", { body: { username: user, password } })).token;
}

let keyCounter = 0;

// Registers a machine as an agent's binding would; it stays offline until it
// sends a heartbeat.
export async function addMachine(base, token, { name, osInfo = "", agentVersion = "" }) {
  const machineKey = `e2e-key-${process.pid}-${Date.now()}-${++keyCounter}`.padEnd(64, "0");
  const res = await api(base, "POST", "/api/machines", { token, machineKey, body: { name, osInfo, agentVersion } });
  return { id: res.machineId, machineKey };
}

// A heartbeat; `rdpAvailable` undefined leaves the member out.
export async function heartbeat(base, machineKey, { rdpAvailable, agentVersion = "0.6.0" } = {}) {
  const body = { configVersion: 0, agentVersion };
  if (rdpAvailable !== undefined) body.rdpAvailable = rdpAvailable;
  return api(base, "POST", "/api/agent/heartbeat", { machineKey, body });
}

export async function patchMachine(base, token, id, body) {
  return api(base, "PATCH", `/api/machines/${id}`, { token, body });
}

export async function listMachines(base, token) {
  return (await api(base, "GET", "/api/machines", { token })) || [];
}

export async function deleteMachine(base, token, id) {
  return api(base, "DELETE", `/api/machines/${id}`, { token });
}
