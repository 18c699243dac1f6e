// A minimal external store: views select slices through React's external-store subscription and
// re-render only when the selected value changes identity.
import { useSyncExternalStore } from "react";

export type Listener<S> = (state: S, previous: S) => void;
export type Partial_<S> = Partial<S> | S;

export interface Store<S> {
  getState(): S;
  setState(next: Partial_<S> | ((state: S) => Partial_<S>), replace?: boolean): void;
  subscribe(listener: Listener<S>): () => void;
  getInitialState(): S;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<Listener<S>>();
  return {
    getState: () => state,
    setState(next, replace = false) {
      const value = typeof next === "function" ? (next as (s: S) => Partial_<S>)(state) : next;
      if (Object.is(value, state)) return;
      const previous = state;
      state =
        replace || typeof value !== "object" || value === null ? (value as S) : ({ ...state, ...value } as S);
      for (const listener of [...listeners]) listener(state, previous);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getInitialState: () => initial,
  };
}

export function useStoreSlice<S, T>(store: Store<S>, selector: (state: S) => T): T {
  return useSyncExternalStore(
    store.subscribe,
    () => selector(store.getState()),
    () => selector(store.getState()),
  );
}
