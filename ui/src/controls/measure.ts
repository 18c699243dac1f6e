// Widths that views lay themselves out by, kept current with a resize observer.
import { useLayoutEffect, useState, type RefObject } from "react";

/** Calls back with the element on mount and on every resize; returns the cleanup. */
export function observeResize(el: Element, onResize: () => void): () => void {
  onResize();
  if (typeof ResizeObserver === "undefined") return () => undefined;
  const observer = new ResizeObserver(() => onResize());
  observer.observe(el);
  return () => observer.disconnect();
}

/** The element's client width, or null before it is mounted. */
export function useClientWidth(ref: RefObject<HTMLElement | null>): number | null {
  const [width, setWidth] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    return observeResize(el, () => setWidth(el.clientWidth));
  }, [ref]);
  return width;
}

export function widthOf(el: Element | null | undefined): number {
  return el ? el.getBoundingClientRect().width : 0;
}

/** The width inside the element's padding. */
export function innerWidth(el: HTMLElement): number {
  const style = getComputedStyle(el);
  return el.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
}

export function columnGap(el: HTMLElement): number {
  return parseFloat(getComputedStyle(el).columnGap) || 0;
}
