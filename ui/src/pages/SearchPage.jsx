// The search page: the results of one query, one tab per file type with the counts of the whole
// query. Only the answer of the latest search is shown, and nothing is said about a query (neither
// its rows nor "未找到") until the search for it has answered.
import { useEffect, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { invoke } from '../bridge/index.js';
import { useOpenFile } from '../components/openFile.js';
import { usePageActive, usePageHeader } from '../frame/page.js';
import SearchBox from './SearchBox.jsx';
import SearchRow from './search/SearchRow.jsx';
import { EMPTY_COUNTS, SEARCH_TABS, headerInfo, searchArgs } from './search/searchLogic.js';
import './search/search.css';

const TIP_MS = 3000;

export default function SearchPage() {
  const navigate = useNavigate();
  const open = useOpenFile();
  const active = usePageActive();
  const [params] = useSearchParams();
  const query = params.get('q') ?? '';
  const aiMode = params.get('ai') === '1';

  const [text, setText] = useState(query);
  const [results, setResults] = useState([]);
  const [counts, setCounts] = useState(EMPTY_COUNTS);
  const [aiCount, setAiCount] = useState(0);
  const [tab, setTab] = useState('all');
  // The query, tab and mode whose answer the page holds.
  const [answered, setAnswered] = useState(null);
  const [tip, setTip] = useState('');
  const searches = useRef(0);
  const tipTimer = useRef(null);

  usePageHeader({
    title: '搜索结果',
    backTo: '返回首页',
    onBack: () => navigate('/'),
    rightInfo: headerInfo(query, counts, aiCount),
  });

  useEffect(() => () => clearTimeout(tipTimer.current), []);

  const asked = JSON.stringify([query, tab, aiMode]);
  const searching = Boolean(query) && answered !== asked;

  useEffect(() => {
    if (!active || !query) return;
    const mine = ++searches.current;
    setText(query);
    setResults([]);
    invoke('search', searchArgs(query, tab, aiMode)).then(
      (answer) => {
        if (mine !== searches.current) return;
        setResults(Array.isArray(answer?.results) ? answer.results : []);
        setCounts({ ...EMPTY_COUNTS, ...(answer?.counts ?? {}) });
        setAiCount(Number(answer?.ai_discovered_count) || 0);
        setAnswered(asked);
        // A picture search that failed says why; "AI_LOADING" opens the frame's model notice instead.
        const aiError = typeof answer?.ai_error === 'string' && answer.ai_error !== 'AI_LOADING' ? answer.ai_error : '';
        if (answer?.ai_degraded === true || aiError) {
          clearTimeout(tipTimer.current);
          setTip(answer?.ai_degraded === true ? '⚠️ 分词器加载失败，转为普通搜索模式' : `⚠️ 图片搜索失败：${aiError}`);
          tipTimer.current = setTimeout(() => setTip(''), TIP_MS);
        }
      },
      () => {
        if (mine !== searches.current) return;
        setResults([]);
        setCounts(EMPTY_COUNTS);
        setAiCount(0);
        setAnswered(asked);
      },
    );
  }, [active, query, tab, aiMode, asked]);

  let body = null;
  if (query && (searching || results.length === 0)) {
    body = searching ? (
      <div className="search-empty">
        <div className="search-empty-sign">⏳</div>
        <div>搜索中...</div>
      </div>
    ) : (
      <div className="search-empty">
        <div className="search-empty-sign">🔍</div>
        <div className="search-not-found">{'未找到 "' + query + '" 相关的结果'}</div>
        <div className="muted">请尝试其他关键词，或检查索引是否完成</div>
      </div>
    );
  } else if (query) {
    body = (
      <div className="search-results">
        {results.map((item, n) => (
          <SearchRow key={n + ':' + item.file_path} item={item} onOpen={open} />
        ))}
      </div>
    );
  }

  return (
    <section className="page search-page">
      <SearchBox
        className="search-page-box"
        text={text}
        onText={setText}
        aiMode={aiMode}
        placeholder={aiMode ? '🤖 描述你想找的画面...' : '\u{1F50D}  搜索...'}
      />
      <div className="search-tabs" role="tablist">
        {SEARCH_TABS.map(([key, sign, label]) => (
          <button
            key={key}
            role="tab"
            data-tab={key}
            aria-selected={key === tab}
            className={key === tab ? 'search-tab active' : 'search-tab'}
            onClick={() => setTab(key)}
          >
            {sign + ' ' + label + ' (' + (counts[key] ?? 0) + ')'}
          </button>
        ))}
      </div>
      {body}
      {tip && <div className="toast-tip search-degraded">{tip}</div>}
    </section>
  );
}
