import { describe, expect, it } from 'vitest';
import { dedupReducer, initialDedupState } from './dedupState.js';

const SOURCES = [
  { name: 'C盘', is_connected: true },
  { name: 'E盘', is_connected: false },
];

describe('dedupReducer', () => {
  it('takes every connected source until the user picks, then keeps the picked ones still listed', () => {
    let s = dedupReducer(initialDedupState(), { type: 'sources', listed: SOURCES, picked: false });
    expect([...s.chosen]).toEqual(['C盘']);
    s = dedupReducer(s, { type: 'toggle-source', name: 'E盘' });
    s = dedupReducer(s, { type: 'sources', listed: SOURCES.slice(1), picked: true });
    expect([...s.chosen]).toEqual(['E盘']);
  });

  it('a new run forgets the last clean-up, so an empty layer of the new run is not called cleaned', () => {
    let s = dedupReducer(initialDedupState(), { type: 'marker', marker: 'copies' });
    s = dedupReducer(s, { type: 'run-started' });
    expect(s.marker).toBeNull();
    expect(s.startedHere).toBe(true);
    expect(Object.values(s.layers).every((l) => l.loading && !l.analysed)).toBe(true);
  });

  it('a finished layer takes its figures and a failed run stops every layer', () => {
    let s = dedupReducer(initialDedupState(), { type: 'run-started' });
    s = dedupReducer(s, {
      type: 'layer-done',
      summary: { layer: 'sha256', group_count: 2, total_files: 6, total_bytes: 60, total_best: 2 },
    });
    expect(s.layers.sha256).toMatchObject({ loading: false, analysed: true, groupCount: 2 });
    expect(s.layers.sha256.summary).toEqual({ totalFiles: 6, totalBytes: 60, totalBest: 2 });
    s = dedupReducer(s, { type: 'run-failed', text: 'disk I/O error' });
    expect(Object.values(s.layers).some((l) => l.loading)).toBe(false);
    expect(s.error).toBe('disk I/O error');
  });
});
