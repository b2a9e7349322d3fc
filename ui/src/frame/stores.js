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
  layoutStore.set({ ...LAYOUT_DEFAULTS, ...values, hideSidebar: Boolean(values.hideSidebar), homeMode: Boolean(values.homeMode) });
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
      store.set({ sections: Array.isArray(sources) ? buildSections(sources, tags ?? []) : defaultSections(), loading: false });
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
  const store = createStore({ aiLoading: false, aiDownloadProgress: null, deviceId: '' });
  return {
    ...store,
    setAiLoading: (aiLoading) => store.set({ aiLoading }),
    setAiDownloadProgress: (aiDownloadProgress) => store.set({ aiDownloadProgress }),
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
