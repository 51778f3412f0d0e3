// The page bridge of the window shells, served as /bridge.js. Same exports as
// browser mode's module:
//
//   call(name, ...args) -> Promise of the operation's result; rejects with an
//                          Error whose message is the back end's error text.
//   on(event, handler)  -> subscribes; returns a function that unsubscribes.
//                          Events that arrive while nobody listens to their
//                          name are kept and handed to the first subscriber.
//
// A call is posted to the shell as {"id", "name", "args"}; the shell answers
// and delivers events with {"id", "ok", "value" | "error"} or
// {"event", "payload"}: WebKit by calling window.__corvaneBridge.receive (what
// it sent before this module ran waits in window.__corvaneEarly), WebView2 by
// posting the message to window.chrome.webview. Keeping events for their
// subscribers is bridge-common.js's part.

import { deliver, on, unreachable } from "./bridge-common.js";

export { on };

const pending = new Map(); // call id -> { resolve, reject }
let nextId = 1;

function post(text) {
  const webkit = window.webkit && window.webkit.messageHandlers;
  if (webkit && webkit.corvane) return webkit.corvane.postMessage(text);
  const webview = window.chrome && window.chrome.webview;
  if (webview) return webview.postMessage(text);
  throw new Error("no window shell");
}

export function call(name, ...args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      post(JSON.stringify({ id, name, args }));
    } catch (e) {
      pending.delete(id);
      reject(unreachable(e));
    }
  });
}

function receive(message) {
  if (!message || typeof message !== "object") return;
  if (typeof message.event === "string") {
    deliver(message.event, message.payload);
    return;
  }
  const waiting = pending.get(message.id);
  if (!waiting) return;
  pending.delete(message.id);
  if (message.ok) waiting.resolve(message.value === undefined ? null : message.value);
  else waiting.reject(new Error(String(message.error)));
}

const early = window.__corvaneEarly || [];
delete window.__corvaneEarly;
window.__corvaneBridge = { receive };
early.forEach(receive);
if (window.chrome && window.chrome.webview) {
  window.chrome.webview.addEventListener("message", (e) => receive(e.data));
}
