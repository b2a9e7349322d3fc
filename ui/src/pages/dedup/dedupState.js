// The state of the duplicate page and the steps that change it: the six layers' results, the open
// tab, the run's progress and error, the selection, the scope of sources, the last deletion with its
// notice, and the event clusters.
import { ANALYSED, completedMessage, connectedNames } from './dedupLogic.js';

const freshLayer = () => ({
  loading: false,
  analysed: false,
  groupCount: 0,
  summary: null,
  page: null,
  groups: [],
  unread: null,
});

export const initialDedupState = () => ({
  layers: Object.fromEntries(ANALYSED.map((k) => [k, freshLayer()])),
  tab: 'sha256',
  progress: null,
  error: null,
  selected: new Set(),
  sources: [],
  chosen: new Set(),
  analysedSources: new Set(),
  scopeOpen: false,
  startedHere: false,
  marker: null,
  lastDeletion: null,
  toast: false,
  clusters: [],
  clustersLoading: false,
  confirming: false,
});

// The summary figures of a run's "dedup:complete" or of a page of groups.
export const summaryOf = (s) => ({
  totalFiles: Number(s.total_files) || 0,
  totalBytes: Number(s.total_bytes) || 0,
  totalBest: Number(s.total_best) || 0,
});

const everyLayer = (layers, change) => Object.fromEntries(Object.entries(layers).map(([k, l]) => [k, change(l)]));
const stopLoading = (layers) => everyLayer(layers, (l) => ({ ...l, loading: false }));
const toggled = (set, item) => {
  const next = new Set(set);
  if (next.has(item)) next.delete(item);
  else next.add(item);
  return next;
};

export function dedupReducer(state, action) {
  switch (action.type) {
    // A layer's fields; `patch` is an object or a function of the layer.
    case 'layer': {
      const old = state.layers[action.key];
      const patch = typeof action.patch === 'function' ? action.patch(old) : action.patch;
      return { ...state, layers: { ...state.layers, [action.key]: { ...old, ...patch } } };
    }
    // The listed sources; until the user picks, the scope is every connected one, after that the
    // picked ones still listed.
    case 'sources': {
      const { listed, picked } = action;
      const chosen = picked
        ? new Set([...state.chosen].filter((n) => listed.some((s) => s.name === n)))
        : new Set(connectedNames(listed));
      return { ...state, sources: listed, chosen };
    }
    case 'toggle-source':
      return { ...state, chosen: toggled(state.chosen, action.name) };
    case 'toggle-scope':
      return { ...state, scopeOpen: !state.scopeOpen };
    case 'run-started':
      return {
        ...state,
        layers: Object.fromEntries(
          ANALYSED.map((k) => [
            k,
            {
              ...state.layers[k],
              analysed: false,
              groupCount: 0,
              summary: null,
              page: null,
              loading: true,
              unread: null,
            },
          ]),
        ),
        progress: null,
        error: null,
        startedHere: true,
        // A new run's results are not the last clean-up's.
        marker: null,
      };
    case 'progress':
      return { ...state, progress: action.progress };
    // One layer done: its figures, and the progress line says so.
    case 'layer-done': {
      const s = action.summary;
      const old = state.layers[s.layer];
      const done = {
        loading: false,
        analysed: true,
        groupCount: Number(s.group_count) || 0,
        summary: summaryOf(s),
        unread: s.unread ?? null,
      };
      return {
        ...state,
        layers: { ...state.layers, [s.layer]: { ...old, ...done } },
        progress: { layer: '', phase: '', current: 0, total: 0, message: completedMessage(s.layer), elapsed_secs: 0 },
      };
    }
    case 'run-failed':
      return { ...state, layers: stopLoading(state.layers), error: action.text };
    case 'run-ended':
      return {
        ...state,
        layers: stopLoading(state.layers),
        analysedSources: new Set([...state.analysedSources, ...action.names]),
      };
    case 'tab-opened':
      return {
        ...state,
        tab: action.key,
        startedHere: false,
        progress: null,
        selected: new Set(),
        clustersLoading: action.key === 'event' ? true : state.clustersLoading,
      };
    case 'clusters':
      return { ...state, clusters: action.clusters, clustersLoading: false };
    case 'toggle-file':
      return { ...state, selected: toggled(state.selected, action.id) };
    case 'select':
      return { ...state, selected: action.ids };
    case 'confirming':
      return { ...state, confirming: action.on };
    // A deletion done: its notice shows, the selection empties, the layer keeps the groups left.
    case 'deleted':
      return {
        ...state,
        lastDeletion: action.result,
        toast: true,
        selected: new Set(),
        layers: { ...state.layers, [action.key]: { ...state.layers[action.key], groups: action.groups } },
      };
    case 'marker':
      return { ...state, marker: action.marker };
    case 'toast-gone':
      return { ...state, toast: false };
    default:
      throw new Error('unknown duplicate page step: ' + action.type);
  }
}
