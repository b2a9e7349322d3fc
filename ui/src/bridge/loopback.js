// Transport of the end-to-end tests: the loopback test bridge of a test build of the back end.
// Calls are POSTs to /__bridge/invoke carrying the run's token; events arrive as server-sent events.
// Calls wait until the event stream is open, so no event of a call can slip past the page.

export function createLoopbackTransport({ base = '', token }) {
  let ready = null;
  return {
    start(deliver) {
      ready = new Promise((resolve) => {
        const source = new EventSource(`${base}/__bridge/events?token=${encodeURIComponent(token)}`);
        source.onopen = () => resolve();
        source.onmessage = (m) => {
          let e;
          try {
            e = JSON.parse(m.data);
          } catch {
            return;
          }
          deliver(e.event, e.payload);
        };
      });
    },
    async call(cmd, args) {
      await ready;
      let response;
      try {
        response = await fetch(`${base}/__bridge/invoke`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Kolvanet-Token': token },
          body: JSON.stringify({ cmd, args }),
        });
      } catch (err) {
        throw `bridge: ${err}`;
      }
      const reply = await response.json();
      if (reply.ok) return reply.value;
      throw reply.value;
    },
  };
}
