// A menu that opens below its anchor. The caller places it inside a positioned container that also
// holds the anchor; focus moves into the menu on opening and back to the anchor on closing. The
// menu never reaches past the window or a list that clips it: taller than the room below its
// anchor, it opens above when there is more room there, and is bounded to the room it has and
// scrolls inside itself.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";

interface PopoverMenuProps {
  align: "left" | "right";
  label: string;
  onClose: () => void;
  /** As wide as the anchor's container (a drop-down's list under its field). */
  fill?: boolean;
  children: ReactNode;
}

const CLIPS = new Set(["hidden", "clip", "auto", "scroll"]);

/** The part of the window's height that the element's clipping ancestors (a scrolling list, the
 * frame) let its descendants show in. */
function shownBand(el: HTMLElement): { top: number; bottom: number } {
  let top = 0;
  let bottom = window.innerHeight;
  for (let at: HTMLElement | null = el; at; at = at.parentElement) {
    const style = getComputedStyle(at);
    if (!CLIPS.has(style.overflowY) && !CLIPS.has(style.overflowX)) continue;
    const box = at.getBoundingClientRect();
    top = Math.max(top, box.top);
    bottom = Math.min(bottom, box.bottom);
  }
  return { top, bottom };
}

export function PopoverMenu({ align, label, onClose, fill = false, children }: PopoverMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const [bound, setBound] = useState<{ above: boolean; max: number } | null>(null);

  useLayoutEffect(() => {
    const el = menu.current;
    const container = el?.parentElement;
    if (!el || !container) return;
    const place = () => {
      // The gap to the anchor is also kept to the window's edge.
      const style = getComputedStyle(el);
      const gap = Math.max(parseFloat(style.marginTop) || 0, parseFloat(style.marginBottom) || 0);
      const anchor = container.getBoundingClientRect();
      const band = shownBand(container);
      const below = Math.floor(band.bottom - anchor.bottom - 2 * gap);
      const above = Math.floor(anchor.top - band.top - 2 * gap);
      // What the rows would take unbounded: the menu's own height and what its scrolling lists hide.
      const hidden = [...el.querySelectorAll<HTMLElement>("[data-menu-scroll]")].reduce(
        (sum, list) => sum + Math.max(0, list.scrollHeight - list.clientHeight),
        0,
      );
      const natural = el.offsetHeight - el.clientHeight + el.scrollHeight + hidden;
      const up = natural > below && above > below;
      const max = Math.max(0, up ? above : below);
      setBound((held) => (held && held.above === up && held.max === max ? held : { above: up, max }));
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, []);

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
      const next = items[(at + step + items.length) % items.length];
      next.focus();
      next.scrollIntoView?.({ block: "nearest" });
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
      data-menu-side={bound?.above ? "above" : "below"}
      style={bound ? { maxHeight: bound.max } : undefined}
      className={`absolute z-40 ${bound?.above ? "bottom-full mb-1" : "top-full mt-1"} ${align === "left" ? "left-0" : "right-0"} ${fill ? "w-full" : ""} flex min-w-[calc(var(--pad-1)*59)] max-w-[calc(100vw-var(--pad-4))] flex-col overflow-y-auto border border-edge-strong bg-panel-2 py-1`}
    >
      {children}
    </div>
  );
}

/** While open, a mouse press outside every one of the given elements (the menu and what opens
 * it) calls close. */
export function usePressOutside(open: boolean, inside: Array<RefObject<HTMLElement | null>>, close: () => void) {
  const closeRef = useRef(close);
  closeRef.current = close;
  const insideRef = useRef(inside);
  insideRef.current = inside;
  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node;
      if (!insideRef.current.some((ref) => ref.current?.contains(target))) closeRef.current();
    };
    document.addEventListener("mousedown", onPress, true);
    return () => document.removeEventListener("mousedown", onPress, true);
  }, [open]);
}

/** The rows of a menu that give way first when the menu is bounded: they scroll, and the heading
 * and the closing items around them stay in view. */
export function MenuScroll({ className = "", children }: { className?: string; children: ReactNode }) {
  return (
    <div data-menu-scroll className={`flex min-h-0 shrink flex-col overflow-y-auto ${className}`}>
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
