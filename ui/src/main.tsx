import './styles.css';

import { createRoot } from 'react-dom/client';
import { App } from './App';
import { chooseFacade } from './facade';
import { FacadeContext } from './facadeContext';

// Chosen once: the shell's bridge if it was there when this script started.
const facade = chooseFacade();

const root = document.getElementById('root');
if (!root) throw new Error('the page has no #root element');
createRoot(root).render(
  <FacadeContext.Provider value={facade}>
    <App />
  </FacadeContext.Provider>,
);
