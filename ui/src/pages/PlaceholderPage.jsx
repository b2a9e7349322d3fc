import { useLocation, useNavigate } from 'react-router-dom';
import { usePageHeader } from '../frame/page.js';

// Stands in for a page that is not built yet: it sets the header and shows its address.
export default function PlaceholderPage({ title }) {
  const navigate = useNavigate();
  const { pathname, search } = useLocation();
  usePageHeader({ title, backTo: '首页', onBack: () => navigate('/') });
  return (
    <section className="page placeholder-page" data-testid="placeholder-page">
      <p className="muted">{pathname + search}</p>
    </section>
  );
}
