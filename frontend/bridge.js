// The page's line to the program: window.orbivane.call(op, ...args) → Promise of the
// result (rejected with the error's text), window.orbivane.on(event, fn), and
// window.orbivane.mark(name). In the desktop window the messages go through WebKit's
// script message handler; in a browser through a WebSocket whose token is the
// address's fragment.
(() => {
  "use strict";
  if (window.orbivane) return;

  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  function receive(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof m.event === "string") {
      for (const fn of handlers.get(m.event) || []) {
        try {
          fn(m.data);
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (typeof m.error === "string") p.reject(m.error);
    else p.resolve(m.result);
  }

  let send;
  const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orbivane;
  if (webkit) {
    window.orbivaneReceive = receive;
    send = (text) => webkit.postMessage(text);
  } else {
    const token = location.hash.slice(1);
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(`${scheme}//${location.host}/bridge?token=${encodeURIComponent(token)}`);
    const queue = [];
    let open = false;
    let closed = false;
    ws.onopen = () => {
      open = true;
      for (const text of queue.splice(0)) ws.send(text);
    };
    ws.onmessage = (e) => receive(e.data);
    ws.onclose = () => {
      closed = true;
      open = false;
      for (const p of pending.values()) p.reject("与程序的连接已断开");
      pending.clear();
    };
    send = (text) => {
      if (closed) throw "与程序的连接已断开";
      if (open) ws.send(text);
      else queue.push(text);
    };
  }

  window.orbivane = {
    call(op, ...args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          send(JSON.stringify({ id, op, args }));
        } catch (e) {
          pending.delete(id);
          reject(typeof e === "string" ? e : String(e));
        }
      });
    },
    on(event, fn) {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(fn);
    },
    mark(name) {
      try {
        send(JSON.stringify({ mark: String(name) }));
      } catch {
        // the program is gone; nothing to tell
      }
    },
  };
})();
