import { createContext, useContext } from "react";
import type { App } from "./app";
import { useStoreSlice } from "./store/createStore";
import type { AppState } from "./store/state";

export const AppContext = createContext<App | null>(null);

export function useApp(): App {
  const app = useContext(AppContext);
  if (!app) throw new Error("useApp outside the application");
  return app;
}

export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStoreSlice(useApp().store, selector);
}
