import SafeImage from './SafeImage.jsx';
import { useThumbnail } from './useThumbnail.js';

// A file's thumbnail with the page-lifetime cache; the fallback text until a picture is known.
export default function ThumbnailImage({ filePath, className = '', fallback = '🖼️' }) {
  const { src } = useThumbnail(filePath, { useCache: true });
  const text = <span className={`thumb-fallback ${className}`}>{fallback}</span>;
  return src ? <SafeImage className={className} src={src} alt="" fallback={text} /> : text;
}
