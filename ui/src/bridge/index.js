// The page's one door to the back end.
//
//   invoke(name, args)        calls a command; resolves with its JSON result, rejects with its error text
//   listen(event, handler)    handler({ event, payload }) for every later event of that name;
//                             answers the function that removes the handler (synchronously, so a
//                             listener set up before a call never misses the call's events)
//   closeWindow()             closes the main window (ends the application)
//   openUrl(url)              opens one of the allowed external pages in the system browser
//   appVersion()              the application's version from the window's configuration ("1.8.0")
//   checkUpdate()             asks the updater: null, or { version, notes, date }
//   downloadAndInstallUpdate() downloads, checks and installs the release found by checkUpdate
//
// The transport is picked once: the window's WebKit channel, or the loopback test bridge when a test
// put its address on the page. Unit tests install a fake with setTransport().
import { createLoopbackTransport } from './loopback.js';
import { createWebKitTransport, webkitBridgePresent } from './webkit.js';

const listeners = new Map();
let transport = null;

// Hands one event to every handler registered for its name. A throwing handler does not keep the
// others from running.
export function deliverEvent(event, payload) {
  const handlers = listeners.get(event);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler({ event, payload });
    } catch (err) {
      console.error(`listener of ${event} failed`, err);
    }
  }
}

function pickTransport() {
  const test = globalThis.__KOLVANET_TEST_BRIDGE__;
  if (test && test.token) return createLoopbackTransport(test);
  if (webkitBridgePresent()) return createWebKitTransport();
  // Page tests in a plain browser put a fake back end on the page before it loads.
  const fake = globalThis.__kolvanetFakeBackend;
  if (fake && typeof fake.call === 'function' && typeof fake.start === 'function') return fake;
  return null;
}

// Modules that keep one listener for many users (the thumbnail dispatch) register again after
// a transport change, which drops every listener.
const resetHooks = new Set();
export function onTransportReset(fn) {
  resetHooks.add(fn);
  return () => resetHooks.delete(fn);
}

function current() {
  if (!transport) {
    transport = pickTransport();
    if (!transport) throw 'bridge: no back end available';
    transport.start(deliverEvent);
  }
  return transport;
}

// Installs a transport (tests); answers the one it replaced.
export function setTransport(next) {
  const previous = transport;
  transport = next;
  listeners.clear();
  for (const fn of [...resetHooks]) fn();
  if (next) next.start(deliverEvent);
  return previous;
}

export async function invoke(name, args = {}) {
  return current().call(name, args ?? {});
}

export function listen(event, handler) {
  if (typeof handler !== 'function') throw new TypeError('listen needs a function');
  // The transport starts with the first listener, so events flow before any call is made.
  try {
    current();
  } catch {
    // No back end (a page opened outside the window): the handler simply never runs.
  }
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  const entry = (e) => handler(e);
  handlers.add(entry);
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    handlers.delete(entry);
    if (handlers.size === 0 && listeners.get(event) === handlers) listeners.delete(event);
  };
}

// The shell's own facilities. They pass the window's capability check; every other facility
// command is refused with "Command {name} not allowed by ACL".
export function closeWindow() {
  return invoke('plugin:window|close');
}

export function openUrl(url) {
  return invoke('plugin:opener|open_url', { url });
}

export function appVersion() {
  return invoke('plugin:app|version');
}

export function checkUpdate() {
  return invoke('plugin:updater|check');
}

export function downloadAndInstallUpdate() {
  return invoke('plugin:updater|download_and_install');
}
