// The page addresses. Add a page: create it under src/pages/ and add one line here.
import HomePage from './pages/HomePage.jsx';
import MemoryViewPage from './pages/MemoryViewPage.jsx';
import PlaceholderPage from './pages/PlaceholderPage.jsx';
import PreviewPage from './pages/PreviewPage.jsx';
import SearchPage from './pages/SearchPage.jsx';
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
  { path: '/settings', element: <PlaceholderPage title="设置" /> },
  { path: '/cloud/:providerId', element: <PlaceholderPage title="云盘" /> },
  { path: '/ai-dedup', element: <PlaceholderPage title="AI 去重清理" /> },
  { path: '/memory-view', element: <MemoryViewPage /> },
  { path: '/report', element: <PlaceholderPage title="数字资产报告" /> },
  { path: '/phone-diag', element: <PlaceholderPage title="手机诊断" /> },
];
