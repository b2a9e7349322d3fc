// The offers to index arriving drives and phones: one first-in-first-out queue for each, with at
// most one current entry (the one its dialog shows).
import { createStore } from './store.js';

// Pure steps, on { queue, current }.
export function enqueue(state, entry, sameAs) {
  if (sameAs && (state.queue.some((e) => sameAs(e, entry)) || (state.current && sameAs(state.current, entry)))) {
    return state;
  }
  const queue = [...state.queue, entry];
  if (!state.current && queue.length === 1) return { queue: [], current: entry };
  return { ...state, queue };
}

export function advance(state) {
  const [next = null, ...rest] = state.queue;
  return { queue: rest, current: next };
}

function createQueue(sameAs) {
  const store = createStore({ queue: [], current: null });
  return {
    ...store,
    // Queued from an event: de-duplicated against the queue and the current entry.
    offer: (entry) => store.set((s) => enqueue(s, entry, sameAs)),
    // Queued at start-up: no de-duplication.
    push: (entry) => store.set((s) => enqueue(s, entry, null)),
    // Shows the first waiting entry when nothing is current.
    showNext: () => store.set((s) => (s.current ? s : advance(s))),
    advance: () => store.set((s) => advance(s)),
  };
}

export const driveQueue = createQueue((a, b) => a.sourceName === b.sourceName);
export const phoneQueue = createQueue((a, b) => a.deviceId === b.deviceId);
