// Asks before a destructive step; with requireName the user has to type the item's exact name.
import { useState, type ReactNode } from "react";
import { DialogFrame } from "./DialogFrame";
import { dangerButton, fieldClass, fieldLabel, secondaryButton } from "./surfaces";

interface ConfirmDialogProps {
  title: string;
  message: ReactNode;
  confirmLabel?: string;
  requireName?: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, message, confirmLabel = "Delete", requireName, onConfirm, onCancel }: ConfirmDialogProps) {
  const [typed, setTyped] = useState("");
  const needsName = requireName !== undefined;
  const matches = !needsName || typed.trim() === requireName;
  return (
    <DialogFrame title={title} width="w-105" onClose={onCancel}>
      <p className="text-title text-fg-secondary">{message}</p>
      {needsName && (
        <div className="mt-3">
          <label htmlFor="confirm-name" className={fieldLabel("overlay")}>
            Type{" "}
            {/* In its own letters and case (the label around it is upper case), spaces kept as typed. */}
            <span className="whitespace-pre-wrap font-mono normal-case tracking-normal text-fg" data-confirm-name>
              {requireName}
            </span>{" "}
            to continue
          </label>
          <input
            id="confirm-name"
            autoFocus
            spellCheck={false}
            autoComplete="off"
            value={typed}
            onChange={(event) => setTyped(event.target.value)}
            className={fieldClass()}
          />
        </div>
      )}
      <div className="mt-4 flex items-center gap-2">
        <span className="flex-1 text-body text-fg-secondary">{matches ? "" : "The name has to match exactly."}</span>
        <button type="button" onClick={onCancel} className={secondaryButton("overlay")}>
          Cancel
        </button>
        <button type="button" disabled={!matches} onClick={onConfirm} className={dangerButton("overlay")}>
          {confirmLabel}
        </button>
      </div>
    </DialogFrame>
  );
}
