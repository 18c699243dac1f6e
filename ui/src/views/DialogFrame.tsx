// The modal frame every dialog sits in: focus moves in and back out, Tab stays inside, Escape and
// a press on the backdrop close it, and the shortcuts are off while it is open.
import { useEffect, useId, useRef, type ReactNode } from "react";
import { useShortcutPause } from "../shortcuts/hooks";

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex='0']";

function rendered(el: HTMLElement): boolean {
  return el.getClientRects().length > 0;
}

interface DialogFrameProps {
  title: string;
  onClose: () => void;
  children: ReactNode;
  width?: "w-140" | "w-105";
}

export function DialogFrame({ title, onClose, children, width = "w-140" }: DialogFrameProps) {
  useShortcutPause();
  const titleId = useId();
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef<HTMLButtonElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    if (!dialog.current?.contains(document.activeElement)) close.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        onCloseRef.current();
        return;
      }
      if (event.key !== "Tab" || !dialog.current) return;
      const items = [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(rendered);
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      const outside = !dialog.current.contains(active);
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
  }, []);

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
        className={`${width} flex max-h-[85%] flex-col border border-edge-strong bg-panel-2`}
      >
        <div className="flex items-center gap-2 border-b border-edge-strong px-4 py-3">
          <h2 id={titleId} className="flex-1 text-heading font-semibold text-fg">
            {title}
          </h2>
          <button
            ref={close}
            type="button"
            onClick={() => onCloseRef.current()}
            className="inline-flex min-h-7 items-center gap-1 rounded-box border border-edge-strong bg-shell px-2 py-1 text-body text-fg-secondary hover:text-fg"
          >
            Close
          </button>
        </div>
        <div className="overflow-y-auto p-4">{children}</div>
      </div>
    </div>
  );
}
