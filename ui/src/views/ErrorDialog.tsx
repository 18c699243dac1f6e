// Shows the store's application error. After a failed save it names the projects of the draft that
// was not saved; after a configuration conflict it also leads the user back to the saved state.
import { useApp, useAppStore } from "../appContext";
import { DialogFrame } from "../controls/DialogFrame";
import { primaryButton, secondaryButton } from "../controls/surfaces";

export function ErrorDialog() {
  const app = useApp();
  const appError = useAppStore((s) => s.appError);
  const retained = useAppStore((s) => s.retainedDraft);
  const dismissError = useAppStore((s) => s.dismissError);
  if (appError === null) return null;

  const conflict = app.queue.conflict;
  // The names as they were when the error was shown: after a plain failure the next successful
  // save clears the queue's draft while the text still shows (a conflict shows its draft anew at
  // every edit).
  const names = retained !== null && retained.error === appError ? retained.projects : null;
  const review = async () => {
    if (await app.reloadSavedConfig()) {
      app.queue.review();
      dismissError();
    }
  };

  return (
    <DialogFrame title="That did not work" width="w-105" onClose={dismissError}>
      <p className="select-text text-title text-fg-secondary">{appError}</p>
      {names !== null && (
        <p className="mt-3 text-body text-fg-secondary">
          {"Retained draft: "}
          {names.length > 0 ? names.join(", ") : "No projects"}
        </p>
      )}
      {conflict && (
        <p className="mt-2 text-body text-fg-secondary">
          Open forms keep their entered values. Review them against the saved state before pressing Save again.
        </p>
      )}
      <div className="mt-4 flex justify-end gap-2">
        {conflict && (
          <button
            type="button"
            onClick={() => void review()}
            className={primaryButton("overlay")}
          >
            Review saved state
          </button>
        )}
        <button
          type="button"
          onClick={dismissError}
          className={secondaryButton("overlay")}
        >
          Close
        </button>
      </div>
    </DialogFrame>
  );
}
