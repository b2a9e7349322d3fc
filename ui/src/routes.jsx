// The page addresses. Add a page: create it under src/pages/ and add one line here.
import HomePage from './pages/HomePage.jsx';
import PlaceholderPage from './pages/PlaceholderPage.jsx';
import PreviewPage from './pages/PreviewPage.jsx';
import SourcePage from './pages/SourcePage.jsx';
import TagPage from './pages/TagPage.jsx';
import TagsPage from './pages/TagsPage.jsx';

export const routes = [
  { path: '/', element: <HomePage /> },
  { path: '/search', element: <PlaceholderPage title="搜索" /> },
  { path: '/timeline', element: <PlaceholderPage title="时间线" /> },
  { path: '/source/:sourceId', element: <SourcePage /> },
  { path: '/preview', element: <PreviewPage /> },
  { path: '/tags', element: <TagsPage /> },
  { path: '/tag/:tagId', element: <TagPage /> },
  { path: '/settings', element: <PlaceholderPage title="设置" /> },
  { path: '/cloud/:providerId', element: <PlaceholderPage title="云盘" /> },
  { path: '/ai-dedup', element: <PlaceholderPage title="AI 去重清理" /> },
  { path: '/memory-view', element: <PlaceholderPage title="回忆" /> },
  { path: '/report', element: <PlaceholderPage title="数字资产报告" /> },
  { path: '/phone-diag', element: <PlaceholderPage title="手机诊断" /> },
];
