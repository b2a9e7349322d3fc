import { useState } from 'react';

// A picture that falls back when the web view cannot decode it (HEIC, RAW, damaged files): first to
// fallbackSrc (its thumbnail), then to the fallback content, never to a broken-image sign.
export default function SafeImage({ src, fallbackSrc = null, fallback = null, ...rest }) {
  // Failures counted for this pair of addresses only; a new pair starts again.
  const [failures, setFailures] = useState({ src, fallbackSrc, count: 0 });
  const count = failures.src === src && failures.fallbackSrc === fallbackSrc ? failures.count : 0;
  const shown = [src, fallbackSrc].filter(Boolean)[count];
  if (!shown) return fallback;
  return <img {...rest} key={shown} src={shown} onError={() => setFailures({ src, fallbackSrc, count: count + 1 })} />;
}
