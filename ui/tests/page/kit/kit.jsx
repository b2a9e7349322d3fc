// The page as the window shows it, plus a stage on which page tests put shared components:
// window.__kit.show(scenario).
import { createRoot } from 'react-dom/client';
import '../../../src/main.jsx';
import PhotoGrid from '../../../src/components/PhotoGrid.jsx';
import SafeImage from '../../../src/components/SafeImage.jsx';
import ThumbnailImage from '../../../src/components/ThumbnailImage.jsx';
import { isDeletableSource } from '../../../src/components/shared.js';

const stage = createRoot(document.getElementById('kit-stage'));

function sourceOf(name) {
  return window.__fake.state.sources.find((s) => s.name === name || s.display_name === name);
}

const scenarios = {
  thumbnails: ({ paths }) => (
    <div>
      {paths.map((p, n) => (
        <span key={n} data-tile={n}>
          <ThumbnailImage filePath={p} className="kit-thumb" />
        </span>
      ))}
    </div>
  ),
  grid: () => (
    <PhotoGrid
      photos={window.__fake.state.files}
      canDelete={(f) => {
        const s = sourceOf(f.source);
        return isDeletableSource(s?.source_type, s?.is_connected);
      }}
    />
  ),
  undecodable: ({ src, fallbackSrc }) => <SafeImage className="kit-image" src={src} fallbackSrc={fallbackSrc} fallback={<span className="kit-text">无图</span>} />,
};

window.__kit = {
  show(name, props = {}) {
    stage.render(scenarios[name](props));
  },
};
