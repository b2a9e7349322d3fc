// The page addresses. Add a page: create it under src/pages/ and add one line here.
import HomePage from './pages/HomePage.jsx';

export const routes = [{ path: '/', element: <HomePage /> }];
