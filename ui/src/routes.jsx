// The page addresses. Add a page: create it under src/pages/ and add one line here.
import HomePage from './pages/HomePage.jsx';
import PlaceholderPage from './pages/PlaceholderPage.jsx';

export const routes = [
  { path: '/', element: <HomePage /> },
  { path: '/search', element: <PlaceholderPage title="搜索" /> },
  { path: '/timeline', element: <PlaceholderPage title="时间线" /> },
  { path: '/source/:sourceId', element: <PlaceholderPage title="来源" /> },
  { path: '/preview', element: <PlaceholderPage title="预览" /> },
  { path: '/tags', element: <PlaceholderPage title="管理标签" /> },
  { path: '/tag/:tagId', element: <PlaceholderPage title="标签" /> },
  { path: '/settings', element: <PlaceholderPage title="设置" /> },
  { path: '/cloud/:providerId', element: <PlaceholderPage title="云盘" /> },
  { path: '/ai-dedup', element: <PlaceholderPage title="AI 去重清理" /> },
  { path: '/memory-view', element: <PlaceholderPage title="回忆" /> },
  { path: '/report', element: <PlaceholderPage title="数字资产报告" /> },
  { path: '/phone-diag', element: <PlaceholderPage title="手机诊断" /> },
];
