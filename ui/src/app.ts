// The page's long-lived objects, built once from a shell: the bridge, the store with its actions,
// the save queue, the shortcuts and the flavour. Tests build their own from a fake shell.
import { createCommandApi, type CommandApi } from "./bridge/commands";
import { createDiagnosticsApi, type DiagnosticsApi } from "./bridge/diagnostics";
import { createMcpApi, type McpApi } from "./bridge/mcp";
import { createContrastChecker, type ContrastChecker } from "./controls/contrast";
import type { Shell } from "./shell/shell";
import { usesWindowsBranch } from "./shell/platform";
import { createShortcutRegistry, type ShortcutRegistry } from "./shortcuts/registry";
import { createStore } from "./store/createStore";
import { definitionActions, snapshotState } from "./store/definitionActions";
import { runtimeActions } from "./store/runtime";
import { ConfigSaveQueue, RELOAD_FAILED_TEXT, revisionAbove } from "./store/saveQueue";
import {
  initialData,
  newPageState,
  type ActionContext,
  type AppState,
  type AppStore,
  type PageState,
} from "./store/state";
import { tabActions } from "./store/tabs";
import type { ConfigSnapshot } from "./store/types";
import { updateActions } from "./store/updates";
import { createFlavour, type FlavourControl } from "./theme/flavour";

export interface App {
  shell: Shell;
  commands: CommandApi;
  diagnostics: DiagnosticsApi;
  mcp: McpApi;
  store: AppStore;
  queue: ConfigSaveQueue;
  page: PageState;
  shortcuts: ShortcutRegistry;
  flavour: FlavourControl;
  /** Page-wide cache of the state colours' contrast checks and the tokens it could not read. */
  contrast: ContrastChecker;
  windowsBranch: boolean;
  /** Reads the saved configuration and applies it; true when a fresh snapshot was applied. */
  reloadSavedConfig(): Promise<boolean>;
  applySnapshot(snapshot: ConfigSnapshot): void;
  /** "app.ui_ready" goes out once per page load. */
  uiReadySent: boolean;
}

export function createApp(shell: Shell, win: Window): App {
  const windowsBranch = usesWindowsBranch(win.navigator.userAgent, shell.platform);
  const diagnostics = createDiagnosticsApi(shell);
  const commands = createCommandApi(shell, diagnostics);
  const page = newPageState();
  const store = createStore<AppState>(initialData() as AppState);

  const applySnapshot = (snapshot: ConfigSnapshot) =>
    store.setState((s) => snapshotState(s, snapshot.config));

  const queue = new ConfigSaveQueue({
    save: (request) => commands.saveConfig(request),
    rejected: (text, draft) => {
      // The names as they are now: the next successful save clears the draft while this text shows.
      const projects = draft ? draft.projects.map((p) => p.name) : [];
      store.setState({ appError: text, retainedDraft: { error: text, projects } });
      void reloadSavedConfig();
    },
    apply: applySnapshot,
  });

  async function reloadSavedConfig(): Promise<boolean> {
    let read: ConfigSnapshot;
    for (;;) {
      try {
        read = await commands.loadConfigSnapshot();
      } catch {
        store.setState({ appError: RELOAD_FAILED_TEXT });
        return false;
      }
      // A save still to come may carry an edit this read does not hold (the reply of a save can
      // arrive after the read's): applying it would drop the edit from the store. Read again once
      // the queue is idle.
      if (!queue.saving) break;
      await queue.idle();
    }
    const held = queue.snapshot;
    if (held && held.store_epoch === read.store_epoch && revisionAbove(held.revision, read.revision)) return false;
    queue.seed(read);
    applySnapshot(read);
    return true;
  }

  const ctx: ActionContext = { store, commands, queue, page, windowsBranch };
  store.setState({
    ...definitionActions(ctx),
    ...runtimeActions(ctx),
    ...tabActions(ctx),
    ...updateActions(ctx),
  });

  return {
    shell,
    commands,
    diagnostics,
    mcp: createMcpApi(shell),
    store,
    queue,
    page,
    shortcuts: createShortcutRegistry(win, windowsBranch),
    flavour: createFlavour(win, shell, windowsBranch),
    contrast: createContrastChecker(win),
    windowsBranch,
    reloadSavedConfig,
    applySnapshot,
    uiReadySent: false,
  };
}
