import { BrowserRouter, Route, Routes } from 'react-router-dom';
import Layout from './frame/Layout.jsx';
import PrivacyDialog from './frame/PrivacyDialog.jsx';
import { routes } from './routes.jsx';

// One layout route holds every page. The layout itself renders the pages it has cached, so the
// child routes here only decide which addresses exist (there is no catch-all).
export default function App() {
  return (
    <>
      <PrivacyDialog />
      <BrowserRouter>
        <Routes>
          <Route element={<Layout />}>
            {routes.map(({ path }) => (
              <Route key={path} path={path} element={null} />
            ))}
          </Route>
        </Routes>
      </BrowserRouter>
    </>
  );
}
