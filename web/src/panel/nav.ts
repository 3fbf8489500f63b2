// How a view moves the panel to another view: the frame provides its go(view, parameters).
import { createContext, useContext } from "react";

export type Go = (view: string, params?: Record<string, unknown> | null) => void;

export const NavContext = createContext<Go>(() => undefined);

export function useGo(): Go {
  return useContext(NavContext);
}
