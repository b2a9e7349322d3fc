// The media wall: the catalogue split by file type, the largest share in the biggest tile.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import ThumbnailImage from '../../components/ThumbnailImage.jsx';
import { percent, withSeparators } from '../formats.js';
import { wallTiles } from './homeLogic.js';
import { clickable } from '../../components/clickable.js';

const CAROUSEL_MS = 10000;

// One cover at a time; with more than one, the next every 10 seconds, wrapping around.
function Carousel({ covers, sign }) {
  const [index, setIndex] = useState(0);
  useEffect(() => {
    if (covers.length < 2) return undefined;
    const timer = setInterval(() => setIndex((i) => (i + 1) % covers.length), CAROUSEL_MS);
    return () => clearInterval(timer);
  }, [covers.length]);
  if (covers.length === 0) return <span className="wall-sign">{sign}</span>;
  const path = covers[index % covers.length];
  return (
    <div className="wall-carousel" data-cover={index % covers.length}>
      <ThumbnailImage filePath={path} className="wall-cover" fallback={sign} />
    </div>
  );
}

export default function MediaWall({ stats }) {
  const navigate = useNavigate();
  const total = Number(stats?.total_files) || 0;
  if (total <= 0) return null;
  return (
    <section className="home-wall">
      <div className="home-section-head">
        <span>{'📅 媒体墙'}</span>
      </div>
      <div className="wall-grid">
        {wallTiles(stats).map((tile, rank) => (
          <div
            key={tile.type}
            className={'wall-tile wall-rank-' + rank}
            data-type={tile.type}
            {...clickable(() => navigate('/timeline?type=' + tile.type))}
          >
            <Carousel covers={tile.covers} sign={tile.sign} />
            <div className="wall-caption">
              <span className="wall-label">{tile.label}</span>
              <span className="wall-count">{withSeparators(tile.count)}</span>
              <span className="wall-share">{percent(tile.count, total)}</span>
            </div>
          </div>
        ))}
      </div>
    </section>
  );
}
