// The page addresses. Add a page: create it under src/pages/ and add one line here.
import CloudPage from './pages/CloudPage.jsx';
import DedupPage from './pages/DedupPage.jsx';
import HomePage from './pages/HomePage.jsx';
import MemoryViewPage from './pages/MemoryViewPage.jsx';
import PhoneDiagPage from './pages/PhoneDiagPage.jsx';
import PreviewPage from './pages/PreviewPage.jsx';
import ReportPage from './pages/ReportPage.jsx';
import SearchPage from './pages/SearchPage.jsx';
import SettingsPage from './pages/SettingsPage.jsx';
import SourcePage from './pages/SourcePage.jsx';
import TagPage from './pages/TagPage.jsx';
import TagsPage from './pages/TagsPage.jsx';
import TimelinePage from './pages/TimelinePage.jsx';

export const routes = [
  { path: '/', element: <HomePage /> },
  { path: '/search', element: <SearchPage /> },
  { path: '/timeline', element: <TimelinePage /> },
  { path: '/source/:sourceId', element: <SourcePage /> },
  { path: '/preview', element: <PreviewPage /> },
  { path: '/tags', element: <TagsPage /> },
  { path: '/tag/:tagId', element: <TagPage /> },
  { path: '/settings', element: <SettingsPage /> },
  { path: '/cloud/:providerId', element: <CloudPage /> },
  { path: '/ai-dedup', element: <DedupPage /> },
  { path: '/memory-view', element: <MemoryViewPage /> },
  { path: '/report', element: <ReportPage /> },
  { path: '/phone-diag', element: <PhoneDiagPage /> },
];
