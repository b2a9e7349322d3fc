import { useEffect, useRef, useState } from 'react';
import { Route, Routes, UNSAFE_RouteContext, useLocation } from 'react-router-dom';
import { routes } from '../routes.jsx';
import FileMenuHost from '../components/FileMenu.jsx';
import AiLoadingNotice from './AiLoadingNotice.jsx';
import NewSourceDialog from './NewSourceDialog.jsx';
import PageHeader from './PageHeader.jsx';
import SourceSidebar from './SourceSidebar.jsx';
import { startFrame } from './frameStart.js';
import { PageContext } from './page.js';
import { driveQueue, phoneQueue } from './sourceQueues.js';
import { useStore } from './store.js';
import { layoutStore } from './stores.js';

const TOP_CONTEXT = { outlet: null, matches: [], isDataRoute: false };
const BACK_TO_TOP_AFTER = 600;

// One cached page: its own routes, matched against the location it was last shown at, so that
// useParams and useSearchParams inside it keep answering for its own path while it is hidden.
function CachedPage({ path, location, active, containerRef, onScroll }) {
  return (
    <div
      className="page-scroll"
      data-page={path}
      ref={containerRef}
      onScroll={onScroll}
      style={{ display: active ? 'flex' : 'none' }}
    >
      <PageContext.Provider value={{ active, path }}>
        <UNSAFE_RouteContext.Provider value={TOP_CONTEXT}>
          <Routes location={location}>
            {routes.map(({ path: p, element }) => (
              <Route key={p} path={p} element={element} />
            ))}
          </Routes>
        </UNSAFE_RouteContext.Provider>
      </PageContext.Provider>
    </div>
  );
}

export default function Layout() {
  const location = useLocation();
  const { hideSidebar, homeMode } = useStore(layoutStore);
  // Page cache: path (without the query) → the location it was last shown at. Never shrinks.
  const [pages, setPages] = useState(() => new Map([[location.pathname, location]]));
  const containers = useRef(new Map());
  const [showTop, setShowTop] = useState(false);
  const [aiFailed, setAiFailed] = useState(false);

  useEffect(() => {
    setPages((old) => (old.get(location.pathname) === location ? old : new Map(old).set(location.pathname, location)));
  }, [location]);

  const checkTop = () => {
    const el = containers.current.get(location.pathname);
    setShowTop(Boolean(el && el.scrollTop > BACK_TO_TOP_AFTER));
  };
  useEffect(checkTop, [location.pathname, pages]);

  useEffect(() => {
    let tipTimer = null;
    const stop = startFrame({
      onAiFailed: () => {
        clearTimeout(tipTimer);
        setAiFailed(true);
        tipTimer = setTimeout(() => setAiFailed(false), 3000);
      },
    });
    return () => {
      stop();
      clearTimeout(tipTimer);
    };
  }, []);

  const shown = pages.has(location.pathname) ? pages : new Map(pages).set(location.pathname, location);
  return (
    <div className={homeMode ? 'app-window app-window-home' : 'app-window'}>
      <PageHeader />
      <div className="app-body">
        {!hideSidebar && <SourceSidebar />}
        <main className="app-content">
          {[...shown].map(([path, loc]) => (
            <CachedPage
              key={path}
              path={path}
              location={path === location.pathname ? location : loc}
              active={path === location.pathname}
              containerRef={(el) => (el ? containers.current.set(path, el) : containers.current.delete(path))}
              onScroll={path === location.pathname ? checkTop : undefined}
            />
          ))}
          {showTop && (
            <button
              className="back-to-top"
              title="回到顶部"
              onClick={() => containers.current.get(location.pathname)?.scrollTo({ top: 0, behavior: 'smooth' })}
            >
              ⬆
            </button>
          )}
        </main>
      </div>
      <NewSourceDialog queue={driveQueue} kind="usb" />
      <NewSourceDialog queue={phoneQueue} kind="phone" />
      <AiLoadingNotice failedTip={aiFailed} />
      <FileMenuHost />
    </div>
  );
}
