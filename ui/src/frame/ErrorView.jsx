import { Component } from 'react';

// Replaces the whole window when rendering a page throws; its button restarts the interface at "/".
export default class ErrorView extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }

  static getDerivedStateFromError(error) {
    return { error };
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="error-view">
        <div className="error-view-sign">⚠️</div>
        <h2>页面加载异常</h2>
        <p className="error-view-message">{error?.message || '未知错误'}</p>
        <button
          className="btn btn-primary"
          onClick={() => {
            this.setState({ error: null });
            window.location.assign('/');
          }}
        >
          返回首页
        </button>
      </div>
    );
  }
}
