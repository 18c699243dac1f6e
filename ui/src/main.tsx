import { createRoot } from "react-dom/client";
import { createApp } from "./app";
import { AppContext } from "./appContext";
import { installCrashReporters, RenderErrorBoundary } from "./bridge/crash";
import { createWebKitShell } from "./shell/shell";
import { reusedXtermEngines } from "./terminal/engine";
import { TerminalEngineContext } from "./terminal/TerminalView";
import { exposeForTests } from "./testing/e2eHook";
import { AppRoot } from "./views/AppRoot";
import "./styles/index.css";

const app = createApp(createWebKitShell(window), window);
installCrashReporters(window, app.diagnostics);
app.flavour.applyFlavour("system");
app.flavour.markPlatform();
const terminals = reusedXtermEngines();
const engines = import.meta.env.MODE === "e2e" ? exposeForTests(window, app, terminals) : terminals;

createRoot(document.getElementById("root")!).render(
  <RenderErrorBoundary diagnostics={app.diagnostics}>
    <AppContext.Provider value={app}>
      <TerminalEngineContext.Provider value={engines}>
        <AppRoot />
      </TerminalEngineContext.Provider>
    </AppContext.Provider>
  </RenderErrorBoundary>,
);
