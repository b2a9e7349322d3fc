// The state of the cloud drive page (its listing aside) and the steps that change it.
// `connection`: Baidu and Weiyun null or { origin, cookie }; Aliyun true or false.
export const noConnection = (providerId) => (providerId === 'ali' ? false : null);

export const initialCloudState = {
  connection: null,
  allFiles: [],
  stats: null,
  loading: true,
  view: 'timeline',
  folderPath: [],
  banner: '',
  resultMsg: '',
  input: '',
  inputMsg: '',
  indexing: false,
  progress: null,
  overlayLeft: false,
  prompt: null,
};

export function cloudReducer(state, action) {
  switch (action.type) {
    // The first display: an empty page loading, the provider not connected until read.
    case 'shown':
      return {
        ...state,
        banner: '',
        allFiles: [],
        view: 'timeline',
        stats: null,
        connection: action.connection,
        loading: true,
      };
    case 'loaded':
      return { ...state, loading: false };
    case 'connection':
      return { ...state, connection: action.connection };
    case 'verified':
      return { ...state, connection: action.connection, inputMsg: '验证通过！', resultMsg: action.resultMsg };
    case 'index-started':
      return { ...state, indexing: true, overlayLeft: false, progress: null };
    case 'index-ended':
      return { ...state, indexing: false, progress: null };
    // "重新验证": the connection forgotten, the connection panel empty again.
    case 'retry':
      return { ...state, prompt: null, connection: action.connection, input: '', inputMsg: '', resultMsg: '' };
    // One field set as it is: allFiles, stats, view, folderPath, banner, resultMsg, input, inputMsg,
    // progress, overlayLeft, prompt.
    case 'set':
      return { ...state, [action.field]: action.value };
    default:
      throw new Error('unknown cloud page step: ' + action.type);
  }
}
