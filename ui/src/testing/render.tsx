// Renders a view inside a page built on the fake shell.
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import type { App } from "../app";
import { AppContext } from "../appContext";

export function renderIn(app: App, node: ReactNode) {
  const view = render(<AppContext.Provider value={app}>{node}</AppContext.Provider>);
  return {
    ...view,
    rerenderIn: (next: ReactNode) => view.rerender(<AppContext.Provider value={app}>{next}</AppContext.Provider>),
  };
}
