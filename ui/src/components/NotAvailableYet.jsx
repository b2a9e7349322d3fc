// The stand-in for a part of the program that is not built yet: a line of text inside a page.
export default function NotAvailableYet({ text = '该功能正在准备中，敬请期待' }) {
  return <div className="not-available-yet inline muted">{text}</div>;
}
