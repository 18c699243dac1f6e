// A help button whose tip shows on hover, focus or click. The tip lives in a layer at the end of the
// document so no scrolling box clips it; while hidden its text stays readable to screen readers.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Icon } from "./icons";
import { chromeButton, fieldLabel } from "./surfaces";

const HIDE_DELAY_MS = 150;

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Where the tip goes: under the button when it fits with m to spare, else above it; m from the edges. */
export function placeTip(
  button: Box,
  tip: { width: number; height: number },
  view: { width: number; height: number },
  m: number,
): { left: number; top: number } {
  const left = Math.max(m, Math.min(button.left, view.width - m - tip.width));
  const below = button.bottom + m;
  const top = below + tip.height + m <= view.height ? below : Math.max(m, button.top - m - tip.height);
  return { left, top };
}

interface HelpTipProps {
  label: string;
  children: ReactNode;
  descriptionId?: string;
}

export function HelpTip({ label, children, descriptionId }: HelpTipProps) {
  const generated = useId();
  const id = descriptionId ?? `help${generated.replace(/:/g, "-")}`;
  const [shown, setShown] = useState(false);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancel = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const show = useCallback(() => {
    cancel();
    setShown(true);
  }, [cancel]);
  const hideNow = useCallback(() => {
    cancel();
    setShown(false);
  }, [cancel]);
  const hideLater = useCallback(() => {
    cancel();
    timer.current = setTimeout(() => {
      timer.current = null;
      if (document.activeElement !== button.current) setShown(false);
    }, HIDE_DELAY_MS);
  }, [cancel]);

  useEffect(() => cancel, [cancel]);

  const reposition = useCallback(() => {
    if (!button.current || !tip.current) return;
    const m = parseFloat(getComputedStyle(tip.current).paddingTop) || 0;
    const next = placeTip(
      button.current.getBoundingClientRect(),
      { width: tip.current.offsetWidth, height: tip.current.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight },
      m,
    );
    setPlace((held) => (held && held.left === next.left && held.top === next.top ? held : next));
  }, []);

  useLayoutEffect(() => {
    if (!shown) {
      setPlace(null);
      return;
    }
    reposition();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      hideNow();
    };
    const onPress = (event: Event) => {
      const target = event.target as Node | null;
      if (target && (button.current?.contains(target) || tip.current?.contains(target))) return;
      hideNow();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("resize", reposition);
    window.addEventListener("scroll", reposition, true);
    document.addEventListener("pointerdown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("resize", reposition);
      window.removeEventListener("scroll", reposition, true);
      document.removeEventListener("pointerdown", onPress, true);
    };
  }, [shown, reposition, hideNow]);

  return (
    <>
      <button
        ref={button}
        type="button"
        aria-label={`About ${label}`}
        aria-describedby={id}
        className={chromeButton("bare")}
        onPointerEnter={show}
        onPointerLeave={hideLater}
        onFocus={show}
        onClick={show}
        onBlur={hideNow}
      >
        <Icon name="help" size={3} />
      </button>
      {shown ? (
        createPortal(
          <div
            ref={tip}
            id={id}
            role="tooltip"
            style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
            className="fixed z-[60] w-[min(calc(var(--pad-1)*80),calc(100vw-var(--pad-4)))] border border-edge-strong bg-panel-2 p-2 text-left text-body font-normal normal-case tracking-normal text-fg-secondary"
            onPointerEnter={cancel}
            onPointerLeave={hideLater}
            onMouseDown={(event) => event.stopPropagation()}
          >
            {children}
          </div>,
          document.body,
        )
      ) : (
        <span id={id} className="sr-only">
          {children}
        </span>
      )}
    </>
  );
}

interface FieldTitleProps {
  title: string;
  htmlFor?: string;
  id?: string;
  help?: ReactNode;
  helpId?: string;
}

/** A field's label in the inline label style of the overlay, with its help. */
export function FieldTitle({ title, htmlFor, id, help, helpId }: FieldTitleProps) {
  const text = fieldLabel("overlay", true);
  return (
    <div className="mb-1 flex items-center gap-1">
      {htmlFor ? (
        <label htmlFor={htmlFor} id={id} className={text}>
          {title}
        </label>
      ) : (
        <span id={id} className={text}>
          {title}
        </span>
      )}
      {help !== undefined && help !== null && (
        <HelpTip label={title} descriptionId={helpId}>
          {help}
        </HelpTip>
      )}
    </div>
  );
}

export function SectionTitle({ title, id, help }: { title: string; id?: string; help?: ReactNode }) {
  return (
    <div className="flex items-center gap-1">
      <p id={id} className="text-body-lg text-fg">
        {title}
      </p>
      {help !== undefined && help !== null && <HelpTip label={title}>{help}</HelpTip>}
    </div>
  );
}
