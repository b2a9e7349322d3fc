// The search page: the results of one query, one tab per file type with the counts of the whole
// query. Only the answer of the latest search is shown, and nothing is said about a query (neither
// its rows nor "未找到") until the search for it has answered. A picture search that could not run
// says why instead of "未找到": without the models the frame's model notice opens, as it does for
// "find similar"; any other failure shows its text.
import { useEffect, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { invoke } from '../bridge/index.js';
import { useOpenFile } from '../components/openFile.js';
import { usePageActive, usePageHeader } from '../frame/page.js';
import { statusStore } from '../frame/stores.js';
import SearchBox from './SearchBox.jsx';
import SearchRow from './search/SearchRow.jsx';
import { EMPTY_COUNTS, SEARCH_TABS, headerInfo, pictureFailure, searchArgs } from './search/searchLogic.js';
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
  // Why the picture search of the shown answer found nothing: '' when it ran (or was not asked).
  const [pictureError, setPictureError] = useState('');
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
    const mark = statusStore.aiAsked();
    invoke('search', searchArgs(query, tab, aiMode)).then(
      (answer) => {
        if (mine !== searches.current) return;
        setResults(Array.isArray(answer?.results) ? answer.results : []);
        setCounts({ ...EMPTY_COUNTS, ...(answer?.counts ?? {}) });
        setAiCount(Number(answer?.ai_discovered_count) || 0);
        setAnswered(asked);
        const aiError = aiMode && typeof answer?.ai_error === 'string' ? answer.ai_error : '';
        setPictureError(aiError);
        // Without the models the frame's notice tells what is missing (or that they are loading).
        if (aiError === 'AI_LOADING') statusStore.aiNeeded(mark);
        else if (answer?.ai_degraded === true || aiError) {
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
        setPictureError('');
        setAnswered(asked);
      },
    );
  }, [active, query, tab, aiMode, asked]);

  const failure = searching ? '' : pictureFailure(pictureError);
  let body = null;
  if (query && (searching || results.length === 0)) {
    body = searching ? (
      <div className="search-empty">
        <div className="search-empty-sign">⏳</div>
        <div>搜索中...</div>
      </div>
    ) : failure ? (
      <div className="search-empty">
        <div className="search-empty-sign">🤖</div>
        <div className="search-picture-failure">{failure}</div>
        <div className="muted">文件名中也没有找到 {'"' + query + '"'}</div>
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
        {failure && <div className="search-picture-failure muted">{failure + '，以下是按文件名找到的结果'}</div>}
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
