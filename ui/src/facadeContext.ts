import { createContext, useContext } from 'react';
import type { Facade } from './facade';

export const FacadeContext = createContext<Facade | null>(null);

/** The facade chosen at start; every component's only way to the core. */
export function useFacade(): Facade {
  const facade = useContext(FacadeContext);
  if (!facade) throw new Error('useFacade outside FacadeContext');
  return facade;
}
