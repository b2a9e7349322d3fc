import { BrowserRouter, Outlet, Route, Routes } from 'react-router-dom';
import { routes } from './routes.jsx';

// The application layout: every page renders inside it.
function Layout() {
  return (
    <div className="app-window">
      <main className="app-content">
        <Outlet />
      </main>
    </div>
  );
}

export default function App() {
  return (
    <BrowserRouter>
      <Routes>
        <Route element={<Layout />}>
          {routes.map(({ path, element }) => (
            <Route key={path} path={path} element={element} />
          ))}
        </Route>
      </Routes>
    </BrowserRouter>
  );
}
