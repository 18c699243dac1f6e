// Shows the store's application error. After a configuration conflict it leads the user back to the
// saved state and names the projects of the draft that was not saved.
import { useApp, useAppStore } from "../appContext";
import { DialogFrame } from "./DialogFrame";

export function ErrorDialog() {
  const app = useApp();
  const appError = useAppStore((s) => s.appError);
  const dismissError = useAppStore((s) => s.dismissError);
  if (appError === null) return null;

  const conflict = app.queue.conflict;
  const names = app.queue.draft?.projects.map((p) => p.name) ?? [];
  const review = async () => {
    if (await app.reloadSavedConfig()) {
      app.queue.review();
      dismissError();
    }
  };

  return (
    <DialogFrame title="That did not work" width="w-105" onClose={dismissError}>
      <p className="select-text text-title text-fg-secondary">{appError}</p>
      {conflict && (
        <>
          <p className="mt-3 text-body text-fg-secondary">
            {"Retained draft: "}
            {names.length > 0 ? names.join(", ") : "No projects"}
          </p>
          <p className="mt-2 text-body text-fg-secondary">
            Open forms keep their entered values. Review them against the saved state before pressing Save again.
          </p>
        </>
      )}
      <div className="mt-4 flex justify-end gap-2">
        {conflict && (
          <button
            type="button"
            onClick={() => void review()}
            className="inline-flex min-h-7 items-center gap-2 rounded-box border border-accent-line bg-highlight-chrome px-2.5 py-1.5 text-body font-semibold text-fg hover:border-accent"
          >
            Review saved state
          </button>
        )}
        <button
          type="button"
          onClick={dismissError}
          className="inline-flex min-h-7 items-center gap-2 rounded-box border border-edge-strong bg-shell px-2.5 py-1.5 text-body text-fg hover:border-accent-line hover:bg-highlight-chrome"
        >
          Close
        </button>
      </div>
    </DialogFrame>
  );
}
