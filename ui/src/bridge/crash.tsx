// Crash reporting: uncaught errors, unhandled rejections and render failures each send one
// diagnostics event. No message, stack or command name ever leaves the page.
import { Component, type ReactNode } from "react";
import type { DiagnosticsApi } from "./diagnostics";

export function installCrashReporters(win: Window, diagnostics: DiagnosticsApi): () => void {
  const onError = () =>
    void diagnostics.emit({ event: "frontend.error", facts: { category: "unhandled_exception" } });
  const onRejection = () =>
    void diagnostics.emit({ event: "frontend.error", facts: { category: "unhandled_rejection" } });
  win.addEventListener("error", onError);
  win.addEventListener("unhandledrejection", onRejection);
  return () => {
    win.removeEventListener("error", onError);
    win.removeEventListener("unhandledrejection", onRejection);
  };
}

interface BoundaryProps {
  diagnostics: DiagnosticsApi;
  children: ReactNode;
}

/** After a render failure the window stays empty until the page is reloaded; there is no retry. */
export class RenderErrorBoundary extends Component<BoundaryProps, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(): void {
    void this.props.diagnostics.emit({
      event: "frontend.error",
      facts: { category: "render", frames: ["app_root"] },
    });
  }

  render(): ReactNode {
    return this.state.failed ? null : this.props.children;
  }
}
