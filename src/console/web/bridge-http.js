// The page bridge of browser mode, served as /bridge.js. A window shell serves
// its own module under that name with the same two exports:
//
//   call(name, ...args) -> Promise of the operation's result; rejects with an
//                          Error whose message is the back end's error text.
//   on(event, handler)  -> subscribes; returns a function that unsubscribes.
//                          Events that arrive while nobody listens to their
//                          name are kept and handed to the first subscriber.
//
// Here calls are POST /bridge/call with the page's token in X-Bridge-Token,
// and events arrive on the server-sent event stream GET /bridge/events. The
// token comes from the page's own address (?token=), which is cleared at
// once. Keeping events for their subscribers is bridge-common.js's part.

import { deliver, on, unreachable } from "./bridge-common.js";

export { on };

// The token arrives once in the address; it then leaves the address bar and
// the history, and stays with this tab for a reload.
const TOKEN_KEY = "corvane.bridgeToken";
const token = takeToken();

function takeToken() {
  const params = new URLSearchParams(window.location.search);
  const given = params.get("token");
  if (given === null) return sessionStorage.getItem(TOKEN_KEY) || "";
  sessionStorage.setItem(TOKEN_KEY, given);
  params.delete("token");
  const rest = params.toString();
  const address = window.location.pathname + (rest ? "?" + rest : "") + window.location.hash;
  history.replaceState(history.state, "", address);
  return given;
}

const RETRY_MS = 1000;
const READY_WAIT_MS = 3000;

// ---- Event stream ----

// One server-sent event block: "event:" and "data:" lines.
function dispatchBlock(lines) {
  let name = "message";
  const data = [];
  for (const line of lines) {
    if (line === "" || line.startsWith(":")) continue;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") name = value;
    else if (field === "data") data.push(value);
  }
  if (data.length === 0) return;
  const text = data.join("\n");
  let payload;
  try {
    payload = JSON.parse(text);
  } catch {
    payload = text;
  }
  deliver(name, payload);
}

async function readStream(body) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  let lines = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    const parts = buffer.split(/\r\n|\r|\n/);
    buffer = parts.pop();
    for (const line of parts) {
      if (line === "") {
        dispatchBlock(lines);
        lines = [];
      } else {
        lines.push(line);
      }
    }
  }
}

let markReady;
// Calls wait until the event stream is open (or failed, or took too long), so
// that events caused by a call are never emitted before the page listens.
const streamReady = new Promise((resolve) => {
  markReady = resolve;
  setTimeout(resolve, READY_WAIT_MS);
});

async function listen() {
  for (;;) {
    try {
      const res = await fetch("/bridge/events?token=" + encodeURIComponent(token), {
        cache: "no-store",
        headers: { Accept: "text/event-stream" },
      });
      markReady();
      if (res.status === 401 || res.status === 403) return;
      if (res.ok && res.body) await readStream(res.body);
    } catch {
      markReady();
    }
    await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
  }
}

listen();

// ---- Calls ----

export async function call(name, ...args) {
  await streamReady;
  let res;
  try {
    res = await fetch("/bridge/call", {
      method: "POST",
      cache: "no-store",
      headers: { "Content-Type": "application/json", "X-Bridge-Token": token },
      body: JSON.stringify({ name, args }),
    });
  } catch (e) {
    throw unreachable(e);
  }
  let answer = null;
  try {
    answer = await res.json();
  } catch {
    answer = null;
  }
  if (res.ok && answer && typeof answer === "object") {
    return answer.result === undefined ? null : answer.result;
  }
  if (answer && typeof answer.error === "string") throw new Error(answer.error);
  throw new Error("控制台后端应答异常: HTTP " + res.status);
}
