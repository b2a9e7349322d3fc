// The strip of memories from the same days of earlier years: the first card with stacked bars,
// or every card when expanded.
import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import ThumbnailImage from '../../components/ThumbnailImage.jsx';
import { memoryAddress, memoryKind, memorySign } from './homeLogic.js';
import { clickable } from '../../components/clickable.js';

function MemoryCard({ memory }) {
  const navigate = useNavigate();
  const sign = memorySign(memoryKind(memory.subtitle));
  return (
    <div className="memory-card" {...clickable(() => navigate(memoryAddress(memory)))}>
      <div className="memory-cover">
        {memory.cover_file_path ? (
          <ThumbnailImage filePath={memory.cover_file_path} className="memory-cover-img" fallback={sign} />
        ) : (
          <span className="thumb-fallback">{sign}</span>
        )}
      </div>
      <div className="memory-text">
        <div className="memory-subtitle">{memory.subtitle}</div>
        <div className="memory-title">{memory.title + ' · ' + memory.file_count + ' 张照片'}</div>
        <div className="memory-action">静视回忆 →</div>
      </div>
    </div>
  );
}

export default function MemoriesStrip({ memories }) {
  const [expanded, setExpanded] = useState(false);
  if (memories.length === 0) return null;
  const bars = Math.min(memories.length - 1, 3);
  return (
    <section className="home-memories">
      <div className="home-section-head">
        <span>⏳ 时间纪念</span>
        <button className="home-memories-toggle" onClick={() => setExpanded((x) => !x)}>
          {expanded ? '收起 ▲' : '更多回忆 ▼'}
        </button>
      </div>
      {expanded ? (
        <div className="memory-list">
          {memories.map((m, n) => (
            <MemoryCard key={n} memory={m} />
          ))}
        </div>
      ) : (
        <div className="memory-stack">
          <MemoryCard memory={memories[0]} />
          {Array.from({ length: bars }, (_, n) => (
            <div key={n} className={'memory-stack-bar bar-' + (n + 1)} />
          ))}
        </div>
      )}
    </section>
  );
}
