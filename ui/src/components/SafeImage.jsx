import { useEffect, useState } from 'react';

// A picture that falls back when the web view cannot decode it (HEIC, RAW, damaged files): first to
// fallbackSrc (its thumbnail), then to the fallback content, never to a broken-image sign.
export default function SafeImage({ src, fallbackSrc = null, fallback = null, ...rest }) {
  const [failed, setFailed] = useState(0);
  useEffect(() => setFailed(0), [src, fallbackSrc]);
  const candidates = [src, fallbackSrc].filter(Boolean);
  const shown = candidates[failed];
  if (!shown) return fallback;
  return <img {...rest} src={shown} onError={() => setFailed((n) => n + 1)} />;
}
