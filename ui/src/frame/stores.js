// The frame's stores: the page header layout, the sidebar and the interface status, plus the
// tag-change notice. One of each for the page's lifetime.
import { invoke } from '../bridge/index.js';
import { createStore } from './store.js';
import { adjustSectionCounts, buildSections, defaultSections, replaceTagItems } from './sidebarSections.js';

export const LAYOUT_DEFAULTS = {
  title: '',
  backTo: null,
  rightInfo: null,
  onBack: null,
  titleAction: null,
  hideSidebar: false,
  homeMode: false,
};

export const layoutStore = createStore({ ...LAYOUT_DEFAULTS });

// Every call replaces the whole layout; fields not given take their defaults.
export function setLayout(values) {
  layoutStore.set({
    ...LAYOUT_DEFAULTS,
    ...values,
    hideSidebar: Boolean(values.hideSidebar),
    homeMode: Boolean(values.homeMode),
  });
}

const tagsOrEmpty = () => invoke('get_tags').catch(() => []);

function createSidebarStore() {
  const store = createStore({ sections: defaultSections(), loading: false });
  // Refreshes may overlap (events arrive in bursts); only the latest one's answer is applied.
  let generation = 0;
  return {
    ...store,
    async refresh() {
      const mine = ++generation;
      store.set({ loading: true });
      const [sources, tags] = await Promise.all([invoke('detect_available_sources').catch(() => null), tagsOrEmpty()]);
      if (mine !== generation) return;
      store.set({
        sections: Array.isArray(sources) ? buildSections(sources, tags ?? []) : defaultSections(),
        loading: false,
      });
    },
    adjustCounts(sourceLabel, tagIds, delta) {
      store.set((s) => ({ sections: adjustSectionCounts(s.sections, sourceLabel, tagIds, delta) }));
    },
    async refreshTags() {
      const tags = await tagsOrEmpty();
      store.set((s) => ({ sections: replaceTagItems(s.sections, Array.isArray(tags) ? tags : []) }));
    },
  };
}

export const sidebarStore = createSidebarStore();

function createStatusStore() {
  // aiFailed: the model load failed and no load has made progress or succeeded since; the notice
  // then tells what is missing instead of showing a bar that would never end.
  const store = createStore({ aiLoading: false, aiDownloadProgress: null, deviceId: '', aiFailed: false });
  let failures = 0; // "ai:ready" false seen so far
  let waiting = false; // the user asked for picture search and sent the notice to the background
  return {
    ...store,
    // Closing the notice while the load goes on ("后台加载") leaves the user waiting for its outcome.
    setAiLoading: (aiLoading) => {
      if (!aiLoading) waiting = store.get().aiLoading && !store.get().aiFailed;
      store.set({ aiLoading, aiFailed: false });
    },
    // Before a picture command: answers the mark that aiNeeded takes.
    aiAsked: () => failures,
    // A picture command answered "AI_LOADING": the notice opens, telling of the failure when a load
    // failed while the command ran (its "ai:ready" false comes before the answer).
    aiNeeded(mark) {
      store.set({ aiLoading: true, aiFailed: failures !== mark });
    },
    // "ai:ready": true closes the notice. False shows the failure in the open notice; it answers true
    // when the user should be told by a tip instead (the notice was sent to the background). A load
    // nobody asked for (the one the frame starts) fails quietly.
    aiReady(ok) {
      const { aiLoading } = store.get();
      const tip = !ok && !aiLoading && waiting;
      waiting = false;
      if (ok) store.set({ aiLoading: false, aiDownloadProgress: null, aiFailed: false });
      else {
        failures += 1;
        store.set({ aiDownloadProgress: null, aiFailed: aiLoading });
      }
      return tip;
    },
    setAiDownloadProgress: (aiDownloadProgress) => store.set({ aiDownloadProgress, aiFailed: false }),
    setDeviceId: (deviceId) => store.set({ deviceId }),
    // This machine's stored device id ("" before the agreement); a failure leaves the known one.
    loadDeviceId() {
      return invoke('get_device_id').then(
        (id) => store.set({ deviceId: typeof id === 'string' ? id : '' }),
        () => {},
      );
    },
    // Starts the background model load; the outcome arrives as "ai:ready".
    refresh() {
      invoke('ai_ensure_loaded').catch(() => {});
    },
  };
}

export const statusStore = createStatusStore();

// Tag-change notice: every grid that shows a file learns its tag list after a change.
const tagSubscribers = new Set();
export const tagNotice = {
  notify(fileId, tagId, removed, tagsNow, file) {
    for (const fn of [...tagSubscribers]) {
      try {
        fn(fileId, tagId, removed, tagsNow, file);
      } catch (err) {
        console.error('tag-change subscriber failed', err);
      }
    }
  },
  subscribe(fn) {
    tagSubscribers.add(fn);
    return () => tagSubscribers.delete(fn);
  },
};
