// A menu that opens below its anchor. The caller places it inside a positioned container that also
// holds the anchor; focus moves into the menu on opening and back to the anchor on closing.
import { useEffect, useRef, type ReactNode } from "react";

interface PopoverMenuProps {
  align: "left" | "right";
  label: string;
  onClose: () => void;
  children: ReactNode;
}

export function PopoverMenu({ align, label, onClose, children }: PopoverMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const buttons = () => [...(menu.current?.querySelectorAll<HTMLElement>("button:not([disabled])") ?? [])];
    buttons()[0]?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.stopPropagation();
        onCloseRef.current();
        return;
      }
      if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
      if (!menu.current?.contains(document.activeElement)) return;
      event.preventDefault();
      const items = buttons();
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const step = event.key === "ArrowDown" ? 1 : -1;
      items[(at + step + items.length) % items.length].focus();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      if (before && before.isConnected) before.focus();
    };
  }, []);

  return (
    <div
      ref={menu}
      role="group"
      aria-label={label}
      // A press inside an open menu is never a window drag of the bar that holds it.
      onMouseDown={(event) => event.stopPropagation()}
      className={`absolute top-full z-40 mt-1 ${align === "left" ? "left-0" : "right-0"} flex min-w-[calc(var(--pad-1)*59)] max-w-[calc(100vw-var(--pad-4))] flex-col border border-edge-strong bg-panel-2 py-1`}
    >
      {children}
    </div>
  );
}

interface MenuItemProps {
  marker?: ReactNode;
  label: ReactNode;
  qualifier?: ReactNode;
  meta?: ReactNode;
  onClick: () => void;
}

export function MenuItem({ marker, label, qualifier, meta, onClick }: MenuItemProps) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="flex min-h-7 w-full items-center gap-2 px-3 py-1 text-left text-body text-fg hover:bg-highlight-chrome"
    >
      {marker}
      <span className="flex min-w-0 flex-1 items-center gap-1" data-popover-label>
        {qualifier !== undefined && qualifier !== null && (
          <>
            <span className="min-w-0 shrink-[2] truncate text-fg-secondary" data-popover-qualifier>
              {qualifier}
            </span>
            <span className="shrink-0 text-fg-secondary">·</span>
          </>
        )}
        <span className="min-w-0 shrink truncate">{label}</span>
      </span>
      {meta !== undefined && meta !== null && <span className="shrink-0 text-label text-fg-dim">{meta}</span>}
    </button>
  );
}

export function MenuHeading({ children }: { children: ReactNode }) {
  return <div className="px-3 pb-1 pt-1 text-label-micro uppercase tracking-label-micro text-fg-dim">{children}</div>;
}

export function MenuSeparator() {
  return <div className="my-1 border-t border-edge-strong" role="separator" />;
}
