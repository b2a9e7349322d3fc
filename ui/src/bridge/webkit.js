// Transport of the desktop window. The shell injects a small script into the top frame, in a script
// world of its own, that alone can reach WebKit's message handler. The page talks to it with
// window.postMessage on its own window; replies come back the same way. Events are pushed by the
// shell, which calls window.__kolvanetDeliver(name, payloadText).

// The page is in the window exactly when it was loaded from the app's own scheme.
export function webkitBridgePresent() {
  return typeof location !== 'undefined' && location.protocol === 'kolvanet:';
}

export function createWebKitTransport() {
  let nextId = 1;
  const pending = new Map();

  window.addEventListener('message', (ev) => {
    if (ev.source !== window) return;
    const data = ev.data;
    if (!data || typeof data !== 'object' || data.kolvanet !== 'reply') return;
    const waiter = pending.get(data.id);
    if (!waiter) return;
    pending.delete(data.id);
    let reply;
    try {
      reply = JSON.parse(data.reply);
    } catch {
      waiter.reject('bridge: unreadable reply');
      return;
    }
    if (reply.ok) waiter.resolve(reply.value);
    else waiter.reject(reply.value);
  });

  return {
    start(deliver) {
      window.__kolvanetDeliver = (name, payloadText) => {
        let payload;
        try {
          payload = JSON.parse(payloadText);
        } catch {
          return;
        }
        deliver(name, payload);
      };
    },
    call(cmd, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        window.postMessage({ kolvanet: 'call', id, message: JSON.stringify({ cmd, args }) }, '*');
      });
    },
  };
}
