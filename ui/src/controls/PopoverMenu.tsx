// A menu that opens below its anchor. The caller places it inside a positioned container that also
// holds the anchor; focus moves into the menu on opening and back to the anchor on closing. The
// menu never reaches past the window or a list that clips it: taller than the room below its
// anchor, it opens above when there is more room there, and is bounded to the room it has and
// scrolls inside itself; wider than the room beside its anchor, it opens toward the other side,
// or is moved in as far as it must.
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

export interface Box {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export interface MenuPlace {
  above: boolean;
  /** The most height the menu may take. */
  max: number;
  /** Where its left edge goes in the window, and its width. */
  left: number;
  width: number;
}

/** Where a menu goes for its anchor (the container it is placed in), what its rows take unbounded,
 * and the part of the window it may show in, keeping `gap` to the anchor and to the room's edges.
 * Below the anchor while its rows fit there or there is no more room above; at the anchor's
 * aligned edge while that lies inside the room, else at its other edge (opening the other way),
 * else moved in. */
export function placeMenu(
  anchor: Box,
  natural: { width: number; height: number },
  room: Box,
  align: "left" | "right",
  gap: number,
): MenuPlace {
  const below = Math.floor(room.bottom - anchor.bottom - 2 * gap);
  const aboveRoom = Math.floor(anchor.top - room.top - 2 * gap);
  const above = natural.height > below && aboveRoom > below;
  const max = Math.max(0, above ? aboveRoom : below);

  const first = room.left + gap;
  const last = room.right - gap;
  const width = Math.max(0, Math.min(natural.width, last - first));
  const inside = (left: number) => left >= room.left && left + width <= room.right;
  const aligned = align === "left" ? anchor.left : anchor.right - width;
  const other = align === "left" ? anchor.right - width : anchor.left;
  const left = inside(aligned) ? aligned : inside(other) ? other : Math.max(first, Math.min(aligned, last - width));
  return { above, max, left, width };
}

/** The part of the window that the element's clipping ancestors (a scrolling list, the frame)
 * let its descendants show in, inside their scroll bars. */
function shownRoom(el: HTMLElement): Box {
  const room = { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth };
  for (let at: HTMLElement | null = el; at; at = at.parentElement) {
    const style = getComputedStyle(at);
    if (!CLIPS.has(style.overflowY) && !CLIPS.has(style.overflowX)) continue;
    const box = at.getBoundingClientRect();
    // The width of its right border and of a vertical scroll bar.
    const bar = Math.max(0, at.offsetWidth - at.clientLeft - at.clientWidth);
    room.top = Math.max(room.top, box.top);
    room.bottom = Math.min(room.bottom, box.bottom);
    room.left = Math.max(room.left, box.left);
    room.right = Math.min(room.right, box.right - bar);
  }
  return room;
}

export function PopoverMenu({ align, label, onClose, fill = false, children }: PopoverMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const [place, setPlace] = useState<(MenuPlace & { offset: number }) | null>(null);
  // The width the menu takes at its aligned edge, measured before it is placed.
  const naturalWidth = useRef<number | null>(null);

  useLayoutEffect(() => {
    const el = menu.current;
    const container = el?.parentElement;
    if (!el || !container) return;
    const reposition = () => {
      // The gap to the anchor is also kept to the window's edge.
      const style = getComputedStyle(el);
      const gap = Math.max(parseFloat(style.marginTop) || 0, parseFloat(style.marginBottom) || 0);
      const anchor = container.getBoundingClientRect();
      // What the rows would take unbounded: the menu's own height and what its scrolling lists hide.
      const hidden = [...el.querySelectorAll<HTMLElement>("[data-menu-scroll]")].reduce(
        (sum, list) => sum + Math.max(0, list.scrollHeight - list.clientHeight),
        0,
      );
      naturalWidth.current ??= el.getBoundingClientRect().width;
      const natural = { width: naturalWidth.current, height: el.offsetHeight - el.clientHeight + el.scrollHeight + hidden };
      const next = placeMenu(anchor, natural, shownRoom(container), align, gap);
      // Its left is counted from the container's padding edge.
      const offset = next.left - anchor.left - container.clientLeft;
      setPlace((held) =>
        held && held.above === next.above && held.max === next.max && held.offset === offset && held.width === next.width
          ? held
          : { ...next, offset },
      );
    };
    reposition();
    window.addEventListener("resize", reposition);
    return () => window.removeEventListener("resize", reposition);
  }, [align]);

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
      data-menu-side={place?.above ? "above" : "below"}
      // Placed, its left edge and width are its own: a width left to the engine would follow the
      // room the new left leaves.
      style={place ? { maxHeight: place.max, left: place.offset, width: place.width, minWidth: 0 } : undefined}
      className={`absolute z-40 ${place?.above ? "bottom-full mb-1" : "top-full mt-1"} ${place ? "" : align === "left" ? "left-0" : "right-0"} ${fill ? "w-full" : ""} flex min-w-[calc(var(--pad-1)*59)] max-w-[calc(100vw-var(--pad-4))] flex-col overflow-y-auto border border-edge-strong bg-panel-2 py-1`}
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
