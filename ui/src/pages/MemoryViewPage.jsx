// The memories view: one memory of the home page's strip as a slide show of its photos and videos.
// Full pictures are kept for the current, previous and next slides only.
import { useEffect, useReducer, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { invoke } from '../bridge/index.js';
import { useOpenFile } from '../components/openFile.js';
import SafeImage from '../components/SafeImage.jsx';
import { memoriesCache } from '../components/shared.js';
import ThumbnailImage from '../components/ThumbnailImage.jsx';
import { thumbnailCache } from '../components/thumbnailCache.js';
import { usePageHeader } from '../frame/page.js';
import { isVideo, pictureAddress, windowPaths } from './memory/memoryLogic.js';
import './memory/memory.css';
import { clickable } from '../components/clickable.js';

const AUTOPLAY_MS = 3000;
const NO_FILES = [];

function Slide({ file, on, full, onOpen }) {
  const video = isVideo(file);
  const sign = <span className="thumb-fallback">{video ? '🎬' : '🖼️'}</span>;
  return (
    <div
      className={on ? 'memory-slide on' : 'memory-slide'}
      data-full={full ? '1' : '0'}
      {...clickable(() => onOpen(file))}
    >
      {full ? (
        <SafeImage
          className="memory-slide-img"
          src={full}
          fallbackSrc={thumbnailCache.get(file.file_path)}
          fallback={sign}
          alt=""
        />
      ) : (
        <ThumbnailImage filePath={file.file_path} className="memory-slide-img" fallback={video ? '🎬' : '🖼️'} />
      )}
      {video && (
        <button
          className="memory-play-video"
          onClick={(e) => {
            e.stopPropagation();
            onOpen(file);
          }}
        >
          ▶
        </button>
      )}
    </div>
  );
}

export default function MemoryViewPage() {
  const navigate = useNavigate();
  const open = useOpenFile();
  const [params] = useSearchParams();
  const date = params.get('date') ?? '';
  const [memory, setMemory] = useState(null);
  const [loading, setLoading] = useState(false);
  const [index, setIndex] = useState(0);
  const [autoplay, setAutoplay] = useState(false);
  const lastDate = useRef('');
  // Picture cache: path → data address, for the window's images only. generation drops answers
  // that belong to an earlier memory.
  const pictures = useRef(new Map());
  const asked = useRef(new Set());
  const windowKeys = useRef(new Set());
  const generation = useRef(0);
  const [, repaint] = useReducer((n) => n + 1, 0);

  usePageHeader({
    title: '静视回忆',
    backTo: '返回首页',
    onBack: () => navigate('/'),
    rightInfo: memory?.subtitle ?? '',
  });

  useEffect(() => {
    if (!date || date === lastDate.current) return;
    lastDate.current = date;
    setLoading(true);
    const found = memoriesCache.find(date);
    setMemory(
      found
        ? { title: found.title, subtitle: found.subtitle, files: Array.isArray(found.files) ? found.files : [] }
        : null,
    );
    setIndex(0);
    setAutoplay(false);
    generation.current++;
    pictures.current = new Map();
    asked.current = new Set();
    setLoading(false);
  }, [date]);

  const files = memory?.files ?? NO_FILES;
  const count = files.length;

  useEffect(() => {
    const keys = windowPaths(files, index);
    windowKeys.current = keys;
    for (const path of [...pictures.current.keys()]) if (!keys.has(path)) pictures.current.delete(path);
    const mine = generation.current;
    for (const path of keys) {
      if (pictures.current.has(path) || asked.current.has(path)) continue;
      asked.current.add(path);
      invoke('get_image_base64', { filePath: path })
        .then((base64) => {
          if (mine !== generation.current) return;
          asked.current.delete(path);
          // Thrown away when the window has moved on from this picture.
          if (typeof base64 !== 'string' || !base64 || !windowKeys.current.has(path)) return;
          pictures.current.set(path, pictureAddress(path, base64));
          repaint();
        })
        .catch(() => mine === generation.current && asked.current.delete(path));
    }
    repaint();
  }, [files, index]);

  useEffect(() => {
    if (!autoplay || count < 2) return undefined;
    const timer = setInterval(() => setIndex((i) => (i + 1) % count), AUTOPLAY_MS);
    return () => clearInterval(timer);
  }, [autoplay, count]);

  if (loading || count === 0) {
    return (
      <section className="page memory-view">
        <div className="memory-empty">{loading ? '⏳ 加载中...' : '这一天没有照片或视频记录'}</div>
      </section>
    );
  }
  const current = Math.min(index, count - 1);
  return (
    <section className="page memory-view">
      <div className="memory-stage">
        {files.map((f, n) => (
          <Slide key={n} file={f} on={n === current} full={pictures.current.get(f.file_path)} onOpen={open} />
        ))}
      </div>
      <div className="memory-caption">
        <div className="memory-caption-line">
          <span className="memory-caption-subtitle">{memory.subtitle}</span>
          <span className="memory-caption-title">{memory.title}</span>
        </div>
        {count > 1 && (
          <div className="memory-nav">
            <button className="memory-arrow prev" disabled={current === 0} onClick={() => setIndex(current - 1)}>
              ‹
            </button>
            <div className="memory-dots">
              {files.map((_, n) => (
                <button
                  key={n}
                  className={n === current ? 'memory-dot on' : 'memory-dot'}
                  onClick={() => setIndex(n)}
                />
              ))}
            </div>
            <button
              className="memory-arrow next"
              disabled={current === count - 1}
              onClick={() => setIndex(current + 1)}
            >
              ›
            </button>
            <span className="memory-counter">{'第 ' + (current + 1) + ' / ' + count + ' 张'}</span>
            <button className="memory-autoplay" onClick={() => setAutoplay((x) => !x)}>
              {autoplay ? '⏸' : '▶'}
            </button>
          </div>
        )}
      </div>
    </section>
  );
}
