// What both page bridges share, served as /bridge-common.js beside each
// shell's /bridge.js: keeping the back end's events for their subscribers,
// and the error of a call that never reached the back end.
//
//   on(event, handler)  -> subscribes; returns a function that unsubscribes.
//                          Events that arrive while nobody listens to their
//                          name are kept and handed to the first subscriber.
//   deliver(event, payload)  hands an event to its subscribers (or keeps it).
//   unreachable(e)      -> the Error a call fails with when its transport
//                          failed with `e`.

const MAX_KEPT = 100; // per event name, oldest dropped first

const handlers = new Map(); // event name -> array of handlers
const kept = new Map(); // event name -> payloads that found no handler

export function deliver(name, payload) {
  const list = handlers.get(name);
  if (!list || list.length === 0) {
    let queue = kept.get(name);
    if (!queue) kept.set(name, (queue = []));
    queue.push(payload);
    if (queue.length > MAX_KEPT) queue.shift();
    return;
  }
  for (const handler of list.slice()) {
    try {
      handler(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

export function on(name, handler) {
  let list = handlers.get(name);
  if (!list) handlers.set(name, (list = []));
  list.push(handler);
  const queue = kept.get(name);
  if (queue) {
    kept.delete(name);
    // After the caller's own set-up, in arrival order.
    queueMicrotask(() => queue.forEach((payload) => deliver(name, payload)));
  }
  return () => {
    const at = list.indexOf(handler);
    if (at >= 0) list.splice(at, 1);
  };
}

export function unreachable(e) {
  return new Error("控制台后端不可达: " + (e && e.message ? e.message : String(e)));
}
