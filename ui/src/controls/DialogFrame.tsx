// The modal frame every dialog sits in: focus moves in and back out, Tab stays inside, Escape and
// a press on the backdrop close it, and the shortcuts are off while it is open. With two frames
// open, only the topmost one (the last in the document) answers Escape and Tab.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useShortcutPause } from "../shortcuts/hooks";
import { HelpTip } from "./HelpTip";
import { quietButton } from "./surfaces";

const FOCUSABLE =
  "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex='0']";
const FRAME = "[data-dialog-frame]";

function rendered(el: HTMLElement): boolean {
  return el.getClientRects().length > 0;
}

export function focusableIn(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(rendered);
}

function topmost(dialog: HTMLElement): boolean {
  const frames = document.querySelectorAll(FRAME);
  return frames[frames.length - 1] === dialog;
}

export type DialogWidth = "w-140" | "w-105";

interface DialogFrameProps {
  title: string;
  onClose: () => void;
  children: ReactNode;
  width?: DialogWidth;
  help?: ReactNode;
}

export function DialogFrame({ title, onClose, children, width = "w-140", help }: DialogFrameProps) {
  useShortcutPause();
  const titleId = useId();
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef<HTMLButtonElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  // Taken while rendering, before a field inside takes the focus on mount.
  const [before] = useState(() => document.activeElement as HTMLElement | null);

  useEffect(() => {
    if (!dialog.current?.contains(document.activeElement)) close.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      const box = dialog.current;
      if (!box || !topmost(box)) return;
      if (event.key === "Escape") {
        onCloseRef.current();
        return;
      }
      if (event.key !== "Tab") return;
      const items = focusableIn(box);
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      const outside = !box.contains(active);
      if (outside || (!event.shiftKey && active === last) || (event.shiftKey && active === first)) {
        event.preventDefault();
        (event.shiftKey ? last : first).focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      if (before && before.isConnected) before.focus();
    };
  }, [before]);

  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/[0.42]"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-dialog-frame
        className={`${width} flex max-h-[85%] max-w-[calc(100vw-var(--pad-4))] flex-col border border-edge-strong bg-panel-2`}
      >
        <div className="flex items-center gap-2 border-b border-edge-strong px-4 py-3">
          <h2 id={titleId} className="min-w-0 truncate text-heading font-semibold text-fg">
            {title}
          </h2>
          {help !== undefined && help !== null && <HelpTip label={title}>{help}</HelpTip>}
          <span className="flex-1" />
          <button ref={close} type="button" onClick={() => onCloseRef.current()} className={quietButton("overlay")}>
            Close
          </button>
        </div>
        <div className="overflow-y-auto p-4">{children}</div>
      </div>
    </div>
  );
}
