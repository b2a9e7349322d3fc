// The search box of the home and search pages: a trimmed, non-empty text opens the search page
// (with "&ai=1" in AI mode). A clear button shows while the box holds text.
import { useNavigate } from 'react-router-dom';
import { searchAddress } from './home/homeLogic.js';

export default function SearchBox({ text, onText, aiMode, placeholder, className = '', children }) {
  const navigate = useNavigate();
  const submit = (e) => {
    e.preventDefault();
    const address = searchAddress(text, aiMode);
    if (address) navigate(address);
  };
  return (
    <form className={'search-box ' + className} onSubmit={submit} role="search">
      <input
        className="search-input"
        type="text"
        value={text}
        placeholder={placeholder}
        onChange={(e) => onText(e.target.value)}
      />
      {text !== '' && (
        <button type="button" className="search-clear" onClick={() => onText('')}>
          ✕
        </button>
      )}
      {children}
    </form>
  );
}
